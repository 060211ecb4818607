#pragma once
// Shapes for the outline tests, generated in code.

#include <cmath>
#include <numbers>
#include <vector>

#include "outline/ring.hpp"

namespace corv::test {

// The stone pitch (mm) most route tests lay out at.
inline constexpr double kP = 2.6;

// The mask cell (mm) of the stroke tests.
inline constexpr double kCell = 0.2;

// Axis-aligned rectangle, counter-clockwise with y up: (x0,y0) (x1,y0) (x1,y1) (x0,y1).
inline Ring rect(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// n points on a circle, the first at angle `phase`.
inline Ring circle(double cx, double cy, double r, int n, double phase = 0) {
    Ring out;
    for (int i = 0; i < n; ++i) {
        const double a = phase + 2 * std::numbers::pi * i / n;
        out.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return out;
}

// A wobbly outer ring of n points around (cx, cy) with radius r, and a grid of g x g small polygon
// holes of `hole_points` points inside it.
struct Region {
    Ring outer;
    std::vector<Ring> holes;
};

inline Region wobbly_region(double cx, double cy, double r, int n, int g, int hole_points) {
    Region out;
    for (int i = 0; i < n; ++i) {
        const double a = 2 * std::numbers::pi * i / n;
        const double rr = r * (1 + 0.08 * std::sin(7 * a) + 0.03 * std::cos(23 * a));
        out.outer.push_back({cx + rr * std::cos(a), cy + rr * std::sin(a)});
    }
    const double span = r * 1.1;  // holes inside the square of side span around the centre
    const double step = span / g;
    for (int i = 0; i < g; ++i) {
        for (int j = 0; j < g; ++j) {
            const double hx = cx - span / 2 + (i + 0.5) * step;
            const double hy = cy - span / 2 + (j + 0.5) * step;
            out.holes.push_back(circle(hx, hy, step * 0.3, hole_points, 0.1 * (i + j)));
        }
    }
    return out;
}

}  // namespace corv::test
