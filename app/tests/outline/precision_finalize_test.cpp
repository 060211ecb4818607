#include "outline/precision_finalize.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/physical_fixture.hpp"
#include "common/reason.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

using test::physical;

// Hole 3.0 + gap 0.4: the pitch is 3.4 mm (34,000 units) in a 100 x 100 frame.
const PhysicalSettings kOptions = physical(100, 100, 2.8, 0.2, 0.4, 100);
const std::string kSpacing(kSpacingNotFinalizable);

json stone(double x, double y, json extra = json::object()) {
    json s = std::move(extra);
    s["x"] = x;
    s["y"] = y;
    return s;
}

PrecisionRequest finalize_request_of(const json& stones, std::string_view algorithm, const PhysicalSettings& o = kOptions) {
    PrecisionRequest r;
    r.schema = 1;
    r.algorithm = std::string(algorithm);
    r.points = make_shared_json(stones);
    r.options = o;
    r.enabled = true;
    return r;
}

// The grid finaliser's reply, or the failure as a JSON string.
json grid_finalize(const json& stones, double max_movement = kDefaultMaxMovementMM,
                   const PhysicalSettings& o = kOptions) {
    PrecisionRequest r = finalize_request_of(stones, kGridFinalizationAlgorithm, o);
    r.max_movement_mm = max_movement;
    auto reply = finalize_stone_positions(std::move(r), make_cancel_flag());
    return reply ? *reply : json(reply.error());
}

// "finalize" through the contract's entry.
json finalize(const json& stones, const PhysicalSettings& o = kOptions, bool enabled = true) {
    PrecisionRequest r = finalize_request_of(stones, kPrecisionAlgorithm, o);
    r.enabled = enabled;
    auto reply = run_precision_operation(std::move(r), "finalize", false, make_cancel_flag());
    return reply ? *reply : json(reply.error());
}

json without_time(json reply) {
    if (reply.is_object() && reply.contains("metrics")) reply["metrics"].erase("finalizationMS");
    return reply;
}

std::vector<std::pair<double, double>> centres(const json& reply) {
    std::vector<std::pair<double, double>> out;
    for (const json& s : reply.at("points")) out.emplace_back(s.at("x").get<double>(), s.at("y").get<double>());
    return out;
}

TEST(FinalizeOffsets, OrderAndReach) {
    const auto offsets = build_move_offsets(0.001);
    ASSERT_EQ(offsets.size(), 316u);
    const std::pair<int, int> first[] = {{0, -1}, {-1, 0}, {1, 0},  {0, 1},  {-1, -1},
                                         {1, -1}, {-1, 1}, {1, 1},  {0, -2}, {-2, 0}};
    for (std::size_t i = 0; i < std::size(first); ++i) {
        EXPECT_EQ(offsets[i].dx, first[i].first) << i;
        EXPECT_EQ(offsets[i].dy, first[i].second) << i;
    }
    for (std::size_t i = 1; i < offsets.size(); ++i) EXPECT_LE(offsets[i - 1].length2, offsets[i].length2);
    EXPECT_EQ(offsets.back().length2, 100);
    EXPECT_TRUE(build_move_offsets(0.00009).empty());
    EXPECT_TRUE(build_move_offsets(0.0).empty());
    EXPECT_TRUE(build_move_offsets(std::nan("")).empty());
    EXPECT_EQ(build_move_offsets(1.0).size(), 316u);  // never beyond 10 units
    EXPECT_EQ(build_move_offsets(0.0002).size(), 12u);
}

