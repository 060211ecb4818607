// The glyph fit audit on small hand-laid layouts: support, components and warnings of one glyph,
// stroke width percentiles, the fit guard, the labels, the fit assessment's filters, and the indexed
// searches against a scan of every stone.

#include "lettering/glyph_fit_audit.hpp"

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/safe_hypot.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Hole P = 2, pitch Q = 2.5: supported within 0.28 × 2.5 + 1, linked within 3.875.
PhysicalSettings audit_physical() {
    PhysicalSettings p;
    p.width = 100;
    p.height = 100;
    // P is diameter plus hole extra, 1.8 + 0.2 = 2, and Q adds the gap, 2 + 0.5 = 2.5. Support
    // then reaches 0.7 + 1 = 1.7 mm. The distances in the tests below are chosen around these
    // values, so changing one setting shifts many expectations.
    p.diameter = 1.8;
    p.hole_extra = 0.2;
    p.gap = 0.5;
    return p;
}
const PhysicalSettings kPhysical = audit_physical();
// Anchor 0, 0 and an unturned direction 1, 0 make text-local and design coordinates equal, so
// boxes and stones can be compared directly in the tests that use it.
const LetteringSpec kSpec{"t65-a", "A", "lora", 20, 0, 0, 1, 0};

Glyph glyph(std::string ch, GlyphBox box, double ink_height = 20, std::uint64_t index = 1) {
    return Glyph{std::move(ch), 1, index, box, box.right - box.left, ink_height};
}

// Runs one audit with its own unraised cancel flag and a new budget. A failed audit is reported
// here together with its error text, and an empty audit is returned in its place.
GlyphAudit audit(std::span<const PlanePoint> stones, std::span<const SkeletonPoint> skeleton,
                 std::span<const Glyph> glyphs, const LetteringSpec& spec = kSpec) {
    WorkBudget budget(kTypographyBudget, make_cancel_flag(), steady_monotonic_clock());
    auto result = build_glyph_fit_audit(spec, kPhysical, stones, skeleton, glyphs, budget);
    EXPECT_TRUE(result) << result.error();
    return result.value_or(GlyphAudit{});
}

// Lays count points from one angle to the other in degrees, both ends included. It divides by
// count - 1, so count must be at least 2.
std::vector<PlanePoint> arc(double cx, double cy, double radius, double from, double to, int count) {
    std::vector<PlanePoint> out;
    for (int i = 0; i < count; ++i) {
        const double t = (from + (to - from) * i / (count - 1)) * std::numbers::pi / 180;
        out.push_back({cx + radius * std::cos(t), cy + radius * std::sin(t)});
    }
    return out;
}

TEST(GlyphFitAudit, EmptyBoxesAndEmptyLayouts) {
    const std::vector<Glyph> glyphs = {glyph("H", {0, 10, 0, 10})};
    // Three stones, the fewest that avoid the warning about too few centers, so the missing
    // skeleton is left as the sole cause of a warning.
    const std::vector<PlanePoint> stones = {{5, 5}, {7, 5}, {5, 7}};
    const auto no_skeleton = audit(stones, {}, glyphs);
    ASSERT_EQ(no_skeleton.size(), 1u);
    EXPECT_EQ(no_skeleton[0].coverage, 0);
    EXPECT_FALSE(no_skeleton[0].stroke_width);
    // Without skeleton points no distance is measured and the maximum stays 0, while coverage is 0
    // and not 1. An empty skeleton thus counts as wholly unsupported.
    EXPECT_EQ(no_skeleton[0].maximum_unsupported_mm, 0.0);
    EXPECT_EQ(no_skeleton[0].warnings, std::vector<std::string>{"100% of sampled centerline unsupported"});
    const json written = write_glyph_audit_entry(no_skeleton[0]);
    EXPECT_TRUE(written["strokeWidthMM"].is_null());
    EXPECT_EQ(written["maximumUnsupportedDistanceMM"], 0.0);

    const std::vector<SkeletonPoint> skeleton = {{5, 5, 1, 2}, {5, 6, 1, 2}};
    const auto no_stones = audit({}, skeleton, glyphs);
    EXPECT_EQ(no_stones[0].centers, 0u);
    EXPECT_EQ(no_stones[0].components, 0);
    // With skeleton points but no stones there is no nearest distance at all. The value is absent
    // and is written as null, which keeps it distinct from the 0 of an empty skeleton.
    EXPECT_FALSE(no_stones[0].maximum_unsupported_mm);
    EXPECT_TRUE(write_glyph_audit_entry(no_stones[0])["maximumUnsupportedDistanceMM"].is_null());
    EXPECT_EQ(no_stones[0].warnings, (std::vector<std::string>{"fewer than three centers in glyph advance box",
                                                                "100% of sampled centerline unsupported"}));
    // Ink shorter than three pitches adds the last warning.
    const std::vector<Glyph> short_glyph = {glyph("H", {0, 10, 0, 10}, 7.4)};
    // Three pitches are 7.5 mm, so an ink height of 7.4 is just below the limit.
    EXPECT_EQ(audit(stones, skeleton, short_glyph)[0].warnings.back(), "ink height below three center spacings");
}

