#pragma once
// Small regions and contexts for the filled engine's tests.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "filled/fill_context.hpp"
#include "filled/fill_region.hpp"

namespace corv::filled_test {

inline PlaneRing square(double x0, double y0, double side, bool ccw = true) {
    PlaneRing r = {{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}};
    if (!ccw) std::reverse(r.begin(), r.end());
    return r;
}

inline PlaneRing rectangle(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// A five-point star around (cx, cy) whose tips have the given angle (degrees).
inline PlaneRing star(double cx, double cy, double outer, double tip_degrees) {
    // For a regular star with tip angle t: inner / outer = sin(t/2) / sin(t/2 + 36 degrees)... with the
    // tip between the two edges meeting at the outer point.
    const double half_tip = tip_degrees * std::numbers::pi / 360.0;
    const double inner = outer * std::sin(half_tip) / std::sin(half_tip + std::numbers::pi / 5.0);
    PlaneRing ring;
    for (int i = 0; i < 10; ++i) {
        const double a = std::numbers::pi / 2.0 + i * std::numbers::pi / 5.0;
        const double r = i % 2 == 0 ? outer : inner;
        ring.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return ring;
}

// A context over W x H with the given rings; diameter 2.0, holeExtra 0.1, gap 0.51, density 100
// unless changed afterwards (then call rebuild).
inline FillContext make_context(const std::vector<PlaneRing>& rings, double W, double H, double diameter = 2.0,
                                double hole_extra = 0.1, double gap = 0.51, double density = 100.0) {
    FillContext c;
    c.width = W;
    c.height = H;
    c.diameter = diameter;
    c.hole_extra = hole_extra;
    c.gap = gap;
    c.density = density;
    c.pitch = filled_pitch(diameter, hole_extra, gap, density);
    c.hole_radius = (diameter + hole_extra) * 0.5;
    c.region = build_fill_region(rings, c.pitch, W, H);
    return c;
}

// The widened hexagonal lattice a generation starts from: neighbours 1.012 pitches apart.
inline std::vector<Stone> lattice(const FillContext& c) {
    const double p = c.pitch;
    const double r = c.hole_radius;
    const double sx = p + c.space_x;
    const double sy = (1.7320508075688772 * p) * 0.5 + c.space_y;
    const double cx = sx + (1.012 * p - p);
    const double cy = sy + ((1.012 * p - p) * 1.7320508075688772) * 0.5;
    std::vector<Stone> stones;
    std::uint64_t j = 0;
    for (double y = r; y <= c.height - r; y += cy, ++j) {
        const auto intervals = row_intervals(c.region, y);
        for (double x = (static_cast<double>(j % 2) * cx) * 0.5 + r; x <= c.width - r; x += cx) {
            for (const auto& [a, b] : intervals) {
                if (a <= x && x <= b) {
                    stones.push_back({x, y, x, y});
                    break;
                }
            }
        }
    }
    return stones;
}

}  // namespace corv::filled_test