TEST(FinalizeGrid, UntouchedAndDisabledShapes) {
    const json clean = json::array({stone(10, 10), stone(13.4, 10), stone(10, 13.4, {{"locked", true}})});
    for (const json& stones : {clean, json::array()}) {
        const json reply = grid_finalize(stones);
        ASSERT_TRUE(reply.is_object()) << reply;
        EXPECT_EQ(reply.at("points"), stones);
        const json& m = reply.at("metrics");
        EXPECT_EQ(m.at("modified"), 0);
        EXPECT_EQ(m.at("changes"), json::array());
        EXPECT_EQ(m.at("initial"), m.at("final"));
        EXPECT_TRUE(m.at("initial").at("pass").get<bool>());
        EXPECT_TRUE(m.at("finalizationMS").is_number_float());
        EXPECT_FALSE(m.contains("cooperative"));
    }
    PrecisionRequest off = finalize_request_of(json::array({stone(10, 10), stone(10.1, 10)}), kGridFinalizationAlgorithm);
    off.enabled = false;
    EXPECT_EQ(*finalize_stone_positions(off, make_cancel_flag()),
              json::parse(R"({"metrics":{"enabled":false,"modified":0,"removed":0},
                              "points":[{"x":10,"y":10},{"x":10.1,"y":10}]})"));
    // The same answers through "finalize" (off the grid too: disabled comes first).
    EXPECT_EQ(without_time(finalize(clean)), without_time(grid_finalize(clean)));
    EXPECT_EQ(finalize(json::array({stone(10.00001, 10)}), kOptions, false).at("metrics").at("enabled"), false);
}

// Points the caller hands over come back in an untouched reply; points someone else still holds are
// copied into it and stay whole.
TEST(FinalizeGrid, HandedPointsComeBackAndSharedOnesStay) {
    const json clean = json::array({stone(10, 10), stone(13.4, 10), stone(10, 13.4, {{"locked", true}})});
    for (const std::string_view algorithm : {kGridFinalizationAlgorithm, kPrecisionAlgorithm}) {
        const auto finalize_handed = [&](std::shared_ptr<json> points) {
            PrecisionRequest r = finalize_request_of(json::array(), algorithm);
            r.points = points;
            r.handed_points = std::move(points);
            return algorithm == kPrecisionAlgorithm
                       ? run_precision_operation(std::move(r), "finalize", false, make_cancel_flag())
                       : finalize_stone_positions(std::move(r), make_cancel_flag());
        };
        const auto alone = finalize_handed(std::make_shared<json>(clean));
        ASSERT_TRUE(alone) << alone.error();
        EXPECT_EQ(alone->at("points"), clean) << algorithm;
        const auto held = std::make_shared<json>(clean);
        const auto shared = finalize_handed(held);
        ASSERT_TRUE(shared) << shared.error();
        EXPECT_EQ(shared->at("points"), clean) << algorithm;
        EXPECT_EQ(*held, clean) << algorithm;
    }
}

// An inspection worked out ahead stands for the finaliser's first one only for exactly its positions
// and settings, and then the reply and the units charged are those of the finaliser's own.
TEST(FinalizeGrid, InspectionAheadGivesTheRepliesOfTheFinalizersOwn) {
    struct Case {
        const char* what;
        json stones;
    };
    const Case cases[] = {
        {"clear", json::array({stone(10, 10), stone(13.4, 10), stone(10, 13.4, {{"locked", true}})})},
        {"a pair too close", json::array({stone(20, 20), stone(23.3999, 20), stone(40, 40)})},
        {"packed stones", json::array({stone(20, 20), stone(23.3995, 20), stone(26.799, 20), stone(20, 23.4)})},
        {"a hole past the frame", json::array({stone(1.4999, 10), stone(50, 50)})},
    };
    const PhysicalSettings denser = physical(100, 100, 2.8, 0.2, 0.4, 90);
    for (const Case& c : cases) {
        std::vector<UnitPoint> at;
        for (const json& s : c.stones) at.push_back({mm_to_units(s.at("x")), mm_to_units(s.at("y"))});
        std::vector<UnitPoint> moved = at;
        moved.front().x -= 1;  // the pair too close would then be clear
        const struct {
            const char* what;
            std::vector<UnitPoint> positions;
            PhysicalSettings options;
        } aheads[] = {{"the same", at, kOptions}, {"other positions", moved, kOptions}, {"other settings", at, denser}};
        WorkMeter own{make_cancel_flag(), 1};
        const auto expected =
            finalize_stone_positions_metered(finalize_request_of(c.stones, kGridFinalizationAlgorithm), own);
        for (const auto& ahead : aheads) {
            SCOPED_TRACE(std::string(c.what) + ", ahead of " + ahead.what);
            std::optional<GridInspectionAhead> inspected =
                inspect_grid_ahead(ahead.positions, ahead.options, make_cancel_flag());
            ASSERT_TRUE(inspected.has_value());
            PrecisionRequest r = finalize_request_of(c.stones, kGridFinalizationAlgorithm);
            r.inspection_ahead = std::make_shared<const GridInspectionAhead>(std::move(*inspected));
            WorkMeter meter{make_cancel_flag(), 1};
            const auto reply = finalize_stone_positions_metered(std::move(r), meter);
            ASSERT_EQ(reply.has_value(), expected.has_value());
            if (reply) {
                EXPECT_EQ(without_time(*reply), without_time(*expected));
            } else {
                EXPECT_EQ(reply.error(), expected.error());
            }
            EXPECT_EQ(meter.units, own.units);
        }
    }
}

