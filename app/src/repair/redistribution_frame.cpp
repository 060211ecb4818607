/*
 * Supplies the steps that the redistribution searches share, from accepting a request to checking
 * a stored proposal. A request becomes a frame that borrows the caller's stones and context, so
 * both must outlive it, and that caches the parsed source boundary on first use. A search opens an
 * outcome, changes its working stones and the index in step through admitted moves, settles it
 * into improved or restored, and then has it assembled into the proposal. Validation runs the
 * search again and compares the parts that describe the result. Refusals and cancellation travel
 * as error sentences.
 */
#include "repair/redistribution_frame.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/json_number_reading.hpp"
#include "common/point_segment_distance.hpp"
#include "common/stone_protection.hpp"
#include "outline/precision_contract.hpp"
#include "repair/layout_assessment.hpp"
#include "repair/repair_rules.hpp"
#include "repair/source_context.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr std::string_view kUnsupportedArtwork =
    "Redistribution requires source-backed Filled or Silhouette artwork with ordinary spacing.";
constexpr std::string_view kOneSize = "Redistribution currently supports one stone size. Mixed-size artwork is preserved.";
constexpr std::string_view kMissingBoundary = "Missing source boundary";
constexpr std::string_view kInvalidBoundary = "Invalid source boundary";
constexpr std::string_view kTooComplex = "Source too complex for bounded local redistribution.";
constexpr std::string_view kConflicts = "Resolve existing spacing or frame conflicts before redistributing.";
constexpr std::string_view kNoSelection = "Select stones surrounding the gap before opening Smart Repair.";
constexpr std::string_view kSelectionCount = "Select 3\u201348 stones around one local gap.";
constexpr std::string_view kExpired = "Redistribution selection expired";
constexpr std::string_view kDuplicate = "Duplicate redistribution selection";
constexpr std::string_view kNotCompact =
    "Select a compact two-dimensional patch around the gap; thin rows and large regions are preserved.";
constexpr std::string_view kMixedColors = "Select stones from one color region for redistribution.";
constexpr std::string_view kIdentityChanged = "Redistribution metadata identity changed.";
constexpr std::string_view kProposalChanged = "Redistribution proposal changed or expired; preview again.";

// An absent source model becomes a null record, which check_redistribution_request refuses as
// unsupported artwork.
const json& source_record(const SmartRepairSettings& context) {
    return context.source.model != nullptr ? *context.source.model : null_json();
}

const json& color_of(const json& stone) { return member_or_null(stone, "color"); }

// Parses the rings once and stores them in the frame, although the frame is const here, so threads
// must not share a frame without a lock. The returned pointer refers into the frame and is good
// only while that frame stays in place. A failure is not cached.
std::expected<const std::vector<PlaneRing>*, std::string> boundary_rings(const RedistributionFrame& frame) {
    if (frame.rings) return &*frame.rings;
    const json* paths = member(source_record(*frame.context), "paths");
    if (paths == nullptr || !paths->is_array()) return fail(kMissingBoundary);
    std::vector<PlaneRing> rings;
    rings.reserve(paths->size());
    for (const json& ring : *paths) {
        if (!ring.is_array()) return fail(kInvalidBoundary);
        auto points = collect_path_points(ring.get_ref<const json::array_t&>());
        if (!points) return std::unexpected(std::move(points.error()));
        rings.push_back(std::move(*points));
    }
    frame.rings = std::move(rings);
    return &*frame.rings;
}

// A bare stone in the patch's colour, so that a sample point can be put to the same region lookup
// as a real stone.
json sample_stone(const RedistributionFrame& frame, double x, double y) {
    return json{{"x", x}, {"y", y}, {"color", frame.color}};
}

}  // namespace

// Values are not compared: a stone whose own size happens to equal the common one still counts.
bool any_stone_has_own_size(std::span<const json> stones) {
    for (const json& stone : stones) {
        if (member(stone, "holeDiameter") != nullptr || member(stone, "size70a") != nullptr ||
            member(stone, "radius") != nullptr) {
            return true;
        }
    }
    return false;
}

