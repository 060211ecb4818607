/*
 * Decides whether two points in frame units may be linked, from a borrowed mask and label raster
 * that corridor_map packs together with the frame size. corridor_connects first compares the
 * labels under both ends, then samples the straight line over the mask, and last runs a bounded
 * shortest-path search over pixels of the same label. A failed step ends the test at once, so the
 * search runs only for links whose line has passed. The map holds spans, so the mask and labels
 * must outlive it.
 */
#include "contour/link_corridor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <tuple>
#include <vector>

#include "common/exact_rounding.hpp"

namespace corv {
namespace {

// Saturating conversion to a signed pixel index (NaN gives 0).
std::int64_t to_pixel(double v) { return saturating_to_i64(v); }

struct Pixel {
    std::int64_t column = 0;
    std::int64_t row = 0;
};

// In an empty map (w = h = 0) every pixel is outside, which is how corridor_connects refuses such
// a map at its first check.
bool inside(const CorridorMap& m, std::int64_t c, std::int64_t r) {
    return c >= 0 && r >= 0 && static_cast<std::uint64_t>(c) < m.w && static_cast<std::uint64_t>(r) < m.h;
}

std::uint64_t index_of(const CorridorMap& m, std::int64_t c, std::int64_t r) {
    return static_cast<std::uint64_t>(r) * m.w + static_cast<std::uint64_t>(c);
}

// Pixels outside the raster count as background, so neighbours of border pixels can be asked for
// without a range check.
bool foreground(const CorridorMap& m, std::int64_t c, std::int64_t r) {
    return inside(m, c, r) && m.mask[index_of(m, c, r)] != 0;
}

// A line sample on a background pixel passes only at a diagonal step: exactly one horizontal and one
// vertical neighbour are foreground, and the sample lies in the half of the pixel towards their
// shared corner.
bool sample_passes(const CorridorMap& m, double X, double Y) {
    const std::int64_t c = to_pixel(std::floor(X)), r = to_pixel(std::floor(Y));
    if (foreground(m, c, r)) return true;
    const bool L = foreground(m, c - 1, r), R = foreground(m, c + 1, r);
    const bool U = foreground(m, c, r - 1), D = foreground(m, c, r + 1);
    const double fx = X - static_cast<double>(c), fy = Y - static_cast<double>(r);
    if (L && R) return false;
    if (U) {
        if (D) return false;
        // With left and up set, the shared corner is the top left one: fx = 0.3, fy = 0.6 gives
        // 0.9 and passes, fx = 0.7, fy = 0.6 gives 1.3 and fails. The other cases flip fx or fy to
        // measure from their own corner.
        if (L) return fx + fy <= 1;
        if (R) return (1 - fx) + fy <= 1;
        return false;
    }
    if (L) return D && fx + (1 - fy) <= 1;
    return R && D && (1 - fx) + (1 - fy) <= 1;
}

}  // namespace

// Quotient and remainder together prove labels.size() == w * h without forming a product that
// could overflow; testing w == 0 first keeps the division defined.
CorridorMap corridor_map(std::span<const std::uint8_t> mask, std::span<const std::uint32_t> labels, std::uint64_t w,
                         std::uint64_t h, std::int64_t frame_w, std::int64_t frame_h) {
    // A plane of another size than the raster (a region whose labels were never made) connects
    // nothing rather than being read past its end.
    if (w == 0 || h == 0 || labels.size() / w != h || labels.size() % w != 0 || mask.size() != labels.size()) {
        return CorridorMap{{}, {}, 0, 0, static_cast<double>(frame_w), static_cast<double>(frame_h)};
    }
    return CorridorMap{labels, mask, w, h, static_cast<double>(frame_w), static_cast<double>(frame_h)};
}

bool corridor_connects(const CorridorMap& map, std::int64_t ax, std::int64_t ay, std::int64_t bx, std::int64_t by) {
    const double W = static_cast<double>(map.w), H = static_cast<double>(map.h);
    auto pixel_of = [&](std::int64_t x, std::int64_t y) {
        return Pixel{to_pixel(std::floor(static_cast<double>(x) * W / map.frame_w)),
                     to_pixel(std::floor(static_cast<double>(y) * H / map.frame_h))};
    };
    const Pixel pa = pixel_of(ax, ay);
    if (!inside(map, pa.column, pa.row)) return false;
    const std::uint32_t la = map.labels[index_of(map, pa.column, pa.row)];
    if (la == 0) return false;
    const Pixel pb = pixel_of(bx, by);
    if (!inside(map, pb.column, pb.row) || map.labels[index_of(map, pb.column, pb.row)] != la) return false;

    // From here on, continuous pixel coordinates by division by the pixel size.
    const double pw = map.frame_w / W, ph = map.frame_h / H;
    const double Ax = static_cast<double>(ax) / pw, Ay = static_cast<double>(ay) / ph;
    const double Bx = static_cast<double>(bx) / pw, By = static_cast<double>(by) / ph;
    const double d = std::hypot(Bx - Ax, By - Ay);

    // Four samples per pixel of length and at least four intervals; d = 10 gives n = 40 and 39
    // inner samples. The ends are left out because their labels have been checked.
    const std::int64_t n = std::max<std::int64_t>(to_pixel(std::ceil(4 * d)), 4);
    for (std::int64_t i = 1; i < n; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(n);
        if (!sample_passes(map, Ax + (Bx - Ax) * t, Ay + (By - Ay) * t)) return false;
    }

    const auto wmax = static_cast<std::int64_t>(map.w) - 1, hmax = static_cast<std::int64_t>(map.h) - 1;
    const std::int64_t ca = std::clamp<std::int64_t>(to_pixel(std::floor(Ax)), 0, wmax);
    const std::int64_t ra = std::clamp<std::int64_t>(to_pixel(std::floor(Ay)), 0, hmax);
    const std::int64_t cb = std::clamp<std::int64_t>(to_pixel(std::floor(Bx)), 0, wmax);
    const std::int64_t rb = std::clamp<std::int64_t>(to_pixel(std::floor(By)), 0, hmax);
    if (ca == cb && ra == rb) return true;

    // The window is the box around both ends, widened and cut to the raster. With d = 20 the
    // margin is 12 pixels and the budget 28.5.
    const std::int64_t margin = std::max<std::int64_t>(to_pixel(std::ceil(0.6 * d)), 4);
    const std::int64_t c0 = std::max<std::int64_t>(std::min(ca, cb) - margin, 0);
    const std::int64_t c1 = std::min<std::int64_t>(std::max(ca, cb) + margin, wmax);
    const std::int64_t r0 = std::max<std::int64_t>(std::min(ra, rb) - margin, 0);
    const std::int64_t r1 = std::min<std::int64_t>(std::max(ra, rb) + margin, hmax);
    const double budget = 1.35 * d + 1.5;
    const std::int64_t ww = c1 - c0 + 1;
    std::vector<double> best(static_cast<std::size_t>(ww * (r1 - r0 + 1)), std::numeric_limits<double>::infinity());
    auto slot = [&](std::int64_t c, std::int64_t r) { return static_cast<std::size_t>((r - r0) * ww + (c - c0)); };

    using Entry = std::tuple<double, std::int64_t, std::int64_t>;  // cost, row, column: smallest first
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
    best[slot(ca, ra)] = 0;
    queue.emplace(0.0, ra, ca);
    constexpr double kDiagonal = 1.4142135623730951;
    while (!queue.empty()) {
        const auto [cost, r, c] = queue.top();
        queue.pop();
        if (cost > budget) return false;
        // Entries leave the queue in rising cost, so the first time the target comes out its path
        // is the cheapest in the window.
        if (r == rb && c == cb) return true;
        // A pixel can be queued again when a cheaper way is found; the dearer entry is dropped
        // here. The 1e-9 slack matches the push test, so rounding noise is not taken for an
        // improvement.
        if (cost > best[slot(c, r)] + 1e-9) continue;
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
                if (dx == 0 && dy == 0) continue;
                const std::int64_t nc = c + dx, nr = r + dy;
                if (nc < c0 || nc > c1 || nr < r0 || nr > r1) continue;
                // Stepping only on the start's label keeps the path on one component, with
                // diagonal steps allowed as in the 8-connected labelling.
                if (map.labels[index_of(map, nc, nr)] != la) continue;
                const double next = cost + ((dx != 0 && dy != 0) ? kDiagonal : 1.0);
                if (next <= budget && best[slot(nc, nr)] > next + 1e-9) {
                    best[slot(nc, nr)] = next;
                    queue.emplace(next, nr, nc);
                }
            }
        }
    }
    return false;
}

}  // namespace corv