// Centres handed with their units (every one on the grid) give the replies and failures of the
// stones read one by one, as do the centres handed alone, with or without the caller's word that no
// stone names a radius of its own where that holds.
TEST(FinalizeGrid, HandedGridUnitsGiveTheRepliesOfTheStonesRead) {
    struct Case {
        json stones;
        bool single_radius;  // no stone has "holeMM", "radius" or "size70a"
    };
    const Case cases[] = {
        {json::array({stone(10, 10), stone(13.4, 10), stone(10, 13.4, {{"locked", true}})}), true},
        {json::array({stone(20, 20), stone(23.3999, 20), stone(40, 40)}), true},
        {json::array({stone(20, 20), stone(23.3995, 20), stone(26.799, 20), stone(20, 23.4)}), true},
        {json::array({stone(1.4999, 10), stone(50, 50)}), true},
        {json::array({stone(20, 20), stone(20.5, 21, {{"holeMM", 1.0}})}), false},
        {json::array({stone(20, 20), stone(23.3999, 20, {{"radius", 1.5}})}), false},
    };
    for (const Case& c : cases) {
        const json expected = finalize(c.stones);
        for (const bool with_units : {true, false}) {
            for (const bool word : {false, true}) {
                if (word && !c.single_radius) continue;
                SCOPED_TRACE(c.stones.dump() + (with_units ? " with units" : " centres alone") +
                             (word ? ", no radius of their own" : ""));
                PrecisionRequest r = finalize_request_of(c.stones, kPrecisionAlgorithm);
                for (const json& s : c.stones) {
                    const double x = s.at("x").get<double>();
                    const double y = s.at("y").get<double>();
                    r.handed_centres.push_back({x, y});
                    if (with_units) r.handed_units.push_back({mm_to_units(x), mm_to_units(y)});
                }
                r.handed_single_radius = word;
                auto reply = run_precision_operation(std::move(r), "finalize", false, make_cancel_flag());
                EXPECT_EQ(without_time(reply ? *reply : json(reply.error())), without_time(expected));
            }
        }
    }
    // Centres that do not match the stones one for one are not taken, and the word on radii with
    // them: the stones are read and a stone's own hole is refused.
    const json holed = json::array({stone(20, 20), stone(20.5, 21, {{"holeMM", 1.0}})});
    PrecisionRequest short_list = finalize_request_of(holed, kPrecisionAlgorithm);
    short_list.handed_centres = {{20, 20}};
    short_list.handed_units = {{mm_to_units(20.0), mm_to_units(20.0)}};
    short_list.handed_single_radius = true;
    const auto refused = run_precision_operation(std::move(short_list), "finalize", false, make_cancel_flag());
    EXPECT_EQ(without_time(refused ? *refused : json(refused.error())), without_time(finalize(holed)));
    EXPECT_FALSE(refused.has_value());
}

