// The cutter plan engine: the machine profile's host rules, the plan's validation and spacing
// order, the fit flags at their tolerances, seams (even, smart, manual) and sheet ownership, and
// the grouped cutting SVG byte for byte.

#include "export/cutter_plan.hpp"
#include "export/cutter_plan_task.hpp"

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/exact_decimal.hpp"
#include "common/reason.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// The failure texts are shared by several tests and compared whole. Having separate texts for
// settings, area, stone and spacing lets a test show which check ran first.
constexpr std::string_view kSettings = "Invalid machine, material, design or spacing settings";
constexpr std::string_view kArea = "Choose a valid cutting area and 1\u201350,000 visible stones";
constexpr std::string_view kStone = "Invalid, duplicated, or canvas-clipped stone; repair the original design first";
constexpr std::string_view kSpacing = "Hole spacing is below the configured minimum; repair before export";

// The values are positional: three names, material width and height, usable width and height,
// margin, operation. Many numbers below follow from the usable 292.1 mm and the margin 2.
Profile maker12() {
    return {"Maker 12 x 12", "Cricut", "Maker (original)", 304.8, 304.8, 292.1, 292.1, 2, "mat"};
}
// The width left for cutting after a margin on both sides: 292.1 - 4 = 288.1 mm for the preset.
double area(const Profile& p) { return p.usable_width - 2 * p.margin; }

// The default radius of 1 mm makes the halo 1 in most tests, which enters the expected sheet
// origins and sizes.
CutterStone hole(std::uint64_t id, double x, double y, double r = 1, std::string colour = "#ff0000") {
    return {id, x, y, r, std::move(colour)};
}

// Split, smart and the manual seams are left at their defaults, so a plan made from this request
// reports the fit but has no sheets unless a test turns `split` on.
CutterRequest request(double width, double height, std::vector<CutterStone> stones, double gap = 0.6) {
    CutterRequest r;
    r.profile = maker12();
    r.width = width;
    r.height = height;
    r.gap = gap;
    r.stones = std::move(stones);
    return r;
}

// Each row changes one property of a valid profile and gives the expected failure, where an empty
// text means the plan is accepted.
TEST(CutterProfile, HostRules) {
    struct Case {
        const char* what;
        std::function<void(Profile&)> change;
        std::string_view failure;
    };
    // The euro sign takes three bytes in UTF-8, so this is 50 characters but 150 bytes. It is
    // refused while 40 characters, 120 bytes, pass, which shows that the name limit counts bytes.
    std::string euro50;
    for (int i = 0; i < 50; ++i) euro50 += "\xE2\x82\xAC";
    // Two rows are easy to misread. A margin of half the usable height is a legal setting that
    // leaves no area, so it fails with the area text and not the settings text. Negative zero
    // counts as zero and is accepted, while -0.1 is not.
    const Case cases[] = {
        {"preset", [](Profile&) {}, ""},
        {"fifty three-byte characters", [&](Profile& p) { p.name = euro50; }, kSettings},
        {"forty three-byte characters", [&](Profile& p) { p.name = euro50.substr(0, 120); }, ""},
        {"spaces only", [](Profile& p) { p.model = "   "; }, ""},
        {"empty maker", [](Profile& p) { p.manufacturer = ""; }, ""},
        {"C0 control", [](Profile& p) { p.name = "a\nb"; }, kSettings},
        {"DEL", [](Profile& p) { p.name = "a\x7f"; }, kSettings},
        {"C1 control", [](Profile& p) { p.name = "a\xC2\x85"; }, kSettings},
        {"Latin-1 letter", [](Profile& p) { p.name = "\xC3\xA9"; }, ""},
        {"operation Mat", [](Profile& p) { p.operation = "Mat"; }, kSettings},
        {"operation roll", [](Profile& p) { p.operation = "roll"; }, ""},
        {"operation matless", [](Profile& p) { p.operation = "matless"; }, ""},
        {"margin 0", [](Profile& p) { p.margin = 0; }, ""},
        {"margin -0", [](Profile& p) { p.margin = -0.0; }, ""},
        {"margin negative", [](Profile& p) { p.margin = -0.1; }, kSettings},
        {"margin half the usable height", [](Profile& p) { p.margin = p.usable_height / 2; }, kArea},
        {"usable equals material", [](Profile& p) { p.usable_width = p.material_width; }, ""},
        {"usable above material", [](Profile& p) { p.usable_width = p.material_width + 0.1; }, kSettings},
        {"100000", [](Profile& p) { p.material_height = 100000; p.usable_height = 100000; }, ""},
        {"100000.0001", [](Profile& p) { p.material_height = 100000.0001; }, kSettings},
        {"material NaN", [](Profile& p) { p.material_width = std::nan(""); }, kSettings},
    };
    for (const Case& c : cases) {
        // The request is rebuilt for every row, so changes do not add up. Its single hole is well
        // inside the canvas, which leaves the profile as the one possible cause of a failure.
        CutterRequest r = request(100, 100, {hole(1, 50, 50)});
        c.change(r.profile);
        EXPECT_EQ(reason(plan_cutter_ct01(r)), c.failure) << c.what;
    }
}

