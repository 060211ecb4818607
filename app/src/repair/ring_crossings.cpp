/*
 * Answers even-odd inside tests quickly by sorting ring edges into horizontal bands.
 * build_ring_crossings runs once and stores copies of the edges band by band in one flat array;
 * rings_contain then picks the band of the point's y and flips a parity for each edge crossed to
 * the right. Both sides must use the same band_of, since a query finds an edge only if it was
 * filed under the same mapping.
 */
#include "repair/ring_crossings.hpp"

#include <algorithm>
#include <cmath>

namespace corv {
namespace {

// An edge may be filed in several bands; the copies are kept to a few per edge, or the bands widen.
constexpr std::size_t kBandCopiesPerEdge = 4;
constexpr std::size_t kMaxCrossingBands = std::size_t{1} << 20;

std::size_t band_of(const RingCrossingIndex& index, double y) {
    const double band = std::floor((y - index.low) * index.bands_per_mm);
    const auto last = static_cast<double>(index.band_start.size() - 2);
    // The negated test sends NaN and negative values to band 0 before the cast, which is undefined
    // for them. The upper clamp puts y equal to high, which computes one past the end, into the
    // last band.
    if (!(band > 0.0)) return 0;
    return static_cast<std::size_t>(std::min(band, last));
}

}  // namespace

RingCrossingIndex build_ring_crossings(const std::vector<PlaneRing>& rings) {
    RingCrossingIndex index;
    std::vector<CrossingEdge> edges;
    for (const PlaneRing& ring : rings) {
        const std::size_t n = ring.size();
        for (std::size_t i = 0; i < n; ++i) {
            const PlanePoint& later = ring[i];
            const PlanePoint& earlier = ring[i == 0 ? n - 1 : i - 1];
            // A level edge (or one with a NaN end) never satisfies the crossing condition.
            if (!(later.y < earlier.y) && !(earlier.y < later.y)) continue;
            edges.push_back({later, earlier});
        }
    }
    // Two equal offsets describe one empty band, so the index is well formed even without edges.
    index.band_start = {0, 0};
    if (edges.empty()) return index;
    index.low = edges.front().later.y;
    index.high = index.low;
    for (const CrossingEdge& e : edges) {
        index.low = std::min({index.low, e.later.y, e.earlier.y});
        index.high = std::max({index.high, e.later.y, e.earlier.y});
    }
    std::size_t bands = std::min(edges.size(), kMaxCrossingBands);
    // Starts with about one band per edge and halves the number until the copies fit the limit.
    // Ten edges filed 55 times over 10 bands exceed 40 copies, so 5 bands are tried next. One band
    // always ends the loop.
    for (;;) {
        index.bands_per_mm = static_cast<double>(bands) / (index.high - index.low);
        // A height range so small that the division overflows falls back to one band, with a
        // factor of zero that maps every y to it.
        if (!std::isfinite(index.bands_per_mm)) bands = 1, index.bands_per_mm = 0.0;
        index.band_start.assign(bands + 1, 0);
        std::size_t copies = 0;
        for (const CrossingEdge& e : edges) {
            copies += band_of(index, std::max(e.later.y, e.earlier.y)) - band_of(index, std::min(e.later.y, e.earlier.y)) + 1;
        }
        if (bands == 1 || copies <= kBandCopiesPerEdge * edges.size()) break;
        bands /= 2;
    }
    std::vector<std::uint32_t> counts(bands, 0);
    for (const CrossingEdge& e : edges) {
        const std::size_t last = band_of(index, std::max(e.later.y, e.earlier.y));
        for (std::size_t b = band_of(index, std::min(e.later.y, e.earlier.y)); b <= last; ++b) ++counts[b];
    }
    // Running totals turn counts into offsets: counts {2, 1, 3} give band_start {0, 2, 3, 6}. The
    // fill pass below must visit the same bands as the count pass, or edges would spill into a
    // neighbouring band.
    for (std::size_t b = 0; b < bands; ++b) index.band_start[b + 1] = index.band_start[b] + counts[b];
    index.edges.resize(index.band_start.back());
    std::vector<std::uint32_t> fill(index.band_start.begin(), index.band_start.end() - 1);
    for (const CrossingEdge& e : edges) {
        const std::size_t last = band_of(index, std::max(e.later.y, e.earlier.y));
        for (std::size_t b = band_of(index, std::min(e.later.y, e.earlier.y)); b <= last; ++b) index.edges[fill[b]++] = e;
    }
    return index;
}

bool rings_contain(const RingCrossingIndex& index, double x, double y) {
    // Only an edge whose y-range holds y, low end included, can count.
    if (index.edges.empty() || !(y >= index.low && y < index.high)) return false;
    const std::size_t band = band_of(index, y);
    bool inside = false;
    for (std::uint32_t k = index.band_start[band]; k < index.band_start[band + 1]; ++k) {
        const PlanePoint& pi = index.edges[k].later;
        const PlanePoint& pj = index.edges[k].earlier;
        // The half-open y test counts a vertex shared by two rising edges once and also rules out
        // a zero divisor. For an edge from (0, 0) to (2, 4) and y 1 the crossing lies at x 0.5, so
        // a point at x 0.2 flips the parity.
        if ((y < pi.y) != (y < pj.y) && x < (y - pi.y) * (pj.x - pi.x) / (pj.y - pi.y) + pi.x) inside = !inside;
    }
    return inside;
}

}  // namespace corv
