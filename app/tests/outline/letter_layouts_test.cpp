// Outline layouts of small drawn letters as the host sends them (1000 x 1000 masks unless said), judged
// by what a user sees: counters carry stones, a plain stroke is one stroke, a thin nested stroke gets
// a chain along its middle at any mask resolution, the stone at a sharp apex sits inside the ink, and
// a design on which no stone fits is answered as an empty layout.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "outline/exact_grid.hpp"
#include "outline/mask_preprocess.hpp"
#include "outline/outline_entry.hpp"
#include "outline/ring_coverage.hpp"
#include "outline/ring_resample.hpp"
#include "mask_fixtures.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

constexpr double kLetterDiameter = 2.8;
constexpr double kLetterHoleExtra = 0.2;
constexpr double kLetterGap = 0.6;
constexpr double kLetterHole = kLetterDiameter + kLetterHoleExtra;
constexpr double kLetterPitch = kLetterHole + kLetterGap;

struct LetterRun {
    std::expected<json, std::string> result;
    std::vector<OutlinePoint> stones;
};

LetterRun run_letter_mask(const test::Mask& m, double frame) {
    OutlineContract c;
    c.mask = m.bits;
    c.width = m.w;
    c.height = m.h;
    c.widthMm = frame;
    c.heightMm = frame * static_cast<double>(m.h) / static_cast<double>(m.w);
    c.diameter = kLetterDiameter;
    c.holeExtra = kLetterHoleExtra;
    c.gap = kLetterGap;
    c.density = 100;
    c.cancel = make_cancel_flag();
    OutlineEngineHooks hooks = shipped_outline_hooks();
    std::ostringstream sink;
    hooks.progress = &sink;
    LetterRun run{run_outline_v265(c, hooks), {}};
    if (!run.result) return run;
    const json& r = *run.result;
    // The existing end-to-end rule: on the 0.0001 mm grid, inside the frame, every pair a pitch apart.
    ExactStoneGrid grid = new_exact_grid(c.widthMm, c.heightMm, kLetterHole, kLetterPitch);
    for (const json& ring : r["finalStoneRingsFixed4"]) {
        for (const json& p : ring) {
            const double x = p[0].get<double>();
            const double y = p[1].get<double>();
            EXPECT_EQ(x, round_to_4_decimals(x));
            EXPECT_EQ(y, round_to_4_decimals(y));
            EXPECT_TRUE(can_place_fixed4(grid, x, y)) << x << "," << y;
            insert_stone_fixed4(grid, x, y);
            run.stones.push_back({x, y});
        }
    }
    EXPECT_EQ(r["stoneCount"].get<std::uint64_t>(), run.stones.size());
    return run;
}

PreparedOutline prepare_letter(const test::Mask& m, double frame) {
    return prepare_outline_from_mask(m.bits, m.w, m.h, frame, frame * static_cast<double>(m.h) / static_cast<double>(m.w),
                                     kLetterHole, kLetterPitch);
}

std::uint64_t omitted_contours(const json& r) {
    return r["omittedMajorContours"].get<std::uint64_t>() + r["omittedSmallContours"].get<std::uint64_t>();
}

struct Letter {
    const char* name;
    test::Mask mask;
};

// An "A" with its apex at (500, 100) and legs 80 pixels (8 mm) wide, the apex `apex_deg` degrees wide.
test::Mask letter_a(double apex_deg) {
    test::Mask m(1000, 1000);
    const double half = apex_deg / 2 * std::numbers::pi / 180.0;
    const double t = std::tan(half);
    const double inner_apex = 100 + 80 / std::sin(half);
    m.paint([=](double x, double y) {
        const bool outer = y >= 100 && y <= 900 && std::fabs(x - 500) <= (y - 100) * t;
        const bool hollow = std::fabs(x - 500) < (y - inner_apex) * t && (y < 560 || y > 640);
        return outer && !hollow;
    });
    return m;
}

// Letters whose strokes (8 to 9 mm on a 100 mm frame) hold an outer ring and a counter ring apart.
std::vector<Letter> wide_letters() {
    std::vector<Letter> out;
    {
        test::Mask m(1000, 1000);
        m.disc(500, 500, 300);
        m.disc(500, 500, 220, 0);
        out.push_back({"O", m});
    }
    {
        test::Mask m(1000, 1000);
        m.box(200, 150, 280, 850);
        m.disc(400, 350, 200);
        m.disc(400, 350, 120, 0);
        m.paint([](double x, double) { return x < 200; }, 0);
        out.push_back({"P", m});
    }
    out.push_back({"A", letter_a(40)});
    {
        test::Mask m(1000, 1000);
        m.disc(500, 500, 300);
        m.disc(500, 500, 210, 0);
        m.box(290, 470, 710, 540);
        m.box(500, 560, 820, 720, 0);
        out.push_back({"e", m});
    }
    return out;
}

