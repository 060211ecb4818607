/*
 * Checks exact decimal parsing, the 0.0001 mm grid and the finer exact-scale path, and the
 * operations built on them, against hand-worked numbers or a second way of computing the same
 * answer. Most tests build stones as JSON with stones_at, wrap them with request_of and send them
 * through run, which gives the reply or the failure sentence as one JSON value. The grid tests
 * instead call the inspection functions directly and compare reports, collision lists, outside
 * lists and charged work units. Randomised tests use fixed generator seeds, so a failing round can
 * be repeated. Work meters and cancel flags belong to a single call unless a test means to carry
 * them on.
 */
#include "outline/precision_contract.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/geometry_indexes.hpp"
#include "common/json_equal.hpp"
#include "common/number_text.hpp"
#include "common/physical_fixture.hpp"
#include "common/reason.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

using test::physical;

// hole 3.0 + gap 0.4: pitch 3.4 mm at density 100, in a 100 x 100 frame.
const PhysicalSettings kOnGrid = physical(100, 100, 2.8, 0.2, 0.4, 100);

// Each centre becomes an object with just x and y, so a layout made here has no mixed-radius
// member and passes that request check. An empty list gives an empty array, not null.
json stones_at(std::initializer_list<std::pair<double, double>> centres) {
    json stones = json::array();
    for (const auto& [x, y] : centres) stones.push_back({{"x", x}, {"y", y}});
    return stones;
}

// Fills in what the contract check demands, schema 1 and the known algorithm name, so that a test
// which expects a refusal has to break one of them itself. Members not set here keep their
// defaults; tests that finalise set enabled themselves.
PrecisionRequest request_of(const json& stones, const PhysicalSettings& options) {
    PrecisionRequest r;
    r.schema = 1;
    r.algorithm = std::string(kPrecisionAlgorithm);
    r.points = make_shared_json(stones);
    r.options = options;
    return r;
}

// The reply, or the failure sentence as a JSON string.
json run(const json& stones, const PhysicalSettings& options = kOnGrid, std::string_view operation = "inspect",
         bool mirror = false) {
    // Success and failure both come back as JSON, so one EXPECT_EQ can compare either. A failure
    // is a JSON string, which is how later tests tell the two apart with is_string.
    auto r = run_precision_operation(request_of(stones, options), operation, mirror, make_cancel_flag());
    return r ? *r : json(r.error());
}

// Joins coefficient and number of places, so that -2.5 reads "-25/1", meaning -25 divided by 10 to
// the power 1. A failed parse gives its sentence in the same string, which lets one table hold
// both outcomes.
std::string decimal_text(double v) {
    auto d = parse_exact_decimal(v);
    return d ? d->coefficient.get_str() + "/" + std::to_string(d->places) : d.error();
}

// ---------------------------------------------------------------------------------------------
// Exact decimals

TEST(PrecisionDecimals, ParseTakesTheScriptText) {
    // The places come from the shortest text that names the double: 1.5e-7 is 15 over 10^8, hence
    // "15/8". Whole numbers keep their zeros in the coefficient with 0 places, so 100 is "100/0"
    // and not a 1 with negative places, and -0.0 loses its sign.
    const std::pair<double, const char*> cases[] = {
        {0.1, "1/1"},  {123, "123/0"},   {-2.5, "-25/1"},
        {1e-7, "1/7"}, {1.5e-7, "15/8"}, {1e21, "1000000000000000000000/0"},
        {-0.0, "0/0"}, {100, "100/0"},
    };
    for (const auto& [v, expected] : cases) EXPECT_EQ(decimal_text(v), expected) << v;
    // The sum is not the double nearest to 0.3; its shortest text is 0.30000000000000004, which
    // has seventeen decimals.
    EXPECT_EQ(parse_exact_decimal(0.1 + 0.2)->places, 17u);
    EXPECT_EQ(decimal_text(std::nan("")), "Physical values and positions must be finite.");
    EXPECT_EQ(decimal_text(-INFINITY), "Physical values and positions must be finite.");
    // Scaling to 6 places multiplies by 10^6, so 2.5 becomes 2,500,000 as a whole number.
    EXPECT_EQ(scale_exact_decimal(2.5, 6)->get_str(), "2500000");
}

TEST(PrecisionDecimals, ScalingToACommonNumberOfPlaces) {
    // Once every value is a whole number at the same number of places, values can be added and
    // compared without rounding: at 4 places 12.5 is 125000 and 0.1 is 1000. A value may use all
    // the places, as 0.1 does at 1 place and -0.0001 at 4.
    const std::tuple<double, std::uint32_t, const char*> cases[] = {
        {12.5, 4, "125000"}, {-0.0001, 4, "-1"}, {0.1, 1, "1"}, {0.1, 4, "1000"}, {0.0, 0, "0"},
    };
    for (const auto& [v, places, expected] : cases) EXPECT_EQ(scale_exact_decimal(v, places)->get_str(), expected) << v;
    EXPECT_EQ(scale_exact_decimal(INFINITY, 4).error(), "Physical values and positions must be finite.");
    EXPECT_EQ(scale_exact_decimal(NAN, 4).error(), "Physical values and positions must be finite.");
    // 0.25 needs two places. Scaling it to one would drop a digit, so the call fails instead of
    // rounding and the result stays exact.
    EXPECT_EQ(scale_exact_decimal(0.25, 1).error(), "Exact decimal scale below the value's places");
}

TEST(PrecisionDecimals, TextReadsBackToTheDouble) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> any(-1200.0, 1200.0);
    std::uniform_int_distribution<int> digits(0, 8);
    for (int i = 0; i < 100'000; ++i) {
        double x = any(rng);
        // Every second value becomes a whole number divided by a power of ten up to 10^8, so short
        // decimals are covered as well as doubles that need all their digits.
        if (i % 2 == 0) x = std::round(x * std::pow(10.0, digits(rng))) / std::pow(10.0, digits(rng));
        auto d = parse_exact_decimal(x);
        ASSERT_TRUE(d);
        const std::string text = exact_decimal_text(d->coefficient.get_str(), d->places);
        // The comparison is on the double itself with no tolerance: a text that loses even the
        // last bit fails.
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
    }
}

