/*
 * Works out evenly spaced positions for stones on a nearly straight stroke, or only answers
 * whether a selection qualifies. plan_even_spacing checks the request and then takes one of the
 * two paths. Planning finds the longest line between two stones, orders the stones along it and
 * spreads the movable ones between fixed anchors. The request is never altered: the result is a
 * JSON list of new positions by stone id, or a sentence saying why there is none.
 */
#include "spacing/even_spacing.hpp"

#include <cmath>
#include <unordered_set>

#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json.hpp"
#include "common/safe_hypot.hpp"
#include "editing/drop_orderings.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr std::string_view kContractSentence = "Unsupported Even Spacing contract";
constexpr std::string_view kCancelledSentence = "Even Spacing cancelled";
constexpr std::string_view kCountSentence =
    "Select 3\u201332 stones along a nearly straight stroke. Curves use Move / select.";
constexpr std::string_view kSelectionSentence = "Unsupported Even Spacing selection";
constexpr std::string_view kDirectionSentence = "No usable stroke direction.";
constexpr std::string_view kCurvedSentence =
    "This selection curves or branches. Even Spacing supports nearly straight strokes only; use Move / select "
    "for this area.";
constexpr std::string_view kLockedSentence = "No movable interior stones.";
constexpr std::string_view kEvenSentence =
    "The selection is already evenly spaced. Original positions were retained.";

std::expected<std::vector<EditPoint>, std::string> read_even_points(const json& v, RepeatCursor at) {
    return read_sequence_of<EditPoint>(v, at, [](const json& e, RepeatCursor c) { return read_edit_point(e, c); });
}

// Refusals name the record "Request", the name the page reads in them.
const RecordDecl<EvenRequest, 4> kEvenRequest{
    "Request",
    {field<&EvenRequest::schema, read_u32>("schema"), field<&EvenRequest::algorithm, read_string>("algorithm"),
     field<&EvenRequest::operation, read_string>("operation"),
     field<&EvenRequest::points, read_even_points>("points")}};

double stroke_distance(const EditPoint& a, const EditPoint& b) { return safe_hypot(b.x - a.x, b.y - a.y); }

bool answer_eligible(std::span<const EditPoint> points) {
    // Every ordered pair, the first met at the largest distance wins.
    const std::size_t n = points.size();
    double best = 0;
    std::size_t a = 0, b = 0;
    for (std::size_t p = 0; p < n; ++p) {
        for (std::size_t q = 0; q < n; ++q) {
            const double d = stroke_distance(points[p], points[q]);
            if (d > best) {
                best = d;
                a = p;
                b = q;
            }
        }
    }
    // When all stones share one position there is no line to judge. Stopping here also keeps the
    // straightness test from dividing by zero.
    if (!(best > 0)) return false;
    return stroke_is_straight(points, a, b, best);
}

std::expected<json, std::string> make_plan(std::span<const EditPoint> points, const CancelFlag& cancel) {
    // The plan's own scan (later point outer, earlier inner): with several pairs at the same largest
    // distance it may choose another line than the eligibility scan does.
    const std::size_t n = points.size();
    double best = 0;
    std::size_t far = 0, base = 0;
    // With stones at (0,0), (1,0), (0,1) and (1,1), both diagonals are equally long. This scan
    // meets stones 1 and 2 first, while the eligibility scan meets 0 and 3.
    for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const double d = stroke_distance(points[j], points[i]);
            if (d > best) {
                best = d;
                far = i;
                base = j;
            }
        }
    }
    if (best == 0) return fail(kDirectionSentence);
    const EditPoint& f = points[base];
    // A unit vector from the earlier stone of the pair to the later one; the zero check above
    // makes the division possible.
    const double ux = (points[far].x - f.x) / best;
    const double uy = (points[far].y - f.y) / best;

    std::vector<EvenKey> keys;
    keys.reserve(n);
    // The key is the signed distance along the line: from (0,0) towards (10,0), a stone at (4,0.1)
    // gets 4. Keys point into the caller's points, which must stay in place until the plan is
    // built.
    for (const EditPoint& p : points) keys.push_back({&p, (p.y - f.y) * uy + (p.x - f.x) * ux});
    sort_even_keys(keys);
    std::vector<const EditPoint*> ordered;
    ordered.reserve(n);
    for (const EvenKey& k : keys) ordered.push_back(k.point);
    if (stroke_deviates(ordered, f, ux, uy)) return fail(kCurvedSentence);

    // The first and last stones in stroke order hold their positions even when unlocked. The
    // caller has ensured at least three stones, so these two anchors differ.
    std::vector<std::size_t> anchors{0};
    for (std::size_t k = 1; k + 1 < n; ++k)
        if (ordered[k]->locked) anchors.push_back(k);
    anchors.push_back(n - 1);

    json changes = json::array();
    bool changed = false;
    // Each pair of neighbouring anchors is filled separately. Five stones with the middle one
    // locked give anchors 0, 2 and 4, with one stone centred in each gap; anchors directly next to
    // each other leave nothing to place.
    for (std::size_t a = 0; a + 1 < anchors.size(); ++a) {
        if (is_cancelled(cancel)) return fail(kCancelledSentence);
        const std::size_t p = anchors[a], q = anchors[a + 1];
        const EditPoint& from = *ordered[p];
        const EditPoint& to = *ordered[q];
        for (std::size_t k = 1; k < q - p; ++k) {
            // Steps are equal between centres, and radii play no part. Four steps from x = 0 to x
            // = 10 give 2.5, 5 and 7.5. Targets lie on the line between the anchors, so sideways
            // offsets vanish too, apart from rounding.
            const double t = static_cast<double>(k) / static_cast<double>(q - p);
            const double x = round_to_4_decimals((to.x - from.x) * t + from.x);
            const double y = round_to_4_decimals(t * (to.y - from.y) + from.y);
            const EditPoint& moving = *ordered[p + k];
            // The rounded target is compared with the unrounded position, so a stone at 2.50001
            // with target 2.5 counts as changed. Stones already in place are still listed.
            if (x != moving.x || y != moving.y) changed = true;
            changes.push_back(json{{"i", moving.i}, {"x", x}, {"y", y}});
        }
    }
    // No changes means every interior stone is locked. This must be tested first, because
    // `changed` is false in that case as well.
    if (changes.empty()) return fail(kLockedSentence);
    if (!changed) return fail(kEvenSentence);
    return json{{"changes", std::move(changes)}};
}

}  // namespace