TEST(FinalizeGrid, LowerIndexMovesOnEqualOffsets) {
    // 33,999 units apart: a clears at (-1, 0), b at (1, 0); equal lengths, so a moves.
    const json reply = grid_finalize(json::array({stone(20, 20), stone(23.3999, 20)}));
    ASSERT_TRUE(reply.is_object()) << reply;
    const json& changes = reply.at("metrics").at("changes");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].at("id"), 0);
    EXPECT_EQ(changes[0].at("protected"), false);
    EXPECT_EQ(changes[0].at("before"), json::parse(R"({"x":20.0,"y":20.0})"));
    EXPECT_EQ(changes[0].at("after"), json::parse(R"({"x":19.9999,"y":20.0})"));
    EXPECT_NEAR(changes[0].at("displacementMM").get<double>(), 0.0001, 1e-12);
    EXPECT_EQ(reply.at("metrics").at("modified"), 1);
    EXPECT_EQ(reply.at("metrics").at("maxDisplacementMM"), changes[0].at("displacementMM"));
    EXPECT_FALSE(reply.at("metrics").at("initial").at("pass").get<bool>());
    EXPECT_TRUE(reply.at("metrics").at("final").at("pass").get<bool>());
    EXPECT_EQ(centres(reply), (std::vector<std::pair<double, double>>{{19.9999, 20}, {23.3999, 20}}));
}

TEST(FinalizeGrid, ProtectionDecidesWhoMoves) {
    const json locked = {{"locked", true}};
    const json b_only = grid_finalize(json::array({stone(20, 20, locked), stone(23.3999, 20)}));
    ASSERT_TRUE(b_only.is_object()) << b_only;
    EXPECT_EQ(centres(b_only), (std::vector<std::pair<double, double>>{{20, 20}, {23.4, 20}}));
    EXPECT_EQ(b_only.at("metrics").at("changes")[0].at("id"), 1);

    struct Case {
        const char* what;
        json stones;
        double movement;
        std::string expected;
    };
    const Case cases[] = {
        {"both protected", json::array({stone(20, 20, locked), stone(23.3999, 20, {{"placementRole", "manual"}})}),
         0.001, kSpacing},
        {"no movement allowed", json::array({stone(20, 20), stone(23.3999, 20)}), 0.0, kSpacing},
        {"no movement below a unit", json::array({stone(20, 20), stone(23.3999, 20)}), 0.00009, kSpacing},
        {"outside the frame", json::array({stone(1.4999, 50)}), 0.001,
         "Finalized layout falls outside physical bounds."},
        {"protected off the grid", json::array({stone(10.00005, 50, locked)}), 0.001,
         "Protected positions cannot be rounded automatically."},
        {"mixed radius", json::array({stone(10, 10, {{"holeMM", nullptr}})}), 0.001,
         "Mixed-radius finalization requires its separate native contract"},
        // Names that are beginnings of "size70a" sort before it: the walk goes on past them.
        {"size70a after its beginnings",
         json::array({stone(10, 10, {{"s", 0}, {"size7", 0}, {"size70", 0}, {"size70a", 0}})}), 0.001,
         "Mixed-radius finalization requires its separate native contract"},
        {"coordinate", json::array({json{{"x", 10}}}), 0.001, "Invalid finite finalization coordinate y"},
        {"movement above 1", json::array(), 1.5, "Unsupported native finalization contract"},
    };
    for (const Case& c : cases) EXPECT_EQ(grid_finalize(c.stones, c.movement), json(c.expected)) << c.what;

    // A collision 0.0003 mm deep needs three units: at 0.0002 mm nothing clears.
    EXPECT_EQ(grid_finalize(json::array({stone(20, 20), stone(23.3997, 20)}), 0.0002), json(kSpacing));
    // floor(0.0003 * 10000) is 2 in doubles; 0.00031 reaches three units.
    EXPECT_EQ(grid_finalize(json::array({stone(20, 20), stone(23.3997, 20)}), 0.0003), json(kSpacing));
    EXPECT_TRUE(grid_finalize(json::array({stone(20, 20), stone(23.3997, 20)}), 0.00031).is_object());
}