TEST(PrecisionDecimals, StoneCentres) {
    // The range is inclusive, so 1200 and -1200 pass and 1200.0001 does not. x is read before y,
    // so a stone with both wrong is reported for x, and a value that is not an object fails as a
    // bad x too. Text holding digits is not taken as a number.
    const std::pair<json, std::string> cases[] = {
        {json{{"x", 1200}, {"y", -1200}}, ""},
        {json{{"x", 5}, {"y", 5}, {"other", "kept"}}, ""},
        {json{{"x", 1200.0001}, {"y", 1}}, "Invalid finite finalization coordinate x"},
        {json{{"x", 1}, {"y", "2"}}, "Invalid finite finalization coordinate y"},
        {json{{"x", "1"}, {"y", "2"}}, "Invalid finite finalization coordinate x"},
        {json{{"x", 1}}, "Invalid finite finalization coordinate y"},
        {json::array({1, 2}), "Invalid finite finalization coordinate x"},
        {json{{"x", nullptr}, {"y", 1}}, "Invalid finite finalization coordinate x"},
        // Names that sort next to "x" and "y" are not theirs.
        {json{{"xa", 1}, {"y", 2}, {"w", 3}}, "Invalid finite finalization coordinate x"},
        {json{{"x", 1}, {"xy", 2}, {"ya", 3}, {"z", 4}}, "Invalid finite finalization coordinate y"},
        {json{{"X", 1}, {"Y", 2}}, "Invalid finite finalization coordinate x"},
    };
    for (const auto& [stone, expected] : cases) EXPECT_EQ(reason(read_stone_center(stone)), expected) << stone;
    // nlohmann::json keeps object members sorted by name, so these names land directly before and
    // after "x" and "y". Nearly all of them hold text, so a lookup that stops one member off finds
    // something that is not a coordinate.
    const json crowded = {{"X", "no"}, {"color", 0}, {"w", "no"}, {"x", 3.5}, {"xa", "no"}, {"xy", "no"},
                          {"y", -2.25}, {"y0", "no"}, {"yb", "no"}, {"z", "no"}, {"\u00e9", "no"}};
    const auto centre = read_stone_center(crowded);
    ASSERT_TRUE(centre);
    EXPECT_EQ(centre->x, 3.5);
    EXPECT_EQ(centre->y, -2.25);

    // A unit is 0.0001 mm. 0.00005 is half a unit and goes to 1, yet 0.00015, one and a half units
    // as written, also goes to 1, and 12.34565 to 123456: the rounding follows the stored double
    // and not the decimals as written. Negative halves mirror the positive ones.
    const std::pair<double, std::int64_t> units[] = {
        {0.00005, 1}, {-0.00005, -1},     {-0.0, 0},          {1.23454999, 12345},
        {0.00015, 1}, {12.34565, 123456}, {1200, 12'000'000}, {5, 50'000},
    };
    for (const auto& [x, expected] : units) {
        auto p = read_stone_center_fixed4(json{{"x", x}, {"y", 0}});
        ASSERT_TRUE(p) << x;
        EXPECT_EQ(p->x, expected) << x;
    }
}

TEST(PrecisionDecimals, GridOrFineDecimals) {
    // The check returns a result that holds a bool. Comparing it with true or false demands both
    // success and the right answer, whereas testing the result alone would only show that no error
    // came back.
    auto on_grid = [](const PhysicalSettings& o, const json& stones) {
        return has_at_most_four_decimals(o, stones_of(stones));
    };
    const json none = json::array();
    EXPECT_EQ(on_grid(physical(100, 100, 2.0, 0.15, 0.4, 100), none), true);   // H = 21500
    // H is the diameter plus the extra in units. The radius is half of it, so an odd H such as
    // 20001 would need half a unit, and the layout leaves the grid though every option has at most
    // four decimals.
    EXPECT_EQ(on_grid(physical(100, 100, 2.0001, 0, 0.4, 100), none), false);  // H = 20001 is odd
    EXPECT_EQ(on_grid(physical(100, 100, 2.00001, 0.2, 0.4, 100), none), false);
    EXPECT_EQ(on_grid(kOnGrid, stones_at({{0.1 + 0.2, 5}})), false);
    EXPECT_EQ(on_grid(kOnGrid, stones_at({{0.3, 5}})), true);
    EXPECT_EQ(reason(on_grid(kOnGrid, json::array({{{"x", 1}}}))), "Invalid finite finalization coordinate y");

    // The scale is one more than the most decimals in use, but at least 6. 1.5e-7 has 8 decimals
    // and gives 9; an empty layout with these options gives 6. The extra place is enough to hold
    // half of any value exactly.
    auto scale = [](const json& stones) { return build_exact_decimal_frame(stones_of(stones), kOnGrid)->scale; };
    EXPECT_EQ(scale(none), 6u);
    EXPECT_EQ(scale(stones_at({{1.5e-7, 5}})), 9u);
    // The frame is built from the options even when there are no stones, so a bad width or gap is
    // reported for an empty layout as well.
    EXPECT_EQ(reason(build_exact_decimal_frame({}, physical(0, 100, 2.8, 0.2, 0.4, 100))),
              "Invalid physical settings.");
    EXPECT_EQ(reason(build_exact_decimal_frame({}, physical(100, 100, 2.8, 0.2, -0.1, 100))),
              "Invalid physical settings.");

    // Each stone becomes an x and y pair of coefficient and digits, in the order of the stones.
    // -0.25 is -25 with 2 digits, and 100 keeps its zeros with 0 digits.
    const json decimal = run(stones_at({{12.5, -0.25}, {0.0000001, 100}}), kOnGrid, "decimal");
    EXPECT_EQ(decimal, json::parse(R"([[{"coefficient":"125","digits":1},{"coefficient":"-25","digits":2}],
                                       [{"coefficient":"1","digits":7},{"coefficient":"100","digits":0}]])"));
    EXPECT_EQ(run(json::array(), kOnGrid, "decimal"), json::array());
}

// ---------------------------------------------------------------------------------------------
// Grid machinery

TEST(PrecisionGrid, Settings) {
    // All lengths are in units of 0.0001 mm, so the 3.0 mm hole is 30,000 and hole plus gap
    // 34,000. The density carries the same factor: 100 becomes 1,000,000. At full density the
    // pitch equals the spacing.
    auto g = derive_grid_settings(physical(100, 100, 2.8, 0.2, 0.4, 100));
    ASSERT_TRUE(g);
    EXPECT_EQ(std::make_tuple(g->hole, g->spacing, g->density, g->pitch),
              std::make_tuple(30'000, 34'000, 1'000'000, 34'000));
    // Half density stretches the pitch by the square root of 2: 34,000 becomes 48,083.26 and is
    // rounded up to 48,084. Rounding down would accept a distance of 48,083, which is just under
    // the true pitch.
    EXPECT_EQ(derive_grid_settings(physical(100, 100, 2.8, 0.2, 0.4, 50))->pitch, 48'084);
    // 2.85 + 0.2 is 30,500 units, an even hole, so its radius is a whole number of units. The next
    // case makes it 30,501 and is refused for that reason alone.
    EXPECT_TRUE(derive_grid_settings(physical(100, 100, 2.85, 0.2, 0.4, 100)));
    EXPECT_EQ(
        reason(derive_grid_settings(physical(100, 100, 2.8501, 0.2, 0.4, 100))),
        "Unsupported grid finalization settings/radius; fine-decimal or mixed policy requires separate migration");
    // Too many decimals has its own sentence, apart from that for an odd hole, because here the
    // option cannot be written in whole units at all.
    EXPECT_EQ(reason(derive_grid_settings(physical(100, 100, 2.80001, 0.2, 0.4, 100))),
              "Physical settings require at most four decimal places.");

    // A side must be above 0 and at most 600 mm. 600 itself passes and 600.0001 fails, while the
    // smallest step, 0.0001, is one unit. NaN fails like any other value out of range.
    const std::pair<double, std::string> widths[] = {
        {254, "2540000"},
        {100.5, "1005000"},
        {600, "6000000"},
        {0.0001, "1"},
        {0, "Invalid physical design dimensions."},
        {600.0001, "Invalid physical design dimensions."},
        {-5, "Invalid physical design dimensions."},
        {NAN, "Invalid physical design dimensions."},
    };
    for (const auto& [w, expected] : widths) {
        auto u = dimension_to_units(w);
        EXPECT_EQ(u ? std::to_string(*u) : u.error(), expected) << w;
    }
}

TEST(PrecisionGrid, CellGridKeepsInsertionOrderAndMoves) {
    // With cells of 10 units, (-1,-1) belongs to cell (-1,-1) because the division rounds down.
    // Rounding toward zero would put it in cell (0,0) behind stones 0 and 1, and the order
    // expected below would change.
    std::vector<UnitPoint> positions = {{0, 0}, {5, 5}, {-1, -1}, {25, 0}, {10, 10}};
    UnitCellGrid grid = build_cell_grid(positions, 10);
    std::vector<std::uint32_t> near;
    // The neighbours are the stones in the three by three cells around the point, whatever their
    // true distance. Stone 3 at x 25 lies in column 2, outside columns -1 to 1, so it is not
    // listed.
    cell_grid_neighbours(grid, {1, 1}, near);  // cells -1..1: (-1,-1) first, then (0,0), (1,1)
    EXPECT_EQ(near, (std::vector<std::uint32_t>{2, 0, 1, 4}));
    // Stone 0 goes from cell (0,0) to cell (3,0): it must vanish from the old cell and turn up in
    // the new one, and the other stones keep their order.
    cell_grid_move(grid, positions, 0, {35, 0});
    cell_grid_neighbours(grid, {1, 1}, near);
    EXPECT_EQ(near, (std::vector<std::uint32_t>{2, 1, 4}));
    // The list is reused without clearing it, and the result holds only the stones about (30,0),
    // so each call replaces what the list held before.
    cell_grid_neighbours(grid, {30, 0}, near);
    EXPECT_EQ(near, (std::vector<std::uint32_t>{3, 0}));

    const GridSettings g = *derive_grid_settings(kOnGrid);
    // Three stones on one line: the second is exactly the 34,000 pitch from the first, the third
    // one unit nearer. Exactly the pitch counts as clear, so only the nearer one collides.
    const std::vector<UnitPoint> pts = {{100'000, 100'000}, {134'000, 100'000}, {133'999, 100'000}};
    EXPECT_FALSE(grid_pair_collides(g, pts[0], pts[1]));
    EXPECT_TRUE(grid_pair_collides(g, pts[0], pts[2]));
    const std::vector<std::uint32_t> first = {0};
    // The second argument is the index of the stone being tested. The candidate list holds only
    // stone 0, so with index 0 nothing is left to collide with, although pts[2] is too near the
    // position stored for stone 0.
    EXPECT_FALSE(any_neighbour_collides(pts[2], 0, first, pts, g));  // the moving stone itself
    EXPECT_TRUE(any_neighbour_collides(pts[2], 1, first, pts, g));
    EXPECT_FALSE(any_neighbour_collides(pts[1], 1, first, pts, g));
}

// The inspection of positions close together files them by index in an array over their cells;
// positions spread far apart keep the hash grid. Both give what the hash grid of the same
// positions gives: the same findings in the same order, the same collisions, the same units.
TEST(PrecisionGrid, InspectionCellsAgreeWithTheHashGrid) {
    const GridSettings g = *derive_grid_settings(kOnGrid);
    std::mt19937 rng(3);
    // The first two spreads crowd the stones into a small block of cells. The last spreads them
    // over some 1,470 cells a side at a pitch of 34,000 units, far more cells than there are
    // stones.
    for (const int spread : {200'000, 600'000, 50'000'000}) {
        std::uniform_int_distribution<int> coordinate(-20'000, spread);
        std::vector<UnitPoint> positions;
        for (int k = 0; k < 300; ++k) positions.push_back({coordinate(rng), coordinate(rng)});
        // At the widest spread chance alone might give no collision at all. This copy guarantees
        // one, which the last check of the loop relies on.
        positions.push_back(positions[7]);  // a stone on another
        WorkMeter own{make_cancel_flag(), 0};
        WorkMeter hashed{make_cancel_flag(), 0};
        CollisionList own_pairs;
        CollisionList hashed_pairs;
        // The same function runs twice: once it chooses its own cells, once it is handed a hash
        // grid. Each run has its own meter and collision list, so units and pairs can be compared
        // side by side.
        const auto a = inspect_grid_layout(positions, g, own, &own_pairs);
        const auto b = inspect_grid_layout(positions, g, hashed, &hashed_pairs, build_cell_grid(positions, g.pitch));
        ASSERT_TRUE(a && b) << spread;
        EXPECT_TRUE(json_equal_exact(*a, *b)) << spread;
        EXPECT_EQ(own_pairs, hashed_pairs) << spread;
        EXPECT_EQ(own.units, hashed.units) << spread;
        EXPECT_FALSE(own_pairs.empty()) << spread;
    }
}

// After moves, the inspection worked out from the earlier one and the moved stones is the whole
// inspection: findings in the same order, the same outside list, collisions and units, and the
// whole inspection's sentences where limits are near.
TEST(PrecisionGrid, ReinspectionAfterMovesIsTheWholeInspection) {
    const GridSettings g = *derive_grid_settings(kOnGrid);  // cells of 34,000 units
    // A row at the pitch with two overlapping pairs: (2, 3) by 5 units, (6, 7) by 1.
    std::vector<UnitPoint> before;
    // Neighbours stand exactly 34,000 units apart, which is clear, so the two small shifts below
    // each create one close pair: 141,995 - 108,000 is 33,995, and 277,999 - 244,000 is 33,999.
    for (int k = 0; k < 12; ++k) before.push_back({40'000 + 34'000 * k, 500'000});
    before[3].x -= 5;
    before[7].x -= 1;
    before.push_back({40'000, 534'000});  // 12 above 0, at the pitch
    before.push_back({1'000, 300'000});   // 13 outside the frame
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, UnitPoint>> moves;  // in order; a stone may move twice
    };
    // Findings follow the order in which the cells are visited, column by column. Stone 0 at
    // (40,005, 500,005) is near both 12, in its own column one row up, and 1, in the next column,
    // so 12 comes first. The move to x 101,990 crosses the cell edge at 3 x 34,000 = 102,000.
    const std::vector<Case> cases = {
        {"a pair cleared", {{3, {142'000, 500'000}}}},
        {"both pairs cleared", {{3, {142'000, 500'000}}, {6, {243'999, 500'000}}}},
        {"a new pair", {{0, {40'000, 500'010}}}},  // now nearer to 12
        {"new pairs in the cells' order", {{0, {40'005, 500'005}}}},  // 12 (the cell above) before 1
        {"two moved stones meet", {{4, {176'000 - 20, 500'000}}, {5, {210'000 - 30, 500'000}}}},
        {"moved twice and back", {{3, {142'001, 500'000}}, {3, before[3]}}},
        {"moved out of the frame", {{0, {1'000, 500'000}}}},
        {"moved into the frame", {{13, {20'000, 300'000}}}},
        {"moved into another cell", {{2, {101'990, 500'000}}}},
        {"a stone onto another", {{9, before[8]}}},
    };
    for (const Case& c : cases) {
        WorkMeter first{make_cancel_flag(), 0};
        CollisionList earlier_pairs;
        const auto earlier = inspect_grid_layout(before, g, first, &earlier_pairs);
        ASSERT_TRUE(earlier) << c.name;
        std::vector<UnitPoint> after = before;
        // The grid is built on the earlier positions and then follows each move, as a caller that
        // edits a layout would use it. The whole inspection it is compared with starts afresh from
        // the final positions.
        UnitCellGrid grid = build_cell_grid(after, g.pitch);
        std::vector<GridMove> moved;
        for (const auto& [index, to] : c.moves) {
            // A stone is recorded once, at its first move, with the position it had before that. A
            // later move must not overwrite this, since the halfway position was not part of the
            // earlier inspection.
            if (std::none_of(moved.begin(), moved.end(), [&](const GridMove& m) { return m.index == index; }))
                moved.push_back(GridMove{index, after[index]});
            cell_grid_move(grid, after, index, to);
        }
        // Both meters start at 7 and not 0, so the comparison of units also shows that the
        // reinspection adds to the caller's count instead of setting it.
        WorkMeter whole_meter{make_cancel_flag(), 7};
        WorkMeter again_meter{make_cancel_flag(), 7};
        CollisionList whole_pairs;
        CollisionList again_pairs;
        const auto whole = inspect_grid_layout(after, g, whole_meter, &whole_pairs);
        // The earlier report, its collisions and the units it charged all go in together with the
        // old positions of the moved stones. They must come from one and the same run, or the
        // parts carried over would not fit the parts looked at anew.
        const auto again = reinspect_grid_layout(after, g, again_meter, *earlier, earlier_pairs, first.units, moved,
                                                 grid, again_pairs);
        ASSERT_TRUE(whole && again) << c.name;
        EXPECT_TRUE(json_equal_exact(*whole, *again)) << c.name << "\n" << *whole << "\n" << *again;
        EXPECT_EQ(whole_pairs, again_pairs) << c.name;
        EXPECT_EQ(whole_meter.units, again_meter.units) << c.name;
    }

    // The limits: the units the inspection would charge past the budget, and a raised flag.
    WorkMeter first{make_cancel_flag(), 0};
    CollisionList earlier_pairs;
    const auto earlier = inspect_grid_layout(before, g, first, &earlier_pairs);
    ASSERT_TRUE(earlier);
    // The recorded position is the one the stone still has, so nothing has really moved and the
    // inspection must charge exactly first.units again. That makes the budget limits below exact.
    const std::vector<GridMove> moved = {GridMove{3, before[3]}};
    const UnitCellGrid grid = build_cell_grid(before, g.pitch);
    CollisionList pairs;
    // Here first.units more would end one past the budget, so the reinspection is refused. The
    // meter after it starts one lower and ends exactly on the budget, which is allowed.
    WorkMeter near_budget{make_cancel_flag(), kPrecisionWorkBudget - first.units + 1};
    EXPECT_EQ(reason(reinspect_grid_layout(before, g, near_budget, *earlier, earlier_pairs, first.units, moved, grid, pairs)),
              "Native finalization work budget exceeded");
    WorkMeter at_budget{make_cancel_flag(), kPrecisionWorkBudget - first.units};
    EXPECT_TRUE(reinspect_grid_layout(before, g, at_budget, *earlier, earlier_pairs, first.units, moved, grid, pairs));
    EXPECT_EQ(at_budget.units, kPrecisionWorkBudget);
    const CancelFlag raised = make_cancel_flag();
    raised->store(true);
    WorkMeter cancelled{raised, 0};
    EXPECT_EQ(reason(reinspect_grid_layout(before, g, cancelled, *earlier, earlier_pairs, first.units, moved, grid, pairs)),
              "Native finalization cancelled");
}

// Cells of 34,000 units: stones at the pitch across cell edges, one unit nearer, five nearer, one
// above at the pitch, one on another, two outside the frame.
std::vector<UnitPoint> row_at_pitch() {
    // Works out to three close pairs, (2,3), (6,7) and (9,14), and two stones outside the frame,
    // 13 and 15. Stone 14 lies on 9, so it stands exactly at the pitch from 8 and 10 and adds no
    // further pair.
    std::vector<UnitPoint> p;
    for (int k = 0; k < 12; ++k) p.push_back({40'000 + 34'000 * k, 500'000});
    p[3].x -= 5;
    p[7].x -= 1;
    p.push_back({40'000, 534'000});
    p.push_back({1'000, 300'000});
    p.push_back(p[9]);
    p.push_back({999'000, 999'500});
    return p;
}

// The generator is seeded anew on each call, so the same arguments give the same layout in every
// test. Coordinates start 20,000 units below zero, so some stones can fall outside the frame.
std::vector<UnitPoint> scattered(int spread, int count) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> coordinate(-20'000, spread);
    std::vector<UnitPoint> p;
    for (int k = 0; k < count; ++k) p.push_back({coordinate(rng), coordinate(rng)});
    return p;
}

// The inspection ahead cut into consecutive parts of stones, each inspected on its own and put
// together, is the plain walk's: the same findings in the same order, the same outside list,
// collisions and units, and none wherever the walk stops.
TEST(PrecisionGrid, InspectionInPartsIsTheWholeInspection) {
    // n stones on one spot find n (n - 1) / 2 pairs: 447 stay within the findings' limit, 450 pass it
    // though no part of three passes it alone.
    const auto heap = [](int n) { return std::vector<UnitPoint>(n, UnitPoint{300'000, 300'000}); };
    struct Case {
        const char* name;
        std::vector<UnitPoint> positions;
        bool finishes;
        std::vector<std::size_t> part_counts;
    };
    // The counts include 1, where the merge has a single part to put together, and 40, which is
    // more than some layouts can use.
    const std::vector<std::size_t> many = {1, 2, 3, 7, 8, 40};
    const std::vector<Case> cases = {
        {"a row at the pitch", row_at_pitch(), true, many},
        {"close together", scattered(200'000, 400), true, many},
        {"spread far apart (hash grid)", scattered(50'000'000, 300), true, many},
        {"one stone", {{500'000, 500'000}}, true, many},
        {"findings at their limit", heap(447), true, {1, 3}},
        {"findings past their limit", heap(450), false, {1, 3}},
    };
    for (const Case& c : cases) {
        // The walk in one go sets the standard. An empty optional means it stopped at a limit, and
        // the parts must then give nothing either.
        const std::optional<GridInspectionAhead> whole = inspect_grid_ahead(c.positions, kOnGrid, make_cancel_flag());
        ASSERT_EQ(whole.has_value(), c.finishes) << c.name;
        for (const std::size_t count : c.part_counts) {
            const std::string label = std::string(c.name) + ", " + std::to_string(count) + " parts";
            // The plan is made anew for each count, so no part carries results over from the round
            // before.
            auto parts = GridInspectionParts::plan(c.positions, kOnGrid, count);
            ASSERT_NE(parts, nullptr) << label;
            // The count asked for is an upper bound. A layout of one stone is asked for up to 40
            // parts and may be split into fewer, but there is at least one.
            EXPECT_TRUE(parts->size() >= 1 && parts->size() <= count) << label;
            // Each part gets a cancel flag of its own and is run to its end before the next. The
            // merge comes after all of them, since it needs the result of each part.
            for (std::size_t k = 0; k < parts->size(); ++k) parts->inspect(k, make_cancel_flag());
            const std::optional<GridInspectionAhead> merged = parts->merge();
            ASSERT_EQ(merged.has_value(), c.finishes) << label;
            if (!whole) continue;
            EXPECT_TRUE(json_equal_exact(*whole->report, *merged->report)) << label;
            EXPECT_EQ(whole->collisions, merged->collisions) << label;
            EXPECT_EQ(whole->units, merged->units) << label;
            EXPECT_EQ(whole->positions, merged->positions) << label;
            EXPECT_EQ(whole->settings, merged->settings) << label;
        }
    }
    const auto row = row_at_pitch();
    // Shows that the row really has collisions, so the comparisons of collision lists above cannot
    // pass merely because both were empty.
    ASSERT_FALSE(inspect_grid_ahead(row, kOnGrid, make_cancel_flag())->collisions.empty());

    // A part left out, or one that saw the flag raised, leaves no inspection ahead.
    auto missing = GridInspectionParts::plan(row, kOnGrid, 3);
    // Parts 0 and 2 run and part 1 does not. The gap lies in the middle, so a merge that looked
    // only at the first and last part would miss it.
    missing->inspect(0, make_cancel_flag());
    missing->inspect(2, make_cancel_flag());
    EXPECT_FALSE(missing->merge());
    const CancelFlag raised = make_cancel_flag();
    raised->store(true);
    auto cancelled = GridInspectionParts::plan(row, kOnGrid, 2);
    cancelled->inspect(0, make_cancel_flag());
    cancelled->inspect(1, raised);
    EXPECT_FALSE(cancelled->merge());
    // Settings off the grid plan nothing, as the inspection ahead gives nothing.
    PhysicalSettings off_grid = kOnGrid;
    // 0.40001 has five decimals, so the spacing is not a whole number of units and the grid cannot
    // hold it.
    off_grid.gap = 0.40001;
    EXPECT_FALSE(inspect_grid_ahead(row, off_grid, make_cancel_flag()));
    EXPECT_EQ(GridInspectionParts::plan(row, off_grid, 2), nullptr);
}

// The parts' units add up to the whole walk's, and the merge gives an inspection exactly when the
// whole walk with the same units left would finish: past the budget by one unit there is none,
// though no part of several passes it alone. The budget is lowered to the layout's units.
TEST(PrecisionGrid, InspectionInPartsStopsWhereTheWholeRunsOutOfUnits) {
    struct Case {
        const char* name;
        std::vector<UnitPoint> positions;
    };
    const std::vector<Case> cases = {
        {"a row at the pitch", row_at_pitch()},
        {"close together", scattered(200'000, 400)},
        {"spread far apart (hash grid)", scattered(50'000'000, 300)},
    };
    const GridSettings g = *derive_grid_settings(kOnGrid);
    for (const Case& c : cases) {
        // This first run has the full budget and serves to learn how many units the layout costs;
        // the budgets below are set around that number.
        const std::optional<GridInspectionAhead> whole = inspect_grid_ahead(c.positions, kOnGrid, make_cancel_flag());
        ASSERT_TRUE(whole) << c.name;
        const std::uint64_t units = whole->units;
        // The walk charges more than one unit a stone, so the budget of units - 1 runs out on work
        // that involves neighbours too and not only on a count of stones.
        ASSERT_GT(units, c.positions.size()) << c.name;
        for (const std::uint64_t budget : {units - 1, units, units + 1}) {
            // The whole walk with `budget` units left.
            WorkMeter left{make_cancel_flag(), kPrecisionWorkBudget - budget};
            // A meter that starts at the full budget less the amount left gives the walk exactly
            // that amount. It must finish at units and fail at units - 1, which fixes what the
            // merges are held to.
            const bool walk_finishes = inspect_grid_layout(c.positions, g, left).has_value();
            ASSERT_EQ(walk_finishes, budget >= units) << c.name;
            for (const std::size_t count : {1, 2, 3, 8}) {
                const std::string label = std::string(c.name) + ", " + std::to_string(count) + " parts, budget " +
                                          std::to_string(budget) + " of " + std::to_string(units);
                auto parts = GridInspectionParts::plan(c.positions, kOnGrid, count);
                ASSERT_NE(parts, nullptr) << label;
                for (std::size_t k = 0; k < parts->size(); ++k) parts->inspect(k, make_cancel_flag());
                // The parts themselves ran without the lowered budget. It is applied here to their
                // sum, so several parts that each stay under it are still refused together when
                // the total is one too many.
                const std::optional<GridInspectionAhead> merged = parts->merge(budget);
                ASSERT_EQ(merged.has_value(), walk_finishes) << label;
                if (!merged) continue;
                EXPECT_EQ(merged->units, units) << label;
                EXPECT_TRUE(json_equal_exact(*whole->report, *merged->report)) << label;
                EXPECT_EQ(whole->collisions, merged->collisions) << label;
            }
        }
    }
}

TEST(PrecisionGrid, InsidePaths) {
    // Path points are in millimetres, while the tested point is in units, so (50,000, 50,000) is
    // the middle of the 10 mm square.
    const std::vector<std::vector<PrecisionPathPoint>> square = {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}};
    std::vector<std::vector<PrecisionPathPoint>> with_hole = square;
    // This ring runs the same way round as the outer one, yet its inside counts as outside. So the
    // test goes by an odd or even number of crossings; a winding count would reach 2 there and
    // call it inside.
    with_hole.push_back({{4, 4}, {6, 4}, {6, 6}, {4, 6}});
    // No paths at all means no contour to respect, so every point passes. An empty list of paths
    // is a contour that encloses nothing, so no point does.
    EXPECT_TRUE(inside_paths({50'000, 50'000}, std::nullopt));
    EXPECT_FALSE(inside_paths({50'000, 50'000}, std::vector<std::vector<PrecisionPathPoint>>{}));
    EXPECT_TRUE(inside_paths({50'000, 50'000}, square));
    EXPECT_FALSE(inside_paths({50'000, 50'000}, with_hole));
    EXPECT_TRUE(inside_paths({20'000, 50'000}, with_hole));
    EXPECT_FALSE(inside_paths({150'000, 50'000}, square));
    // On a vertex's level the strict comparisons decide: the bottom edge counts, the top does not.
    EXPECT_TRUE(inside_paths({50'000, 0}, square));
    EXPECT_FALSE(inside_paths({50'000, 100'000}, square));
}

// ---------------------------------------------------------------------------------------------
// "inspect" and "individualBounds"

TEST(PrecisionInspection, GridPairsAtThePitch) {
    // The two paths mark their reports differently: gridPrecisionMM comes from the grid,
    // decimalPrecision from the exact scale. These members show which path was taken, and several
    // tests below rely on that.
    const json clear = run(stones_at({{10, 10}, {13.4, 10}}));
    EXPECT_EQ(clear["pass"], true);
    EXPECT_EQ(clear["gridPrecisionMM"], 0.0001);
    EXPECT_FALSE(clear.contains("decimalPrecision"));

    // One unit under the pitch: the distance is 3.3999 mm, so the deficit is 0.0001 mm. The
    // coordinates are the given centres in millimetres, in the order a, then b.
    const json close = run(stones_at({{10, 10}, {13.3999, 10}}));
    EXPECT_EQ(close["pass"], false);
    ASSERT_EQ(close["pairs"].size(), 1u);
    EXPECT_EQ(close["pairs"][0]["a"], 0);
    EXPECT_EQ(close["pairs"][0]["b"], 1);
    EXPECT_NEAR(close["pairs"][0]["deficitMM"].get<double>(), 0.0001, 1e-9);
    EXPECT_EQ(close["pairs"][0]["coordinates"], json::parse("[[10.0,10.0],[13.3999,10.0]]"));

    // All three stones lie within about 1.12 mm of each other, so each pair is reported. A pair is
    // named once, with the lower index as a.
    const json three = run(stones_at({{10, 10}, {11, 10}, {10.5, 11}}));
    ASSERT_EQ(three["pairs"].size(), 3u);
    const std::pair<int, int> expected[] = {{0, 1}, {0, 2}, {1, 2}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(three["pairs"][i]["a"], expected[i].first);
        EXPECT_EQ(three["pairs"][i]["b"], expected[i].second);
    }

    // Stone 1 is 4.8084 mm from stone 0, just beyond the pitch of 4.80833 mm, and stone 2 is
    // 4.8083 mm away, just within it. One unit separates clear from close.
    const json density =
        run(stones_at({{10, 10}, {14.8084, 10}, {10, 14.8083}}), physical(100, 100, 2.8, 0.2, 0.4, 50));
    ASSERT_EQ(density["pairs"].size(), 1u);  // pitch 3.4 / sqrt(0.5) = 4.80833 mm
    EXPECT_EQ(density["pairs"][0]["b"], 2);
}

TEST(PrecisionInspection, FrameEdgesAreInside) {
    // The radius is 1.5 mm, so centres from 1.5 to 98.5 keep their holes in a 100 mm frame, both
    // ends included. Stones 2 and 3 miss this by one unit, on opposite sides.
    const json report = run(stones_at({{1.5, 1.5}, {98.5, 98.5}, {1.4999, 50}, {50, 98.5001}}));
    EXPECT_EQ(report["outside"], json::array({2, 3}));
    EXPECT_EQ(report["pass"], false);
    // The same edges with six decimals: the scale becomes 7, and a millionth of a millimetre past
    // the edge is enough to be outside. Rounded to the grid these centres would count as inside.
    const json fine = run(stones_at({{1.5, 1.5}, {1.499999, 50}, {50, 98.500001}}));
    EXPECT_EQ(fine["decimalPrecision"], 7);
    EXPECT_EQ(fine["outside"], json::array({1, 2}));
}

TEST(PrecisionInspection, FinerDecimalsUseTheExactScale) {
    // One centre with five decimals sends the whole layout to the exact path, the two stones on
    // the grid included. The pair at exactly 3.4 mm must stay clear there as well.
    const json clear = run(stones_at({{10, 10}, {13.4, 10}, {20.00001, 10}}));
    EXPECT_EQ(clear["pass"], true);
    EXPECT_EQ(clear["decimalPrecision"], 6);
    EXPECT_EQ(clear["coordinatePolicy"],
              "exact JavaScript decimal values; unrounded centers and exact requested radius");
    EXPECT_FALSE(clear.contains("gridPrecisionMM"));

    const json close = run(stones_at({{10, 10}, {13.39999, 10}}));
    ASSERT_EQ(close["pairs"].size(), 1u);
    EXPECT_EQ(close["pairs"][0]["a"], 0);
    EXPECT_EQ(close["pairs"][0]["b"], 1);
    EXPECT_NEAR(close["pairs"][0]["deficitMM"].get<double>(), 0.00001, 1e-9);
    EXPECT_EQ(close["pairs"][0]["coordinates"], json::parse("[[10.0,10.0],[13.39999,10.0]]"));

    // An odd hole in 0.0001 mm units also leaves the grid.
    const PhysicalSettings odd_hole = physical(100, 100, 2.8001, 0.2, 0.4, 100);
    // The hole is 3.0001 mm and the spacing 3.4001 mm, so 13.4001 is exactly clear and 13.4 is one
    // unit too near. The centres have only four decimals; it is the hole that forces the exact
    // path.
    const json odd = run(stones_at({{10, 10}, {13.4001, 10}}), odd_hole);
    EXPECT_EQ(odd["decimalPrecision"], 6);
    EXPECT_EQ(odd["pass"], true);
    EXPECT_EQ(run(stones_at({{10, 10}, {13.4, 10}}), odd_hole)["pass"], false);

    // Coincident stones: the pair at distance 0, yet each hole is inside on its own.
    const json same = run(stones_at({{50, 50}, {50, 50}}));
    ASSERT_EQ(same["pairs"].size(), 1u);
    EXPECT_EQ(same["pairs"][0]["distanceMM"], 0.0);
    EXPECT_EQ(run(stones_at({{50, 50}, {50, 50}}), kOnGrid, "individualBounds")["pass"], true);

    // Scales beyond 128-bit products go through big integers with the same answers.
    const json wide = run(stones_at({{10, 10}, {13.4, 1e-12}, {13.399999999999, 10}}));
    EXPECT_EQ(wide["decimalPrecision"], 13);
    ASSERT_EQ(wide["pairs"].size(), 1u);
    EXPECT_EQ(wide["pairs"][0]["b"], 2);
    EXPECT_EQ(wide["outside"], json::array({1}));
}

TEST(PrecisionInspection, IndividualBounds) {
    // With no stones the layout passes, and the lists are there but empty. The order of members in
    // the text does not matter, since the comparison is between JSON values.
    EXPECT_EQ(
        run(json::array(), kOnGrid, "individualBounds"),
        json::parse(
            R"({"algorithm":"precision57b-individual-bounds-v1","count":0,"outside":[],"pass":true,"schema":1})"));
    EXPECT_EQ(run(json::array()), json::parse(R"({"gridPrecisionMM":0.0001,"outside":[],"pairs":[],"pass":true})"));
    // This operation tests each hole against the frame and reports no pairs. The second layout
    // differs only in a fifth decimal, which takes the exact path to the same verdict.
    const json grid = run(stones_at({{1.5, 1.5}, {1.4999, 50}, {10, 10}}), kOnGrid, "individualBounds");
    EXPECT_EQ(grid["outside"], json::array({1}));
    EXPECT_EQ(grid["count"], 3);
    const json fine = run(stones_at({{1.5, 1.5}, {1.49999, 50}, {10, 10}}), kOnGrid, "individualBounds");
    EXPECT_EQ(fine["outside"], json::array({1}));
    EXPECT_EQ(fine["pass"], false);
}

TEST(PrecisionInspection, FindingBudget) {
    // 448 stones on one spot make 100,128 pairs: more than the findings allowed.
    json stones = json::array();
    // Passing the limit replaces the report with a sentence; there is no shortened list of
    // findings. A caller therefore does not mistake a cut-off report for a full one.
    for (int i = 0; i < 448; ++i) stones.push_back({{"x", 50}, {"y", 50}});
    EXPECT_EQ(run(stones), json("Native finalization finding budget exceeded"));
    stones.erase(stones.begin() + 447, stones.end());  // 447: 99,681 pairs
    EXPECT_EQ(run(stones)["pairs"].size(), 99'681u);
    // Exactly 100,000 findings are reported in full: clusters of 447, 25, 6, 3 and 2 coincident
    // stones, far apart, make 99,681 + 300 + 15 + 3 + 1 pairs. One more stone beside the last two
    // adds two pairs.
    const std::pair<int, std::pair<double, double>> clusters[] = {
        {25, {20, 20}}, {6, {20, 80}}, {3, {80, 20}}, {2, {80, 80}}};
    for (const auto& [n, at] : clusters)
        for (int i = 0; i < n; ++i) stones.push_back({{"x", at.first}, {"y", at.second}});
    EXPECT_EQ(run(stones)["pairs"].size(), 100'000u);
    stones.push_back({{"x", 80}, {"y", 80}});
    EXPECT_EQ(run(stones), json("Native finalization finding budget exceeded"));
}

// Centres with up to seventeen decimals put the exact scale beyond 64 bits: the report holds
// exactly the pairs and frame crossings that the big-integer tests find, pair by pair, for pairs
// at the pitch, a little inside and a little beyond it, and holes at the frame's edges.
TEST(PrecisionInspection, WideScalesAgreeWithTheBigIntegerTests) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> spot(2, 90);
    std::uniform_real_distribution<double> turn(0, 6.283185307179586);
    // The steps go from one hundredth of a millimetre down to 3e-15, which is near the spacing of
    // doubles at these coordinates. The rounding of x + d cos(a) then decides on which side of the
    // pitch a pair falls, so only exact tests can tell.
    const double nudges[] = {0.0, 1e-12, -1e-12, 3e-15, -3e-15, 1e-9, -1e-9, 0.01, -0.01};
    for (int round = 0; round < 6; ++round) {
        json stones = json::array();
        for (int i = 0; i < 60; ++i) {
            const double x = spot(rng), y = spot(rng), a = turn(rng);
            // The index runs through the nine steps in turn. The step of -0.01 makes a pair of
            // 3.39 mm in every round, so the check for at least one close pair does not rest on
            // luck.
            const double d = 3.4 + nudges[static_cast<std::size_t>(i) % std::size(nudges)];
            stones.push_back({{"x", x}, {"y", y}});
            stones.push_back({{"x", x + d * std::cos(a)}, {"y", y + d * std::sin(a)}});
        }
        // Holes that touch the frame and holes that cross it by 1e-13 mm, on the left and the
        // right, and one just inside the lower edge.
        for (const auto& [x, y] : {std::pair{1.5, 50.0}, {1.5 - 1e-13, 60.0}, {98.5, 40.0}, {98.5 + 1e-13, 30.0}, {50.0, 1.5000000000001}}) {
            stones.push_back({{"x", x}, {"y", y}});
        }
        const StoneSpan span = stones_of(stones);
        auto frame = build_exact_decimal_frame(span, kOnGrid);
        ASSERT_TRUE(frame);
        // Guards the purpose of the test: if the centres needed a smaller scale, narrower
        // arithmetic could answer and the wide path would go untested.
        ASSERT_GT(frame->scale, 9u);
        std::vector<ScaledPoint> scaled;
        for (const json& stone : stones) scaled.push_back(*scale_coordinates_exact(stone["x"].get<double>(), stone["y"].get<double>(), frame->scale));
        std::vector<std::pair<int, int>> close;
        json outside = json::array();
        // Tests every pair directly, without cells: 125 stones make 7,750 pairs a round. This
        // cannot overlook a pair through a mistake in the choice of neighbouring cells, which is
        // what makes it a fit standard.
        for (std::size_t b = 0; b < scaled.size(); ++b) {
            if (!exact_frame_inside(*frame, scaled[b])) outside.push_back(b);
            for (std::size_t a = 0; a < b; ++a) {
                if (!exact_pair_distance_check(*frame, scaled[a], scaled[b])) close.emplace_back(a, b);
            }
        }
        WorkMeter meter{make_cancel_flag(), 0};
        auto report = inspect_fine_decimal_layout(span, kOnGrid, meter);
        ASSERT_TRUE(report);
        std::vector<std::pair<int, int>> pairs;
        for (const json& p : (*report)["pairs"]) pairs.emplace_back(p["a"].get<int>(), p["b"].get<int>());
        // The inspection lists pairs in the order it visits cells and this test in index order, so
        // both are sorted first. The outside lists are compared as they are, since both follow the
        // order of the stones.
        std::sort(pairs.begin(), pairs.end());
        std::sort(close.begin(), close.end());
        EXPECT_EQ(pairs, close) << "round " << round;
        EXPECT_FALSE(close.empty());
        EXPECT_EQ((*report)["outside"], outside);
    }
}

TEST(PrecisionInspection, GridAndFinePathsAgree) {
    std::mt19937_64 rng(11);
    // The range reaches 10 units past the edges at 15,000 and 985,000, so a few holes can cross
    // the frame by a hair, where the two paths would be most likely to differ.
    std::uniform_int_distribution<int> coordinate(14'990, 985'010);  // units, about the frame edges
    for (int round = 0; round < 20; ++round) {
        json stones = json::array();
        for (int i = 0; i < 300; ++i)
            stones.push_back({{"x", coordinate(rng) / 10000.0}, {"y", coordinate(rng) / 10000.0}});
        stones.push_back({{"x", 0.5}, {"y", 50}});  // outside
        WorkMeter grid_meter{make_cancel_flag(), 0};
        auto units = collect_stone_units(stones_of(stones));
        // Both inspections are called directly. Through the request these centres would go to the
        // grid alone, as they have four decimals, and the exact path could not be compared on the
        // same input.
        auto grid = inspect_grid_layout(*units, *derive_grid_settings(kOnGrid), grid_meter);
        WorkMeter fine_meter{make_cancel_flag(), 0};
        auto fine = inspect_fine_decimal_layout(stones_of(stones), kOnGrid, fine_meter);
        ASSERT_TRUE(grid);
        ASSERT_TRUE(fine);
        EXPECT_EQ((*fine)["decimalPrecision"], 6);
        // The paths may visit cells differently, so pairs are compared by index in sorted order,
        // without their distances.
        auto pair_set = [](const json& report) {
            std::vector<std::pair<int, int>> out;
            for (const json& p : report["pairs"]) out.emplace_back(p["a"].get<int>(), p["b"].get<int>());
            std::sort(out.begin(), out.end());
            return out;
        };
        EXPECT_EQ(pair_set(*grid), pair_set(*fine));
        EXPECT_EQ((*grid)["outside"], (*fine)["outside"]);
    }
}

// ---------------------------------------------------------------------------------------------
// Request checks, shared by every operation and the outline engine's inspection

TEST(PrecisionRequestChecks, InOrder) {
    struct Case {
        const char* what;
        PrecisionRequest request;
        const char* expected;  // "" for a reply
    };
    auto req = [](const json& stones, PhysicalSettings o = kOnGrid) { return request_of(stones, o); };
    // Takes the request by value, so each case changes a copy and leaves the others as they were.
    auto with = [](PrecisionRequest r, auto&& change) {
        change(r);
        return r;
    };
    const json one = stones_at({{10, 10}});
    json many = json::array();
    // 100,000 stones is the most a request may hold, so the list with one more is refused by
    // count, before any pair of these coincident stones is looked at.
    for (int i = 0; i < 100'000; ++i) many.push_back({{"x", 50}, {"y", 50}});
    json too_many = many;
    too_many.push_back({{"x", 50}, {"y", 50}});
    std::vector<PrecisionPathPoint> big_ring(200'000, PrecisionPathPoint{1, 1});
    // The order of the checks matters where a request has two faults: the stones are read one
    // after the other, so a bad y in the first is told before a radius in the second. A radius
    // member counts by its presence, even when null. The movement limit takes 0 to 1, and -0.0
    // passes since it is not below 0.
    std::vector<Case> cases = {
        {"schema 2", with(req(one), [](auto& r) { r.schema = 2; }), "Unsupported native precision contract"},
        {"algorithm", with(req(one), [](auto& r) { r.algorithm = "precision57a-v1"; }),
         "Unsupported native precision contract"},
        {"100,001 stones", req(too_many), "Unsupported native precision contract"},
        {"movement -0.0", with(req(one), [](auto& r) { r.max_movement_mm = -0.0; }), ""},
        {"movement 1", with(req(one), [](auto& r) { r.max_movement_mm = 1.0; }), ""},
        {"movement above 1", with(req(one), [](auto& r) { r.max_movement_mm = 1.0000001; }),
         "Unsupported native precision contract"},
        {"movement NaN", with(req(one), [](auto& r) { r.max_movement_mm = NAN; }),
         "Unsupported native precision contract"},
        {"movement negative", with(req(one), [](auto& r) { r.max_movement_mm = -0.001; }),
         "Unsupported native precision contract"},
        {"infinite gap", req(one, physical(100, 100, 2.8, 0.2, INFINITY, 100)),
         "Physical values and positions must be finite."},
        {"hole extra below 0", req(one, physical(100, 100, 2.8, -0.1, 0.4, 100)),
         "Unsupported native physical settings"},
        {"width above 600", req(one, physical(600.5, 100, 2.8, 0.2, 0.4, 100)), "Unsupported native physical settings"},
        {"density above 1000", req(one, physical(100, 100, 2.8, 0.2, 0.4, 1000.5)),
         "Unsupported native physical settings"},
        {"density 1000, hole extra 2", req(one, physical(100, 100, 2.8, 2, 0.4, 1000)), ""},
        {"hole extra -0.0", req(one, physical(100, 100, 2.8, -0.0, 0.4, 100)), ""},
        {"y not a number", req(json::array({{{"x", 1}, {"y", "2"}}})), "Invalid finite finalization coordinate y"},
        {"not an object", req(json::array({1})), "Invalid finite finalization coordinate x"},
        {"beyond 1200", req(stones_at({{1200.0001, 1}})), "Invalid finite finalization coordinate x"},
        {"radius null", req(json::array({{{"x", 5}, {"y", 5}, {"radius", nullptr}}})),
         "Mixed-radius finalization requires its separate native contract"},
        {"size70a", req(json::array({{{"x", 1}, {"y", 1}, {"size70a", 0}}})),
         "Mixed-radius finalization requires its separate native contract"},
        {"bad y before a later radius", req(json::array({{{"x", 1}, {"y", "2"}}, {{"x", 5}, {"y", 5}, {"radius", 1}}})),
         "Invalid finite finalization coordinate y"},
        {"holeMM is inspected", req(json::array({{{"x", 10}, {"y", 10}, {"holeMM", 3}}})), ""},
        {"paths empty", with(req(one), [](auto& r) { r.paths.emplace(); }), ""},
        {"two-point ring",
         with(req(one),
              [](auto& r) {
                  // A ring needs three points to enclose anything, so two are refused although
                  // both are within range.
                  r.paths = std::vector<std::vector<PrecisionPathPoint>>{{{0, 0}, {1, 1}}};
              }),
         "Unsupported native finalization contour domain"},
        {"ring point beyond 1200",
         with(req(one),
              [](auto& r) {
                  // The ring has enough points, so the refusal comes only from 1201, beyond the
                  // 1200 mm allowed to centres as well.
                  r.paths = std::vector<std::vector<PrecisionPathPoint>>{{{0, 0}, {1, 1}, {1201, 0}}};
              }),
         "Unsupported native finalization contour domain"},
        {"200,000 path points",
         with(req(one), [&](auto& r) { r.paths = std::vector<std::vector<PrecisionPathPoint>>{big_ring}; }), ""},
        {"200,001 path points",
         with(req(one),
              [&](auto& r) {
                  r.paths = std::vector<std::vector<PrecisionPathPoint>>{big_ring, {{0, 0}}};
              }),
         "Unsupported native finalization contour domain"},
        {"4097 rings",
         with(req(one),
              [](auto& r) {
                  // 4,097 rings of three points make 12,291 points, far under the limit on points,
                  // so it is the number of rings that is refused.
                  r.paths = std::vector<std::vector<PrecisionPathPoint>>(4097, {{0, 0}, {1, 0}, {0, 1}});
              }),
         "Unsupported native finalization contour domain"},
        {"width zero on the grid", req(one, physical(0, 100, 2.8, 0.2, 0.4, 100)),
         "Invalid physical design dimensions."},
        {"width zero finer", req(stones_at({{10.00001, 10}}), physical(0, 100, 2.8, 0.2, 0.4, 100)),
         "Invalid physical settings."},
        {"gap below 0 on the grid", req(one, physical(100, 100, 2.8, 0.2, -0.1, 100)),
         "Unsupported grid finalization settings/radius; fine-decimal or mixed policy requires separate migration"},
    };
    for (const Case& c : cases) {
        // Each request goes through both entry points, the named operation and the outline
        // engine's own call. They must agree on the sentence, and on the whole report where there
        // is one.
        auto a = run_precision_operation(c.request, "inspect", false, make_cancel_flag());
        auto b = inspect_outline_precision(c.request, make_cancel_flag());
        EXPECT_EQ(reason(a), c.expected) << c.what;
        EXPECT_EQ(reason(b), c.expected) << c.what;
        if (a && b) {
            EXPECT_EQ(*a, *b) << c.what;
        }
    }

    // "decimal" only rewrites the centres, so the largest list gets through. "inspect" would stop
    // at its limit on findings, because all these stones lie on one spot.
    EXPECT_EQ(reason(run_precision_operation(req(many), "decimal", false, make_cancel_flag())), "");

    const CancelFlag cancel = make_cancel_flag();
    // The flag is raised before the call, and the request is invalid as well. The cancellation is
    // what both entry points report, so it is looked at before the contract.
    raise_cancel_flag(cancel);
    const PrecisionRequest invalid = with(req(one), [](auto& r) { r.schema = 7; });
    EXPECT_EQ(reason(run_precision_operation(invalid, "inspect", false, cancel)), "Native finalization cancelled");
    EXPECT_EQ(reason(inspect_outline_precision(invalid, cancel)), "Native finalization cancelled");

    // Names must match exactly: a capital letter is enough to make one unknown, and the empty name
    // is unknown too.
    for (const char* name : {"validationPacket", "Finalize", "Inspect", ""})
        EXPECT_EQ(reason(run_precision_operation(req(one), name, false, make_cancel_flag())),
                  "Unknown precision operation")
            << name;
    // An invalid request reports its own fault before the name is looked at.
    EXPECT_EQ(reason(run_precision_operation(with(req(one), [](auto& r) { r.schema = 0; }), "nothing", false,
                                             make_cancel_flag())),
              "Unsupported native precision contract");
}

TEST(PrecisionRequestChecks, WorkMeterBudgetOfTenMillionCharges) {
    // Charges one unit at a time up to the full budget, each of which must succeed; the charge
    // after the last is the first to fail. The cancel flag is then raised on the spent meter to
    // see which sentence comes first.
    WorkMeter meter{make_cancel_flag(), 0};
    for (std::uint64_t i = 0; i < kPrecisionWorkBudget; ++i) ASSERT_TRUE(charge_finalization_work(meter)) << i;
    EXPECT_EQ(reason(charge_finalization_work(meter)), "Native finalization work budget exceeded");
    // Cancellation is told first when both apply, from the very first charge.
    raise_cancel_flag(meter.cancel);
    EXPECT_EQ(reason(charge_finalization_work(meter)), "Native finalization cancelled");
    WorkMeter fresh{make_cancel_flag(), 0};
    raise_cancel_flag(fresh.cancel);
    EXPECT_EQ(reason(charge_finalization_work(fresh)), "Native finalization cancelled");
}

TEST(PrecisionRequestChecks, WorkMeter) {
    // Starts one below the budget, so one charge reaches it exactly and is granted, and the next
    // is refused.
    WorkMeter meter{make_cancel_flag(), kPrecisionWorkBudget - 1};
    EXPECT_TRUE(charge_finalization_work(meter));
    EXPECT_EQ(reason(charge_finalization_work(meter)), "Native finalization work budget exceeded");
    // The unit is counted even though the charge is refused, so the meter reads 1 after a
    // cancelled first charge.
    WorkMeter cancelled{make_cancel_flag(), 0};
    raise_cancel_flag(cancelled.cancel);
    EXPECT_EQ(reason(charge_finalization_work(cancelled)), "Native finalization cancelled");
    EXPECT_EQ(cancelled.units, 1u);

    // "inspect" charges one unit on entry on the caller's meter; the grid path then counts apart.
    WorkMeter caller{make_cancel_flag(), 1};
    ASSERT_TRUE(inspect_exact_layout(stones_of(stones_at({{10, 10}, {20, 20}})), kOnGrid, caller));
    EXPECT_EQ(caller.units, 2u);
    // The fine path: entry, then per stone and per neighbour examined.
    WorkMeter fine{make_cancel_flag(), 1};
    ASSERT_TRUE(inspect_exact_layout(stones_of(stones_at({{10, 10}, {11, 10.00001}})), kOnGrid, fine));
    EXPECT_EQ(fine.units, 5u);
}

// ---------------------------------------------------------------------------------------------
// "canPlaceAt"

TEST(PrecisionPlacement, CandidateAgainstFrameAndLayout) {
    // The first stone is the candidate and the rest are the layout it must fit into, so an empty
    // list has nothing to place and a list of one is tested against the frame alone.
    EXPECT_EQ(run(json::array(), kOnGrid, "canPlaceAt"), json("Missing placement point"));
    EXPECT_EQ(run(stones_at({{50, 50}}), kOnGrid, "canPlaceAt"), json(true));
    EXPECT_EQ(run(stones_at({{1.5, 50}}), kOnGrid, "canPlaceAt"), json(true));  // touches the frame
    EXPECT_EQ(run(stones_at({{1.49, 50}}), kOnGrid, "canPlaceAt"), json(false));
    EXPECT_EQ(run(stones_at({{10, 10}, {13.4, 10}}), kOnGrid, "canPlaceAt"), json(true));  // exactly the pitch
    EXPECT_EQ(run(stones_at({{10, 10}, {13.3999, 10}}), kOnGrid, "canPlaceAt"), json(false));
    // Layout stones that overlap each other or leave the frame do not matter.
    EXPECT_EQ(run(stones_at({{10, 10}, {30, 30}, {30, 30}, {0, 0}}), kOnGrid, "canPlaceAt"), json(true));

    // On the grid the candidate is snapped: 13.39996 is tested at 13.4, 13.39994 at 13.3999.
    EXPECT_EQ(run(stones_at({{13.39996, 10}, {10, 10}}), kOnGrid, "canPlaceAt"), json(true));
    EXPECT_EQ(run(stones_at({{13.39994, 10}, {10, 10}}), kOnGrid, "canPlaceAt"), json(false));
    EXPECT_EQ(run(stones_at({{10.00004, 10}, {13.4, 10}}), kOnGrid, "canPlaceAt"), json(true));
    EXPECT_EQ(run(stones_at({{10.00006, 10}, {13.4, 10}}), kOnGrid, "canPlaceAt"), json(false));
    // Off the grid (diameter 2.80005) the candidate is tested where it is.
    const PhysicalSettings off = physical(100, 100, 2.80005, 0.2, 0.4, 100);
    EXPECT_EQ(run(stones_at({{10, 10}, {13.40005, 10}}), off, "canPlaceAt"), json(true));
    EXPECT_EQ(run(stones_at({{10.000001, 10}, {13.40005, 10}}), off, "canPlaceAt"), json(false));

    EXPECT_EQ(run(stones_at({{10, 10}}), physical(100, 100, 2.8, 0.2, -0.1, 100), "canPlaceAt"),
              json("Invalid physical settings."));
    // One unit on entry and one per layout stone tested, up to the first conflict.
    WorkMeter meter{make_cancel_flag(), 0};
    // The first layout stone is clear, the second is 1 mm away and ends the search, and the third
    // is not reached: one unit on entry plus two stones make 3.
    const json layout = stones_at({{30, 30}, {10, 11}, {80, 80}});
    ASSERT_EQ(can_place_at(stones_at({{10, 10}})[0], stones_of(layout), kOnGrid, meter), false);
    EXPECT_EQ(meter.units, 3u);
}

// ---------------------------------------------------------------------------------------------
// "serialize"

TEST(PrecisionSerialize, FourDecimalsOrExact) {
    // The hole is 2.3 mm, so the radius 1.15 is written with four decimals. Mirroring takes x from
    // the width, 100 - 10.25 = 89.75, and leaves y alone.
    const PhysicalSettings grid = physical(100, 100, 2, 0.3, 0.4, 100);
    EXPECT_EQ(run(stones_at({{10.25, 5}}), grid, "serialize"),
              json::parse(R"({"centers":[{"x":"10.2500","y":"5.0000"}],"higherPrecision":false,"radius":"1.1500"})"));
    EXPECT_EQ(run(stones_at({{10.25, 5}}), grid, "serialize", true)["centers"][0]["x"], "89.7500");

    // The fifth decimal of the diameter makes the hole 2.30005 mm and its radius 1.150025. All
    // numbers are then written exactly and without padding, so 5 is "5" and not "5.0000".
    const PhysicalSettings fine = physical(100, 100, 2.00005, 0.3, 0.4, 100);
    EXPECT_EQ(run(stones_at({{10.25, 5}}), fine, "serialize"),
              json::parse(R"({"centers":[{"x":"10.25","y":"5"}],"higherPrecision":true,"radius":"1.150025"})"));
    EXPECT_EQ(run(stones_at({{10.25, 5}}), fine, "serialize", true)["centers"][0]["x"], "89.75");

    // Here the options fit the grid and the centre does not, and that alone is enough for exact
    // text. Rounding to four decimals would have moved the stone.
    EXPECT_EQ(run(stones_at({{0.1 + 0.2, 5}}), grid, "serialize")["centers"][0]["x"], "0.30000000000000004");
    // A centre on the right edge mirrors to zero. It must be written as a plain zero in both
    // forms, without a minus sign.
    EXPECT_EQ(run(stones_at({{100, 5}}), grid, "serialize", true)["centers"][0]["x"], "0.0000");
    EXPECT_EQ(run(stones_at({{100, 5}}), fine, "serialize", true)["centers"][0]["x"], "0");
    // Numbers below a millionth are written with an exponent, as JavaScript writes them, so
    // readers of this text have to accept that form.
    EXPECT_EQ(run(stones_at({{5, 0.0000005}}), fine, "serialize")["centers"][0],
              json::parse(R"({"x":"5","y":"5e-7"})"));
    EXPECT_EQ(run(json::array(), grid, "serialize"),
              json::parse(R"({"centers":[],"higherPrecision":false,"radius":"1.1500"})"));

    auto frame = build_exact_decimal_frame({}, physical(10, 10, 2.8, 0.2, 0.4, 100));
    ASSERT_EQ(frame->scale, 6u);
    // The subtraction is done on whole numbers at the frame's scale, so 10 - 0.00005 gives 9.99995
    // exactly, and trailing zeros are dropped.
    EXPECT_EQ(*write_center_exact(json{{"x", 0.00005}, {"y", 1}}, *frame, true),
              json::parse(R"({"x":"9.99995","y":"1"})"));
    EXPECT_EQ(*write_center_exact(json{{"x", 2.5}, {"y", 1}}, *frame, false), json::parse(R"({"x":"2.5","y":"1"})"));
    EXPECT_EQ(*write_center_fixed4(json{{"x", 12.5}, {"y", 5}}, true, kOnGrid),
              json::parse(R"({"x":"87.5000","y":"5.0000"})"));
}

TEST(PrecisionSerialize, NearbyStones) {
    // The last argument is half the reach: with 2.5, stones up to 5 mm to the side or up are kept.
    // Stone 1 at exactly 5 mm is in and stone 2, a millionth further, is out. Only index 0 is left
    // out as the stone itself, so stone 3 at the same centre stays.
    const json stones = stones_at({{10, 10}, {15, 10}, {15.000001, 10}, {10, 10}, {10, 5}});
    const auto near = collect_nearby_stones(stones_of(stones), 0, 10, 10, 2.5);
    ASSERT_EQ(near.size(), 3u);
    EXPECT_EQ(near[0], stones[1]);  // exactly 2p to the side
    EXPECT_EQ(near[1], stones[3]);  // another stone at the very same centre
    EXPECT_EQ(near[2], stones[4]);
}

// Bare centres skip the JSON round trip only when they take the grid path; every verdict and
// sentence must be the one the objects would get.
TEST(PrecisionRequestChecks, HandedCentresGiveTheRepliesOfTheReadOnes) {
    // A caller that built the stones hands their centres beside them; finalize and inspect must
    // answer as when they read every stone, moves and findings alike.
    struct Case {
        const char* what;
        json stones;
    };
    const std::vector<Case> cases = {
        {"on the grid, clear", stones_at({{10, 10}, {13.4, 10}, {10, 13.4}})},
        {"fine decimals to move", stones_at({{10.00005, 10}, {13.40004, 10}, {20.00003, 20.00007}})},
        {"a pair too close", stones_at({{10, 10}, {13.3999, 10}})},
        {"a hole past the frame", stones_at({{1.4999, 10}, {50, 50}})},
    };
    for (const Case& c : cases) {
        for (const std::string_view operation : {"finalize", "inspect"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::string(operation));
            PrecisionRequest handed = request_of(c.stones, kOnGrid);
            handed.enabled = true;
            // The centres are copied in the order of the stones, one for each. That match in
            // number is what allows them to be used in place of reading the JSON.
            for (const json& stone : c.stones) handed.handed_centres.push_back({stone["x"], stone["y"]});
            PrecisionRequest plain = request_of(c.stones, kOnGrid);
            plain.enabled = true;
            // Two separate requests are run, each moved into its call, so neither can see anything
            // the other run left behind.
            auto read = run_precision_operation(std::move(plain), operation, false, make_cancel_flag());
            auto taken = run_precision_operation(std::move(handed), operation, false, make_cancel_flag());
            ASSERT_EQ(read.has_value(), taken.has_value());
            if (read) {
                // The finaliser's own time is the one member that may differ.
                for (json* reply : {&*read, &*taken})
                    if (reply->contains("metrics")) (*reply)["metrics"].erase("finalizationMS");
                EXPECT_TRUE(json_equal_exact(*read, *taken)) << read->dump() << "\n" << taken->dump();
            } else {
                EXPECT_EQ(read.error(), taken.error());
            }
        }
    }
    // Centres that do not match the stones one for one are not taken: the stones are read.
    PrecisionRequest short_list = request_of(stones_at({{10, 10}, {std::nan(""), 10}}), kOnGrid);
    short_list.handed_centres = {{10, 10}};
    EXPECT_EQ(reason(run_precision_operation(std::move(short_list), "finalize", false, make_cancel_flag())),
              "Invalid finite finalization coordinate x");
}

TEST(PrecisionInspect, BareCentresGiveTheVerdictOfTheObjects) {
    const double nan = std::nan("");
    struct Case {
        const char* what;
        std::vector<PlanePoint> points;
        PhysicalSettings options;
    };
    // Only the first cases can stay on the grid. The others have fine decimals, an odd hole or a
    // value out of range, and must come out with the same verdict or the same sentence as the
    // objects do.
    const std::vector<Case> cases = {
        {"clear", {{10, 10}, {13.4, 10}, {10, 13.4}}, kOnGrid},
        {"empty", {}, kOnGrid},
        {"a pair too close", {{10, 10}, {13.3999, 10}}, kOnGrid},
        {"a hole past the frame", {{1.4999, 10}}, kOnGrid},
        {"fine decimals, clear", {{10.00005, 10}, {13.40005, 10}}, kOnGrid},
        {"fine decimals, too close", {{10.00005, 10}, {13.40004, 10}}, kOnGrid},
        {"options with five decimals", {{10, 10}}, physical(100, 100, 2.80001, 0.2, 0.4, 100)},
        {"an odd hole", {{10, 10}}, physical(100, 100, 2.8001, 0.2, 0.4, 100)},
        {"a coordinate not a number", {{nan, 10}}, kOnGrid},
        {"a coordinate far out", {{1e7, 10}}, kOnGrid},
        {"an option not a number", {{10, 10}}, physical(100, nan, 2.8, 0.2, 0.4, 100)},
        {"a frame too wide", {{10, 10}}, physical(601, 100, 2.8, 0.2, 0.4, 100)},
        {"a negative gap", {{10, 10}}, physical(100, 100, 2.8, 0.2, -0.4, 100)},
    };
    for (const Case& c : cases) {
        json objects = json::array();
        for (const PlanePoint& p : c.points) objects.push_back({{"x", p.x}, {"y", p.y}});
        const json report = run(objects, c.options);
        const auto bare = inspect_plane_centres(c.points, c.options, make_cancel_flag());
        // A string here is the failure sentence that run wrapped as JSON. The bare call must then
        // fail with the same words; otherwise its bool must equal the report's pass member.
        if (report.is_string()) {
            ASSERT_FALSE(bare) << c.what;
            EXPECT_EQ(bare.error(), report.get<std::string>()) << c.what;
        } else {
            ASSERT_TRUE(bare) << c.what << ": " << bare.error();
            EXPECT_EQ(*bare, report["pass"].get<bool>()) << c.what;
        }
    }
    // Space settings are not the contract's and never change the verdict.
    PhysicalSettings spaced = kOnGrid;
    spaced.space_x = 0.00001;
    EXPECT_TRUE(*inspect_plane_centres(std::vector<PlanePoint>{{10, 10}, {13.4, 10}}, spaced, make_cancel_flag()));

    auto cancel = make_cancel_flag();
    cancel->store(true);
    EXPECT_EQ(inspect_plane_centres(std::vector<PlanePoint>{{10, 10}}, kOnGrid, cancel).error(),
              "Native finalization cancelled");
}

// An inspection already run stands for a later one only when the later one would read exactly the
// same: the six options and every point's x and y, with no mixed-radius member.
PrecisionRequest inspection_request(json points) {
    // The points are put behind a shared pointer to const, so a known inspection and a later
    // request can hold them without copying and neither can change them.
    return make_precision_request(std::make_shared<const json>(std::move(points)),
                                  physical(100, 100, 2.8, 0.2, 0.6, 100), false);
}

TEST(PrecisionContract, AnInspectionRunStandsOnlyForTheSameCentresAndOptions) {
    const json points = json::parse(R"([{"x":5,"y":5,"color":0,"anchorId":"a:0"},{"x":10.5,"y":5,"color":0}])");
    const PrecisionRequest first = inspection_request(points);
    // The report is a stand-alone object, because the comparison looks at the points and options
    // it was made from and, of the report, only at whether there is one.
    const KnownInspection known{first.points, first.options, std::make_shared<const json>(json{{"pass", true}})};

    // Other members, an integer written as a float and another kind of number read the same.
    EXPECT_TRUE(same_inspection(known, inspection_request(json::parse(R"([{"x":5.0,"y":5},{"y":5,"x":10.5,"color":3}])"))));

    struct Case {
        const char* what;
        json points;
    };
    // Each layout differs from the known one in a single respect. A radius or mixed size counts
    // even at the same centre, since such a request would be refused, and the text "10.5" is not
    // the number 10.5.
    const Case cases[] = {
        {"a moved centre", json::parse(R"([{"x":5,"y":5},{"x":10.6,"y":5}])")},
        {"one point fewer", json::parse(R"([{"x":5,"y":5}])")},
        {"a radius", json::parse(R"([{"x":5,"y":5},{"x":10.5,"y":5,"radius":1}])")},
        {"a mixed size", json::parse(R"([{"x":5,"y":5},{"x":10.5,"y":5,"size70a":"SS6"}])")},
        {"a text centre", json::parse(R"([{"x":5,"y":5},{"x":"10.5","y":5}])")},
        {"a missing y", json::parse(R"([{"x":5,"y":5},{"x":10.5}])")},
    };
    for (const Case& c : cases) EXPECT_FALSE(same_inspection(known, inspection_request(c.points))) << c.what;

    PrecisionRequest gap = inspection_request(points);
    gap.options.gap = 0.61;
    EXPECT_FALSE(same_inspection(known, gap));
    // The movement limit is one of the six options compared, so a different value is enough to set
    // the known inspection aside even with the same centres and gap.
    PrecisionRequest movement = inspection_request(points);
    movement.max_movement_mm = 0.5;
    EXPECT_FALSE(same_inspection(known, movement));
    // Same points and options, but no report to hand back, so there is nothing that could stand
    // for the later run.
    EXPECT_FALSE(same_inspection(KnownInspection{first.points, first.options, nullptr}, inspection_request(points)));
}

// A finalisation's kept inspection is the answer of "inspect" only where the inspection would look
// at exactly its positions under its settings; every other request gets its own inspection.
TEST(PrecisionContract, AFinalisationsKeptInspectionStandsOnlyForItsOwnPositions) {
    struct Layout {
        const char* what;
        json stones;
    };
    // Untouched (every centre on the grid and apart), and a pair 0.0005 mm closer than the 3.4 mm
    // pitch, which the finaliser moves apart.
    const Layout layouts[] = {
        {"untouched", stones_at({{10, 10}, {13.4, 10}, {10, 13.4}})},
        {"moved", stones_at({{10, 10}, {13.3995, 10}, {10, 20}})},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        PrecisionRequest finalize = request_of(layout.stones, kOnGrid);
        finalize.enabled = true;
        // The request is moved into the call, while this pointer stays with the test. The
        // finalisation fills the object it points to, and that is how the inspection gets out
        // beside the reply.
        auto kept = std::make_shared<KnownGridInspection>();
        finalize.keep_final_inspection = kept;
        auto finalized = run_precision_operation(std::move(finalize), "finalize", false, make_cancel_flag());
        ASSERT_TRUE(finalized) << finalized.error();
        ASSERT_TRUE(kept->report);
        // Ties each layout to its purpose: the untouched one must report no modified stones and
        // the other at least one. Without this, both could run the same way through the finaliser.
        EXPECT_EQ(finalized->at("metrics").at("modified").get<int>() > 0, std::string(layout.what) == "moved");
        const json& points = finalized->at("points");
        // The kept positions are the finalised centres, in their order, whether the layout moved or not.
        std::vector<UnitPoint> final_units;
        for (const json& p : points)
            final_units.push_back(UnitPoint{mm_to_units(p.at("x").get<double>()), mm_to_units(p.at("y").get<double>())});
        EXPECT_TRUE(kept->positions == final_units);

        // Runs the same inspection with or without the kept one on offer. The answers must be
        // equal in both cases, so offering it can save work but not change a result.
        const auto inspect = [&](const json& stones, const PhysicalSettings& options, bool with_known) {
            PrecisionRequest request = request_of(stones, options);
            if (with_known) request.known_grid_inspection = kept;
            auto r = run_precision_operation(std::move(request), "inspect", false, make_cancel_flag());
            return r ? *r : json(r.error());
        };
        // Puts stone 2 a millimetre beside stone 0. The number of stones is the same as in the
        // kept positions, so only a comparison of the centres themselves can tell that the kept
        // report does not apply.
        json crowded = points;
        crowded[2]["x"] = crowded[0]["x"].get<double>() + 1.0;
        crowded[2]["y"] = crowded[0]["y"];
        json radius = points;
        radius[1]["radius"] = 1.5;
        // Half a unit more takes the centre off the grid. Rounding it to units before comparing
        // could make it look like a kept position, though the inspection itself would take the
        // exact path.
        json fine = points;
        fine[2]["y"] = fine[2]["y"].get<double>() + 0.00005;
        json fewer = points;
        fewer.erase(2);
        PhysicalSettings wider = kOnGrid;
        wider.gap = 0.6;
        const struct {
            const char* what;
            const json& stones;
            const PhysicalSettings& options;
        } cases[] = {
            {"its own positions", points, kOnGrid},         {"a stone moved onto another", crowded, kOnGrid},
            {"a stone with its own radius", radius, kOnGrid}, {"a centre off the grid", fine, kOnGrid},
            {"one stone fewer", fewer, kOnGrid},             {"a wider gap", points, wider},
        };
        for (const auto& c : cases) {
            // json_equal_exact also compares the failure sentences, which arrive as strings. The
            // stone with its own radius is such a case: with or without the kept inspection it
            // must be refused alike.
            EXPECT_TRUE(json_equal_exact(inspect(c.stones, c.options, true), inspect(c.stones, c.options, false)))
                << c.what << ": " << inspect(c.stones, c.options, true);
        }
        // For the positions it was made from, the answer is the kept report itself, member for
        // member.
        EXPECT_TRUE(json_equal_exact(inspect(points, kOnGrid, true), *kept->report));
        EXPECT_FALSE(inspect(crowded, kOnGrid, true).at("pass").get<bool>());
        // A gap of 0.6 mm raises the pitch to 3.6 mm, so stones left 3.4 mm apart are now too
        // close. A reused report would have answered for the old gap.
        EXPECT_FALSE(inspect(points, wider, true).at("pass").get<bool>());
    }
}

}  // namespace
}  // namespace corv
