// The letter field against its definitions, cell by cell: the ink is the non-zero winding of the
// outlines at each cell centre, and the depth is sqrt(d) / 2 cells of the centre distance d, rounded
// to float once. Grids of odd widths (the vector steps' tails) and one large enough to be filled by
// bands on the workers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "contour/edt.hpp"
#include "lettering/letter_stones.hpp"

namespace corv {
namespace {

using Contour = std::vector<PlanePoint>;

// A polygon of `n` corners about (cx, cy), every other corner pulled in to `inner` of `outer` (a
// star when inner < 1), turning counter-clockwise, or clockwise when `reversed`.
Contour star(double cx, double cy, double outer, double inner, int n, bool reversed = false) {
    Contour c;
    for (int k = 0; k < n; ++k) {
        const double a = (reversed ? -1.0 : 1.0) * 2 * M_PI * k / n + 0.0123;
        const double r = k % 2 == 0 ? outer : outer * inner;
        c.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return c;
}

LaidOutLettering laid_out(std::vector<Contour> contours) {
    LaidOutLettering l;
    l.contours = std::move(contours);
    l.has_ink = true;
    l.min_x = l.min_y = 1e300;
    l.max_x = l.max_y = -1e300;
    for (const Contour& c : l.contours) {
        for (const PlanePoint& p : c) {
            l.min_x = std::min(l.min_x, p.x);
            l.max_x = std::max(l.max_x, p.x);
            l.min_y = std::min(l.min_y, p.y);
            l.max_y = std::max(l.max_y, p.y);
        }
    }
    return l;
}

// The winding number at (x, y): every edge crossing the horizontal line through y (half-open in y)
// at or left of x counts its direction.
int winding_at(const std::vector<Contour>& contours, double x, double y) {
    int winding = 0;
    for (const Contour& c : contours) {
        for (std::size_t k = 0; k < c.size(); ++k) {
            const PlanePoint p = c[k], q = c[(k + 1) % c.size()];
            if (p.y == q.y || y < std::min(p.y, q.y) || y >= std::max(p.y, q.y)) continue;
            if (p.x + (y - p.y) * (q.x - p.x) / (q.y - p.y) <= x) winding += q.y > p.y ? 1 : -1;
        }
    }
    return winding;
}

TEST(LetterField, InkAndDepthFollowTheirDefinitionsAtEveryCell) {
    struct Case {
        const char* name;
        std::vector<Contour> contours;
        double pitch;
    };
    const std::vector<Case> cases = {
        // A counter of opposite winding leaves a hole; 8.3 mm at 0.25 mm cells: widths off the 8-cell step.
        {"ring", {star(5.17, 4.93, 4.1, 1.0, 40), star(5.17, 4.93, 1.9, 1.0, 36, true)}, 2.8},
        // Two outlines of the same winding overlap: the overlap is ink (non-zero, not even-odd).
        {"overlap", {star(3.11, 3.07, 2.6, 0.45, 14), star(4.93, 3.52, 2.2, 0.5, 10)}, 1.3},
        // About 700 x 430 cells: filled by bands of rows on the workers.
        {"large", {star(90.3, 55.1, 87.6, 0.35, 22), star(90.3, 55.1, 20.2, 1.0, 30, true),
                   star(150.7, 80.9, 13.1, 0.6, 18)}, 2.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LetterField field = letter_field_depth(laid_out(c.contours), c.pitch);
        ASSERT_GT(field.columns * field.rows, 0u);
        if (std::string_view(c.name) == "large") {
            EXPECT_GE(field.columns * field.rows, 250'000u);
        }
        EXPECT_NE(field.columns % 8, 0u);
        std::uint64_t ink_differs = 0;
        std::uint64_t inked = 0;
        for (std::uint64_t i = 0; i < field.rows; ++i) {
            for (std::uint64_t j = 0; j < field.columns; ++j) {
                const double x = field.origin_x + (static_cast<double>(j) + 0.5) * field.cell;
                const double y = field.origin_y + (static_cast<double>(i) + 0.5) * field.cell;
                const std::uint8_t expected = winding_at(c.contours, x, y) != 0 ? 1 : 0;
                ink_differs += field.ink[i * field.columns + j] != expected;
                inked += expected;
            }
        }
        EXPECT_EQ(ink_differs, 0u);
        EXPECT_GT(inked, 0u);

        const std::vector<std::uint8_t> ink(field.ink.begin(), field.ink.end());
        const auto distances = compute_pixel_centre_distances(ink, field.columns, field.rows, nullptr);
        ASSERT_TRUE(distances.has_value());
        std::uint64_t depth_differs = 0;
        for (std::uint64_t k = 0; k < ink.size(); ++k) {
            const auto expected = static_cast<float>(std::sqrt(static_cast<double>((*distances)[k])) * 0.5 * field.cell);
            depth_differs += std::memcmp(&expected, &field.depth[k], sizeof expected) != 0;
        }
        EXPECT_EQ(depth_differs, 0u);
    }
}

}  // namespace
}  // namespace corv
