/*
 * Computes new centres for the selected stones, either lined up or evenly spread ("align") or
 * copied to the nearest offset that fits ("duplicate"). The request is checked first, since later
 * steps index and divide without further tests. Whether a placement fits is decided by the
 * caller's callback: "align" asks it once, "duplicate" once per offset until one is accepted. A
 * placement that does not fit is a normal reply with found false, while an error from the callback
 * ends the action. Nothing is written back to the request.
 */
#include "editing/editor_transform.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "common/finite_range.hpp"
#include "common/json.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

const RecordDecl<EditorPoint, 2> kEditorPoint{
    "Point", {field<&EditorPoint::x, read_f64>("x"), field<&EditorPoint::y, read_f64>("y")}};

bool within_transform_bounds(const EditorPoint& p) {
    return finite_within(p.x, -kMaxEditorTransformCoordinate, kMaxEditorTransformCoordinate) &&
           finite_within(p.y, -kMaxEditorTransformCoordinate, kMaxEditorTransformCoordinate);
}

// Afterwards the selection is known to be non-empty, free of repeats and within the points, so the
// indexing in transform_editor_points needs no test of its own.
std::expected<void, std::string> check_transform_request(const TransformRequest& request) {
    const std::size_t n = request.points.size();
    const std::size_t chosen = request.selected.size();
    const bool contract = request.schema == 1 && request.algorithm == kEditorTransformAlgorithm;
    // The scan over the points comes last, so an oversized list is refused by its count without
    // being walked.
    if (!contract || n > kMaxEditorTransformPoints || chosen == 0 || chosen > kMaxEditorTransformPoints ||
        chosen > n || !std::all_of(request.points.begin(), request.points.end(), within_transform_bounds)) {
        return std::unexpected(std::string("Unsupported G102 request"));
    }
    std::vector<bool> seen(n, false);
    for (std::uint64_t index : request.selected) {
        // The range test guards the lookup in seen. A selection of 3, 3 is refused at the second
        // 3; let through, it would place two copies of one stone on the same spot.
        if (index >= n || seen[index]) return std::unexpected(std::string("Invalid or duplicate selected index"));
        seen[index] = true;
    }
    return {};
}

// Points follow the order of the selection, one for each selected stone. When nothing was found
// the list is empty, whatever was passed as placed, so a rejected placement never reaches the
// caller.
json transform_reply(const TransformRequest& request, std::span<const EditorPoint> placed, bool found,
                     int attempts) {
    json points = json::array();
    if (found) {
        for (const EditorPoint& p : placed) points.push_back(json{{"x", p.x}, {"y", p.y}});
    }
    return json{{"schema", 1},
                {"algorithm", kEditorTransformAlgorithm},
                {"operation", request.operation},
                {"mode", request.operation == "align" ? request.mode : std::string()},
                {"sourceCount", request.points.size()},
                {"selected", request.selected},
                {"found", found},
                {"attempts", attempts},
                {"points", std::move(points)}};
}

// Works on its own copy and returns the centres in the order they came in, which lets the caller
// match them to the selection.
std::expected<std::vector<EditorPoint>, std::string> aligned_centres(std::vector<EditorPoint> centres,
                                                                     std::string_view mode) {
    // Two stones are the least that can be aligned; this also keeps the step count below at 1 or
    // more, so the division by it is defined.
    if (centres.size() < 2) return std::unexpected(std::string(kUnsupportedAlignmentText));
    double min_x = centres[0].x, max_x = centres[0].x, min_y = centres[0].y, max_y = centres[0].y;
    for (const EditorPoint& p : centres) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    // Middle of the extent, not the average of the stones: x values 0, 1 and 10 give 5.
    const double cx = (min_x + max_x) * 0.5;
    const double cy = (min_y + max_y) * 0.5;
    if (mode == "left") {
        for (EditorPoint& p : centres) p.x = min_x;
    } else if (mode == "top") {
        for (EditorPoint& p : centres) p.y = min_y;
    } else if (mode == "vertical") {
        for (EditorPoint& p : centres) p.x = cx;
    } else if (mode == "horizontal") {
        for (EditorPoint& p : centres) p.y = cy;
    } else if (mode == "distributeX" || mode == "distributeY") {
        const bool along_x = mode == "distributeX";
        auto axis = [along_x](EditorPoint& p) -> double& { return along_x ? p.x : p.y; };
        // Sorting positions instead of centres keeps the selection order in the result. With x
        // values 10, 0 and 4 the order is 1, 2, 0, the ends are 0 and 10 with two steps between
        // them, and the stone at 4 moves to 5, giving 10, 0, 5. The ends are read before any
        // coordinate is written.
        const std::vector<std::size_t> order = distribute_order(centres, along_x);
        const std::size_t n = order.size();
        const double first = axis(centres[order.front()]);
        const double last = axis(centres[order.back()]);
        const double steps = static_cast<double>(n - 1);
        // The formula rounds four times, so a stone already in its place can be answered a few last
        // bits off its own coordinate; it keeps that coordinate, and so do the ends.
        const double noise = 4.0 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(first), std::fabs(last));
        for (std::size_t k = 0; k < n; ++k) {
            double& coordinate = axis(centres[order[k]]);
            const double spot = ((static_cast<double>(k) * (last - first)) / steps) + first;
            if (std::fabs(spot - coordinate) > noise) coordinate = spot;
        }
    } else {
        return std::unexpected(std::string(kUnsupportedAlignmentText));
    }
    return centres;
}

}  // namespace

