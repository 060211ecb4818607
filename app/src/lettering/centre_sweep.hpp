#pragma once
// Nearest-centre questions over a layout's stone centres, answered exactly as a scan of every
// centre would answer them: the centres sorted along x, the scan leaving either side once the x
// distance alone rules out the rest. Lengths are safe_hypot of the differences query − centre.

#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "lettering/fit_layout.hpp"

namespace corv {

class XSortedCentres {
public:
    // The centres `members` of `points` (or all of them); `points` must outlive this. A centre
    // with a NaN x is left out: its length to anything is NaN, which never counts.
    XSortedCentres(std::span<const FitPoint> points, std::span<const std::size_t> members);
    explicit XSortedCentres(std::span<const FitPoint> points);

    // The least length to a centre other than `exclude`; +infinity when there is none.
    double nearest(const FitPoint& p, std::size_t exclude = std::numeric_limits<std::size_t>::max()) const;
    // Whether some centre lies at a length of at most `reach`.
    bool any_within(const FitPoint& p, double reach) const;

private:
    std::span<const FitPoint> points_;
    std::vector<std::size_t> order_;
};

}  // namespace corv