// The nine keys are accepted as they stand, and one additional key makes the reader refuse the
// whole profile, naming that key.
TEST(CutterProfile, ReaderRefusesUnknownKeys) {
    json p = {{"name", "n"},          {"manufacturer", "m"}, {"model", "x"},    {"materialWidth", 304.8},
              {"materialHeight", 304.8}, {"usableWidth", 292.1}, {"usableHeight", 292.1}, {"margin", 2},
              {"operation", "mat"}};
    auto read = read_cutter_profile(p);
    ASSERT_TRUE(read) << reason(read);
    EXPECT_EQ(read->usable_width, 292.1);
    p["source"] = "preset";
    EXPECT_NE(reason(read_cutter_profile(p)).find("unknown field `source`"), std::string::npos)
        << reason(read_cutter_profile(p));
}

// Checks the defaults for absent keys and that unknown keys are refused at the top level and
// inside a stone.
TEST(CutterPlan, RequestReader) {
    const json profile = {{"name", "n"},          {"manufacturer", "m"}, {"model", "x"},    {"materialWidth", 304.8},
                          {"materialHeight", 304.8}, {"usableWidth", 292.1}, {"usableHeight", 292.1}, {"margin", 2},
                          {"operation", "mat"}};
    json r = {{"profile", profile},
              {"width", 100},
              {"height", 50},
              {"gap", 0.6},
              {"stones", json::array({{{"id", 3}, {"x", 1.5}, {"y", 2}, {"r", 1}, {"color", "#ff0000"}}})},
              {"seamsX", nullptr}};
    // seamsX is null and seamsY is absent, and both must read as no manual seams. That differs
    // from an empty list, which counts as manual seams in the planner.
    auto read = read_cutter_request(r);
    ASSERT_TRUE(read) << reason(read);
    EXPECT_FALSE(read->split);
    EXPECT_FALSE(read->smart);
    EXPECT_FALSE(read->seams_x);
    EXPECT_FALSE(read->seams_y);
    EXPECT_EQ(read->stones.at(0).id, 3u);
    r["seamsY"] = json::array({10, 20.5});
    r["split"] = true;
    read = read_cutter_request(r);
    ASSERT_TRUE(read) << reason(read);
    // The integer 10 and the fraction 20.5 are both read as doubles.
    EXPECT_EQ(read->seams_y, (std::vector<double>{10, 20.5}));
    EXPECT_TRUE(read->split);
    r["mirror"] = true;
    EXPECT_NE(reason(read_cutter_request(r)).find("unknown field `mirror`"), std::string::npos);
    // Removes the first unknown key, so that the next failure can only come from the stone.
    r.erase("mirror");
    r["stones"][0]["extra"] = 1;
    EXPECT_NE(reason(read_cutter_request(r)).find("unknown field `extra`"), std::string::npos);
}

