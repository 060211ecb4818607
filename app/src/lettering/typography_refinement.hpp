#pragma once
// Typography refinement: whether a lettering layout the page already built (the baseline) may be
// replaced, wholly or glyph by glyph, by one of the glyph study's alternatives, and the proof of
// the layout it keeps. It is conservative: an alternative replaces the baseline only with a clear
// gain in the study's score that costs no glyph much of its centre-line coverage, its stones or its
// counters; a single glyph is swapped only when that glyph gains and the swap passes the exact
// clearance check. Custom axis spacing switches both off. A glyph still too weak to read at the end
// turns the result into a refusal that the page shows instead of using the stones.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/geometry_indexes.hpp"
#include "common/job_registry.hpp"
#include "common/typed_reader.hpp"
#include "lettering/glyph_fit_audit.hpp"
#include "lettering/glyph_study.hpp"
#include "lettering/lettering_records.hpp"

namespace corv {

inline constexpr std::string_view kTypographyAlgorithm = "typography66-refinement-v1";

struct TypographyRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    GlyphStudyRequest study;
    LetteringSpec spec;
    std::vector<Glyph> glyphs;
};

// An object with the five keys or an array of exactly five values.
std::expected<TypographyRequest, std::string> read_typography_request(const nlohmann::json& v, RepeatCursor at = {});

// A points list: an array whose elements are {x, y} objects (exactly those keys) or [x, y] arrays.
std::expected<std::vector<PlanePoint>, std::string> read_typography_points(const nlohmann::json& v);

// The request's own contract (the embedded study checks its own).
bool typography_request_in_contract(const TypographyRequest& request);

// No counter centre comes nearer to `points` than it was to `baseline`, unless it stays a hole
// radius plus 0.1 mm clear. True without counters.
bool protects_counter_centers(std::span<const PlanePoint> points, std::span<const PlanePoint> baseline,
                              std::span<const GlyphCounter> counters, double diameter, double hole_extra);

// The current points outside glyph `box`'s slot, then the alternative's points inside it.
std::vector<PlanePoint> substitute_glyph_points(std::span<const PlanePoint> current,
                                                std::span<const PlanePoint> alternative, const LetteringSpec& spec,
                                                const GlyphBox& box);

// The precision contract's "inspect" over `points` with the first six physical settings; the
// budget is charged first. The report's `pass`, or the precision operation's sentence.
std::expected<bool, std::string> check_exact_clearance(std::span<const PlanePoint> points,
                                                       const PhysicalSettings& physical, WorkBudget& budget,
                                                       const CancelFlag& cancel);

// Indices of the passing alternatives, highest score first (total order of doubles), ties in the
// study's order.
std::vector<std::size_t> score_typography_phase(std::span<const GlyphCandidate> alternatives,
                                                std::span<const std::size_t> passing);

// The whole-layout rule: no custom spacing, a score more than 0.012 above the baseline's, and the
// candidate guard held.
bool selects_typography_candidate(bool custom_spacing, double candidate_score, double baseline_score,
                                  bool candidate_guard);
// Per-glyph substitution runs for every font but the three joined script faces (exact names).
bool substitutes_glyphs(std::string_view font);
// The first of the five decision texts that applies.
std::string_view typography_reason(bool custom_spacing, std::uint64_t substitutions, bool selected,
                                   bool candidate_guard);

std::expected<nlohmann::json, std::string> refine_typography(const TypographyRequest& request,
                                                             const CancelFlag& cancel);

// Where one refinement's time went, for measuring it.
struct TypographyTimings {
    double study_ms = 0;
    double audit_ms = 0;
    std::uint64_t audits = 0;
    double inspect_ms = 0;
    std::uint64_t inspects = 0;
};
// The refinement, adding its time to `timings`.
std::expected<nlohmann::json, std::string> refine_typography_timed(const TypographyRequest& request,
                                                                   const CancelFlag& cancel, TypographyTimings& timings);

}  // namespace corv