TEST(FinalizeGrid, ContractOfItsOwn) {
    PrecisionRequest r = finalize_request_of(json::array({stone(10, 10)}), kPrecisionAlgorithm);
    EXPECT_EQ(reason(finalize_stone_positions(r, make_cancel_flag())), "Unsupported native finalization contract");
    r.algorithm = std::string(kGridFinalizationAlgorithm);
    r.paths = std::vector<std::vector<PrecisionPathPoint>>{{{0, 0}, {1, 1}}};
    EXPECT_EQ(reason(finalize_stone_positions(r, make_cancel_flag())),
              "Unsupported native finalization contour domain");
    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    r.schema = 9;
    EXPECT_EQ(reason(finalize_stone_positions(r, cancel)), "Native finalization cancelled");
}

TEST(FinalizeGrid, EveryPointComesBackAsDoubles) {
    // Stone 2 is off the grid and unprotected: it is rounded, and that is a change.
    const json stones = json::array({json{{"x", 10}, {"y", 10}, {"id", "a"}}, stone(13.3999, 10),
                                     stone(50.00003, 50)});
    const json reply = grid_finalize(stones);
    ASSERT_TRUE(reply.is_object()) << reply;
    const json& points = reply.at("points");
    EXPECT_TRUE(points[0].at("x").is_number_float());
    EXPECT_EQ(points[0].at("id"), "a");
    const json& changes = reply.at("metrics").at("changes");
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].at("id"), 0);
    EXPECT_TRUE(changes[0].at("before").at("x").is_number_integer());  // the request's own value
    EXPECT_EQ(changes[1].at("id"), 2);
    EXPECT_EQ(changes[1].at("after"), json::parse(R"({"x":50.0,"y":50.0})"));
}

TEST(FinalizeGrid, PathsLimitWhereStonesGo) {
    // The only clearing offsets lead left; a domain that ends at x = 20 lets neither stone out.
    const json stones = json::array({stone(20, 20), stone(23.3999, 20)});
    PrecisionRequest r = finalize_request_of(stones, kGridFinalizationAlgorithm);
    r.paths = std::vector<std::vector<PrecisionPathPoint>>{{{20, 0}, {100, 0}, {100, 100}, {20, 100}}};
    auto reply = finalize_stone_positions(r, make_cancel_flag());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(centres(*reply), (std::vector<std::pair<double, double>>{{20, 20}, {23.4, 20}}));
}

TEST(FinalizeGrid, AWalkAcrossACellEdgeMeetsTheStonesBeyondIt) {
    // Cells are 34,000 units. A at y = 67,999 (cell 1) collides with the locked B below it and must
    // rise by 2 units, into cell 2; the locked C at y = 102,000 (cell 3, out of A's own 3 x 3 cells)
    // then blocks (0, 2) and (-1, 2), 260 and 259 units to its side, and (1, 2) is the first offset
    // that clears both.
    const json locked = {{"locked", true}};
    const json stones = json::array({stone(50, 6.7999), stone(50, 3.4001, locked), stone(49.974, 10.2, locked)});
    const json reply = grid_finalize(stones);
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_EQ(centres(reply), (std::vector<std::pair<double, double>>{{50.0001, 6.8001}, {50, 3.4001}, {49.974, 10.2}}));
    EXPECT_EQ(reply.at("metrics").at("modified"), 1);
}

// ---------------------------------------------------------------------------------------------
// The two-stone pass.

// L | A B | R on one row: A and B overlap by 3 units, L (2 units left of A's reach) and R (2 units
// right of B's) are locked. Neither A nor B can clear alone; together they can.
json squeezed_row(json a_extra = {{"placementRole", "packed"}}, json b_extra = {{"placementRole", "packed"}}) {
    const json locked = {{"locked", true}};
    return json::array({stone(10, 10, locked), stone(13.4002, 10, std::move(a_extra)),
                        stone(16.7999, 10, std::move(b_extra)), stone(20.2001, 10, locked)});
}

