#pragma once
// Binary masks for the outline preprocessing tests and benchmarks, painted in code.

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace corv::test {

struct Mask {
    std::uint64_t w = 0;
    std::uint64_t h = 0;
    std::vector<std::uint8_t> bits;

    Mask(std::uint64_t width, std::uint64_t height) : w(width), h(height), bits(width * height, 0) {}
    std::uint8_t& at(std::uint64_t c, std::uint64_t r) { return bits[r * w + c]; }
    std::uint8_t at(std::uint64_t c, std::uint64_t r) const { return bits[r * w + c]; }

    // Sets (value) every pixel whose centre (c + 0.5, r + 0.5) satisfies the predicate.
    void paint(const std::function<bool(double, double)>& inside, std::uint8_t value = 1) {
        for (std::uint64_t r = 0; r < h; ++r)
            for (std::uint64_t c = 0; c < w; ++c)
                if (inside(c + 0.5, r + 0.5)) at(c, r) = value;
    }
    void disc(double cx, double cy, double radius, std::uint8_t value = 1) {
        paint([=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius; }, value);
    }
    // Pixels with columns [c0, c1) and rows [r0, r1).
    void box(std::uint64_t c0, std::uint64_t r0, std::uint64_t c1, std::uint64_t r1, std::uint8_t value = 1) {
        for (std::uint64_t r = r0; r < r1; ++r)
            for (std::uint64_t c = c0; c < c1; ++c) at(c, r) = value;
    }

    // The engine's own input: black pixels, alpha 255 on foreground and 0 elsewhere.
    std::vector<std::uint8_t> rgba() const {
        std::vector<std::uint8_t> out(bits.size() * 4, 0);
        for (std::size_t i = 0; i < bits.size(); ++i) out[i * 4 + 3] = bits[i] ? 255 : 0;
        return out;
    }
};

// A letter-like design on a side x side mask: a thick ring with a hole (an "O"), a bar with a
// narrow neck, thin strokes of 2 and 3 pixels, a nested island, and small dots.
inline Mask letter_mask(std::uint64_t side) {
    Mask m(side, side);
    const double s = static_cast<double>(side) / 2000.0;
    m.disc(500 * s, 500 * s, 380 * s);
    m.disc(500 * s, 500 * s, 220 * s, 0);
    m.disc(500 * s, 500 * s, 120 * s);  // island inside the hole
    m.disc(500 * s, 500 * s, 60 * s, 0);
    // An "H": two posts joined by a narrow neck.
    m.box(static_cast<std::uint64_t>(1100 * s), static_cast<std::uint64_t>(150 * s), static_cast<std::uint64_t>(1250 * s),
          static_cast<std::uint64_t>(850 * s));
    m.box(static_cast<std::uint64_t>(1650 * s), static_cast<std::uint64_t>(150 * s), static_cast<std::uint64_t>(1800 * s),
          static_cast<std::uint64_t>(850 * s));
    m.box(static_cast<std::uint64_t>(1250 * s), static_cast<std::uint64_t>(495 * s), static_cast<std::uint64_t>(1650 * s),
          static_cast<std::uint64_t>(505 * s));
    // Thin strokes: diagonal and horizontal lines of 2 to 3 pixels.
    m.paint([=](double x, double y) {
        const double d = std::fabs((x - 150 * s) - (y - 1100 * s)) / std::sqrt(2.0);
        return x > 150 * s && x < 950 * s && d < 1.2;
    });
    for (int k = 0; k < 6; ++k) {
        const auto r = static_cast<std::uint64_t>((1150 + 120 * k) * s);
        m.box(static_cast<std::uint64_t>(1100 * s), r, static_cast<std::uint64_t>(1850 * s), r + 2 + k % 2);
    }
    // A letter "E"-like block with a rectangular hole, and a row of dots.
    m.box(static_cast<std::uint64_t>(150 * s), static_cast<std::uint64_t>(1300 * s), static_cast<std::uint64_t>(900 * s),
          static_cast<std::uint64_t>(1850 * s));
    m.box(static_cast<std::uint64_t>(300 * s), static_cast<std::uint64_t>(1450 * s), static_cast<std::uint64_t>(750 * s),
          static_cast<std::uint64_t>(1700 * s), 0);
    for (int k = 0; k < 20; ++k) m.disc((1100 + 35 * k) * s, 1000 * s, 3);
    return m;
}

}  // namespace corv::test
