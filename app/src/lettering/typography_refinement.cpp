/*
 * Runs the glyph study once, audits the baseline and each alternative against the same skeleton
 * slots, and settles on a starting layout: the chosen alternative or the baseline. Glyph swaps
 * then build on that layout one glyph at a time, so a later glyph is judged against the swaps
 * already kept. Points and their audit travel together through these steps, and the final pair
 * decides between usable points and a refusal text. One work budget spans the whole run, and an
 * error from any step ends it without a partial result.
 */
#include "lettering/typography_refinement.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <chrono>
#include <compare>
#include <optional>

#include "common/json.hpp"

#include "common/elapsed_time.hpp"
#include "common/failure.hpp"
#include "common/finite_range.hpp"
#include "common/utf8_text.hpp"
#include "lettering/exact_clearance.hpp"
#include "lettering/lettering_measure.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr std::string_view kTypographyContractRefused = "Unsupported native typography contract";
constexpr std::string_view kClearanceRefused = "Native typography exact clearance refused";
constexpr std::string_view kUnchanged = "unchanged Build65";
constexpr std::string_view kWeightGuard =
    "Per-glyph center count cannot fall more than10% below baseline; conservative weight-loss proxy, not "
    "readability proof.";
constexpr std::string_view kDiagnosticLimit =
    "Coverage is a structural warning, not a human-readability guarantee. Script ligatures and kerning make "
    "advance-box attribution approximate.";
constexpr std::string_view kReasonCustomSpacing =
    "Custom axis spacing retained unchanged; experimental placements disabled";
constexpr std::string_view kReasonSubstituted =
    "Independent glyph substitutions passed global spacing and per-glyph coverage guards";
constexpr std::string_view kReasonSelected = "Higher structural coverage without material per-glyph coverage loss";
constexpr std::string_view kReasonSmallGain = "No sufficient measured gain; retained baseline";
constexpr std::string_view kReasonSacrifice = "Alternative sacrifices a glyph; retained baseline";
constexpr std::string_view kUnreadableTail =
    ". Essential stroke coverage or glyph centers are insufficient. Increase size, shorten the wording, or "
    "explicitly choose a heavier font.";

// Script faces whose joined letters make per-glyph slots meaningless.
constexpr std::array<std::string_view, 3> kNoSubstitutionFonts = {"pacifico", "dancingscript", "greatvibes"};

// A strict minimum on the score gain: with a baseline score of 0.800, an alternative at 0.812 is
// not enough and one at 0.813 is.
constexpr double kSelectionGain = 0.012;
// Tolerance handed to the fit guard for whole layouts. It is looser than kGlyphTolerance, which
// applies to every single swap, because swaps are compared with the current layout and small
// losses could add up over many glyphs.
constexpr double kAlternativeTolerance = 0.035;
// The least coverage a glyph must gain to be swapped, reached inclusively: a glyph at 0.70 needs
// about 0.725.
constexpr double kGlyphGain = 0.025;
constexpr double kGlyphTolerance = 0.01;
// Millimetres added above and below a glyph's box when points are assigned to it. The sides get no
// margin, since neighbouring glyphs would then claim the same stones.
constexpr double kSlotMargin = 0.15;
constexpr double kCounterSlack = 0.0001;
constexpr double kCounterMargin = 0.1;
// Also bounds the substitution loop, which runs a clearance inspection for each pair of glyph and
// alternative.
constexpr std::size_t kMaxGlyphs = 100;
constexpr std::size_t kMaxTextCodePoints = 100;
constexpr double kMaxGlyphMagnitude = 10'000;