TEST(GlyphFitAudit, ComponentsOfSplitAndDottedGlyphs) {
    // An O of radius 6 laid as two arcs with wide gaps at the left and right.
    std::vector<PlanePoint> o = arc(20, 20, 6, 30, 150, 5);
    // Neighbours within an arc are 30 degrees apart, a chord of 2 * 6 * sin(15°) = 3.11 mm, which
    // is under the link reach of 3.875. Between the arcs the step is 60 degrees, a chord of 6 mm,
    // so the two halves stay separate.
    for (const PlanePoint& p : arc(20, 20, 6, 210, 330, 5)) o.push_back(p);
    const std::vector<Glyph> big_o = {glyph("O", {13, 27, 13, 27})};
    const auto split = audit(o, {}, big_o);
    EXPECT_EQ(split[0].components, 2);
    EXPECT_EQ(split[0].warnings[0], "2 disconnected stone groups (proximity heuristic)");

    // An i: a stem of stones 2.5 apart and a dot 5 above it, in two groups without the warning.
    std::vector<PlanePoint> i_stones = {{5, 10}, {5, 12.5}, {5, 15}, {5, 17.5}, {5, 3}};
    const std::vector<Glyph> small_i = {glyph("i", {3, 7, 2, 18})};
    const auto dotted = audit(i_stones, {}, small_i);
    EXPECT_EQ(dotted[0].components, 2);
    // The groups are still counted, but for an i they are part of the letter's shape. Other
    // warnings may be present, as this audit has no skeleton, so just the word is searched for.
    for (const std::string& w : dotted[0].warnings) EXPECT_EQ(w.find("disconnected"), std::string::npos) << w;
}

