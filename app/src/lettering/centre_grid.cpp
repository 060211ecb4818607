#include "lettering/centre_grid.hpp"

#include <algorithm>
#include <cmath>

#include "common/safe_hypot.hpp"

namespace corv {

// Why stopping is exact: a centre filed in a cell whose column or row differs from the query's by
// more than k lies more than k cell sides away along that axis, and safe_hypot never returns less
// than its larger component. The bound used is shrunk by a millionth, far more than the rounding
// of a cell's index, so a centre is never filed nearer than the bound assumes.

namespace {

constexpr double kBoundShrink = 1 - 1e-6;

bool finite_point(const FitPoint& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

CentreGrid::CentreGrid(std::span<const FitPoint> points, std::span<const std::size_t> members) : points_(points) {
    build(members);
}

CentreGrid::CentreGrid(std::span<const FitPoint> points) : points_(points) {
    std::vector<std::size_t> all(points.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    build(all);
}

void CentreGrid::build(std::span<const std::size_t> members) {
    std::vector<std::size_t> filed;
    filed.reserve(members.size());
    double max_x = -INFINITY;
    double max_y = -INFINITY;
    min_x_ = INFINITY;
    min_y_ = INFINITY;
    for (std::size_t i : members) {
        const FitPoint& p = points_[i];
        if (!finite_point(p)) {
            odd_.push_back(i);
            continue;
        }
        filed.push_back(i);
        min_x_ = std::min(min_x_, p.x);
        min_y_ = std::min(min_y_, p.y);
        max_x = std::max(max_x, p.x);
        max_y = std::max(max_y, p.y);
    }
    if (filed.empty()) return;
    // About one centre a cell, and never more cells than three per centre.
    const double w = max_x - min_x_;
    const double h = max_y - min_y_;
    const double n = static_cast<double>(filed.size());
    cell_ = std::max({std::sqrt(w * h / n), std::max(w, h) / n, 1e-9});
    cols_ = static_cast<std::int64_t>(std::floor(w / cell_)) + 1;
    rows_ = static_cast<std::int64_t>(std::floor(h / cell_)) + 1;
    const auto cells = static_cast<std::size_t>(cols_ * rows_);
    std::vector<std::size_t> cell_of(filed.size());
    starts_.assign(cells + 1, 0);
    for (std::size_t k = 0; k < filed.size(); ++k) {
        const FitPoint& p = points_[filed[k]];
        cell_of[k] = static_cast<std::size_t>(cell_row(p.y) * cols_ + cell_column(p.x));
        ++starts_[cell_of[k] + 1];
    }
    for (std::size_t c = 0; c < cells; ++c) starts_[c + 1] += starts_[c];
    items_.resize(filed.size());
    std::vector<std::size_t> next(starts_.begin(), starts_.end() - 1);
    for (std::size_t k = 0; k < filed.size(); ++k) items_[next[cell_of[k]]++] = filed[k];
}

std::int64_t CentreGrid::cell_column(double x) const {
    return std::clamp(static_cast<std::int64_t>(std::floor((x - min_x_) / cell_)), std::int64_t{0}, cols_ - 1);
}

std::int64_t CentreGrid::cell_row(double y) const {
    return std::clamp(static_cast<std::int64_t>(std::floor((y - min_y_) / cell_)), std::int64_t{0}, rows_ - 1);
}

CentreGrid::QueryCell CentreGrid::query_cell(const FitPoint& p) const {
    // Unclamped but for a bound past the grid: moving a far query nearer the grid along an axis only
    // shortens the column or row differences, so the stopping bounds stay safe.
    const double span = static_cast<double>(cols_ + rows_);
    QueryCell q;
    q.column = static_cast<std::int64_t>(std::clamp(std::floor((p.x - min_x_) / cell_), -span, span));
    q.row = static_cast<std::int64_t>(std::clamp(std::floor((p.y - min_y_) / cell_), -span, span));
    // Rings nearer than the grid are empty.
    q.first = std::max({std::int64_t{0}, -q.column, q.column - (cols_ - 1), -q.row, q.row - (rows_ - 1)});
    q.last = std::max({q.column, cols_ - 1 - q.column, q.row, rows_ - 1 - q.row});
    return q;
}

template <class Visit>
void CentreGrid::visit_ring(std::int64_t qc, std::int64_t qr, std::int64_t k, Visit&& visit) const {
    const auto visit_cell = [&](std::int64_t c, std::int64_t r) {
        if (c < 0 || c >= cols_ || r < 0 || r >= rows_) return;
        const auto cell = static_cast<std::size_t>(r * cols_ + c);
        for (std::size_t j = starts_[cell]; j < starts_[cell + 1]; ++j) visit(items_[j]);
    };
    if (k == 0) return visit_cell(qc, qr);
    const std::int64_t c0 = std::max(qc - k, std::int64_t{0});
    const std::int64_t c1 = std::min(qc + k, cols_ - 1);
    for (const std::int64_t r : {qr - k, qr + k}) {
        if (r < 0 || r >= rows_) continue;
        for (std::int64_t c = c0; c <= c1; ++c) visit_cell(c, r);
    }
    const std::int64_t r0 = std::max(qr - k + 1, std::int64_t{0});
    const std::int64_t r1 = std::min(qr + k - 1, rows_ - 1);
    for (const std::int64_t c : {qc - k, qc + k}) {
        if (c < 0 || c >= cols_) continue;
        for (std::int64_t r = r0; r <= r1; ++r) visit_cell(c, r);
    }
}

double CentreGrid::nearest(const FitPoint& p, std::size_t exclude) const {
    double best = std::numeric_limits<double>::infinity();
    const auto consider = [&](std::size_t j) {
        if (j != exclude) best = std::fmin(best, safe_hypot(p.x - points_[j].x, p.y - points_[j].y));
    };
    for (std::size_t j : odd_) consider(j);
    if (items_.empty()) return best;
    if (!finite_point(p)) {
        for (std::size_t j : items_) consider(j);
        return best;
    }
    const QueryCell q = query_cell(p);
    for (std::int64_t k = q.first; k <= q.last; ++k) {
        visit_ring(q.column, q.row, k, consider);
        if (best <= static_cast<double>(k) * cell_ * kBoundShrink) break;
    }
    return best;
}

bool CentreGrid::any_within(const FitPoint& p, double reach) const {
    bool found = false;
    const auto consider = [&](std::size_t j) {
        found = found || safe_hypot(p.x - points_[j].x, p.y - points_[j].y) <= reach;
    };
    for (std::size_t j : odd_) consider(j);
    // No length is negative or compares with NaN.
    if (found || items_.empty() || !(reach >= 0)) return found;
    if (!finite_point(p)) {
        for (std::size_t j : items_) consider(j);
        return found;
    }
    const QueryCell q = query_cell(p);
    for (std::int64_t k = q.first; k <= q.last && !found; ++k) {
        visit_ring(q.column, q.row, k, consider);
        if (static_cast<double>(k) * cell_ * kBoundShrink > reach) break;
    }
    return found;
}

}  // namespace corv