// Runs the precision operation in its inspect mode and reduces the report to its pass flag. It
// serves as the gate both for the incoming layout and for the assembled result.
std::expected<bool, std::string> inspect_redistribution_layout(std::span<const json> stones,
                                                               const SmartRepairSettings& context) {
    // Only the six physical keys reach the physical reader.
    json physical = json::object();
    for (const char* key : {"gap", "width", "height", "density", "diameter", "holeExtra"}) {
        if (const json* value = member(context.options, key)) physical[key] = *value;
    }
    auto options = read_style_physical(physical);
    if (!options) return std::unexpected(std::move(options.error()));
    PrecisionRequest request;
    request.schema = 1;
    request.algorithm = std::string(kPrecisionAlgorithm);
    // The stones are copied into an array owned by the request, so the operation does not depend
    // on the caller's span.
    request.points = std::make_shared<const json>(json::array_t(stones.begin(), stones.end()));
    request.options = *options;
    request.enabled = false;
    request.max_movement_mm = kRedistributionPrecisionMovementMM;
    auto report = run_precision_operation(std::move(request), "inspect", false, context.cancel);
    if (!report) return std::unexpected(std::move(report.error()));
    const json* pass = member(*report, "pass");
    return is_true_boolean(pass);
}

// The order of the checks decides which sentence is returned when several apply, and the option
// and size tests come before the layout inspection. A returned frame guarantees sorted, distinct
// ids within range, readable centres, one colour and a box at least a pitch wide and high.
std::expected<RedistributionFrame, std::string> check_redistribution_request(std::span<const json> stones,
                                                                              const SmartRepairSettings& context,
                                                                              const json& settings) {
    if (auto cancelled = check_repair_cancelled(context); !cancelled) return std::unexpected(cancelled.error());
    const json& source = source_record(context);
    if (stones.size() > kMaxRedistributionStones || source.is_null()) return fail(kUnsupportedArtwork);
    if (const json* ambiguous = member(source, "ambiguousColors"); is_true_boolean(ambiguous))
        return fail(kUnsupportedArtwork);
    const json* mode = member(context.options, "mode");
    if (!context.options.is_object() || !(text_equals(mode, "fill") || text_equals(mode, "silhouette")))
        return fail(kUnsupportedArtwork);
    // Missing, non-numeric and zero spacing pass; a value such as 0.5 is refused.
    for (const char* key : {"spaceX", "spaceY"}) {
        const json* space = member(context.options, key);
        if (space != nullptr && space->is_number() && space->get<double>() != 0) return fail(kUnsupportedArtwork);
    }
    if (any_stone_has_own_size(stones)) return fail(kOneSize);
    const json* paths = member(source, "paths");
    if (paths == nullptr || !paths->is_array()) return fail(kMissingBoundary);
    // Bounds the cost of the boundary scan, which runs over the ring points for samples and stones
    // alike. Entries that are not arrays are skipped here and refused when boundary_rings parses
    // them.
    std::size_t ring_points = 0;
    for (const json& ring : *paths) {
        if (ring.is_array()) ring_points += ring.size();
    }
    if (ring_points > kMaxRedistributionRingPoints) return fail(kTooComplex);
    auto clean = inspect_redistribution_layout(stones, context);
    if (!clean) return std::unexpected(std::move(clean.error()));
    // A result without moves equals the input, and assembly demands a layout that passes, so a
    // conflicting input could not succeed even unchanged.
    if (!*clean) return fail(kConflicts);

    const json* ids = member(settings, "redistributionIds");
    if (ids == nullptr || !ids->is_array()) return fail(kNoSelection);
    if (ids->size() < kMinRedistributionSelection || ids->size() > kMaxRedistributionSelection)
        return fail(kSelectionCount);
    RedistributionFrame frame;
    frame.stones = stones;
    frame.context = &context;
    frame.pitch = context.pitch;
    std::unordered_set<std::uint64_t> seen;
    for (const json& entry : *ids) {
        const auto id = unsigned_value(&entry);
        // Later code uses these ids as indices into the stones and the index without checking them
        // again.
        if (!id || *id >= stones.size()) return fail(kExpired);
        if (!seen.insert(*id).second) return fail(kDuplicate);
        frame.selection.push_back(*id);
    }
    // Makes the result independent of the order in which stones were picked, since the searches
    // visit them in this order: 7, 2, 5 becomes 2, 5, 7.
    std::sort(frame.selection.begin(), frame.selection.end());
    frame.settings = settings;
    // Set on the frame's own copy, so manual protection applies whatever the caller sent, both in
    // classification and in the layout assessments.
    frame.settings["protectManual"] = true;

    bool first = true;
    for (const std::uint64_t id : frame.selection) {
        const auto p = read_repair_point(stones[id]);
        if (!p) return std::unexpected(p.error());
        // The box starts at the first stone; starting from the default would pull the origin into
        // it.
        if (first) {
            frame.min_x = frame.max_x = p->x;
            frame.min_y = frame.max_y = p->y;
            first = false;
        }
        frame.min_x = std::min(frame.min_x, p->x);
        frame.max_x = std::max(frame.max_x, p->x);
        frame.min_y = std::min(frame.min_y, p->y);
        frame.max_y = std::max(frame.max_y, p->y);
    }
    const double width = frame.max_x - frame.min_x;
    const double height = frame.max_y - frame.min_y;
    const double limit = kMaxSelectionBoxPitches * frame.pitch;
    // Requiring a pitch in both directions rules out rows: five stones in a straight horizontal
    // line have height 0.
    if (width > limit || height < frame.pitch || width < frame.pitch || height > limit) return fail(kNotCompact);
    frame.color = color_of(stones[frame.selection.front()]);
    for (const std::uint64_t id : frame.selection) {
        if (!json_values_equal_numeric(color_of(stones[id]), frame.color)) return fail(kMixedColors);
    }
    return frame;
}