TEST(GlyphFitAudit, CoverageSupportAndStrokeWidths) {
    const std::vector<Glyph> glyphs = {glyph("H", {0, 40, 0, 40})};
    const std::vector<PlanePoint> stones = {{1, 1}, {3.5, 1}, {6, 1}};
    // Makes 20 points, with the unsupported ones at x = 30, 24 mm from the closest stone, and the
    // rest exactly on the stone at 1, 1. Each unsupported point thus takes 0.05 off the coverage.
    auto skeleton_with = [](int unsupported) {
        std::vector<SkeletonPoint> s;
        for (int i = 0; i < 20; ++i) s.push_back({i < unsupported ? 30.0 : 1.0, 1, 1.0 + i, 2});
        return s;
    };
    struct Case {
        int unsupported;
        double coverage;
        const char* warning;
    };
    // Two of 20 unsupported give 0.9, three give 0.85 and the 15% warning.
    for (const Case& c : {Case{2, 0.9, nullptr}, Case{3, 0.85, "15% of sampled centerline unsupported"}}) {
        const auto entry = audit(stones, skeleton_with(c.unsupported), glyphs)[0];
        EXPECT_DOUBLE_EQ(entry.coverage, c.coverage);
        const bool warned = std::ranges::find(entry.warnings, c.warning ? c.warning : "") != entry.warnings.end();
        EXPECT_EQ(warned, c.warning != nullptr) << c.unsupported;
    }

    // A point exactly 0.28 × Q + P / 2 from the only stone is supported; a hair further is not.
    const double limit = 0.28 * 2.5 + 2.0 / 2;
    for (const auto& [offset, coverage] : {std::pair{limit, 1.0}, std::pair{std::nextafter(limit, 9.0), 0.0}}) {
        const std::vector<PlanePoint> one = {{10, 10}};
        const std::vector<SkeletonPoint> point = {{10 + offset, 10, 1, 2}};
        EXPECT_EQ(audit(one, point, glyphs)[0].coverage, coverage) << offset;
    }

    // The widths are deliberately out of order, since percentiles need sorting: 1, 1.5, 2.5, 3, 5
    // has the median 2.5. Two of the five are below the hole of 2 mm, which gives 0.4.
    const std::vector<SkeletonPoint> five = {{5, 5, 3.0, 2}, {5, 6, 1.0, 2}, {5, 7, 5.0, 2}, {5, 8, 2.5, 2}, {5, 9, 1.5, 2}};
    const auto widths = audit(stones, five, glyphs)[0].stroke_width;
    ASSERT_TRUE(widths);
    EXPECT_EQ(widths->p10, 1.0);
    EXPECT_EQ(widths->median, 2.5);
    EXPECT_DOUBLE_EQ(widths->fraction_below_hole, 0.4);
}

TEST(GlyphFitAudit, BoxesFollowTheRotatedText) {
    // Turned a quarter: text-local u runs down the design's y axis.
    const LetteringSpec turned{"t65-a", "A", "lora", 20, 50, 50, 0, 1};
    const std::vector<Glyph> glyphs = {glyph("A", {0, 10, -2, 2})};
    // Relative to the anchor 50, 50 the first stone is 5 mm down, so u = 5 and v = 0, inside the
    // box. The second is 5 mm to the right, so u = 0 and v = -5, outside it. Ignoring the turn
    // would pick the wrong stone, with the same count only by coincidence.
    const std::vector<PlanePoint> stones = {{50, 55}, {55, 50}};
    EXPECT_EQ(audit(stones, {}, glyphs, turned)[0].centers, 1u);
}

// Sets just the two values the guard cases vary; the other members keep their defaults.
GlyphAuditEntry entry(double coverage, std::uint64_t centers) {
    GlyphAuditEntry e;
    e.coverage = coverage;
    e.centers = centers;
    return e;
}

TEST(GlyphFitGuard, CoverageWeightAndLastThreeStones) {
    struct Case {
        GlyphAuditEntry a, b, c;
        bool passes;
    };
    // With a tolerance of 0.035 a drop from 0.80 to 0.77 passes and one to 0.76 does not. Against
    // the third audit, losing one center of ten passes and losing two fails. The last two rows
    // differ just in the first audit: going from three centers to two fails, while a glyph that
    // already had two may keep two.
    const Case cases[] = {
        {entry(0.80, 10), entry(0.77, 10), entry(0.8, 10), true},
        {entry(0.80, 10), entry(0.76, 10), entry(0.8, 10), false},
        {entry(0.9, 10), entry(0.9, 9), entry(0.9, 10), true},
        {entry(0.9, 10), entry(0.9, 8), entry(0.9, 10), false},
        {entry(0.9, 3), entry(0.9, 2), entry(0.9, 2), false},
        {entry(0.9, 2), entry(0.9, 2), entry(0.9, 2), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(passes_fit_guard({c.a}, {c.b}, 0.035, {c.c}), c.passes)
            << c.a.coverage << " -> " << c.b.coverage << ", " << c.b.centers << " of " << c.c.centers;
    EXPECT_TRUE(passes_fit_guard({}, {}, 0.035, {}));
    // The gain must be strict: equal coverage is no improvement, even with a tolerance of 0. The
    // first audit is the candidate and the last is what it is measured against.
    EXPECT_FALSE(improves_glyph_coverage({entry(0.5, 3)}, 0, {entry(0.5, 3)}));
    EXPECT_TRUE(improves_glyph_coverage({entry(0.6, 3)}, 0, {entry(0.5, 3)}));
}

TEST(GlyphFitGuard, LabelsAndFilters) {
    // B is critical through its coverage of 0.5 and C through its single center, although neither
    // has a warning. A has good values and a warning, which makes it degraded and not critical.
    GlyphAudit a = {entry(0.9, 5), entry(0.5, 5), entry(0.9, 1)};
    const char* chars[] = {"A", "B", "C"};
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i].ch = chars[i];
        a[i].line = 1;
        a[i].index = i + 1;
    }
    a[0].warnings = {"w"};
    // A label is the character, its line and its index, as in B@1:2, so repeated letters can be
    // told apart.
    EXPECT_EQ(list_critical_glyphs(a), (std::vector<std::string>{"B@1:2", "C@1:3"}));
    EXPECT_EQ(list_degraded_glyphs(a), std::vector<std::string>{"A@1:1"});

}

