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
        {"locked 1 does not protect", {{"locked", 1}}, 51, true},
        {"locked \"true\" does not protect", {{"locked", "true"}}, 51, true},
        {"locked false", {{"locked", false}}, 51, true},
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

TEST(StudioStagesProtectedStones, StonesThatStayKeepTheirOrder) {
    json stones = json::array();
    std::vector<ScatterStone> records;
    for (int i = 0; i < 10; ++i) {
        stones.push_back({{"id70a", i}});
        // Stones 2 and 5 stand under the new lettering; the others far away, some at negative
        // coordinates so the cells below zero are looked up too.
        const bool under = i == 2 || i == 5;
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
TEST(StudioStagesProtectedStones, AgreesWithTheEveryPairTest) {
    for (const double offset : {0.0, -1000.25, 250'000.0, -250'000.0}) {
        SCOPED_TRACE(offset);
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