// The fit is judged twice, once for the whole canvas and once for the bounds of the holes, and the
// two can disagree.
TEST(CutterPlan, FitFlagsAtTheirTolerance) {
    const double w = area(maker12());
    auto exact = plan_cutter_ct01(request(w, 100, {hole(1, 50, 50)}));
    ASSERT_TRUE(exact) << reason(exact);
    // A canvas exactly as wide as the cutting area, 288.1 mm, still fits.
    EXPECT_TRUE(exact->canvas_fits);
    EXPECT_TRUE(exact->near_limit);  // within 5 mm of the area
    EXPECT_EQ(exact->fit_width, w);
    // 2e-8 mm too wide is beyond the tolerance for the canvas, but the hole covers just 49 to 51
    // mm, so the geometry still fits.
    auto wider = plan_cutter_ct01(request(w + 2e-8, 100, {hole(1, 50, 50)}));
    ASSERT_TRUE(wider) << reason(wider);
    EXPECT_FALSE(wider->canvas_fits);
    EXPECT_TRUE(wider->geometry_fits);

    auto large = plan_cutter_ct01(request(600, 300, {hole(1, 10, 10), hole(2, 590, 10)}));
    ASSERT_TRUE(large) << reason(large);
    EXPECT_TRUE(large->near_limit);
    EXPECT_FALSE(large->canvas_fits);
    EXPECT_FALSE(large->geometry_fits);
    // Bounds are left, top, right and bottom of the hole edges, not of the centres: 10 - 1 = 9 and
    // 590 + 1 = 591.
    EXPECT_EQ(large->geometry_bounds, (std::array<double, 4>{9, 9, 591, 11}));
    // The design shrinks by one factor for both axes, about 288.1 / 600 = 0.48, because the width
    // is the tighter side. The expectation repeats the same arithmetic so that the doubles match
    // exactly.
    EXPECT_EQ(large->fit_width, 600 * (w / 600));
    EXPECT_EQ(large->fit_height, 300 * (w / 600));
    // The halo equals the radius of the holes here, and the gap of 0.6 is not part of it.
    EXPECT_EQ(large->halo, 1);
    // The request did not ask for a split, so there are neither sheets nor seams even though the
    // design is too large.
    EXPECT_TRUE(large->tiles.empty());
    EXPECT_TRUE(large->seams_x.empty());
    EXPECT_EQ(large->notice.size(), 201u);

    auto small = plan_cutter_ct01(request(100, 100, {hole(1, 50, 50)}));
    ASSERT_TRUE(small) << reason(small);
    EXPECT_FALSE(small->near_limit);
    // A design that already fits keeps its size and is not enlarged to fill the area.
    EXPECT_EQ(small->fit_width, 100);
}

// Places holes just inside and just outside each tolerance, and checks which failure wins when two
// apply.
TEST(CutterPlan, StoneAndSpacingRules) {
    struct Case {
        const char* what;
        std::vector<CutterStone> stones;
        std::string_view failure;
    };
    // Two holes of radius 1 with gap 0.6 need centres 1 + 1 + 0.6 = 2.6 mm apart, so 10 and 12.6
    // just pass. In the last row holes 1 and 2 are too close and hole 3 lies off the canvas; the
    // stone text must be reported, so all stones are checked before spacing.
    const Case cases[] = {
        {"touching the edge within 1e-8", {hole(1, 1 - 0.5e-8, 50)}, ""},
        {"2e-8 over the edge", {hole(1, 1 - 2e-8, 50)}, kStone},
        {"right edge within 1e-8", {hole(1, 99 + 0.5e-8, 50)}, ""},
        {"exactly gap apart", {hole(1, 10, 10), hole(2, 12.6, 10)}, ""},
        {"2e-8 closer than gap", {hole(1, 10, 10), hole(2, 12.6 - 2e-8, 10)}, kSpacing},
        {"one id twice far apart", {hole(1, 10, 10), hole(1, 90, 90)}, kStone},
        {"zero radius", {hole(1, 10, 10, 0)}, kStone},
        {"colour name", {hole(1, 10, 10, 1, "red")}, kStone},
        {"no stones", {}, kArea},
        {"clipped before spacing", {hole(1, 10, 10), hole(2, 10.5, 10), hole(3, 200, 10)}, kStone},
    };
    for (const Case& c : cases) EXPECT_EQ(reason(plan_cutter_ct01(request(100, 100, c.stones))), c.failure) << c.what;

    CutterRequest bad_gap = request(100, 100, {hole(1, 10, 10)}, 100.5);
    EXPECT_EQ(reason(plan_cutter_ct01(bad_gap)), kSettings);
    // With no gap, holes may touch: the centres are 2 mm apart and the radii add up to 2. Negative
    // zero must behave as zero.
    CutterRequest zero_gap = request(100, 100, {hole(1, 10, 10), hole(2, 12, 10)}, -0.0);
    EXPECT_EQ(reason(plan_cutter_ct01(zero_gap)), "");
}

