#pragma once
// The bilateral filter straight from its definition: both exponentials evaluated per tap, taps
// summed row by row, mirrored border without repeating the edge pixel. The tests and the benchmark
// hold the program's filter to it byte for byte.

#include <cmath>
#include <cstdint>
#include <vector>

namespace corv::test {

inline int bilateral_reference_mirror(int i) { return i < 0 ? -i : (i > 639 ? 1278 - i : i); }

inline std::uint8_t bilateral_reference_pixel(const std::vector<std::uint8_t>& src, int x, int y) {
    const int a = src[static_cast<std::size_t>(y) * 640 + static_cast<std::size_t>(x)];
    double sw = 0;
    double swb = 0;
    for (int dy = -4; dy <= 4; ++dy) {
        for (int dx = -4; dx <= 4; ++dx) {
            if (dx * dx + dy * dy > 16) continue;
            const int b = src[static_cast<std::size_t>(bilateral_reference_mirror(y + dy)) * 640 +
                              static_cast<std::size_t>(bilateral_reference_mirror(x + dx))];
            const double w = std::exp(-static_cast<double>(dx * dx + dy * dy) / 162.0) *
                             std::exp(-static_cast<double>((a - b) * (a - b)) / 968.0);
            sw += w;
            swb += w * b;
        }
    }
    return static_cast<std::uint8_t>(std::floor(swb / sw + 0.5));
}

inline std::vector<std::uint8_t> bilateral_reference(const std::vector<std::uint8_t>& src) {
    std::vector<std::uint8_t> out(src.size());
    for (int y = 0; y < 640; ++y) {
        for (int x = 0; x < 640; ++x) out[static_cast<std::size_t>(y) * 640 + static_cast<std::size_t>(x)] = bilateral_reference_pixel(src, x, y);
    }
    return out;
}

}  // namespace corv::test