// The four-character minimum is the prefix itself, so "t65-" alone is accepted. Upper-case
// letters, underscores and spaces are refused.
bool id_in_contract(std::string_view id) {
    if (id.size() < 4 || id.size() > 80 || !id.starts_with("t65-")) return false;
    return std::ranges::all_of(id, [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// The character must be exactly one Unicode scalar, so an empty string or a base letter with a
// separate combining mark is refused. Line and index count from 1.
bool glyph_in_contract(const Glyph& g) {
    const auto fine = [](double v) { return finite_within(v, -kMaxGlyphMagnitude, kMaxGlyphMagnitude); };
    return utf8_scalar_count(g.ch) == 1 && g.line >= 1 && g.index >= 1 && fine(g.advance_mm) &&
           fine(g.ink_height_mm) && fine(g.box.left) && fine(g.box.right) && fine(g.box.top) && fine(g.box.bottom);
}

using TR = TypographyRequest;
// Refusals name the record "Request", the name the page reads in them.
const RecordDecl<TR, 5> kTypographyRequestDecl{
    "Request",
    {field<&TR::schema, read_u32>("schema"), field<&TR::algorithm, read_string>("algorithm"),
     field<&TR::study, read_glyph_study_request>("study"), field<&TR::spec, read_lettering_spec>("spec"),
     field<&TR::glyphs, read_glyph_metrics>("glyphs")}};

// The audit must describe exactly these points. Replace both together, because later swaps measure
// their gain against the stored audit without recomputing it.
struct Layout {
    std::vector<PlanePoint> points;
    GlyphAudit audit;
};

// "candidate" and "candidateMetrics" describe the whole-layout alternative that was considered,
// even if it was turned down, while "selected" and "after" describe the layout that was kept. A
// reader of the report must not take the two as the same layout.
json audit_object(const TypographyRequest& request, const GlyphStudy& study, const GlyphCandidate& candidate,
                  std::string selected, std::string_view reason, const GlyphAudit& before, const GlyphAudit& after,
                  const std::vector<std::string>& critical, const std::vector<std::string>& degraded) {
    const PhysicalSettings& p = request.study.physical;
    return json{{"object", request.spec.id},
                {"text", request.spec.text},
                {"font", request.spec.font},
                {"emMM", request.spec.size},
                {"pitchMM", stone_pitch(p.diameter, p.hole_extra, p.gap, p.density)},
                {"selected", std::move(selected)},
                {"candidate", candidate.method},
                {"reason", reason},
                {"before", write_glyph_audit(before)},
                {"after", write_glyph_audit(after)},
                {"candidates", summarize_candidates(study.alternatives)},
                {"baselineMetrics", write_candidate_metrics(study.baseline)},
                {"candidateMetrics", write_candidate_metrics(candidate.metrics)},
                {"counterCenters", write_glyph_counters(study.counters)},
                {"counterCenterProtection", true},
                {"weightGuard", kWeightGuard},
                {"maskInfo", write_mask_info(study)},
                {"elapsedMS", study.elapsed_ms},
                {"critical", critical},
                {"degraded", degraded},
                {"diagnosticLimit", kDiagnosticLimit}};
}

}  // namespace

std::expected<TypographyRequest, std::string> read_typography_request(const json& v, RepeatCursor at) {
    return kTypographyRequestDecl.read(v, at);
}

std::expected<std::vector<PlanePoint>, std::string> read_typography_points(const json& v) {
    auto points = read_sequence_of<PlanePoint>(
        v, {}, [](const json& element, RepeatCursor where) { return read_lettering_point(element, where); });
    if (!points) return std::unexpected(std::move(points.error()));
    return points;
}

// The text limit counts code points, but the font limit counts bytes. Text without a visible
// character is refused, and so is an empty glyph list, so the later steps can rely on at least one
// glyph.
bool typography_request_in_contract(const TypographyRequest& q) {
    if (q.schema != 1 || q.algorithm != kTypographyAlgorithm) return false;
    const LetteringSpec& s = q.spec;
    if (!id_in_contract(s.id) || !has_visible_character(s.text) || utf8_scalar_count(s.text) > kMaxTextCodePoints)
        return false;
    if (!finite_within(s.size, 1, 250) || !finite_within(s.x, -600, 1200) || !finite_within(s.y, -600, 1200) || s.font.size() > 80)
        return false;
    if (!finite_within(s.co, -1, 1) || !finite_within(s.si, -1, 1)) return false;
    if (q.glyphs.empty() || q.glyphs.size() > kMaxGlyphs) return false;
    return std::ranges::all_of(q.glyphs, glyph_in_contract);
}

// The required distance is the smaller of the clear radius and the baseline's own distance. With
// diameter 2 and hole_extra 0.2 the clear radius is 1.2: a counter centre 1.5 away in the baseline
// may end up 1.2 away, but one that was already at 0.9 must keep 0.9, less the slack in both
// cases.
bool protects_counter_centers(std::span<const PlanePoint> points, std::span<const PlanePoint> baseline,
                              std::span<const GlyphCounter> counters, double diameter, double hole_extra) {
    if (counters.empty()) return true;
    const double h = (diameter + hole_extra) / 2 + kCounterMargin;
    // The floor keeps the index cells from shrinking towards zero when the stone radius is tiny.
    const double cell = std::max(h, 0.1);
    const NearestStoneIndex near_points(points, cell);
    const NearestStoneIndex near_baseline(baseline, cell);
    // Each counter is judged by itself, so a gain at one never makes up for a loss at another.
    return std::ranges::all_of(counters, [&](const GlyphCounter& counter) {
        const double c = near_points.nearest(counter.x, counter.y);
        const double d = near_baseline.nearest(counter.x, counter.y);
        return c >= std::min(h, d) - kCounterSlack;
    });
}

// Both lists are split by the same slot test, so a point of the alternative enters only where the
// current layout's points were taken out. Stones near the slot's edge may now stand too close to
// their new neighbours, which is why the caller inspects the whole trial and not just the new
// points.
std::vector<PlanePoint> substitute_glyph_points(std::span<const PlanePoint> current,
                                                std::span<const PlanePoint> alternative, const LetteringSpec& spec,
                                                const GlyphBox& box) {
    auto in_slot = [&](const PlanePoint& p) {
        // Undoes the lettering's shift and rotation, because the box is in the unrotated frame.
        // With the origin at (10, 20), co 0 and si 1, the point (10, 25) gives u = 5 and v = 0.
        const double u = (p.x - spec.x) * spec.co + (p.y - spec.y) * spec.si;
        const double v = (p.y - spec.y) * spec.co - (p.x - spec.x) * spec.si;
        // Left is inclusive and right exclusive, so a stone on the edge shared by two touching
        // boxes belongs to the right-hand glyph alone and is not counted twice.
        return box.left <= u && u < box.right && box.top - kSlotMargin <= v && v <= box.bottom + kSlotMargin;
    };
    std::vector<PlanePoint> trial;
    for (const PlanePoint& p : current)
        if (!in_slot(p)) trial.push_back(p);
    for (const PlanePoint& p : alternative)
        if (in_slot(p)) trial.push_back(p);
    return trial;
}

// A layout that fails the inspection comes back as the value false. The error side is for a spent
// budget, a cancel or an inspection that could not be carried out, and callers must stop on it
// instead of trying the next layout.
std::expected<bool, std::string> check_exact_clearance(std::span<const PlanePoint> points,
                                                       const PhysicalSettings& physical, WorkBudget& budget,
                                                       const CancelFlag& cancel) {
    if (auto ok = check_typography_budget(budget); !ok) return std::unexpected(std::move(ok.error()));
    return inspect_lettering_clearance(points, physical, cancel);
}

// The sort needs a strict weak ordering, which a plain > on doubles does not give once a NaN is
// among the scores. strong_order ranks every double, so the sort stays well defined.
std::vector<std::size_t> score_typography_phase(std::span<const GlyphCandidate> alternatives,
                                                std::span<const std::size_t> passing) {
    std::vector<std::size_t> order(passing.begin(), passing.end());
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
        return std::strong_order(alternatives[a].metrics.score, alternatives[b].metrics.score) ==
               std::strong_ordering::greater;
    });
    return order;
}

