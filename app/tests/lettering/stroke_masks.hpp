#pragma once
// Masks drawn in code for the stroke-following tests and benchmark: bars, one-pixel lines, ring
// bands and rectangle outlines on a 0/1 raster, and the physical settings they are laid with.

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/physical_fixture.hpp"
#include "common/physical_settings.hpp"

namespace corv::testing {

struct StrokeMask {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<std::uint8_t> bytes;

    StrokeMask(std::uint64_t w, std::uint64_t h) : width(w), height(h), bytes(w * h, 0) {}
    void set(std::uint64_t col, std::uint64_t row) { bytes[row * width + col] = 1; }
    std::uint8_t at(std::uint64_t col, std::uint64_t row) const { return bytes[row * width + col]; }
    // Pixels [c0, c1) x [r0, r1).
    void fill(std::uint64_t c0, std::uint64_t c1, std::uint64_t r0, std::uint64_t r1) {
        for (std::uint64_t r = r0; r < r1; ++r)
            for (std::uint64_t c = c0; c < c1; ++c) set(c, r);
    }
    // Pixels whose centre lies between `inner` and `outer` pixels from (cx, cy).
    void ring(double cx, double cy, double inner, double outer) {
        for (std::uint64_t r = 0; r < height; ++r) {
            for (std::uint64_t c = 0; c < width; ++c) {
                const double d = std::hypot(static_cast<double>(c) + 0.5 - cx, static_cast<double>(r) + 0.5 - cy);
                if (d >= inner && d <= outer) set(c, r);
            }
        }
    }
    // The one-pixel outline of [c0, c1] x [r0, r1].
    void outline(std::uint64_t c0, std::uint64_t c1, std::uint64_t r0, std::uint64_t r1) {
        for (std::uint64_t c = c0; c <= c1; ++c) {
            set(c, r0);
            set(c, r1);
        }
        for (std::uint64_t r = r0; r <= r1; ++r) {
            set(c0, r);
            set(c1, r);
        }
    }
    std::uint64_t ink() const {
        std::uint64_t n = 0;
        for (std::uint8_t b : bytes) n += b;
        return n;
    }
};

// SS10 at its nominal 2.8 mm with a 0.2 mm allowance (hole 3, pitch 3.51) in a frame of the given
// size, density 100 and no axis spacing.
inline PhysicalSettings stroke_physical(double frame_width, double frame_height) {
    PhysicalSettings p = test::physical(frame_width, frame_height, 2.8, 0.2, 0.5, 100);
    p.size = "SS10";
    return p;
}

}  // namespace corv::testing
