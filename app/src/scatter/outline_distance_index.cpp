#include "scatter/outline_distance_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/point_segment_distance.hpp"

namespace corv {
namespace {

// At most this many cells a side; the grid aims at about two cells per segment.
constexpr std::int64_t kMaxIndexSide = 512;

std::int64_t clamp_cell(double v, std::int64_t n) {
    if (!(v > 0)) return 0;  // also NaN
    if (v >= static_cast<double>(n - 1)) return n - 1;
    return static_cast<std::int64_t>(v);
}

}  // namespace

OutlineDistanceIndex::OutlineDistanceIndex(std::span<const ScatterSegment> segments, double width, double height) {
    for (const ScatterSegment& s : segments) {
        if (std::isfinite(s.x0) && std::isfinite(s.y0) && std::isfinite(s.x1) && std::isfinite(s.y1)) {
            segments_.push_back(s);
        }
    }
    if (std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0) {
        const double cells = std::clamp(2.0 * static_cast<double>(segments_.size()), 1.0,
                                        static_cast<double>(kMaxIndexSide * kMaxIndexSide));
        const double side = std::sqrt(width * height / cells);
        columns_ = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(width / side)), 1, kMaxIndexSide);
        rows_ = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(height / side)), 1, kMaxIndexSide);
        cell_width_ = width / static_cast<double>(columns_);
        cell_height_ = height / static_cast<double>(rows_);
    }
    // Two passes: count the entries of each cell, then fill them in place.
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(columns_ * rows_) + 1, 0);
    for (std::uint32_t i = 0; i < segments_.size(); ++i) file_segment(i, &counts, false);
    cell_start_.assign(counts.size(), 0);
    for (std::size_t c = 0; c + 1 < counts.size(); ++c) cell_start_[c + 1] = cell_start_[c] + counts[c];
    cell_items_.resize(cell_start_.back());
    std::ranges::copy(cell_start_, counts.begin());
    for (std::uint32_t i = 0; i < segments_.size(); ++i) file_segment(i, &counts, true);
}

std::int64_t OutlineDistanceIndex::column_of(double x) const { return clamp_cell(std::floor(x / cell_width_), columns_); }
std::int64_t OutlineDistanceIndex::row_of(double y) const { return clamp_cell(std::floor(y / cell_height_), rows_); }

// A segment goes into every cell that holds the nearest area point of one of its points (the point
// clamped into the area). That is what keeps the ring search's bound true for segments outside the
// area: clamping never brings two points closer than they are. Each row band gets the columns of
// the part of the segment inside it, widened by one cell against rounding.
void OutlineDistanceIndex::file_segment(std::uint32_t index, std::vector<std::uint32_t>* counts, bool fill) {
    const ScatterSegment& s = segments_[index];
    const std::int64_t first_row = std::max<std::int64_t>(row_of(std::min(s.y0, s.y1)) - 1, 0);
    const std::int64_t last_row = std::min<std::int64_t>(row_of(std::max(s.y0, s.y1)) + 1, rows_ - 1);
    for (std::int64_t row = first_row; row <= last_row; ++row) {
        const double band_low = row == 0 ? -std::numeric_limits<double>::infinity()
                                         : (static_cast<double>(row) - 0.5) * cell_height_;
        const double band_high = row == rows_ - 1 ? std::numeric_limits<double>::infinity()
                                                  : (static_cast<double>(row) + 1.5) * cell_height_;
        double t0 = 0;
        double t1 = 1;
        const double dy = s.y1 - s.y0;
        if (dy == 0) {
            if (s.y0 < band_low || s.y0 > band_high) continue;
        } else {
            const double ta = std::isfinite(band_low) ? (band_low - s.y0) / dy : (dy > 0 ? -1.0 : 2.0);
            const double tb = std::isfinite(band_high) ? (band_high - s.y0) / dy : (dy > 0 ? 2.0 : -1.0);
            t0 = std::max(t0, std::min(ta, tb));
            t1 = std::min(t1, std::max(ta, tb));
            if (t0 > t1) continue;
        }
        const double xa = s.x0 + t0 * (s.x1 - s.x0);
        const double xb = s.x0 + t1 * (s.x1 - s.x0);
        const std::int64_t first_column = std::max<std::int64_t>(column_of(std::min(xa, xb)) - 1, 0);
        const std::int64_t last_column = std::min<std::int64_t>(column_of(std::max(xa, xb)) + 1, columns_ - 1);
        for (std::int64_t column = first_column; column <= last_column; ++column) {
            const auto cell = static_cast<std::size_t>(row * columns_ + column);
            if (fill) {
                cell_items_[(*counts)[cell]++] = index;
            } else {
                ++(*counts)[cell];
            }
        }
    }
}

double OutlineDistanceIndex::distance_below(double x, double y, double limit) const {
    constexpr double kNone = std::numeric_limits<double>::infinity();
    if (segments_.empty() || !std::isfinite(x) || !std::isfinite(y)) return kNone;
    const std::int64_t column = column_of(x);
    const std::int64_t row = row_of(y);
    const double step = std::min(cell_width_, cell_height_);
    const std::int64_t last_ring =
        std::max({column, columns_ - 1 - column, row, rows_ - 1 - row});
    double best2 = kNone;
    auto visit = [&](std::int64_t c, std::int64_t r) {
        if (c < 0 || r < 0 || c >= columns_ || r >= rows_) return;
        const auto cell = static_cast<std::size_t>(r * columns_ + c);
        for (std::uint32_t k = cell_start_[cell]; k < cell_start_[cell + 1]; ++k) {
            const ScatterSegment& s = segments_[cell_items_[k]];
            best2 = std::min(best2, squared_distance_to_segment(x, y, s.x0, s.y0, s.x1, s.y1));
        }
    };
    for (std::int64_t ring = 0; ring <= last_ring; ++ring) {
        // Cells of this ring and beyond lie at least (ring - 1) whole cells from the query's cell.
        const double bound = static_cast<double>(std::max<std::int64_t>(ring - 1, 0)) * step;
        if (ring > 0 && (best2 <= bound * bound || bound >= limit)) break;
        if (ring == 0) {
            visit(column, row);
            continue;
        }
        for (std::int64_t c = column - ring; c <= column + ring; ++c) {
            visit(c, row - ring);
            visit(c, row + ring);
        }
        for (std::int64_t r = row - ring + 1; r <= row + ring - 1; ++r) {
            visit(column - ring, r);
            visit(column + ring, r);
        }
    }
    return std::sqrt(best2);
}

}  // namespace corv