TEST(LetterLayouts, CountersOfWideLettersCarryStones) {
    for (const Letter& l : wide_letters()) {
        const LetterRun run = run_letter_mask(l.mask, 100);
        ASSERT_TRUE(run.result) << l.name << ": " << run.result.error();
        const PreparedOutline prepared = prepare_letter(l.mask, 100);
        std::size_t counters = 0;
        for (const PreparedContour& c : prepared.sourceContours) {
            if (c.contourClass != ContourClass::PrimaryHole) continue;
            ++counters;
            EXPECT_GE(ring_coverage_share_within(c.points, run.stones, kLetterPitch), 0.9) << l.name << " counter " << counters;
        }
        EXPECT_GE(counters, 1u) << l.name;
        EXPECT_EQ(omitted_contours(*run.result), 0u) << l.name;
        // A counter's stones lie in the ink around it, never in the counter itself.
        for (const OutlinePoint& s : run.stones) {
            const auto c = static_cast<std::uint64_t>(s.x / 100 * 1000);
            const auto r = static_cast<std::uint64_t>(s.y / 100 * 1000);
            EXPECT_EQ(l.mask.at(c, r), 1) << l.name << " " << s.x << "," << s.y;
        }
    }
}

// The stone that serves the apex of an "A" sits well inside the ink (its hole no longer hangs over
// the tip), and the tip is still served.
TEST(LetterLayouts, StoneAtASharpTipStaysInsideTheInk) {
    constexpr double kTipX = 50;
    constexpr double kTipY = 10;
    for (const double apex : {20.0, 30.0, 40.0, 50.0, 60.0}) {
        const test::Mask m = letter_a(apex);
        const LetterRun run = run_letter_mask(m, 100);
        ASSERT_TRUE(run.result) << apex << ": " << run.result.error();
        ASSERT_FALSE(run.stones.empty()) << apex;
        const PreparedOutline prepared = prepare_letter(m, 100);
        OutlinePoint nearest = run.stones.front();
        for (const OutlinePoint& s : run.stones) {
            if (std::hypot(s.x - kTipX, s.y - kTipY) < std::hypot(nearest.x - kTipX, nearest.y - kTipY)) nearest = s;
        }
        double inside = INFINITY;
        for (const PreparedContour& c : prepared.sourceContours) {
            inside = std::min(inside, distance_to_ring(nearest.x, nearest.y, c.points));
        }
        const auto column = static_cast<std::uint64_t>(nearest.x * 10);
        const auto row = static_cast<std::uint64_t>(nearest.y * 10);
        EXPECT_EQ(m.at(column, row), 1) << apex;
        EXPECT_GE(inside, 0.5) << apex << ": " << nearest.x << "," << nearest.y;
        EXPECT_LE(std::hypot(nearest.x - kTipX, nearest.y - kTipY), 4.0) << apex;
    }
}

TEST(LetterLayouts, PlainStemIsOneStrokeWithoutWarning) {
    for (const std::uint64_t width : {22u, 25u}) {
        test::Mask m(1000, 1000);
        m.box(490, 300, 490 + width, 700);
        const PreparedOutline prepared = prepare_letter(m, 100);
        std::size_t rings = 0;
        for (const PreparedContour& c : prepared.contours) {
            if (c.contourClass == ContourClass::SubStoneFragment) continue;
            ++rings;
            EXPECT_TRUE(c.holes.empty()) << width;
        }
        EXPECT_EQ(rings, 1u) << width;
        const LetterRun run = run_letter_mask(m, 100);
        ASSERT_TRUE(run.result) << width << ": " << run.result.error();
        EXPECT_EQ(omitted_contours(*run.result), 0u) << width;
        EXPECT_EQ((*run.result)["routeCounts"].value("open_medial_chain", 0u), 1u) << (*run.result)["routeCounts"];
    }
}

TEST(LetterLayouts, ThinNestedStrokeGetsAMiddleChainAtEveryResolution) {
    for (const std::uint64_t side_px : {1000u, 400u}) {
        const double s = static_cast<double>(side_px) / 80.0;  // pixels per mm on an 80 mm frame
        test::Mask m(side_px, side_px);
        m.disc(40 * s, 40 * s, 35 * s);
        m.disc(40 * s, 40 * s, 25 * s, 0);
        m.paint([=](double x, double y) { return std::fabs(x / s - 40) <= 12.5 && std::fabs(y / s - 40) <= 0.6; });
        const LetterRun run = run_letter_mask(m, 80);
        ASSERT_TRUE(run.result) << side_px << ": " << run.result.error();
        std::size_t on_stroke = 0;
        for (const OutlinePoint& p : run.stones) {
            if (std::fabs(p.x - 40) > 13 || std::fabs(p.y - 40) > 5) continue;
            ++on_stroke;
            EXPECT_LE(std::fabs(p.y - 40), 0.3) << side_px << ": " << p.x << "," << p.y;
        }
        EXPECT_GE(on_stroke, 3u) << side_px;
    }
}

TEST(LetterLayouts, DesignOfOnlyTinyDotsIsAnEmptyLayout) {
    test::Mask m(1000, 1000);
    for (int k = 0; k < 5; ++k) m.disc(200 + 150 * k, 500, 2);
    const LetterRun run = run_letter_mask(m, 100);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), "Outline invalid/empty/oversized finalized layout");
}

}  // namespace
}  // namespace corv