// Compares squared distances and takes one root at the end. The distance has no sign, so it cannot
// tell inside from outside; callers pair it with a region lookup. Without a segment the result is
// infinity, which passes the margin test.
std::expected<double, std::string> distance_to_source_boundary(const RedistributionFrame& frame, PlanePoint point) {
    auto rings = boundary_rings(frame);
    if (!rings) return std::unexpected(std::move(rings.error()));
    double best = std::numeric_limits<double>::infinity();
    for (const PlaneRing& ring : **rings) {
        const std::size_t n = ring.size();
        for (std::size_t i = 0; i < n; ++i) {
            // Polls for cancellation at intervals, since long rings would otherwise block it and
            // polling per segment would cost more.
            if (i % kBoundaryCancelStride == 0) {
                if (auto cancelled = check_repair_cancelled(*frame.context); !cancelled)
                    return std::unexpected(cancelled.error());
            }
            const PlanePoint a = ring[i];
            // The modulo closes the ring: a triangle yields segments 0-1, 1-2 and 2-0. An empty
            // ring skips the loop, so there is no division by zero.
            const PlanePoint b = ring[(i + 1) % n];
            const double d = squared_distance_to_segment(point.x, point.y, a.x, a.y, b.x, b.y);
            if (d < best) best = d;  // NaN never replaces
        }
    }
    return std::sqrt(best);
}

// The region lookup comes first, so points outside the artwork skip the boundary scan. A point
// exactly at the margin qualifies.
std::expected<bool, std::string> sample_qualifies(const RedistributionFrame& frame, double x, double y) {
    auto region = stone_source_color(*frame.context, sample_stone(frame, x, y), nullptr);
    if (!region) return std::unexpected(std::move(region.error()));
    if (!*region) return false;
    auto d = distance_to_source_boundary(frame, {x, y});
    if (!d) return std::unexpected(std::move(d.error()));
    return *d >= kBoundaryMarginPitches * frame.pitch;
}

// Decides whether a stone may move: text, protected and manually placed stones are fixed, as are
// those too near the boundary or outside a matching region. A fixed stone is an ordinary false,
// while an unreadable one is an error. It reads the input stone, so the answer stays the same
// during a search.
std::expected<bool, std::string> classify_redistribution_stone(const RedistributionFrame& frame, std::uint64_t id) {
    const json& stone = frame.stones[id];
    if (json_truthy(member(stone, "text65"))) return false;
    auto guarded = read_stone_protection(stone, frame.settings);
    if (!guarded) return std::unexpected(std::move(guarded.error()));
    if (*guarded || is_protected_stone(stone)) return false;
    if (json_truthy(member(stone, "perStoneManual59"))) return false;
    const auto p = read_repair_point(stone);
    if (!p) return std::unexpected(p.error());
    auto d = distance_to_source_boundary(frame, *p);
    if (!d) return std::unexpected(std::move(d.error()));
    // Written as a negation so that a NaN distance makes the stone fixed.
    if (!(*d >= kBoundaryMarginPitches * frame.pitch)) return false;
    return stone_source_color(*frame.context, stone, &stone);
}

