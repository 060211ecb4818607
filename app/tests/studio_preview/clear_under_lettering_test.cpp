// Clearing the stones under new lettering: who may go, the exact edge of an overlap, the order of the
// stones that stay, and a cancel that leaves the design as it was.

#include <optional>

#include "common/int128.hpp"

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "studio_preview/clear_under_lettering.hpp"
#include "studio_preview/stage_checks.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

ScatterStone stone_at(double x, double y, double r = 1.1) { return ScatterStone{.color = "#000000", .x = x, .y = y, .r = r}; }

// One new lettering stone at (50, 50), r 1.1, clearance 0.6: an existing r 1.1 stone overlaps closer
// than 2.8 mm.
TEST(StudioStagesProtectedStones, WhoMayBeRemoved) {
    struct Case {
        const char* name;
        json stone;
        double x;
        bool removed;
    };
    const Case cases[] = {
        {"artwork stone under the lettering", json::object(), 51, true},
        {"stone with nested members", {{"size", {{"name", "SS10"}, {"mm", 2.8}}}, {"ids", {1, 2}}}, 51, true},
        {"locked true", {{"locked", true}}, 51, false},
        {"protected true", {{"protected", true}}, 51, false},
        {"repairLocked true", {{"repairLocked", true}}, 51, false},
        {"repairProtected true", {{"repairProtected", true}}, 51, false},
        // The ring the stage draws for 1 or a text from a file protects the stone as well.
        {"locked 1", {{"locked", 1}}, 51, false},
        {"locked \"true\"", {{"locked", "true"}}, 51, false},
        {"repairProtected 1", {{"repairProtected", 1}}, 51, false},
        {"locked false", {{"locked", false}}, 51, true},
        {"locked 0", {{"locked", 0}}, 51, true},
        {"protected empty text", {{"protected", ""}}, 51, true},
        {"stone of an eligible layer", {{"layerRR06", "layer-2"}}, 51, true},
        {"stone of another lettering layer, fully covered", {{"layerRR06", "layer-3"}}, 50, false},
        {"layer id that is not a text counts as artwork", {{"layerRR06", 3}}, 51, true},
        {"hole edge exactly the clearance from the new one", json::object(), 52.8, false},
        {"0.0001 mm closer", json::object(), 52.7999, true},
        {"left of the lettering, same distance", json::object(), 47.2, false},
        {"left, 0.0001 mm closer", json::object(), 47.2001, true},
    };
    const std::vector<ScatterStone> added{stone_at(50, 50)};
    const LayerIdSet eligible{"layer-2"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json stones = json::array({c.stone});
        const std::vector<ScatterStone> records{stone_at(c.x, 50)};
        const auto removed = clear_under_lettering(stones, records, added, eligible, 0.6, nullptr);
        ASSERT_TRUE(removed.has_value());
        EXPECT_EQ(*removed, c.removed ? 1u : 0u);
        EXPECT_EQ(stones.size(), c.removed ? 0u : 1u);
    }
}

// New stones r 1.5, an existing stone r 2.0, clearance 1.6 unless a case says otherwise: a pair
// overlaps closer than 5.1 mm, and the cells the new stones are filed in are twice that, 10.2 mm wide
// from 10.2 mm before the lowest new centre. Each stone is tested at exactly that distance and 0.0001 mm
// closer, across the sides and corners of those cells from a new stone at the end of its cell, at the
// border of the cells, and behind more new stones than one run of a list holds.
TEST(StudioStagesProtectedStones, TheEdgeOfAnOverlapAcrossCells) {
    struct Case {
        const char* name;
        std::vector<ScatterStone> added;
        double x;
        double y;
        bool removed;
        double r = 2.0;
        double clearance = 1.6;
    };
    const std::vector<ScatterStone> one{stone_at(100, 100, 1.5)};
    const std::vector<ScatterStone> right_end{stone_at(100, 100, 1.5), stone_at(110.1999, 100, 1.5)};
    const std::vector<ScatterStone> top_end{stone_at(100, 100, 1.5), stone_at(100, 110.1999, 1.5)};
    const std::vector<ScatterStone> corner{stone_at(100, 100, 1.5), stone_at(110.1999, 110.1999, 1.5)};
    const std::vector<ScatterStone> small_cells_far{stone_at(100, 100, 0.5), stone_at(104.5006, 100, 0.5)};
    const std::vector<ScatterStone> small_cells_near{stone_at(100, 100, 0.5), stone_at(104.5005, 100, 0.5)};
    std::vector<ScatterStone> crowded;
    for (int k = 0; k < 9; ++k) crowded.push_back(stone_at(100 + 0.1 * k, 100, 1.5));
    const Case cases[] = {
        {"right of a new stone at the end of its cell, in the border", right_end, 115.2999, 100, false},
        {"right, 0.0001 mm closer", right_end, 115.2998, 100, true},
        {"above a new stone at the end of its cell, in the border", top_end, 100, 115.2999, false},
        {"above, 0.0001 mm closer", top_end, 100, 115.2998, true},
        {"left, in the first cell", one, 94.9, 100, false},
        {"left, 0.0001 mm closer", one, 94.9001, 100, true},
        {"below, in the first cell", one, 100, 94.9, false},
        {"below, 0.0001 mm closer", one, 100, 94.9001, true},
        {"in the corner cell of a new stone near its corner", corner, 113.2599, 114.2799, false},
        {"corner cell, 0.0001 mm closer", corner, 113.2599, 114.2798, true},
        {"behind eight nearer new stones, the ninth only in reach", crowded, 105.9, 100, false},
        {"behind eight, 0.0001 mm closer to the ninth", crowded, 105.8999, 100, true},
        {"far beyond every cell", one, 1e6, -1e6, false},
        // Reach 1.5002 mm and cells of 3.0004 mm, a side whose reciprocal times a whole multiple of it
        // falls short of the multiple in binary64: the existing stone lies on the corner of the third
        // column and the second row, and the new stone that reaches it cannot reach the cells before.
        {"on a cell corner, the new stone the clearance away", small_cells_far, 103.0004, 100, false, 0.5, 0.5002},
        {"on a cell corner, 0.0001 mm closer", small_cells_near, 103.0004, 100, true, 0.5, 0.5002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json stones = json::array({json::object()});
        const std::vector<ScatterStone> records{stone_at(c.x, c.y, c.r)};
        const auto removed = clear_under_lettering(stones, records, c.added, {}, c.clearance, nullptr);
        ASSERT_TRUE(removed.has_value());
        EXPECT_EQ(*removed, c.removed ? 1u : 0u);
    }
}

TEST(StudioStagesProtectedStones, StonesThatStayKeepTheirOrder) {
    json stones = json::array();
    std::vector<ScatterStone> records;
    for (int i = 0; i < 10; ++i) {
        // Stones 2, 5 and 7 stand under the new lettering, 7 locked, so that it moves down over the
        // removed ones; the others far away, some at negative coordinates so the cells below zero are
        // looked up too.
        stones.push_back(i == 7 ? json{{"id70a", i}, {"locked", true}} : json{{"id70a", i}});
        const bool under = i == 2 || i == 5 || i == 7;
        records.push_back(stone_at(under ? 100.0 + i : -40.0 * i, under ? 100 : -30, under ? 1.5 : 2.0));
    }
    const std::vector<ScatterStone> added{stone_at(102, 100.5), stone_at(105, 99.5), stone_at(-500, -500, 2.0)};
    const auto removed = clear_under_lettering(stones, records, added, {}, 1.6, nullptr);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, 2u);
    json ids = json::array();
    for (const json& s : stones) ids.push_back(s.at("id70a"));
    EXPECT_EQ(ids, json::array({0, 1, 3, 4, 6, 7, 8, 9}));
}