TEST(GlyphFitAudit, IndexedSearchesEqualAScanOfEveryStone) {
    // The fixed seed repeats the same layouts on each run, so a failing layout number can be
    // reproduced.
    std::mt19937 rng(2026);
    std::uniform_real_distribution<double> coord(0, 100);
    std::uniform_real_distribution<double> width(0.5, 4);
    for (int layout = 0; layout < 8; ++layout) {
        std::vector<PlanePoint> stones;
        // Layout 0 has no stones at all and so covers the empty index; the others grow from 100 to
        // 460 stones before the clump is added.
        const int count = layout == 0 ? 0 : 40 + layout * 60;
        for (int i = 0; i < count; ++i) stones.push_back({coord(rng), coord(rng)});
        // A dense clump too, so the component walk meets long chains.
        for (int i = 0; i < 30 * (layout % 3); ++i) stones.push_back({40 + coord(rng) / 10, 40 + coord(rng) / 10});
        std::vector<SkeletonPoint> skeleton;
        // x runs from -10 to 110, so some points lie beyond the outer glyph boxes.
        for (int i = 0; i < 400; ++i) skeleton.push_back({coord(rng) * 1.2 - 10, coord(rng), width(rng), 2});
        std::vector<Glyph> glyphs;
        for (int g = 0; g < 10; ++g) {
            const double left = g * 10.0;
            // Boxes are 12 wide but start 10 apart, so neighbours overlap by 2 mm and one stone or
            // skeleton point can belong to two glyphs.
            glyphs.push_back(glyph(g % 2 == 0 ? "W" : "w", {left, left + 12, 5, 95}, 90, g + 1));
        }
        // A slight turn and an offset keep the glyph boxes from lining up with the design axes,
        // where a lookup that confused the two systems might still agree.
        const LetteringSpec spec{"t65-a", "A", "lora", 20, 3, -2, std::cos(0.1), std::sin(0.1)};
        WorkBudget budget(kTypographyBudget, make_cancel_flag(), steady_monotonic_clock());
        WorkBudget scan_budget(kTypographyBudget, make_cancel_flag(), steady_monotonic_clock());
        auto indexed = build_glyph_fit_audit(spec, kPhysical, stones, skeleton, glyphs, budget);
        auto scanned = build_glyph_fit_audit_by_scan(spec, kPhysical, stones, skeleton, glyphs, scan_budget);
        ASSERT_TRUE(indexed && scanned);
        // Comparing the written text covers all the fields that are written, in one step and
        // without a tolerance.
        EXPECT_EQ(write_glyph_audit(*indexed).dump(), write_glyph_audit(*scanned).dump()) << layout;
        // The index has to charge the same work as the full scan, so that a budget runs out at the
        // same point whichever search is used.
        EXPECT_EQ(budget.count(), scan_budget.count());
        // The skeleton found once per glyph, as a refinement reuses it over many layouts.
        WorkBudget slot_budget(kTypographyBudget, make_cancel_flag(), steady_monotonic_clock());
        // The slots are built from the spec, the skeleton and the glyphs, not from the stones.
        // They stay valid while stones move, and must be rebuilt when one of those three changes.
        const GlyphSkeletonSlots slots = slot_glyph_skeleton(spec, skeleton, glyphs);
        auto slotted = build_glyph_fit_audit(spec, kPhysical, stones, skeleton, glyphs, slots, slot_budget);
        ASSERT_TRUE(slotted);
        EXPECT_EQ(write_glyph_audit(*slotted).dump(), write_glyph_audit(*scanned).dump()) << layout;
        EXPECT_EQ(slot_budget.count(), scan_budget.count());

        const NearestStoneIndex index(stones, 2.5);
        for (int q = 0; q < 200; ++q) {
            // Queries span -100 to 200, far beyond the stones, so the search must also work from
            // outside the grid.
            const double x = coord(rng) * 3 - 100;
            const double y = coord(rng) * 3 - 100;
            // The starting value is also the expected answer for layout 0: an index without stones
            // reports an infinite distance.
            double best = std::numeric_limits<double>::infinity();
            for (const PlanePoint& s : stones) best = std::min(best, safe_hypot(s.x - x, s.y - y));
            // Equality is exact, so the index has to compute its distances in a way that gives the
            // same doubles as safe_hypot does here.
            EXPECT_EQ(index.nearest(x, y), best) << layout << " " << x << " " << y;
        }
    }
}

