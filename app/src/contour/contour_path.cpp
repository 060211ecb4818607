/*
 * Builds a polyline with running arc lengths from a list of vertices and answers position queries
 * against those lengths. The point and tangent queries fold the arc position into one lap, pick a
 * segment from `cumulative`, then read the two `points` at its ends. They rely on both vectors
 * having equal length and on `perimeter` matching the last cumulative entry. Nothing is kept
 * between calls except the cursor, which the caller owns.
 */
#include "contour/contour_path.hpp"

#include "contour/contour_numbers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corv {
namespace {

// The segment holding s: the last index whose cumulative length is <= s (0 when none), at most n-2.
std::size_t segment_by_search(const ContourPath& path, double s) {
    const auto& cum = path.cumulative;
    const auto k = static_cast<std::size_t>(std::upper_bound(cum.begin(), cum.end(), s) - cum.begin());
    const std::size_t seg = k == 0 ? 0 : k - 1;
    // With lengths 0, 10, 30, s = 10 gives segment 1, and s = 30 would give 2 but is capped at 1.
    // Folding a tiny negative position can round up to the full perimeter, so the cap is needed.
    // With fewer than two points the subtraction would wrap.
    return std::min(seg, path.points.size() - 2);
}

PathPoint interpolate(const ContourPath& path, std::size_t seg, double s) {
    const double a = path.cumulative[seg];
    const double length = path.cumulative[seg + 1] - a;
    // A near-zero segment yields its start point instead of dividing by zero. A zero perimeter
    // turns s into NaN, which this branch also keeps out of the result.
    const double t = length > 1e-12 ? (s - a) / length : 0.0;
    const PathPoint p = path.points[seg], q = path.points[seg + 1];
    return {p.x + t * (q.x - p.x), p.y + t * (q.y - p.y)};
}

}  // namespace

PathPoint path_point_at(const ContourPath& path, double s, std::size_t& cursor) {
    const double sr = wrap_along(s, path.perimeter);
    const std::size_t last = path.points.size() - 2;
    const std::size_t hint = std::min(cursor, last);
    std::size_t seg = 0;
    if (sr >= path.cumulative[hint]) {
        if (cursor >= last) {
            seg = last;
        } else {
            seg = cursor;
            while (seg < last && !(sr < path.cumulative[seg + 1])) ++seg;
        }
    } else {
        // The position lies behind the cursor, typically after wrapping past the start, so the
        // forward walk cannot reach it.
        seg = segment_by_search(path, sr);
    }
    cursor = seg;
    return interpolate(path, seg, sr);
}

PathPoint path_point_bisect(const ContourPath& path, double s) {
    const double sr = wrap_along(s, path.perimeter);
    return interpolate(path, segment_by_search(path, sr), sr);
}

PathPoint path_tangent_at(const ContourPath& path, double s) {
    const std::size_t seg = segment_by_search(path, wrap_along(s, path.perimeter));
    const PathPoint p = path.points[seg], q = path.points[seg + 1];
    const double dx = q.x - p.x, dy = q.y - p.y;
    const double len = std::hypot(dx, dy);
    if (!(len > 1e-12)) return {1.0, 0.0};
    return {dx / len, dy / len};
}

std::optional<double> path_nearest_position(const ContourPath& path, std::int64_t x, std::int64_t y) {
    if (path.points.size() < 2 || !(path.perimeter > 0)) return std::nullopt;
    const double px = static_cast<double>(x), py = static_cast<double>(y);
    double best = std::numeric_limits<double>::infinity();
    double position = 0;
    for (std::size_t i = 1; i < path.points.size(); ++i) {
        const PathPoint a = path.points[i - 1], b = path.points[i];
        const double dx = b.x - a.x, dy = b.y - a.y;
        const double q2 = dx * dx + dy * dy;
        double t = 0;
        if (q2 > 1e-12) {
            t = ((px - a.x) * dx + (py - a.y) * dy) / q2;
            // Clamping keeps the foot on the segment: from (0, 0) to (10, 0), the point (14, 3)
            // gives t = 1.4, cut to 1.
            t = std::min(std::max(t, 0.0), 1.0);
        }
        const double fx = a.x + t * dx, fy = a.y + t * dy;
        const double ex = px - fx, ey = py - fy;
        const double dist2 = ex * ex + ey * ey;
        if (dist2 < best) {
            best = dist2;
            position = path.cumulative[i - 1] + t * (path.cumulative[i] - path.cumulative[i - 1]);
        }
    }
    return position;
}

double path_signed_area(const ContourPath& path) {
    double sum = 0;
    for (std::size_t i = 0; i + 1 < path.points.size(); ++i) {
        const PathPoint a = path.points[i], b = path.points[i + 1];
        sum += a.x * b.y - b.x * a.y;
    }
    return 0.5 * sum;
}

ContourPath contour_path_from_vertices(std::span<const PathPoint> vertices) {
    ContourPath path;
    if (vertices.empty()) return path;
    path.points.reserve(vertices.size());
    path.cumulative.reserve(vertices.size());
    path.points.push_back(vertices[0]);
    path.cumulative.push_back(0.0);
    double running = 0;
    for (std::size_t i = 1; i < vertices.size(); ++i) {
        const PathPoint last = path.points.back();
        const double d = std::hypot(vertices[i].x - last.x, vertices[i].y - last.y);
        // Distance is taken from the last kept point, so tiny steps add up: at 6e-9 each, the
        // first is dropped and the second kept at 1.2e-8.
        if (d <= 1e-8) continue;
        running += d;
        path.points.push_back(vertices[i]);
        path.cumulative.push_back(running);
    }
    path.perimeter = running;
    return path;
}

}  // namespace corv