TEST(StudioStagesProtectedStones, NothingNewNothingRemovedAndCancelLeavesTheDesign) {
    json stones = json::array({json::object(), json::object()});
    const std::vector<ScatterStone> records{stone_at(10, 10), stone_at(11, 10)};
    const json before = stones;
    EXPECT_EQ(clear_under_lettering(stones, records, {}, {}, 0.6, nullptr), std::size_t{0});
    EXPECT_EQ(stones, before);

    // Every radius and the clearance 0: touching is all a pair can do.
    const std::vector<ScatterStone> points{stone_at(10, 10, 0)};
    const std::vector<ScatterStone> point_records{stone_at(10, 10, 0), stone_at(11, 10, 0)};
    EXPECT_EQ(clear_under_lettering(stones, point_records, points, {}, 0, nullptr), std::size_t{0});

    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    const std::vector<ScatterStone> added{stone_at(10, 10)};
    const auto cancelled = clear_under_lettering(stones, records, added, {}, 0.6, cancel);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), kPreviewCanceled);
    EXPECT_EQ(stones, before);
}

// Against the every-pair test over a scattered design, coordinates on the 0.0001 mm grid near the
// edge of each overlap, also moved below zero and beyond 2^31 units from the origin.
// A lettering stone 10^8 mm away spreads the new stones wider than the lookups of the existing stones
// take, and the existing stones are filed instead.
TEST(StudioStagesProtectedStones, AgreesWithTheEveryPairTest) {
    struct Design {
        double offset;
        bool spread;
    };
    for (const Design d : {Design{0.0, false}, Design{-1000.25, false}, Design{250'000.0, false},
                           Design{-250'000.0, false}, Design{0.0, true}, Design{-250'000.0, true}}) {
        const double offset = d.offset;
        SCOPED_TRACE(offset);
        SCOPED_TRACE(d.spread ? "new stones spread wide" : "new stones together");
        std::uint64_t state = 12345;
        auto next = [&](int range) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return static_cast<int>((state >> 33) % static_cast<std::uint64_t>(range));
        };
        const double radii[] = {1.1, 1.3, 1.5, 2.0};
        std::vector<ScatterStone> records;
        std::vector<ScatterStone> added;
        const auto place = [&] { return next(400000) / 1e4 + offset; };
        for (int i = 0; i < 600; ++i) records.push_back(stone_at(place(), place(), radii[next(4)]));
        for (int i = 0; i < 200; ++i) added.push_back(stone_at(place(), place(), radii[next(4)]));
        if (d.spread) added.push_back(stone_at(1e8, offset, 2.0));
        json stones = json::array();
        for (std::size_t i = 0; i < records.size(); ++i) stones.push_back({{"n", i}});
        std::vector<std::size_t> expected;
        for (std::size_t i = 0; i < records.size(); ++i) {
            bool overlaps = false;
            for (const ScatterStone& a : added) {
                const auto units = [](double v) { return static_cast<i128>(std::llround(v * 1e4)); };
                const i128 dx = units(records[i].x) - units(a.x);
                const i128 dy = units(records[i].y) - units(a.y);
                const i128 reach = units(records[i].r) + units(a.r) + 16000;
                overlaps = overlaps || dx * dx + dy * dy < reach * reach;
            }
            if (!overlaps) expected.push_back(i);
        }
        const auto removed = clear_under_lettering(stones, records, added, {}, 1.6, nullptr);
        ASSERT_TRUE(removed.has_value());
        ASSERT_EQ(stones.size(), expected.size());
        ASSERT_GT(*removed, 0u);
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(stones[i].at("n"), expected[i]);
    }
}

}  // namespace
}  // namespace corv
