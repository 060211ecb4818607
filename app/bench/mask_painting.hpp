#pragma once
// Painting the generated masks of the distance-field benchmarks: discs, rings and the thin strokes
// that cross shape and background, on a square 8-bit mask; pixels outside the mask are left out.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corv::bench {

struct MaskPainter {
    std::vector<std::uint8_t>& mask;
    std::int64_t side;

    void set(std::int64_t x, std::int64_t y, std::uint8_t v) const {
        if (x >= 0 && y >= 0 && x < side && y < side) mask[static_cast<std::size_t>(y * side + x)] = v;
    }

    // Every pixel within `r` of (cx, cy), the rim included.
    void disc(std::int64_t cx, std::int64_t cy, std::int64_t r, std::uint8_t v) const {
        for (std::int64_t y = cy - r; y <= cy + r; ++y)
            for (std::int64_t x = cx - r; x <= cx + r; ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) set(x, y, v);
    }

    // Every pixel from `inner` to `outer` away from (cx, cy), both rims included.
    void ring(std::int64_t cx, std::int64_t cy, std::int64_t inner, std::int64_t outer, std::uint8_t v) const {
        for (std::int64_t y = cy - outer; y <= cy + outer; ++y)
            for (std::int64_t x = cx - outer; x <= cx + outer; ++x) {
                const std::int64_t d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                if (d2 >= inner * inner && d2 <= outer * outer) set(x, y, v);
            }
    }

    // 24 straight strokes 1 to 4 pixels wide at many angles, each through a point up to `reach` from
    // the centre (1000, 1000); every fifth one clears instead of painting.
    void crossing_strokes(double reach) const {
        for (int s = 0; s < 24; ++s) {
            const std::int64_t width = 1 + s % 4;
            const double angle = 0.13 + s * 0.261;
            const double cx = 1000 + reach * std::cos(s * 1.7), cy = 1000 + reach * std::sin(s * 2.3);
            for (int t = -1400; t <= 1400; ++t) {
                const auto x = static_cast<std::int64_t>(std::lround(cx + t * std::cos(angle)));
                const auto y = static_cast<std::int64_t>(std::lround(cy + t * std::sin(angle)));
                for (std::int64_t k = 0; k < width; ++k) set(x + k, y, s % 5 == 0 ? 0 : 255);
            }
        }
    }
};

}  // namespace corv::bench