TEST(CutterPlan, ComparisonBudget) {
    // One large hole widens every cell; 3,600 small holes then share one cell and meet every other.
    std::vector<CutterStone> stones{hole(0, 300, 300, 50)};
    // The small holes sit 0.5 mm apart with radius 0.01, and the large one covers 250 to 350 mm,
    // so nothing overlaps or is clipped. Ids run from 1 to 3600 beside the large hole's 0. That
    // leaves the roughly 6.5 million pairs, 3600 * 3599 / 2, as the reason for the failure.
    for (int i = 0; i < 60; ++i)
        for (int j = 0; j < 60; ++j) stones.push_back(hole(1 + i * 60 + j, 1 + i * 0.5, 1 + j * 0.5, 0.01));
    EXPECT_EQ(reason(plan_cutter_ct01(request(400, 400, stones, 0))),
              "Layout validation budget exceeded; split the project into smaller source jobs");
}

// A split request whose canvas fits takes a shortcut with one sheet and adds the margin alone,
// without the halo.
TEST(CutterPlan, FittingCanvasGivesOneSheet) {
    CutterRequest r = request(100, 50, {hole(7, 10, 20), hole(8, 50, 20, 1, "#00ff00")});
    r.split = true;
    auto plan = plan_cutter_ct01(r);
    ASSERT_TRUE(plan) << reason(plan);
    ASSERT_EQ(plan->tiles.size(), 1u);
    const CutterTile& tile = plan->tiles[0];
    EXPECT_EQ(tile.number, 1u);
    // The sheet starts one margin outside the canvas, so its size is 100 + 2 * 2 = 104 by 54, and
    // the hole at 10, 20 moves to 12, 22.
    EXPECT_EQ(tile.origin_x, -2);
    EXPECT_EQ(tile.origin_y, -2);
    EXPECT_EQ(tile.width, 104);
    EXPECT_EQ(tile.height, 54);
    EXPECT_EQ(tile.stones.at(0).x, 12);
    EXPECT_EQ(tile.stones.at(0).y, 22);
    EXPECT_EQ(tile.svg, write_grouped_cutting_svg(104, 54, tile.stones));
    // The seam lists include both outer edges, so one section has two entries.
    EXPECT_EQ(plan->seams_x, (std::vector<double>{0, 100}));
    EXPECT_EQ(plan->seams_y, (std::vector<double>{0, 50}));

    // An empty manual list counts as manual seams: the section path, one section, halo sheet.
    r.seams_x = std::vector<double>{};
    plan = plan_cutter_ct01(r);
    ASSERT_TRUE(plan) << reason(plan);
    ASSERT_EQ(plan->tiles.size(), 1u);
    EXPECT_EQ(plan->tiles[0].origin_x, -3);  // halo 1 + margin 2
    // On the section path both the halo and the margin are added on each side: 100 + 2 * (1 + 2) =
    // 106.
    EXPECT_EQ(plan->tiles[0].width, 106);
}