bool selects_typography_candidate(bool custom_spacing, double candidate_score, double baseline_score,
                                  bool candidate_guard) {
    return !custom_spacing && candidate_score > baseline_score + kSelectionGain && candidate_guard;
}

bool substitutes_glyphs(std::string_view font) {
    return std::ranges::find(kNoSubstitutionFonts, font) == kNoSubstitutionFonts.end();
}

// The order of the tests is the priority. Two substitutions on top of a selected alternative
// report the substitution text, and the guard decides the wording only when nothing was changed.
std::string_view typography_reason(bool custom_spacing, std::uint64_t substitutions, bool selected,
                                   bool candidate_guard) {
    if (custom_spacing) return kReasonCustomSpacing;
    if (substitutions > 0) return kReasonSubstituted;
    if (selected) return kReasonSelected;
    return candidate_guard ? kReasonSmallGain : kReasonSacrifice;
}

std::expected<json, std::string> refine_typography(const TypographyRequest& request, const CancelFlag& cancel) {
    TypographyTimings timings;
    return refine_typography_timed(request, cancel, timings);
}

std::expected<json, std::string> refine_typography_timed(const TypographyRequest& request, const CancelFlag& cancel,
                                                         TypographyTimings& timings) {
    // The budget starts before the contract check and the study. The study gets only the cancel
    // flag, not this budget's counter, but the time it takes still counts towards the time limit
    // here.
    WorkBudget budget(kTypographyBudget, cancel, steady_monotonic_clock());
    auto charge = [&] { return check_typography_budget(budget); };
    if (auto ok = charge(); !ok) return std::unexpected(std::move(ok.error()));
    if (!typography_request_in_contract(request)) return fail(kTypographyContractRefused);
    const PhysicalSettings& physical = request.study.physical;
    const std::vector<PlanePoint>& baseline = request.study.baseline;

    const auto study_start = std::chrono::steady_clock::now();
    auto study = run_glyph_study(request.study, cancel);
    timings.study_ms += elapsed_ms(study_start);
    if (!study) return std::unexpected(std::move(study.error()));
    // Alternatives, skeleton and counters are used by reference from here to the end, so study
    // must stay alive and unchanged.
    const GlyphStudy& x = *study;
    // The slots depend on the skeleton and the glyphs but not on any stones, so one result serves
    // every audit below.
    const GlyphSkeletonSlots slots = slot_glyph_skeleton(request.spec, x.skeleton, request.glyphs);
    // Time and count are recorded before the result is examined, so failed audits are included in
    // the timings.
    auto audit = [&](std::span<const PlanePoint> points) {
        const auto start = std::chrono::steady_clock::now();
        auto result =
            build_glyph_fit_audit(request.spec, physical, points, x.skeleton, request.glyphs, slots, budget);
        timings.audit_ms += elapsed_ms(start);
        ++timings.audits;
        return result;
    };
    auto inspect = [&](std::span<const PlanePoint> points) {
        const auto start = std::chrono::steady_clock::now();
        auto result = check_exact_clearance(points, physical, budget, cancel);
        timings.inspect_ms += elapsed_ms(start);
        ++timings.inspects;
        return result;
    };

    auto baseline_audit = audit(baseline);
    if (!baseline_audit) return std::unexpected(std::move(baseline_audit.error()));
    // The study's own best is only the starting choice; a passing alternative with the highest
    // score replaces it below.
    std::size_t candidate = x.best;
    auto candidate_audit = audit(x.alternatives[candidate].points);
    if (!candidate_audit) return std::unexpected(std::move(candidate_audit.error()));

    std::vector<std::size_t> passing;
    // Holds one audit per alternative, passing or not, so that an index from passing also finds
    // the matching audit.
    std::vector<GlyphAudit> alternative_audits;
    for (std::size_t i = 0; i < x.alternatives.size(); ++i) {
        if (auto ok = charge(); !ok) return std::unexpected(std::move(ok.error()));
        auto a = audit(x.alternatives[i].points);
        if (!a) return std::unexpected(std::move(a.error()));
        if (passes_fit_guard(*baseline_audit, *a, kAlternativeTolerance, *baseline_audit)) passing.push_back(i);
        alternative_audits.push_back(std::move(*a));
    }
    // With no passing alternative the study's best stays as the candidate for the report. It fails
    // the same fit guard again below, so it cannot be selected.
    if (!passing.empty()) {
        candidate = score_typography_phase(x.alternatives, passing).front();
        candidate_audit = alternative_audits[candidate];
    }
    const GlyphCandidate& chosen = x.alternatives[candidate];
    // Counter protection is tested only for the top-scoring candidate. If that one fails, no
    // lower-scoring alternative takes its place as a whole layout, though its glyphs can still be
    // tried one by one.
    const bool candidate_guard =
        protects_counter_centers(chosen.points, baseline, x.counters, physical.diameter, physical.hole_extra) &&
        passes_fit_guard(*baseline_audit, *candidate_audit, kAlternativeTolerance, *baseline_audit);
    const bool custom_spacing = physical.space_x != 0 || physical.space_y != 0;
    const bool selected = selects_typography_candidate(custom_spacing, chosen.metrics.score, x.baseline.score,
                                                       candidate_guard);

    // Substitution can start from either layout, so a refused whole-layout change does not prevent
    // single glyphs from improving the baseline.
    Layout current = selected ? Layout{chosen.points, *candidate_audit} : Layout{baseline, *baseline_audit};
    std::uint64_t substitutions = 0;
    if (!custom_spacing && substitutes_glyphs(request.spec.font)) {
        for (std::size_t g = 0; g < request.glyphs.size(); ++g) {
            std::optional<Layout> best;
            // Every alternative for this glyph is tried against the same current layout, which
            // changes only after the loop. The order of the alternatives therefore does not let
            // one swap build on another for the same glyph.
            for (const GlyphCandidate& alternative : x.alternatives) {
                if (auto ok = charge(); !ok) return std::unexpected(std::move(ok.error()));
                auto trial = substitute_glyph_points(current.points, alternative.points, request.spec,
                                                     request.glyphs[g].box);
                auto clear = inspect(trial);
                if (!clear) return std::unexpected(std::move(clear.error()));
                // These two tests come before the audit, so a trial with a clearance or counter
                // fault is dropped without the cost of auditing it. Counters are compared with the
                // original baseline, so small approaches cannot accumulate from swap to swap.
                if (!*clear ||
                    !protects_counter_centers(trial, baseline, x.counters, physical.diameter, physical.hole_extra))
                    continue;
                auto trial_audit = audit(trial);
                if (!trial_audit) return std::unexpected(std::move(trial_audit.error()));
                // The gain is required of this glyph, while the guard compares the trial with the
                // current layout so that the other glyphs do not pay for it. Among the trials that
                // pass, the one improves_glyph_coverage prefers is kept.
                if ((*trial_audit)[g].coverage >= current.audit[g].coverage + kGlyphGain &&
                    passes_fit_guard(current.audit, *trial_audit, kGlyphTolerance, *baseline_audit) &&
                    (!best || improves_glyph_coverage(*trial_audit, g, best->audit)))
                    best = Layout{std::move(trial), std::move(*trial_audit)};
            }
            if (best) {
                current = std::move(*best);
                ++substitutions;
            }
        }
    }

    const auto critical = list_critical_glyphs(current.audit);
    const auto degraded = list_degraded_glyphs(current.audit);
    std::string selected_label = substitutions >= 1
                                     ? "glyph-selective (" + std::to_string(substitutions) + " replacements)"
                                     : (selected ? chosen.method : std::string(kUnchanged));
    const std::string_view reason = typography_reason(custom_spacing, substitutions, selected, candidate_guard);
    json refusal = nullptr;
    // The kept layout is inspected here even if nothing was swapped, because neither the baseline
    // nor a whole alternative has been through this check yet. With critical glyphs the inspection
    // is skipped, as the result carries a refusal; the points are still returned with it.
    if (critical.empty()) {
        auto clear = inspect(current.points);
        if (!clear) return std::unexpected(std::move(clear.error()));
        if (!*clear) return fail(kClearanceRefused);
    } else {
        std::string labels;
        for (const std::string& label : critical) labels += (labels.empty() ? "" : ", ") + label;
        // dump adds the quotation marks and escapes. The replace handler substitutes invalid
        // UTF-8, where the default handler would throw; non-ASCII letters stay as they are.
        refusal = "Likely unreadable text " + json(request.spec.text).dump(-1, ' ', false, json::error_handler_t::replace) +
                  ": " + labels + std::string(kUnreadableTail);
    }
    // A last check, so that a cancel raised during the final steps ends the job instead of
    // delivering a result.
    if (auto ok = charge(); !ok) return std::unexpected(std::move(ok.error()));
    return json{{"points", write_plane_points(current.points)},
                {"audit", audit_object(request, x, chosen, std::move(selected_label), reason, *baseline_audit,
                                       current.audit, critical, degraded)},
                {"refusal", std::move(refusal)}};
}

}  // namespace corv