std::expected<EditorPoint, std::string> read_editor_point(const json& v, RepeatCursor at) { return kEditorPoint.read(v, at); }

std::expected<std::vector<EditorPoint>, std::string> read_editor_points(const json& v, RepeatCursor at) {
    return read_sequence_of<EditorPoint>(v, at, [](const json& e, RepeatCursor c) { return kEditorPoint.read(e, c); });
}

// The smallest centre spacing the settings ask for, and the ring step of a duplicate: diameter 3,
// hole_extra 0.2 and gap 0.4 give 3.6.
std::expected<double, std::string> derive_g102_clearance(const PhysicalSettings& physical) {
    if (!frame_physical_in_range(physical)) {
        return std::unexpected(std::string(kInvalidG102PhysicalText));
    }
    return physical.gap + physical.diameter + physical.hole_extra;
}

std::vector<std::size_t> distribute_order(std::span<const EditorPoint> centres, bool along_x) {
    std::vector<std::size_t> order(centres.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stable, so stones sharing a coordinate keep their given order and the spread is the same on
    // every run. The comparison needs coordinates that are not NaN; the transform has checked that
    // before it gets here.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return along_x ? centres[a].x < centres[b].x : centres[a].y < centres[b].y;
    });
    return order;
}

std::expected<json, std::string> transform_editor_points(const TransformRequest& request,
                                                         const PlacementCheck& admissible) {
    if (auto checked = check_transform_request(request); !checked) return std::unexpected(std::move(checked.error()));
    auto clearance = derive_g102_clearance(request.physical);
    if (!clearance) return std::unexpected(std::move(clearance.error()));
    std::vector<EditorPoint> centres;
    centres.reserve(request.selected.size());
    for (std::uint64_t index : request.selected) centres.push_back(request.points[index]);

    if (request.operation == "align") {
        auto placed = aligned_centres(std::move(centres), request.mode);
        if (!placed) return std::unexpected(std::move(placed.error()));
        // Two outcomes are kept apart: an error means the check could not be made, false means the
        // aligned stones do not fit and becomes a reply without points.
        auto fits = admissible(*placed);
        if (!fits) return std::unexpected(std::move(fits.error()));
        return transform_reply(request, *placed, *fits, 1);
    }
    if (request.operation != "duplicate") return std::unexpected(std::string(kUnsupportedAlignmentText));
    // Counts the layout as it would be with the copies added, so a selection within the limit can
    // still be refused.
    if (!request.mode.empty() || request.points.size() + request.selected.size() > kMaxEditorTransformPoints) {
        return std::unexpected(std::string("Duplicate request invalid or exceeds 50,000 stones"));
    }
    // Rings grow outward so that the nearest free offset is found first.
    constexpr std::array<std::pair<double, double>, kDuplicateDirections> kDirections{
        {{1, 0}, {0, 1}, {-1, 0}, {0, -1}}};
    std::vector<EditorPoint> copies(centres.size());
    // Within a ring the directions are tried as +x, +y, -x, -y, and the first fit wins. At a
    // clearance of 3.6, ring 2 shifts by 7.2.
    for (int ring = 1; ring <= kDuplicateRings; ++ring) {
        const double offset = static_cast<double>(ring) * *clearance;
        for (int d = 0; d < kDuplicateDirections; ++d) {
            const auto [ux, uy] = kDirections[static_cast<std::size_t>(d)];
            for (std::size_t i = 0; i < centres.size(); ++i) {
                // The whole selection shifts by one offset, so the copies keep their arrangement.
                // The coordinate across the direction is taken over untouched; adding a zero
                // product would turn -0.0 into 0.0.
                copies[i] = {ux == 0 ? centres[i].x : centres[i].x + ux * offset,
                             uy == 0 ? centres[i].y : centres[i].y + uy * offset};
            }
            auto fits = admissible(copies);
            if (!fits) return std::unexpected(std::move(fits.error()));
            // Tries are counted from 1 across rings: with four directions, ring 2 and d = 1 give 4
            // * 1 + 1 + 1 = 6.
            if (*fits) return transform_reply(request, copies, true, kDuplicateDirections * (ring - 1) + d + 1);
        }
    }
    // Running out of rings is an answer, not an error: found is false and attempts is the full
    // number of tries.
    return transform_reply(request, {}, false, kDuplicateRings * kDuplicateDirections);
}

}  // namespace corv