// The cell is the one asked for, doubled only while the grid would have more cells than its limit;
// a point outside the box is filed in the nearest edge cell.
TEST(GlyphFitAudit, SquareCellsFitTheirLimitAndClampToTheBox) {
    // A side holds floor(extent / cell) + 1 cells, so 10 x 5 at cell 1 gives 11 x 6 = 66. At cell
    // 2 it is 6 x 3 = 18. For 100 x 100 with a limit of 4, cell 32 still gives 16 cells and cell
    // 64 gives 2 x 2.
    const struct {
        PlanePoint least, most;
        double cell;
        std::int64_t limit;
        double want_cell;
        std::int64_t cols, rows;
    } cases[] = {
        {{0, 0}, {10, 5}, 1, 1000, 1, 11, 6},     // fits as asked
        {{0, 0}, {10, 5}, 1, 66, 1, 11, 6},       // exactly the limit
        {{0, 0}, {10, 5}, 1, 65, 2, 6, 3},        // one cell over: doubled once
        {{-3, 2}, {-3, 2}, 0.5, 1, 0.5, 1, 1},    // one point
        {{0, 0}, {100, 100}, 1, 4, 64, 2, 2},     // doubled until four cells hold it
    };
    for (const auto& c : cases) {
        const SquareCellGrid grid(c.least, c.most, c.cell, c.limit);
        EXPECT_EQ(grid.cell, c.want_cell) << c.limit;
        EXPECT_EQ(grid.cols, c.cols) << c.limit;
        EXPECT_EQ(grid.rows, c.rows) << c.limit;
        EXPECT_LE(static_cast<std::int64_t>(grid.cells()), c.limit);
        EXPECT_EQ(grid.column(c.least.x - 50), 0);
        EXPECT_EQ(grid.row(c.most.y + 50), c.rows - 1);
        // The far corner belongs to the last column: the extra cell in the count is what gives a
        // point exactly on the edge a place.
        EXPECT_EQ(grid.column(c.most.x), c.cols - 1);
    }
}

TEST(GlyphFitAudit, TheBudgetEndsTheAudit) {
    auto cancel = make_cancel_flag();
    // The flag is raised before the audit starts, and even without stones or skeleton the call
    // must return the error and not an empty audit that looks like a result.
    cancel->store(true);
    WorkBudget budget(kTypographyBudget, cancel, steady_monotonic_clock());
    const std::vector<Glyph> glyphs = {glyph("A", {0, 1, 0, 1})};
    auto result = build_glyph_fit_audit(kSpec, kPhysical, {}, {}, glyphs, budget);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Native typography cancelled");
}

}  // namespace
}  // namespace corv
