#pragma once
// Nearest-centre questions over a layout's stone centres, answered exactly as a scan of every
// centre would answer them: the centres filed in square cells sized for about one centre each, and
// a query searching rings of cells outward until no unsearched cell can hold a nearer centre.
// Lengths are safe_hypot of the differences query − centre.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "lettering/fit_layout.hpp"

namespace corv {

class CentreGrid {
public:
    // The centres `members` of `points` (or all of them); `points` must outlive this.
    CentreGrid(std::span<const FitPoint> points, std::span<const std::size_t> members);
    explicit CentreGrid(std::span<const FitPoint> points);

    // The least length to a centre other than `exclude`; +infinity when there is none.
    double nearest(const FitPoint& p, std::size_t exclude = std::numeric_limits<std::size_t>::max()) const;
    // Whether some centre lies at a length of at most `reach`.
    bool any_within(const FitPoint& p, double reach) const;

private:
    struct QueryCell {
        std::int64_t column = 0;
        std::int64_t row = 0;
        std::int64_t first = 0;  // the first ring that meets the grid
        std::int64_t last = 0;   // the ring that takes in the whole grid
    };

    void build(std::span<const std::size_t> members);
    QueryCell query_cell(const FitPoint& p) const;
    // Visits the centres of ring `k` around cell (qc, qr), calling `visit(index)` for each.
    template <class Visit>
    void visit_ring(std::int64_t qc, std::int64_t qr, std::int64_t k, Visit&& visit) const;
    std::int64_t cell_column(double x) const;
    std::int64_t cell_row(double y) const;

    std::span<const FitPoint> points_;
    std::vector<std::size_t> odd_;  // members with a coordinate that is not finite: always scanned
    double min_x_ = 0;
    double min_y_ = 0;
    double cell_ = 1;
    std::int64_t cols_ = 0;
    std::int64_t rows_ = 0;
    std::vector<std::size_t> starts_;  // cols_ × rows_ + 1 offsets into items_, row by row
    std::vector<std::size_t> items_;
};

}  // namespace corv
