/*
 * Tests the spatial index that tells which stones lie near a point. index_repair_stones turns a
 * list of JSON stones into a context, stones_within_radius and stone_clearance_neighbours query
 * it, and index_repair_moves, append_repair_stone and apply_stone_position change it in place. The
 * expected lists pin order as well as content: stones come out by grid row, then column, then in
 * the order they were filed into the cell. A stone whose coordinates are not numbers stays in the
 * context, but no query returns it.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/reason.hpp"
#include "repair/repair_fixture.hpp"
#include "repair/repair_stone_index.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;
using test::repair_settings;
using test::repair_stone;

using Indices = std::vector<std::uint64_t>;

TEST(RepairStoneIndex, BuildLimitsAndCell) {
    const SmartRepairSettings settings = repair_settings(json::object(), empty_smart_repair_source());
    const auto empty = index_repair_stones({}, settings);
    ASSERT_TRUE(empty);
    // The cell is twice the largest hole radius plus 0.9, here 1.5 + 1.5 + 0.9 = 3.9. With no
    // stone to measure, the radius is still 1.5 and not zero.
    EXPECT_DOUBLE_EQ(3.9, empty->cell);
    EXPECT_EQ(1.5, empty->max_hole_radius);

    // 50000 is the last accepted count. The stones all share one point, so coincident stones are
    // no error while building; distance is judged later by the clearance query.
    std::vector<json> many(50000, repair_stone(1, 1));
    EXPECT_TRUE(index_repair_stones(many, settings));
    many.push_back(repair_stone(1, 1));
    EXPECT_EQ("Unsupported Smart Repair stone count.", reason(index_repair_stones(many, settings)));
    const std::vector<json> with_number = {repair_stone(1, 1), json(3)};
    EXPECT_EQ("Unsupported repair stone", reason(index_repair_stones(with_number, settings)));
    // A hole diameter given as text fails the whole build, whereas the text coordinate in the next
    // block only hides its stone from queries.
    const std::vector<json> bad_hole = {json{{"x", 1}, {"y", 1}, {"holeDiameter", "6"}}};
    EXPECT_EQ("Invalid hole diameter.", reason(index_repair_stones(bad_hole, settings)));

    // Stone 0 has a text x and so cannot be placed. Stone 1 raises the largest hole radius to 6 /
    // 2 = 3.0 and with it the cell to 3.0 + 3.0 + 0.9 = 6.9.
    const std::vector<json> stones = {json{{"x", "12"}, {"y", 0}, {"id", "old"}}, json{{"x", 0}, {"y", 0}, {"holeDiameter", 6}}};
    const auto context = index_repair_stones(stones, settings);
    ASSERT_TRUE(context);
    // A stone's identity is its position in the list, so the incoming id "old" is overwritten, and
    // as an unsigned number.
    EXPECT_EQ(0u, context->stones[0]["id"].get<std::uint64_t>());
    EXPECT_TRUE(context->stones[0]["id"].is_number_unsigned());
    EXPECT_EQ(3.0, context->max_hole_radius);
    EXPECT_DOUBLE_EQ(6.9, context->cell);
    EXPECT_EQ(Indices{1}, *stones_within_radius(*context, repair_stone(12, 0), 100.0));
    // Stone 0 would sit exactly here if its text x were read as 12. The point still counts as
    // clear, so an unplaced stone blocks nothing, and stone 1 is 12 away.
    EXPECT_TRUE(*stone_clearance_neighbours(*context, repair_stone(12, 0), {}, settings));
}

TEST(RepairStoneIndex, QueriesAndClearance) {
    const SmartRepairSettings settings = repair_settings(json::object(), empty_smart_repair_source());
    const std::vector<json> stones = {repair_stone(0, 10), repair_stone(3.9, 10), repair_stone(0, 20)};
    const auto context = index_repair_stones(stones, settings);
    ASSERT_TRUE(context);
    // The radius is inclusive: stone 1 lies exactly 3.9 away and drops out at 3.8999. The extra
    // parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((Indices{0, 1}), *stones_within_radius(*context, repair_stone(0, 10), 3.9));
    EXPECT_EQ((Indices{0}), *stones_within_radius(*context, repair_stone(0, 10), 3.8999));
    // A negative or NaN radius gives an empty list, not a failure; a point that cannot be read
    // does fail.
    EXPECT_EQ(Indices{}, *stones_within_radius(*context, repair_stone(10, 10), -1.0));
    EXPECT_EQ(Indices{}, *stones_within_radius(*context, repair_stone(10, 10), std::nan("")));
    EXPECT_EQ("Unsupported Smart Repair finite point contract", reason(stones_within_radius(*context, json(1), 1.0)));

    // Exactly 3.9 apart at density 100 is clear; the stone collides with itself unless skipped.
    EXPECT_TRUE(*stone_clearance_neighbours(*context, stones[0], {0}, settings));
    EXPECT_FALSE(*stone_clearance_neighbours(*context, stones[0], {}, settings));
    // Stone 1 is skipped, so the refusal comes from stone 0, which is 3.8999 away where 3.9 is
    // needed.
    EXPECT_FALSE(*stone_clearance_neighbours(*context, repair_stone(3.8999, 10), {1}, settings));
    EXPECT_EQ("Unsupported Smart Repair finite point contract",
              reason(stone_clearance_neighbours(*context, json{{"x", 1}}, {}, settings)));

    // At density 81 the pair needs 3.9 / 0.9 = 4.333...
    const SmartRepairSettings sparse = repair_settings({{"density", 81}}, empty_smart_repair_source());
    const std::vector<json> pair = {repair_stone(0, 10), repair_stone(3.9 / 0.9, 10)};
    const auto apart = index_repair_stones(pair, sparse);
    ASSERT_TRUE(apart);
    EXPECT_TRUE(*stone_clearance_neighbours(*apart, pair[0], {0}, sparse));
    // Coming 0.001 closer leaves 4.3323 of the 4.3333 needed. The same spacing would be clear at
    // density 100.
    EXPECT_FALSE(*stone_clearance_neighbours(*apart, repair_stone(0.001, 10), {0}, sparse));
}

TEST(RepairStoneIndex, MovesKeepCellOrder) {
    const SmartRepairSettings settings = repair_settings(json::object(), empty_smart_repair_source());
    std::vector<json> stones;
    // Stones 3 and 12 are then moved into one cell near the origin, while the others stay 10 apart
    // on y = 100, where a query of radius 1 can meet a single stone.
    for (int i = 0; i < 13; ++i) stones.push_back(repair_stone(100 + 10.0 * i, 100));
    stones[3] = repair_stone(1, 1);
    stones[12] = repair_stone(2, 2);
    auto context = index_repair_stones(stones, settings);
    ASSERT_TRUE(context);
    ASSERT_TRUE(index_repair_moves(*context, 7, json{{"x", 3}, {"y", 1}, {"color", 4}}));
    // Stone 7 comes last although its index is below 12: a moved stone is appended to its new
    // cell, and results are sorted neither by index nor by distance.
    EXPECT_EQ((Indices{3, 12, 7}), *stones_within_radius(*context, repair_stone(2, 2), 3.0));
    // The move's record replaces the stone, color included, but the id is set again from the
    // index.
    EXPECT_EQ(7u, context->stones[7]["id"].get<std::uint64_t>());
    EXPECT_EQ(4, context->stones[7]["color"]);
    EXPECT_EQ(Indices{}, *stones_within_radius(*context, repair_stone(170, 100), 1.0));
    EXPECT_EQ("Unsupported repair move identity", reason(index_repair_moves(*context, 13, repair_stone(0, 0))));
    EXPECT_EQ("Unsupported repair stone", reason(index_repair_moves(*context, 5, json(1))));
    // The refused move has already taken stone 5 out of its cell, so a failure here does not mean
    // that the context is unchanged.
    EXPECT_EQ(Indices{}, *stones_within_radius(*context, repair_stone(150, 100), 1.0));

    // A move to an unreadable point leaves the stone out of every query.
    auto fresh = index_repair_stones(stones, settings);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(index_repair_moves(*fresh, 3, json{{"x", "1"}, {"y", 1}}));
    EXPECT_EQ((Indices{12}), *stones_within_radius(*fresh, repair_stone(2, 2), 3.0));

    // The working stone takes the new x and y (null where absent) and keeps everything else.
    auto working_context = index_repair_stones(stones, settings);
    std::vector<json> working = stones;
    working[4]["color"] = 9;
    ASSERT_TRUE(apply_stone_position(4, json{{"x", 2.5}, {"y", 2}, {"color", 1}}, working, *working_context));
    EXPECT_EQ(2.5, working[4]["x"]);
    EXPECT_EQ(9, working[4]["color"]);
    EXPECT_EQ((Indices{3, 12, 4}), *stones_within_radius(*working_context, repair_stone(2, 2), 3.0));
    // A missing y still counts as success. The working stone gets a null and the index drops the
    // stone, so the two keep telling the same story.
    ASSERT_TRUE(apply_stone_position(4, json{{"x", 2.5}}, working, *working_context));
    EXPECT_TRUE(working[4]["y"].is_null());
    EXPECT_EQ((Indices{3, 12}), *stones_within_radius(*working_context, repair_stone(2, 2), 3.0));
    EXPECT_EQ("Unsupported repair move identity", reason(apply_stone_position(13, repair_stone(0, 0), working, *working_context)));
}

// Stones moved or added outside the cells the context was built over are still found, in the same
// row-then-column order as the stones inside, and leave those cells again without a trace.
TEST(RepairStoneIndex, StonesBeyondTheBuiltCells) {
    const SmartRepairSettings settings = repair_settings(json::object(), empty_smart_repair_source());
    const std::vector<json> stones = {repair_stone(0, 0), repair_stone(10, 0)};
    auto context = index_repair_stones(stones, settings);
    ASSERT_TRUE(context);
    // The cells were built over x from 0 to 10 on a single row, so both this move and the
    // following addition land outside them.
    ASSERT_TRUE(index_repair_moves(*context, 1, repair_stone(100, 0)));
    ASSERT_EQ(2u, *append_repair_stone(*context, repair_stone(-50, 20)));
    EXPECT_EQ((Indices{1}), *stones_within_radius(*context, repair_stone(100, 0), 1.0));
    // Stone 2 has the smallest x but stands on the row of y = 20, so it follows both stones on y =
    // 0: the row decides before the column.
    EXPECT_EQ((Indices{0, 1, 2}), *stones_within_radius(*context, repair_stone(0, 0), 200.0));
    EXPECT_FALSE(*stone_clearance_neighbours(*context, repair_stone(101, 0), {}, settings));
    EXPECT_TRUE(*stone_clearance_neighbours(*context, repair_stone(101, 0), {1}, settings));

    ASSERT_TRUE(index_repair_moves(*context, 1, repair_stone(-100, 40)));
    EXPECT_EQ(Indices{}, *stones_within_radius(*context, repair_stone(100, 0), 5.0));
    // The rows are now y = 0, 20 and 40, which puts stone 1 last.
    EXPECT_EQ((Indices{0, 2, 1}), *stones_within_radius(*context, repair_stone(0, 0), 200.0));
    ASSERT_TRUE(index_repair_moves(*context, 1, repair_stone(5, 0)));
    // Back inside the built cells, stone 1 must also have left the outside ones, or it would be
    // listed twice.
    EXPECT_EQ((Indices{0, 1, 2}), *stones_within_radius(*context, repair_stone(0, 0), 200.0));
    EXPECT_EQ((Indices{0, 1}), *stones_within_radius(*context, repair_stone(0, 0), 5.0));

    // A context built from no stone files every addition outside.
    auto empty = index_repair_stones({}, settings);
    ASSERT_TRUE(empty);
    EXPECT_EQ(Indices{}, *stones_within_radius(*empty, repair_stone(1, 1), 10.0));
    ASSERT_EQ(0u, *append_repair_stone(*empty, repair_stone(1, 1)));
    EXPECT_EQ((Indices{0}), *stones_within_radius(*empty, repair_stone(1, 1), 10.0));
    EXPECT_FALSE(*stone_clearance_neighbours(*empty, repair_stone(2, 1), {}, settings));
}

}  // namespace
}  // namespace corv