TEST(FinalizeGridPass, MovesTwoPackedStonesTogether) {
    const json reply = grid_finalize(squeezed_row());
    ASSERT_TRUE(reply.is_object()) << reply;
    const json& cooperative = reply.at("metrics").at("cooperative");
    EXPECT_EQ(cooperative.at("attempted"), true);
    EXPECT_EQ(cooperative.at("budget"), 316 * 316 * 2);
    // A (-1, 0) with B (2, 0) and A (-2, 0) with B (1, 0) both total 5: the first found stays.
    EXPECT_EQ(cooperative.at("commits"), json::parse(R"([{"ids":[1,2],"squaredGridMovement":5}])"));
    EXPECT_GT(cooperative.at("pairTests").get<std::uint64_t>(), 0u);
    EXPECT_EQ(centres(reply), (std::vector<std::pair<double, double>>{
                                  {10, 10}, {13.4001, 10}, {16.8001, 10}, {20.2001, 10}}));
    EXPECT_EQ(reply.at("metrics").at("modified"), 2);
}

TEST(FinalizeGridPass, OnlyFreePackedStonesTakePart) {
    const json packed = {{"placementRole", "packed"}};
    const std::pair<const char*, json> blockers[] = {
        {"manual", {{"placementRole", "manual"}}},
        {"locked", {{"placementRole", "packed"}, {"locked", true}}},
        {"per-stone manual", {{"placementRole", "packed"}, {"perStoneManual59", "yes"}}},
        {"not packed", {{"placementRole", "fill"}}},
    };
    for (const auto& [what, extra] : blockers) {
        EXPECT_EQ(grid_finalize(squeezed_row(packed, extra)), json(kSpacing)) << what;
        EXPECT_EQ(grid_finalize(squeezed_row(extra, packed)), json(kSpacing)) << what;
    }
    // A falsy per-stone flag does not hold a stone back.
    EXPECT_TRUE(grid_finalize(squeezed_row(packed, {{"placementRole", "packed"}, {"perStoneManual59", 0}}))
                    .is_object());
}

TEST(FinalizeGridPass, TheStoneSteppingAsideMayBeOnTheFarSide) {
    // L is packed and sits one unit beyond A's reach: A steps three units left, clear of B, onto L
    // alone, and L steps aside (18 units of squared movement in all).
    json row = squeezed_row();
    row[0] = stone(10.0002, 10, {{"placementRole", "packed"}});
    const json reply = grid_finalize(row);
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_EQ(reply.at("metrics").at("cooperative").at("commits"),
              json::parse(R"([{"ids":[1,0],"squaredGridMovement":18}])"));
    EXPECT_EQ(centres(reply), (std::vector<std::pair<double, double>>{
                                  {9.9999, 10}, {13.3999, 10}, {16.7999, 10}, {20.2001, 10}}));
}

TEST(FinalizeGridPass, NoOffsetsNoWork) {
    const json stones = squeezed_row();
    const std::vector<UnitPoint> starts = *collect_stone_units(stones_of(stones));
    std::vector<UnitPoint> positions = starts;
    const GridSettings settings = *derive_grid_settings(kOptions);
    UnitCellGrid grid = build_cell_grid(positions, settings.pitch);
    WorkMeter meter{make_cancel_flag(), 1};
    GridPassInput in{stones_of(stones), starts, {}, settings, std::nullopt};
    EXPECT_EQ(*run_grid_finalization(in, positions, grid, meter),
              json::parse(R"({"attempted":true,"budget":0,"commits":[],"pairTests":0})"));
    EXPECT_EQ(meter.units, 1u);

    const std::vector<MoveOffset> offsets = build_move_offsets(0.001);
    in.offsets = offsets;
    auto summary = run_grid_finalization(in, positions, grid, meter);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->at("commits").size(), 1u);
    EXPECT_EQ(positions[1], (UnitPoint{134'001, 100'000}));
    EXPECT_EQ(positions[2], (UnitPoint{168'001, 100'000}));

    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    positions = starts;
    grid = build_cell_grid(positions, settings.pitch);
    WorkMeter cancelled{cancel, 1};
    EXPECT_EQ(reason(run_grid_finalization(in, positions, grid, cancelled)), "Native finalization cancelled");
}

// ---------------------------------------------------------------------------------------------
// Fine decimals.

TEST(FinalizeFine, PassingLayoutIsUntouched) {
    const json stones = json::array({stone(10.00005, 10), stone(20, 20)});
    const json reply = finalize(stones);
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_EQ(reply.at("points"), stones);
    const json& m = reply.at("metrics");
    EXPECT_EQ(m.at("modified"), 0);
    EXPECT_EQ(m.at("initial"), m.at("final"));
    EXPECT_TRUE(m.at("initial").contains("coordinatePolicy"));
}

