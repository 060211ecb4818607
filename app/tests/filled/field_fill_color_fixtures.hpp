#pragma once
// Generated RGBA rasters with design masks for the colour stage's tests.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "filled/field_fill_color_base.hpp"

namespace corv::color_test {

struct Rgb8 {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
};

struct RgbaRaster {
    std::size_t w = 0;
    std::size_t h = 0;
    std::vector<std::uint8_t> rgba;
    std::vector<std::uint8_t> mask;

    RgbaRaster(std::size_t width, std::size_t height) : w(width), h(height), rgba(4 * width * height, 0), mask(width * height, 0) {}

    // Paints [x0, x1) x [y0, y1) with the colour and alpha and sets the mask there (or clears it).
    RgbaRaster& fill(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1, Rgb8 c, std::uint8_t alpha = 255,
                 bool inside = true) {
        for (std::size_t y = y0; y < y1; ++y) {
            for (std::size_t x = x0; x < x1; ++x) {
                const std::size_t i = y * w + x;
                rgba[4 * i] = c.r;
                rgba[4 * i + 1] = c.g;
                rgba[4 * i + 2] = c.b;
                rgba[4 * i + 3] = alpha;
                mask[i] = inside ? 255 : 0;
            }
        }
        return *this;
    }
    RgbaRaster& fill_all(Rgb8 c) { return fill(0, 0, w, h, c); }
    RgbaRaster& clear_mask(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            for (std::size_t x = x0; x < x1; ++x) mask[y * w + x] = 0;
        }
        return *this;
    }
    // Seeded noise of +-amplitude on every channel of every pixel.
    RgbaRaster& add_noise(std::uint32_t seed, int amplitude) {
        std::mt19937 gen(seed);
        for (std::size_t i = 0; i < w * h; ++i) {
            for (int c = 0; c < 3; ++c) {
                const int delta = static_cast<int>(gen() % static_cast<std::uint32_t>(2 * amplitude + 1)) - amplitude;
                const int v = rgba[4 * i + static_cast<std::size_t>(c)] + delta;
                rgba[4 * i + static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
        }
        return *this;
    }
};

// Planes built directly: every pixel interior with gradient 0, Oklab values as given per pixel.
inline PixelPlanes flat_planes(std::size_t w, std::size_t h, const std::vector<Oklab>& lab) {
    PixelPlanes p;
    p.width = w;
    p.height = h;
    p.lab.assign(lab.begin(), lab.end());
    p.gradient.assign(w * h, 0.0f);
    p.interior.assign(w * h, 1);
    return p;
}

inline constexpr Rgb8 kRed{211, 47, 47};
inline constexpr Rgb8 kBrightRed{255, 70, 70};
inline constexpr Rgb8 kBlue{40, 116, 207};
inline constexpr Rgb8 kYellow{242, 207, 36};
inline constexpr Rgb8 kGray{128, 128, 128};
inline constexpr Rgb8 kDark{60, 60, 60};

}  // namespace corv::color_test