// Checks how a split canvas is divided, how each stone gets its one sheet, and how its coordinates
// are moved there.
TEST(CutterPlan, SectionsAndOwnership) {
    // 500 mm across a 288.1 mm area with halo 1: two columns split evenly at 250.
    CutterRequest r = request(500, 100, {hole(1, 10, 10), hole(2, 250, 50), hole(3, 400, 80)});
    r.split = true;
    auto plan = plan_cutter_ct01(r);
    ASSERT_TRUE(plan) << reason(plan);
    // A section can be 288.1 - 2 * 1 = 286.1 mm wide once the halo is taken off both sides, so 500
    // mm needs two sections.
    EXPECT_EQ(plan->seams_x, (std::vector<double>{0, 250, 500}));
    EXPECT_EQ(plan->seams_y, (std::vector<double>{0, 100}));
    ASSERT_EQ(plan->tiles.size(), 2u);
    EXPECT_EQ(plan->tiles[1].number, 2u);
    EXPECT_EQ(plan->tiles[1].column, 1u);
    // The origin is seam - halo - margin = 250 - 1 - 2 = 247, and the width is 250 + 2 * 3 = 256.
    EXPECT_EQ(plan->tiles[1].origin_x, 247);
    EXPECT_EQ(plan->tiles[1].width, 256);
    ASSERT_EQ(plan->tiles[0].stones.size(), 1u);
    ASSERT_EQ(plan->tiles[1].stones.size(), 2u);  // the centre on the seam belongs to the right
    EXPECT_EQ(plan->tiles[1].stones[0].id, 2u);
    // Sheet coordinates are the canvas position minus the origin: 250 - 247 = 3 across and 50 + 3
    // = 53 down.
    EXPECT_EQ(plan->tiles[1].stones[0].x, 3);
    EXPECT_EQ(plan->tiles[1].stones[0].y, 53);

    // A section without holes: the SVG holds the root and its title only.
    CutterRequest empty = request(500, 100, {hole(1, 10, 10)});
    empty.split = true;
    plan = plan_cutter_ct01(empty);
    ASSERT_TRUE(plan) << reason(plan);
    // The sheet is kept although it has no holes, so sheet numbers and columns stay complete.
    EXPECT_TRUE(plan->tiles[1].stones.empty());
    EXPECT_EQ(plan->tiles[1].svg,
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256mm\" height=\"106mm\" viewBox=\"0 0 256 106\">"
              "<title>Corvenstead cutting holes \u2014 keep original size</title></svg>");
}

// Goes through the limits one at a time: sections per axis, total sheets, seam order, seam count
// and the size of a single hole.
TEST(CutterPlan, SectionLimits) {
    // 65 automatic sections are refused even when manual seams would give fewer.
    CutterRequest wide = request(287.1 * 64 + 10, 100, {hole(1, 10, 10, 0.5)});
    wide.split = true;
    wide.seams_x = std::vector<double>{100};
    EXPECT_EQ(reason(plan_cutter_ct01(wide)), "More than 64 sections on one axis; use a larger usable area");

    // Radius 0.5 keeps the halo small, so the 10 mm sections and the last ones fit easily and the
    // count decides the result.
    CutterRequest many = request(410, 250, {hole(1, 5, 5, 0.5)});
    many.split = true;
    many.seams_x.emplace();
    many.seams_y.emplace();
    // 40 seams make 41 columns and 24 seams make 25 rows, so 41 * 25 = 1025 sheets, one above the
    // limit.
    for (int i = 1; i <= 40; ++i) many.seams_x->push_back(10.0 * i);
    for (int i = 1; i <= 24; ++i) many.seams_y->push_back(10.0 * i);
    EXPECT_EQ(reason(plan_cutter_ct01(many)), "More than 1,024 templates; use a larger area");
    many.seams_y->pop_back();  // 41 x 24 = 984 sheets
    auto plan = plan_cutter_ct01(many);
    ASSERT_TRUE(plan) << reason(plan);
    EXPECT_EQ(plan->tiles.size(), 984u);

    CutterRequest backwards = request(410, 250, {hole(1, 5, 5, 0.5)});
    backwards.split = true;
    backwards.seams_x = std::vector<double>{200, 100};
    EXPECT_EQ(reason(plan_cutter_ct01(backwards)),
              "Seams must increase and every section must fit with the full hole halo and margins");
    // These 64 equal seams also fail to increase, but the count is reported, so it is checked
    // before the order.
    backwards.seams_x = std::vector<double>(64, 1.0);
    EXPECT_EQ(reason(plan_cutter_ct01(backwards)), "Too many manual seams");

    // The hole lies inside the canvas, from 5 to 295 mm, but its 290 mm diameter exceeds the 288.1
    // mm area, so no placement of seams could help.
    CutterRequest big_hole = request(400, 300, {hole(1, 150, 150, 145)});
    big_hole.split = true;
    EXPECT_EQ(reason(plan_cutter_ct01(big_hole)), "A hole plus safety margins cannot fit this machine");
}