// Entries run parallel to frame.selection, 1 for movable and 0 for fixed, so callers index them by
// selection position and not by stone id.
std::expected<std::vector<std::uint8_t>, std::string> collect_stone_classes(const RedistributionFrame& frame) {
    std::vector<std::uint8_t> classes;
    classes.reserve(frame.selection.size());
    for (const std::uint64_t id : frame.selection) {
        auto movable = classify_redistribution_stone(frame, id);
        if (!movable) return std::unexpected(std::move(movable.error()));
        classes.push_back(*movable ? 1 : 0);
    }
    return classes;
}

// The search looks no further than its reach, and the result is capped at the reach squared: with
// a reach of 6, a point without neighbours gets 36. Passing ignore measures the layout as if that
// stone had been lifted out.
double nearest_neighbour_sq_distance(const RepairContext& index, PlanePoint point, double pitch,
                                     std::optional<std::uint64_t> ignore) {
    const double reach = kNearestSearchPitches * pitch;
    double best = reach * reach;
    for (const std::uint64_t id : stones_within_radius(index, point, reach)) {
        if (ignore && *ignore == id) continue;
        const PlanePoint c = index.centre[id];
        const double d = (c.x - point.x) * (c.x - point.x) + (c.y - point.y) * (c.y - point.y);
        if (d < best) best = d;
    }
    return best;
}

// Adds up the squared distances and tracks the largest in one pass. Squared distances of 1, 4 and
// 2.25 give a sum of 7.25 and an empty radius of 2. Because of the capped search, the radius
// cannot exceed the search reach.
std::expected<SampleCoverage, std::string> measure_sample_coverage(const SmartRepairSettings& context,
                                                                   const RepairContext& index,
                                                                   std::span<const PlanePoint> samples, double pitch) {
    SampleCoverage out;
    double largest = 0;
    for (const PlanePoint& sample : samples) {
        if (auto cancelled = check_repair_cancelled(context); !cancelled) return std::unexpected(cancelled.error());
        const double d = nearest_neighbour_sq_distance(index, sample, pitch);
        out.squared_distance += d;
        if (d > largest) largest = d;
    }
    out.empty_radius = std::sqrt(largest);
    return out;
}

// Copies the whole stone and replaces the position, so colour and other fields travel with a move.
json candidate_stone(const json& working, double x, double y) {
    json candidate = working;
    candidate["x"] = x;
    candidate["y"] = y;
    return candidate;
}

// Tests the target's region, then its clearance, then the way there, and stops at the first
// refusal. False means the position is not allowed; an error means a test could not be carried
// out. Nothing is changed, so the caller must apply an admitted candidate itself.
std::expected<bool, std::string> admit_redistribution_candidate(const RedistributionFrame& frame,
                                                                const RepairContext& index, std::uint64_t id,
                                                                const json& candidate, PlanePoint from) {
    const json& input = frame.stones[id];
    auto region = stone_source_color(*frame.context, candidate, &input);
    if (!region) return std::unexpected(std::move(region.error()));
    if (!*region) return false;
    // The index still holds the stone at its present place, so its own id is passed along with the
    // candidate.
    auto clear = stone_clearance_neighbours(index, candidate, {id}, *frame.context);
    if (!clear) return std::unexpected(std::move(clear.error()));
    if (!*clear) return false;
    const auto to = read_repair_point(candidate);
    if (!to) return std::unexpected(to.error());
    // The end point alone would let a stone hop across a gap in its region. A move from x 0 to x 1
    // is also looked up at 0.25, 0.5 and 0.75; these points are tested for region but not for
    // clearance.
    for (const double t : {0.25, 0.5, 0.75}) {
        const json step = candidate_stone(candidate, from.x + (to->x - from.x) * t, from.y + (to->y - from.y) * t);
        auto on_path = stone_source_color(*frame.context, step, &input);
        if (!on_path) return std::unexpected(std::move(on_path.error()));
        if (!*on_path) return false;
    }
    return true;
}