std::expected<EvenRequest, std::string> read_even_request(const json& v, RepeatCursor at) {
    return kEvenRequest.read(v, at);
}

// True means the points must be refused.
bool check_even_points(std::span<const EditPoint> points) {
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(points.size());
    for (const EditPoint& p : points) {
        // Ids must be unique because the plan names the stones it moves by id alone.
        if (!seen.insert(p.i).second) return true;
        // Finiteness is tested before the ranges: a NaN compares false with every limit and would
        // slip through them.
        if (!std::isfinite(p.x) || !std::isfinite(p.radius) || !std::isfinite(p.y)) return true;
        if (p.radius > kMaxEvenRadiusMM || p.radius <= 0) return true;
        if (std::fabs(p.x) > kMaxEvenCoordinateMM || std::fabs(p.y) > kMaxEvenCoordinateMM) return true;
    }
    return false;
}

bool stroke_is_straight(std::span<const EditPoint> points, std::size_t a, std::size_t b, double distance) {
    const EditPoint& pa = points[a];
    const EditPoint& pb = points[b];
    for (const EditPoint& p : points) {
        // The cross product divided by the line's length is the distance from the line. For (0,0)
        // to (10,0), a stone at (4,0.2) gives 2 / 10 = 0.2, which is held against its own radius
        // times the factor. `distance` must be the positive length between `a` and `b`.
        const double deviation = std::fabs((pb.y - pa.y) * (p.x - pa.x) - (pb.x - pa.x) * (p.y - pa.y)) / distance;
        // A NaN deviation is not straight.
        if (!(deviation <= kEvenStraightness * p.radius)) return false;
    }
    return true;
}

bool stroke_deviates(std::span<const EditPoint* const> ordered, const EditPoint& base, double ux, double uy) {
    for (const EditPoint* p : ordered) {
        // The same measure without a division, since (ux, uy) must have length 1. A deviation
        // exactly at the limit passes here and in stroke_is_straight.
        if (std::fabs(uy * (p->x - base.x) - ux * (p->y - base.y)) > kEvenStraightness * p->radius) return true;
    }
    return false;
}

std::expected<json, std::string> plan_even_spacing(const EvenRequest& request, const CancelFlag& cancel) {
    const bool plan = request.operation == "plan";
    if (request.schema != 1 || request.algorithm != kEvenAlgorithm || (!plan && request.operation != "eligible"))
        return fail(kContractSentence);
    if (is_cancelled(cancel)) return fail(kCancelledSentence);
    const std::size_t n = request.points.size();
    if (n < kMinEvenStones || n > kMaxEvenStones) {
        // A wrong count is an error for a plan but a plain false for an eligibility question.
        // Malformed points, checked next, are an error for both.
        if (plan) return fail(kCountSentence);
        return json(false);
    }
    if (check_even_points(request.points)) return fail(kSelectionSentence);
    if (!plan) return json(answer_eligible(request.points));
    return make_plan(request.points, cancel);
}

}  // namespace corv
