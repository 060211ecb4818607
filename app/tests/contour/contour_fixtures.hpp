#pragma once
// Masks made by the contour tests: seeded random blobs (discs, bars and holes), so that fields hold
// both deep interiors and thin strokes.

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "common/scoped_workers.hpp"

namespace corv::test {

// Rounds run on this thread, the bodies in order or backwards: a body that read what another writes
// in the same round would see different values in the two orders.
inline const TeamRound kForwards = [](std::size_t count, const std::function<void(std::size_t)>& body) {
    for (std::size_t k = 0; k < count; ++k) body(k);
};
inline const TeamRound kBackwards = [](std::size_t count, const std::function<void(std::size_t)>& body) {
    for (std::size_t k = count; k-- > 0;) body(k);
};

struct TestMask {
    std::uint64_t w = 0;
    std::uint64_t h = 0;
    std::vector<std::uint8_t> bytes;
    std::uint8_t at(std::uint64_t r, std::uint64_t c) const { return bytes[r * w + c]; }
};

inline TestMask blob_mask(std::uint64_t w, std::uint64_t h, std::uint32_t seed, int shapes = 6) {
    TestMask m{w, h, std::vector<std::uint8_t>(w * h, 0)};
    std::mt19937 rng(seed);
    auto uni = [&](std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    const auto W = static_cast<std::int64_t>(w);
    const auto H = static_cast<std::int64_t>(h);
    for (int s = 0; s < shapes; ++s) {
        const bool hole = s > 0 && uni(0, 3) == 0;
        const std::uint8_t value = hole ? 0 : static_cast<std::uint8_t>(uni(1, 255));
        const std::int64_t cx = uni(0, W - 1), cy = uni(0, H - 1);
        if (uni(0, 1) == 0) {  // disc
            const std::int64_t r = uni(1, std::max<std::int64_t>(1, std::min(W, H) / 3));
            for (std::int64_t y = 0; y < H; ++y)
                for (std::int64_t x = 0; x < W; ++x)
                    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) m.bytes[y * W + x] = value;
        } else {  // bar, sometimes one pixel thin
            const std::int64_t bw = uni(1, std::max<std::int64_t>(1, W / 2)), bh = uni(1, std::max<std::int64_t>(1, H / 6));
            const bool vertical = uni(0, 1) == 0;
            const std::int64_t ew = vertical ? bh : bw, eh = vertical ? bw : bh;
            for (std::int64_t y = cy; y < std::min(H, cy + eh); ++y)
                for (std::int64_t x = cx; x < std::min(W, cx + ew); ++x) m.bytes[y * W + x] = value;
        }
    }
    return m;
}

// A w x h mask with every pixel whose centre lies in one of the shapes set to 1.
inline TestMask empty_mask(std::uint64_t w, std::uint64_t h) { return TestMask{w, h, std::vector<std::uint8_t>(w * h, 0)}; }

// Pixels whose centre lies within radius r of (cx, cy) (pixel units, centres at c + 0.5).
inline void paint_disc(TestMask& m, double cx, double cy, double r, std::uint8_t value = 1) {
    for (std::uint64_t y = 0; y < m.h; ++y)
        for (std::uint64_t x = 0; x < m.w; ++x) {
            const double dx = static_cast<double>(x) + 0.5 - cx, dy = static_cast<double>(y) + 0.5 - cy;
            if (dx * dx + dy * dy <= r * r) m.bytes[y * m.w + x] = value;
        }
}

// Columns [x0, x1) and rows [y0, y1).
inline void paint_rect(TestMask& m, std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1,
                       std::uint8_t value = 1) {
    for (std::uint64_t y = y0; y < y1; ++y)
        for (std::uint64_t x = x0; x < x1; ++x) m.bytes[y * m.w + x] = value;
}

inline TestMask noise_mask(std::uint64_t w, std::uint64_t h, std::uint32_t seed, double density) {
    TestMask m{w, h, std::vector<std::uint8_t>(w * h, 0)};
    std::mt19937 rng(seed);
    std::bernoulli_distribution on(density);
    for (auto& b : m.bytes) b = on(rng) ? 1 : 0;
    return m;
}

}  // namespace corv::test
