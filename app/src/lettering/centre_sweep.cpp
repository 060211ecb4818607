#include "lettering/centre_sweep.hpp"

#include <algorithm>
#include <cmath>

#include "common/safe_hypot.hpp"

namespace corv {

// Why stopping is exact: the rounded difference of two x values is monotone in either of them, and
// safe_hypot never returns less than its larger component, so a centre whose x difference alone
// exceeds the bound is farther than the bound, and so is every centre beyond it.

XSortedCentres::XSortedCentres(std::span<const FitPoint> points, std::span<const std::size_t> members)
    : points_(points) {
    order_.reserve(members.size());
    for (std::size_t i : members) {
        if (!std::isnan(points[i].x)) order_.push_back(i);
    }
    std::ranges::stable_sort(order_, [&](std::size_t i, std::size_t j) { return points_[i].x < points_[j].x; });
}

XSortedCentres::XSortedCentres(std::span<const FitPoint> points) : points_(points) {
    order_.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!std::isnan(points[i].x)) order_.push_back(i);
    }
    std::ranges::stable_sort(order_, [&](std::size_t i, std::size_t j) { return points_[i].x < points_[j].x; });
}

double XSortedCentres::nearest(const FitPoint& p, std::size_t exclude) const {
    double best = std::numeric_limits<double>::infinity();
    if (std::isnan(p.x)) return best;
    const auto start = std::ranges::lower_bound(order_, p.x, {}, [&](std::size_t j) { return points_[j].x; });
    for (auto it = start; it != order_.end(); ++it) {
        const FitPoint& q = points_[*it];
        if (q.x - p.x > best) break;
        if (*it != exclude) best = std::fmin(best, safe_hypot(p.x - q.x, p.y - q.y));
    }
    for (auto it = start; it != order_.begin();) {
        --it;
        const FitPoint& q = points_[*it];
        if (p.x - q.x > best) break;
        if (*it != exclude) best = std::fmin(best, safe_hypot(p.x - q.x, p.y - q.y));
    }
    return best;
}

bool XSortedCentres::any_within(const FitPoint& p, double reach) const {
    if (std::isnan(p.x)) return false;
    const auto start = std::ranges::lower_bound(order_, p.x, {}, [&](std::size_t j) { return points_[j].x; });
    for (auto it = start; it != order_.end(); ++it) {
        const FitPoint& q = points_[*it];
        if (q.x - p.x > reach) break;
        if (safe_hypot(p.x - q.x, p.y - q.y) <= reach) return true;
    }
    for (auto it = start; it != order_.begin();) {
        --it;
        const FitPoint& q = points_[*it];
        if (p.x - q.x > reach) break;
        if (safe_hypot(p.x - q.x, p.y - q.y) <= reach) return true;
    }
    return false;
}

}  // namespace corv