// Hands the working stones and the index over together, because admission reads the index while
// assembly reads the stones.
std::expected<void, std::string> apply_redistribution_move(std::vector<json>& working, RepairContext& index,
                                                           std::uint64_t id, const json& candidate) {
    return apply_stone_position(id, candidate, working, index);
}

std::uint64_t read_violation_metrics(const json& report) {
    const json& metrics = member_or_null(report, "metrics");
    return count_field_or_zero(metrics, "collisions") + count_field_or_zero(metrics, "spacingViolations") +
           count_field_or_zero(metrics, "boundaryViolations") + count_field_or_zero(metrics, "invalidCoordinates");
}

// Starts from a full copy of the input, so a position in working is the stone's id. The movement
// limit stored here is for the report; the searches enforce their own cap.
RedistributionOutcome open_redistribution_outcome(std::string_view version, std::string_view improved_sentence,
                                                  std::size_t samples, double max_movement,
                                                  std::span<const json> stones) {
    RedistributionOutcome outcome;
    outcome.version = version;
    outcome.improved_sentence = improved_sentence;
    outcome.samples = samples;
    outcome.max_movement = max_movement;
    outcome.working.assign(stones.begin(), stones.end());
    return outcome;
}

// Both measures must drop by more than their margin, which keeps rounding noise from counting as
// progress. A fall of the sum from 10 to 9 with the radius still at 2 is no improvement.
bool sample_coverage_improved(const SampleCoverage& before, const SampleCoverage& after) {
    return after.squared_distance < before.squared_distance - 1e-9 && after.empty_radius < before.empty_radius - 0.0001;
}

// All or nothing: without an improvement the whole working copy returns to the input and the after
// figures repeat the before ones. It must run before assembly, which reads these fields.
void settle_redistribution(RedistributionOutcome& outcome, std::span<const json> stones, bool improved,
                           const SampleCoverage& before, const SampleCoverage& after) {
    outcome.before = before;
    outcome.improved = improved;
    if (improved) {
        outcome.after = after;
    } else {
        outcome.working.assign(stones.begin(), stones.end());
        outcome.after = before;
    }
}