TEST(FinalizeFine, MovesTheUnprotectedStoneByTheFirstClearingOffset) {
    // 3.3999 mm apart at five decimals: (0, -1) and (-1, 0) still collide, (1, 0) clears.
    const json stones = json::array({stone(10.00001, 10, {{"locked", true}}), stone(13.39991, 10)});
    const json reply = finalize(stones);
    ASSERT_TRUE(reply.is_object()) << reply;
    const json& changes = reply.at("metrics").at("changes");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].at("id"), 1);
    EXPECT_EQ(changes[0].at("protected"), false);
    EXPECT_EQ(changes[0].at("after").at("x"), 13.40001);
    EXPECT_EQ(changes[0].at("before"), json::parse(R"({"x":13.39991,"y":10.0})"));
    EXPECT_EQ(reply.at("points")[0], stones[0]);
    EXPECT_TRUE(reply.at("metrics").at("final").at("pass").get<bool>());
    EXPECT_EQ(reply.at("metrics").at("removed"), 0);
}

TEST(FinalizeFine, StoneAlreadyClearIsLeftAlone) {
    // Both stones are listed; once the first has moved, the second passes the placement test.
    const json reply = finalize(json::array({stone(20.00001, 20), stone(23.39991, 20)}));
    ASSERT_TRUE(reply.is_object()) << reply;
    const json& changes = reply.at("metrics").at("changes");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].at("id"), 0);
    EXPECT_EQ(reply.at("points")[1], stone(23.39991, 20));
}

TEST(FinalizeFine, StoneJustOutsideIsMovedIn) {
    const json reply = finalize(json::array({stone(1.49999, 50)}));
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_EQ(reply.at("points")[0].at("x"), 1.50009);
    // On the grid path the same kind of stone fails at once.
    EXPECT_EQ(finalize(json::array({stone(1.4999, 50)})), json("Finalized layout falls outside physical bounds."));
}

TEST(FinalizeFine, TheRealCentreDecidesNotItsRounding) {
    // 3.39999 mm apart; rounded to four decimals stone 1 would look 3.40003 mm away.
    const json stones = json::array({stone(10.00007, 10, {{"locked", true}}), stone(13.40006, 10)});
    const json reply = finalize(stones);
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_EQ(reply.at("points")[1].at("x"), 13.40016);
    EXPECT_TRUE(reply.at("metrics").at("final").at("pass").get<bool>());
    // The page's own question still snaps.
    WorkMeter meter{make_cancel_flag(), 1};
    const json layout = json::array({stones[0]});
    EXPECT_TRUE(*can_place_at(stones[1], stones_of(layout), kOptions, meter));
    EXPECT_FALSE(*can_place_at_centre(stones[1], stones_of(layout), kOptions, meter));
}

TEST(FinalizeFine, OffsetsAreAddedAsDecimals) {
    // Locked neighbours exactly one pitch away on both sides of where stone 1 belongs: only the
    // decimal 19.70001 fits. In doubles 19.70031 - 0.0003 is 19.700010000000002, which would still
    // collide with the right neighbour.
    const json locked = {{"locked", true}};
    const json stones = json::array({stone(17.80001, 50, locked), stone(19.70031, 50), stone(21.60001, 50, locked),
                                     stone(19.70031, 51.9, locked), stone(19.70031, 48.1, locked)});
    const json reply = finalize(stones, physical(100, 100, 1.4, 0, 0.5, 100));
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_EQ(reply.at("points")[1].at("x"), 19.70001);
    EXPECT_EQ(reply.at("metrics").at("changes")[0].at("after").at("x"), 19.70001);
}