// Compares the even and the smart placement on the same stones.
TEST(CutterPlan, SmartSeamAvoidsHoles) {
    // The even seam at 200 crosses five holes; a candidate a little aside crosses none.
    std::vector<CutterStone> stones;
    // The five holes share x = 200, exactly the middle of the 400 mm width, where the even seam
    // falls. The sixth hole stays far from it.
    for (int i = 0; i < 5; ++i) stones.push_back(hole(i, 200, 10 + 20 * i));
    stones.push_back(hole(9, 20, 10));
    // Counts the holes that a vertical seam cuts. A seam that merely touches a hole, at a distance
    // equal to the radius, is not counted.
    auto crossing = [&](double seam) {
        int n = 0;
        for (const CutterStone& s : stones) n += s.r > std::fabs(s.x - seam);
        return n;
    };
    // 286.1 is the section limit, the 288.1 mm area less a halo of 1 on each side. 400 mm then
    // needs two sections, hence three entries with the edges.
    auto even = place_axis_seams(400, 286.1, stones, SeamAxis::x, false, std::nullopt);
    ASSERT_TRUE(even) << reason(even);
    ASSERT_EQ(even->size(), 3u);
    EXPECT_EQ((*even)[1], 200);
    EXPECT_EQ(crossing((*even)[1]), 5);
    auto smart = place_axis_seams(400, 286.1, stones, SeamAxis::x, true, std::nullopt);
    ASSERT_TRUE(smart) << reason(smart);
    ASSERT_EQ(smart->size(), 3u);
    EXPECT_EQ(crossing((*smart)[1]), 0) << (*smart)[1];
    // A clear seam must be at least 1 mm from 200, the radius of the holes; the bound of 3 mm
    // stops it from straying further than it needs to.
    EXPECT_LT(std::fabs((*smart)[1] - 200), 3);  // the nearest clear candidate
    // Along y nothing is crossed, so the even position itself wins.
    auto along_y = place_axis_seams(400, 286.1, stones, SeamAxis::y, true, std::nullopt);
    ASSERT_TRUE(along_y) << reason(along_y);
    // The lowest hole is centred at y = 90, so a seam at 200 crosses none and there is no reason
    // to move it.
    EXPECT_EQ((*along_y)[1], 200);
}

// A hole whose edge touches its sheet's edge exactly must touch it in the written decimals too:
// sheet origins and sheet coordinates formed in doubles put such holes a few 1e-15 mm outside,
// and the exact re-check of the written sheet refused plans the engine had accepted.
TEST(CutterPlan, EveryAcceptedSheetPassesTheExactRecheck) {
    // Usable size equals material size and the margin is 0, so nothing cushions a hole that
    // touches the edge of its sheet.
    Profile machine{"Small", "Any", "Test", 60, 60, 60, 60, 0, "mat"};
    // Builds a split request with a single hole. The 50 mm height fits the machine, so only the
    // width is divided.
    auto one_hole = [&](double width, double x, double r, double margin) {
        CutterRequest q;
        q.profile = machine;
        q.profile.margin = margin;
        q.width = width;
        q.height = 50;
        q.gap = 0.6;
        q.split = true;
        q.stones = {hole(1, x, 25, r)};
        return q;
    };

    // The reported case: margin 0, a manual seam at 42.6 and the hole centred on it.
    CutterRequest reported = one_hole(100, 42.6, 1.3, 0);
    reported.seams_x = std::vector<double>{42.6};
    // The task runs the plan and then the exact re-check, while plan_cutter_ct01 alone would not
    // show a failure of the re-check.
    auto plan = run_cutter_plan_task(reported);
    ASSERT_TRUE(plan) << reason(plan);
    const CutterTile& right = plan->tiles.at(1);
    // The origin is 42.6 - 1.3 = 41.3, so the hole's centre is at 42.6 - 41.3 = 1.3, equal to its
    // radius, and its left edge is exactly at 0. Both must be the doubles nearest those decimals.
    EXPECT_EQ(right.origin_x, 41.3);
    ASSERT_EQ(right.stones.size(), 1u);
    EXPECT_EQ(right.stones[0].x, 1.3);

    int accepted = 0;
    for (const double margin : {0.0, 0.25}) {
        // Counts in whole tenths and divides, so each seam from 40.0 to 55.9 is the double nearest
        // its one-decimal text.
        for (int tenths = 400; tenths < 560; ++tenths) {
            const double seam = tenths / 10.0;
            for (const double r : {0.5, 0.95, 1.3, 1.75, 2.35}) {
                CutterRequest manual = one_hole(100, seam, r, margin);
                manual.seams_x = std::vector<double>{seam};
                // Automatic seams: the even split of a width twice the hole's place.
                CutterRequest automatic = one_hole(2 * seam, seam, r, margin);
                for (const CutterRequest* q : {&manual, &automatic}) {
                    // The engine may refuse a combination, and that is no failure here. The test
                    // is about the plans it accepts, each of which must also pass the re-check.
                    if (!plan_cutter_ct01(*q)) continue;
                    ++accepted;
                    auto checked = run_cutter_plan_task(*q);
                    EXPECT_TRUE(checked) << reason(checked) << " seam " << seam << " r " << r << " margin " << margin
                                         << (q == &manual ? " manual" : " automatic");
                }
            }
        }
    }
    // Guards against an empty success: of the 2 * 160 * 5 * 2 = 3200 requests, more than 2000 must
    // really have been checked.
    EXPECT_GT(accepted, 2000);
}