std::expected<json, std::string> assemble_redistribution(const RedistributionFrame& frame, RedistributionOutcome outcome) {
    // Moves were admitted one at a time, so the finished layout is inspected as a whole before a
    // proposal is built.
    auto clean = inspect_redistribution_layout(outcome.working, *frame.context);
    if (!clean) return std::unexpected(std::move(clean.error()));
    if (!*clean) return fail(kConflicts);

    json moves = json::array();
    double total = 0;
    double largest = 0;
    // Moves are derived by comparing input and result, not from a log. A stone that ended where it
    // began is left out, a stone moved several times appears once with its net displacement, and
    // ids ascend.
    for (std::size_t id = 0; id < frame.stones.size(); ++id) {
        const json& from = frame.stones[id];
        const json& to = outcome.working[id];
        if (json_values_equal_numeric(member_or_null(from, "x"), member_or_null(to, "x")) &&
            json_values_equal_numeric(member_or_null(from, "y"), member_or_null(to, "y"))) {
            continue;
        }
        auto displacement = point_distance(from, to);
        if (!displacement) return std::unexpected(std::move(displacement.error()));
        total += *displacement;
        largest = std::max(largest, *displacement);
        moves.push_back(json{{"id", static_cast<std::uint64_t>(id)}, {"from", from}, {"to", to},
                             {"displacement", *displacement}});
    }
    auto before = assess_repair_layout(frame.stones, *frame.context, frame.settings);
    if (!before) return std::unexpected(std::move(before.error()));
    auto after = assess_repair_layout(outcome.working, *frame.context, frame.settings);
    if (!after) return std::unexpected(std::move(after.error()));

    // Read before moves is handed to the result, which would leave it empty; the violation count
    // below is likewise taken before the assessment is moved.
    const std::uint64_t moved = moves.size();
    json budget = {{"limited", outcome.limited},
                   {"candidateTests", outcome.candidate_tests},
                   {"sampleVisits", outcome.sample_visits}};
    // Optional figures are written only if the search set them, so the coverage search produces
    // neither an iteration count nor cell spreads.
    if (outcome.iterations) budget["iterations"] = *outcome.iterations;
    json redistribution = {{"algorithm", outcome.version},
                           {"selection", frame.selection},
                           {"samples", static_cast<std::uint64_t>(outcome.samples)},
                           {"beforeSquaredDistance", finite_or_null(outcome.before.squared_distance)},
                           {"afterSquaredDistance", finite_or_null(outcome.after.squared_distance)},
                           {"beforeEmptyRadiusMM", finite_or_null(outcome.before.empty_radius)},
                           {"afterEmptyRadiusMM", finite_or_null(outcome.after.empty_radius)},
                           {"maxMovementMM", finite_or_null(outcome.max_movement)}};
    if (outcome.before_cv) redistribution["beforeCellAreaCV"] = finite_or_null(*outcome.before_cv);
    if (outcome.after_cv) redistribution["afterCellAreaCV"] = finite_or_null(*outcome.after_cv);
    json summary = {{"moved", moved},
                    {"added", 0u},
                    {"removed", 0u},
                    {"totalDisplacement", finite_or_null(total)},
                    {"maxDisplacement", finite_or_null(largest)},
                    {"redistributed", moved},
                    {"fillEnabled", false},
                    {"coverageChange", 0u},
                    {"unresolved", read_violation_metrics(*after)}};
    const std::string_view sentence = outcome.improved ? outcome.improved_sentence : kRedistributionNotImprovedSentence;
    // The stones are moved out of the outcome, which must not be read afterwards.
    return json{{"version", outcome.version},
                {"mode", "redistribute"},
                {"stones", json::array_t(std::make_move_iterator(outcome.working.begin()),
                                         std::make_move_iterator(outcome.working.end()))},
                {"moves", std::move(moves)},
                {"additions", json::array()},
                {"removals", json::array()},
                {"before", std::move(*before)},
                {"after", std::move(*after)},
                {"summary", std::move(summary)},
                {"reasons", json::array({sentence})},
                {"unresolved", json::array()},
                {"budget", std::move(budget)},
                {"redistribution", std::move(redistribution)},
                {"applicationValidation", json{{"valid", true}}}};
}

json redistribution_validation_json(const RedistributionValidation& validation) {
    return json{{"valid", validation.valid}, {"reason", validation.reason}};
}

// Separates two kinds of failure: a proposal that does not hold gives an invalid result with a
// reason, while cancellation or a failing rerun comes back as an error.
std::expected<RedistributionValidation, std::string> validate_redistribution(
    std::string_view version, RedistributionCore core, std::span<const json> stones, const SmartRepairSettings& context,
    const json& settings, const json& proposal, const json& identities) {
    if (auto cancelled = check_repair_cancelled(context); !cancelled) return std::unexpected(cancelled.error());
    const json* original = member(identities, "original");
    const json* proposed = member(identities, "proposed");
    // Requires the expected version and one identity entry per stone on both sides, equal position
    // by position. Swapping two differing entries is enough to fail.
    const auto proof_holds = [&] {
        if (!proposal.is_object() || !text_equals(member(proposal, "version"), version)) return false;
        if (original == nullptr || proposed == nullptr || !original->is_array() || !proposed->is_array()) return false;
        if (original->size() != stones.size() || proposed->size() != stones.size()) return false;
        for (std::size_t i = 0; i < stones.size(); ++i) {
            if (!json_equal_exact((*original)[i], (*proposed)[i])) return false;
        }
        return true;
    };
    // Checked before the rerun, so a mismatch costs no search.
    if (!proof_holds()) return RedistributionValidation{false, std::string(kIdentityChanged)};
    auto fresh = core(stones, context, settings);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    // Only the parts describing the outcome are compared; the budget, assessments and reasons are
    // not. A key absent from the proposal reads as null and fails against the array or object in
    // the fresh result.
    for (const char* key : {"stones", "moves", "additions", "removals", "summary", "redistribution"}) {
        if (!json_values_equal_numeric(member_or_null(proposal, key), member_or_null(*fresh, key)))
            return RedistributionValidation{false, std::string(kProposalChanged)};
    }
    return RedistributionValidation{true, ""};
}

}  // namespace corv