TEST(FinalizeFine, FailuresAndLimits) {
    const json colliding = json::array({stone(20.00001, 20), stone(23.39991, 20)});
    PrecisionRequest still = finalize_request_of(colliding, kPrecisionAlgorithm);
    still.max_movement_mm = 0.00005;
    EXPECT_EQ(reason(run_precision_operation(still, "finalize", false, make_cancel_flag())), kSpacing);

    PrecisionRequest fenced = finalize_request_of(colliding, kPrecisionAlgorithm);
    fenced.paths = std::vector<std::vector<PrecisionPathPoint>>{};  // a domain with no ring places nothing
    EXPECT_EQ(reason(run_precision_operation(fenced, "finalize", false, make_cancel_flag())), kSpacing);

    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    EXPECT_EQ(reason(run_precision_operation(finalize_request_of(colliding, kPrecisionAlgorithm), "finalize", false, cancel)),
              "Native finalization cancelled");
}

TEST(FinalizeFine, RepairsALatticeAtThePitch) {
    // A 30 x 30 lattice at the pitch with every fifth stone pushed 0.0003 mm towards its right
    // neighbour, all off the grid by 0.00001 mm: only the exact step back fits, every collision is
    // repaired and no stone moves beyond 0.001 mm.
    json stones = json::array();
    for (int r = 0; r < 30; ++r) {
        for (int c = 0; c < 30; ++c) {
            // Integer hundred-thousandths divided once: the doubles of exactly these decimals.
            long x = 500'001 + 340'000L * c;
            if ((r * 30 + c) % 5 == 0 && c < 29) x += 30;
            stones.push_back(stone(static_cast<double>(x) / 1e5, static_cast<double>(500'001 + 340'000L * r) / 1e5));
        }
    }
    const json reply = finalize(stones, physical(120, 120, 2.8, 0.2, 0.4, 100));
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_TRUE(reply.at("metrics").at("final").at("pass").get<bool>());
    EXPECT_EQ(reply.at("metrics").at("modified").get<int>(), 180);
    EXPECT_LE(reply.at("metrics").at("maxDisplacementMM").get<double>(), 0.001 + 1e-12);
}

// ---------------------------------------------------------------------------------------------
// The outline engine's end of run.

TEST(FinalizeOutline, ProvesTheRun) {
    const json clean = json::array({stone(10, 10), stone(13.4, 10)});
    auto run = finalize_outline_run(clean, kOptions, make_cancel_flag());
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->before->at("pass").get<bool>());
    EXPECT_TRUE(run->after->at("pass").get<bool>());
    EXPECT_EQ(run->finalized->at("points"), clean);
    EXPECT_EQ(run->finalized->at("metrics").at("modified"), 0);

    auto close = finalize_outline_run(json::array({stone(20, 20), stone(23.3997, 20)}), kOptions, make_cancel_flag());
    ASSERT_TRUE(close) << close.error();
    EXPECT_FALSE(close->before->at("pass").get<bool>());
    EXPECT_TRUE(close->after->at("pass").get<bool>());
    EXPECT_EQ(close->finalized->at("metrics").at("modified"), 1);
    EXPECT_EQ(centres(*close->finalized), (std::vector<std::pair<double, double>>{{19.9997, 20}, {23.3997, 20}}));
}

TEST(FinalizeOutline, RefusesWhatTheGridCannotHold) {
    const json stones = json::array({stone(10, 10)});
    const std::pair<PhysicalSettings, std::string> cases[] = {
        {physical(100, 100, 2.80001, 0.2, 0.4, 100), "Physical settings require at most four decimal places."},
        {physical(100, 100, 2.8001, 0, 0.4, 100),
         "Unsupported grid finalization settings/radius; fine-decimal or mixed policy requires separate migration"},
    };
    for (const auto& [o, expected] : cases) {
        EXPECT_EQ(reason(finalize_outline_run(stones, o, make_cancel_flag())), expected);
        // The inspection before it still gives a verdict for the same values.
        PrecisionRequest r = finalize_request_of(stones, kPrecisionAlgorithm, o);
        EXPECT_TRUE(inspect_outline_precision(r, make_cancel_flag()));
    }
    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    EXPECT_EQ(reason(finalize_outline_layout(finalize_request_of(stones, kGridFinalizationAlgorithm), cancel)),
              "Native finalization cancelled");
}

}  // namespace
}  // namespace corv