// Sheet coordinates are the doubles nearest the exact differences of the written decimals: a
// stone's shortest text minus its sheet's origin (seam - halo - margin). Stones of 0 to 17
// significant digits, centres on whole tens (a coefficient with trailing zeros dropped), and seams
// of 17 digits whose differences no longer fit 53 bits.
TEST(CutterPlan, SheetCoordinatesAreTheNearestDoublesOfTheExactDifferences) {
    // Gives the decimal of a double as an integer coefficient and a number of decimal places. A
    // failure is recorded and an empty decimal returned, so the test can go on.
    auto exact = [](double v) {
        auto d = format_exact_decimal(v);
        EXPECT_TRUE(d) << v;
        return d ? *d : ExactDecimal{};
    };
    // The double nearest a - b - c - ..., read back from its decimal text.
    auto nearest = [&](double a, std::initializer_list<double> minus) {
        // The first term is the value subtracted from, and the others follow in order. A negative
        // entry in `minus` is therefore added.
        std::vector<ExactDecimal> terms{exact(a)};
        for (const double m : minus) terms.push_back(exact(m));
        // All terms are brought to the largest number of places so that they subtract as integers.
        // For 1.5 - 0.25 that is 2 places: 150 - 25 = 125, which reads back as 1.25.
        std::uint32_t places = 0;
        for (const ExactDecimal& t : terms) places = std::max(places, t.places);
        mpz_class sum = 0;
        for (std::size_t i = 0; i < terms.size(); ++i) {
            const mpz_class scaled = terms[i].coefficient * power_of_ten(places - terms[i].places);
            // The negated value is wrapped in mpz_class because GMP returns an expression type
            // from the minus sign, and both branches of the conditional need a common type.
            sum += i == 0 ? scaled : mpz_class(-scaled);
        }
        const mpz_class magnitude = abs(sum);
        std::string digits = magnitude.get_str();
        // Pads with zeros so that at least one digit stands before the point: with 2 places, "5"
        // becomes "005" and then 0.05. The sign is handled apart, so it never gets in the way of
        // the padding.
        if (digits.size() <= places) digits.insert(0, places + 1 - digits.size(), '0');
        const std::string text = (sgn(sum) < 0 ? "-" : "") + digits.substr(0, digits.size() - places) + "." +
                                 digits.substr(digits.size() - places);
        // The one rounding to a double happens here, after the exact subtraction.
        return std::strtod(text.c_str(), nullptr);
    };

    const std::vector<double> seams{150.00000000000003, 299.99999, 450.123456789012};
    std::vector<CutterStone> stones;
    // The fixed seed makes a run repeatable, so a failing stone can be found again.
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int> places(1, 17);
    std::uniform_real_distribution<double> jitter(0, 0.2);
    // Rounds to a random number of decimals, 1 to 17, so the coordinates range from short texts to
    // ones that use all the digits of a double.
    auto written = [&](double v) {
        const double scale = std::pow(10.0, places(random));
        return std::round(v * scale) / scale;
    };
    // Neighbours in a row stay valid despite the jitter: 1.95 - 0.2 and at most 0.05 of rounding
    // for each of the two leaves 1.65 mm, above the required 0.5 + 0.5 + 0.6 = 1.6.
    for (int i = 0; i < 290; ++i) {
        const double x = 2 + 1.95 * i;
        for (int row = 0; row < 5; ++row) {
            const double y = 3 + 19 * row;
            // The id is the index in `stones`, and the check below depends on that to find the
            // original of each sheet stone.
            stones.push_back(hole(stones.size(), written(x + jitter(random)), written(y + jitter(random)), 0.5));
        }
    }
    // These centres are whole tens, and at y = 97.5 they are clear of the last random row and
    // still inside the 100 mm canvas.
    for (const double x : {160.0, 200.0, 300.0, 410.0})
        stones.push_back(hole(stones.size(), x, 97.5, 0.5));
    CutterRequest r = request(600, 100, stones);
    r.split = true;
    r.seams_x = seams;
    auto plan = plan_cutter_ct01(r);
    ASSERT_TRUE(plan) << reason(plan);
    // Three manual seams make four columns, and the height fits in one row.
    ASSERT_EQ(plan->tiles.size(), 4u);
    // All holes have radius 0.5, which is the halo of this plan.
    const double halo = 0.5;
    const double margin = r.profile.margin;
    std::size_t checked = 0;
    for (const CutterTile& tile : plan->tiles) {
        // Column 0 starts at the canvas edge, and column n starts at manual seam n - 1.
        const double seam = tile.column == 0 ? 0.0 : seams[tile.column - 1];
        for (const CutterStone& local : tile.stones) {
            const CutterStone& s = stones.at(local.id);
            // The origin is seam - halo - margin, so subtracting it adds the halo and margin back,
            // hence the two negative terms. Along y the single row starts at 0 and no seam
            // appears.
            EXPECT_EQ(local.x, nearest(s.x, {seam, -halo, -margin})) << s.x << " on sheet " << tile.number;
            EXPECT_EQ(local.y, nearest(s.y, {-halo, -margin})) << s.y << " on sheet " << tile.number;
            ++checked;
        }
    }
    // As many stones were compared as went in, so the loops did not pass by skipping sheets or
    // stones.
    EXPECT_EQ(checked, stones.size());
}

