#include "contour/contour_path.hpp"

#include <algorithm>
#include <cmath>

namespace corv {
namespace {

double reduce(double s, double perimeter) {
    double r = std::fmod(s, perimeter);
    if (r < 0) r += std::fabs(perimeter);
    return r;
}

// The segment holding s: the last index whose cumulative length is <= s (0 when none), at most n-2.
std::size_t segment_by_search(const ContourPath& path, double s) {
    const auto& cum = path.cumulative;
    const auto k = static_cast<std::size_t>(std::upper_bound(cum.begin(), cum.end(), s) - cum.begin());
    const std::size_t seg = k == 0 ? 0 : k - 1;
    return std::min(seg, path.points.size() - 2);
}

PathPoint interpolate(const ContourPath& path, std::size_t seg, double s) {
    const double a = path.cumulative[seg];
    const double length = path.cumulative[seg + 1] - a;
    const double t = length > 1e-12 ? (s - a) / length : 0.0;
    const PathPoint p = path.points[seg], q = path.points[seg + 1];
    return {p.x + t * (q.x - p.x), p.y + t * (q.y - p.y)};
}

}  // namespace

PathPoint path_point_at(const ContourPath& path, double s, std::size_t& cursor) {
    const double sr = reduce(s, path.perimeter);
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
        seg = segment_by_search(path, sr);
    }
    cursor = seg;
    return interpolate(path, seg, sr);
}

PathPoint path_point_at_arc(const ContourPath& path, double s) {
    const double sr = reduce(s, path.perimeter);
    return interpolate(path, segment_by_search(path, sr), sr);
}

}  // namespace corv
