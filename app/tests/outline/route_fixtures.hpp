#pragma once
// Rings and surrounding stones for the route tests and the route benchmark, generated in code:
// ellipses, stars, letter outlines, and stones scattered around a ring that keep the pitch among
// themselves and from the ring.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "common/json.hpp"

#include "common/int128.hpp"
#include "outline/exact_grid.hpp"
#include "outline/ring.hpp"

namespace corv::test {

inline Ring ellipse(double cx, double cy, double rx, double ry, int n, double phase = 0) {
    Ring out;
    for (int i = 0; i < n; ++i) {
        const double a = phase + 2 * std::numbers::pi * i / n;
        out.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
    }
    return out;
}

// A star of `tips` points alternating between the outer and the inner radius.
inline Ring star(double cx, double cy, double r_outer, double r_inner, int tips, double phase = 0) {
    Ring out;
    for (int i = 0; i < 2 * tips; ++i) {
        const double a = phase + std::numbers::pi * i / tips;
        const double r = i % 2 == 0 ? r_outer : r_inner;
        out.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return out;
}

// Letter outlines on a unit em square, scaled by `size` and moved to (x, y).
inline Ring scaled(const std::vector<OutlinePoint>& unit, double x, double y, double size) {
    Ring out;
    for (const OutlinePoint& p : unit) out.push_back({x + p.x * size, y + p.y * size});
    return out;
}

inline Ring letter_l(double x, double y, double size) {
    return scaled({{0, 0}, {0.6, 0}, {0.6, 0.2}, {0.22, 0.2}, {0.22, 1}, {0, 1}}, x, y, size);
}

inline Ring letter_t(double x, double y, double size) {
    return scaled({{0.39, 0}, {0.61, 0}, {0.61, 0.8}, {1, 0.8}, {1, 1}, {0, 1}, {0, 0.8}, {0.39, 0.8}}, x, y, size);
}

inline Ring letter_e(double x, double y, double size) {
    return scaled({{0, 0}, {0.7, 0}, {0.7, 0.18}, {0.22, 0.18}, {0.22, 0.41}, {0.6, 0.41}, {0.6, 0.59}, {0.22, 0.59},
                   {0.22, 0.82}, {0.7, 0.82}, {0.7, 1}, {0, 1}},
                  x, y, size);
}

// A "C": the outer arc and the inner arc of an annulus, with the gap on the right.
inline Ring letter_c(double x, double y, double size, int n = 48) {
    Ring out;
    const double cx = x + 0.5 * size;
    const double cy = y + 0.5 * size;
    const double gap = 0.6;  // radians kept open on each side of the +x axis
    for (int i = 0; i <= n; ++i) {
        const double a = gap + (2 * std::numbers::pi - 2 * gap) * i / n;
        out.push_back({cx + 0.5 * size * std::cos(a), cy + 0.5 * size * std::sin(a)});
    }
    for (int i = n; i >= 0; --i) {
        const double a = gap + (2 * std::numbers::pi - 2 * gap) * i / n;
        out.push_back({cx + 0.3 * size * std::cos(a), cy + 0.3 * size * std::sin(a)});
    }
    return out;
}

// The "points" of a route result as points.
inline std::vector<OutlinePoint> points_of(const nlohmann::json& route) {
    std::vector<OutlinePoint> out;
    for (const nlohmann::json& p : route["points"]) out.push_back({p["x"].get<double>(), p["y"].get<double>()});
    return out;
}

// Up to `count` stones at random in the ring's box grown by clearance + band, outside the ring and at
// least `clearance` from it, each at least `pitch` from every other one (coordinates must stay
// positive).
inline std::vector<OutlinePoint> stones_around(const Ring& ring, double clearance, double band, double pitch,
                                               std::size_t count, std::uint64_t seed) {
    const RingBox box = ring_box(ring);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> ux(box.min_x - clearance - band, box.max_x + clearance + band);
    std::uniform_real_distribution<double> uy(box.min_y - clearance - band, box.max_y + clearance + band);
    ExactStoneGrid grid = new_exact_grid(1e6, 1e6, 0, pitch);
    std::vector<OutlinePoint> out;
    for (std::size_t tries = 0; out.size() < count && tries < count * 20; ++tries) {
        const OutlinePoint p{ux(rng), uy(rng)};
        if (ring_contains(ring, p.x, p.y) || distance_to_polyline(p.x, p.y, ring) < clearance) continue;
        if (!can_place_fixed4(grid, p.x, p.y)) continue;
        insert_stone_fixed4(grid, p.x, p.y);
        out.push_back(p);
    }
    return out;
}

}  // namespace corv::test