// Pins the order and number format of the SVG. Groups sort by byte value, so "#ABCDEF" precedes
// "#abcdef" although its stone came second, and the two spellings are not merged. Within a group
// stones keep their input order, 1 then 3. The radius 1e-7 is written out as 0.0000001, without an
// exponent.
TEST(GroupedCuttingSvg, Golden) {
    const std::vector<CutterStone> stones = {hole(1, 1.5, 2, 0.5, "#abcdef"), hole(2, 3, 4, 1e-7, "#ABCDEF"),
                                             hole(3, 10, 4.25, 0.5, "#abcdef")};
    EXPECT_EQ(write_grouped_cutting_svg(10, 20.5, stones),
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10mm\" height=\"20.5mm\" viewBox=\"0 0 10 20.5\">"
              "<title>Corvenstead cutting holes \u2014 keep original size</title>"
              "<g id=\"color-ABCDEF\" fill=\"#ABCDEF\"><circle data-stone-id=\"2\" cx=\"3\" cy=\"4\" r=\"0.0000001\" "
              "fill=\"#ABCDEF\" stroke=\"none\"/></g>"
              "<g id=\"color-abcdef\" fill=\"#abcdef\"><circle data-stone-id=\"1\" cx=\"1.5\" cy=\"2\" r=\"0.5\" "
              "fill=\"#abcdef\" stroke=\"none\"/><circle data-stone-id=\"3\" cx=\"10\" cy=\"4.25\" r=\"0.5\" "
              "fill=\"#abcdef\" stroke=\"none\"/></g></svg>");
}

// Upper, lower and mixed case are all accepted. Three of the bad texts have the right length of
// seven, so the length alone is not enough: one lacks the "#", one has a "g" and one a space.
TEST(GroupedCuttingSvg, ColourTest) {
    for (const char* ok : {"#abcdef", "#ABCDEF", "#012345", "#a0B1c2"}) EXPECT_TRUE(is_rrggbb_color(ok)) << ok;
    for (const char* bad : {"", "#abcde", "#abcdeff", "abcdefg", "#abcdeg", "#ab cde", "red"})
        EXPECT_FALSE(is_rrggbb_color(bad)) << bad;
}

}  // namespace
}  // namespace corv
