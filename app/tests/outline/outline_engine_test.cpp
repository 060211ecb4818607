// The outline engine end to end with its shipped solvers, on masks painted in code.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "outline/exact_grid.hpp"
#include "outline/outline_entry.hpp"
#include "mask_fixtures.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// A painted mask with its width in millimetres; the height follows from the mask's proportions.
struct Design {
    const char* name;
    test::Mask mask;
    double frame;
};

// A stroke of half-width w around the segment from a to b, in pixel units.
bool near_segment(double x, double y, double ax, double ay, double bx, double by, double w) {
    const double vx = bx - ax, vy = by - ay;
    // Position of the nearest point along the line, 0 at a and 1 at b.
    double t = ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy);
    // Clamping to the ends gives the stroke round caps. If a equals b, t is NaN, and fmin then
    // returns 1, so the stroke becomes a disc around that point.
    t = std::fmax(0, std::fmin(1, t));
    const double dx = x - (ax + t * vx), dy = y - (ay + t * vy);
    return dx * dx + dy * dy <= w * w;
}

std::vector<Design> designs() {
    std::vector<Design> out;
    {
        test::Mask m(200, 200);
        m.disc(100, 100, 80);
        // Later shapes overwrite earlier ones and a disc drawn with 0 clears cells, so the counter
        // must come after the disc it cuts.
        m.disc(100, 100, 55, 0);
        out.push_back({"ring", m, 100});
    }
    {
        test::Mask m(240, 300);
        m.paint([](double x, double y) {
            const double a = (x - 120) / 100, b = (y - 150) / 130, c = (x - 120) / 60, d = (y - 150) / 90;
            // Keeps what is inside the outer ellipse and outside the inner one, a band 40 pixels
            // or 13.3 mm wide on both axes.
            return a * a + b * b <= 1 && c * c + d * d > 1;
        });
        out.push_back({"O", m, 80});
    }
    {
        test::Mask m(300, 300);
        m.paint([](double x, double y) {
            return near_segment(x, y, 40, 270, 150, 30, 22) || near_segment(x, y, 260, 270, 150, 30, 22) ||
                   near_segment(x, y, 95, 180, 205, 180, 16);
        });
        out.push_back({"A", m, 90});
    }
    {
        test::Mask m(300, 300);
        m.box(40, 30, 100, 270);
        m.box(200, 30, 260, 270);
        // The bar meets both stems, at x = 100 and x = 200, which makes the letter one connected
        // region.
        m.box(100, 130, 200, 170);
        out.push_back({"H", m, 90});
    }
    {
        // Letter-like text: an "O" with an island in its counter, an "e"-like ring with a thin
        // nested stroke across its counter, a dot.
        test::Mask m(600, 300);
        m.disc(150, 150, 120);
        m.disc(150, 150, 80, 0);
        m.disc(150, 150, 35);  // island
        m.disc(430, 150, 110);
        m.disc(430, 150, 75, 0);
        // With its caps the stroke spans x = 366 to 494, inside the counter's 355 to 505, so it
        // stays a separate region about 2.7 mm wide.
        m.paint([](double x, double y) { return near_segment(x, y, 370, 150, 490, 150, 4); });  // thin stroke
        m.disc(570, 260, 14);
        out.push_back({"nested", m, 200});
    }
    {
        // A thin ring nested in the counter of an "O": a compound nested shape for the P5 pass.
        test::Mask m(600, 600);
        m.disc(300, 300, 260);
        m.disc(300, 300, 200, 0);
        // The discs go from largest to smallest, as each covers the one before. What remains is a
        // ring 5 pixels (1.7 mm) wide with a gap of 5 pixels around it.
        m.disc(300, 300, 195);
        m.disc(300, 300, 190, 0);
        out.push_back({"thin ring in a counter", m, 200});
    }
    out.push_back({"letters 2000", test::letter_mask(2000), 200});
    return out;
}

json run_design(const Design& d, std::string* lines = nullptr) {
    OutlineContract c;
    c.mask = d.mask.bits;
    c.width = d.mask.w;
    c.height = d.mask.h;
    c.widthMm = d.frame;
    // Scaling the height by the mask's proportions keeps the pixels square in millimetres.
    c.heightMm = d.frame * static_cast<double>(d.mask.h) / static_cast<double>(d.mask.w);
    // The diameter plus the extra makes a 3.0 mm hole, and with the gap a 3.6 mm pitch. The exact
    // grid in expect_sound_named_layout uses these two sums, so change them together.
    c.diameter = 2.8;
    c.holeExtra = 0.2;
    c.gap = 0.6;
    c.density = 100;
    c.cancel = make_cancel_flag();
    OutlineEngineHooks hooks = shipped_outline_hooks();
    std::ostringstream sink;
    // The engine writes through this pointer, so the stream has to outlive the run.
    hooks.progress = &sink;
    auto r = run_outline_v265(c, hooks);
    if (lines != nullptr) *lines = sink.str();
    EXPECT_TRUE(r) << d.name << ": " << r.error();
    // A failed run yields a null value, which the object check in expect_sound_named_layout then
    // reports under the design's name.
    return r ? *r : json();
}

void expect_sound_named_layout(const json& r, const char* name, double width, double height) {
    ASSERT_TRUE(r.is_object()) << name;
    std::uint64_t total = 0;
    ExactStoneGrid grid = new_exact_grid(width, height, 3.0, 3.6);
    for (const json& ring : r["finalStoneRingsFixed4"]) {
        total += ring.size();
        for (const json& p : ring) {
            const double x = p[0].get<double>();
            const double y = p[1].get<double>();
            // Exact equality is meant: a coordinate must already be the double that rounding to
            // four decimals gives.
            EXPECT_EQ(x, round_to_4_decimals(x)) << name;
            EXPECT_EQ(y, round_to_4_decimals(y)) << name;
            // Keeps the pitch from every earlier stone and its hole lies in the frame (exact).
            EXPECT_TRUE(can_place_fixed4(grid, x, y)) << name << " " << x << "," << y;
            // The stone goes in after its own check; inserted first, it would collide with itself.
            insert_stone_fixed4(grid, x, y);
        }
    }
    EXPECT_EQ(r["stoneCount"].get<std::uint64_t>(), total) << name;
    EXPECT_GT(total, 0u) << name;
}

TEST(OutlineEngine, DesignsAreAcceptedSoundAndRepeatable) {
    for (const Design& d : designs()) {
        std::string lines;
        const json first = run_design(d, &lines);
        const double height = d.frame * static_cast<double>(d.mask.h) / static_cast<double>(d.mask.w);
        expect_sound_named_layout(first, d.name, d.frame, height);
        if (std::string(d.name) == "thin ring in a counter") {
            // This design has to reach the nested-ring pass, and the progress line proves that it
            // did.
            EXPECT_NE(lines.find("KV_P5_TRY 2 depth=2 "), std::string::npos) << lines;
        }
        EXPECT_EQ(lines.find("KV_REGION_PROFILE "), std::string::npos) << d.name;
        EXPECT_EQ(lines.find("KV_GRID_PROFILE "), std::string::npos) << d.name;
        // The second run must repeat the first exactly. The placeMs field is dropped from both
        // before comparing, since a timing differs from run to run.
        json a = first, b = run_design(d);
        a.erase("placeMs");
        b.erase("placeMs");
        EXPECT_EQ(a, b) << d.name;
    }
}

}  // namespace
}  // namespace corv
