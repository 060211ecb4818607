#pragma once
// The style rank: orders the arrangements the page laid out and accepted, by how far each departs
// from the requested style (tier), by a degradation score and by id. The score includes the
// logarithmic deviation of the title-to-subtitle ink proportions, and the logarithm is the page's:
// "probes" answers the numbers to take the logarithm of, "rank" receives the page's logarithms,
// checks them and ranks.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/job_registry.hpp"
#include "common/json.hpp"  // the hierarchy record is held by value
#include "common/typed_reader.hpp"

namespace corv {

inline constexpr std::string_view kStyleRankAlgorithm = "style69-rank-v1";

struct StyleRankRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    SharedJson candidates;  // a JSON array
    std::string operation;  // "probes" or "rank"
    std::vector<std::optional<double>> logs;  // "rank": the page's natural logarithms, one per candidate
};

std::expected<StyleRankRequest, std::string> read_style_rank_request(const nlohmann::json& v, RepeatCursor at = {});

// "probes": {"logArguments"}; "rank": {"hierarchies", "rankedIds"}; or a failure sentence.
std::expected<nlohmann::json, std::string> run_style_rank(const StyleRankRequest& request, const CancelFlag& cancel);

// A candidate's hierarchy record against the requested arrangement, whether it needs the page's
// logarithm and of what.
struct HierarchyAssessment {
    nlohmann::json hierarchy;
    bool needs_log = false;
    double log_argument = 0;
};

// Without a requested arrangement, or without two non-zero ink blocks on both sides, the record is
// the unmeasured {logDeviation 0, warning false}.
std::expected<HierarchyAssessment, std::string> assess_title_hierarchy(const nlohmann::json& candidate,
                                                                      const nlohmann::json* requested,
                                                                      std::optional<double> log);

// 0 for the requested arrangement, 1 same font, 2 related style, 3 anything else.
int rank_style_alternatives(const nlohmann::json& candidate);
// Changes, ten per text change, a hundred per unit of log deviation and per degraded block.
double assess_style_degradation(const nlohmann::json& candidate, const nlohmann::json& hierarchy);

// The first candidate from `cursor` on whose id is "requested"; the cursor ends after it.
const nlohmann::json* read_requested_text_identity(std::span<const nlohmann::json> candidates, std::size_t& cursor);
// Every candidate's hierarchy without a logarithm, in order; the first failure ends it.
std::expected<std::vector<HierarchyAssessment>, std::string> collect_styled_text_records(
    std::span<const nlohmann::json> candidates, const nlohmann::json* requested);
// {hierarchy, id} per candidate with its logarithm, up to the shorter of the two lists.
std::expected<nlohmann::json, std::string> collect_styled_text_objects(std::span<const nlohmann::json> candidates,
                                                                      const nlohmann::json* requested,
                                                                      std::span<const std::optional<double>> logs);
// Strict less-than over candidate positions: tier, then score (with each candidate's row of
// `hierarchies`), then id bytes.
bool order_style_candidates(std::span<const nlohmann::json> candidates, const nlohmann::json& hierarchies,
                            std::size_t i, std::size_t j);
nlohmann::json collect_style_records(std::span<const std::size_t> order, std::span<const nlohmann::json> candidates);

// The next glyph from `cursor` on whose `char` holds one of the complex capitals
// "ABDEGHKMNOPQRSUVWXY"; the cursor ends after it.
const nlohmann::json* read_glyph_box_metrics(std::span<const nlohmann::json> glyphs, std::size_t& cursor);

}  // namespace corv
