// Colour-row compaction, the stone resolver and the studio size table.

#include "studio/color_rows.hpp"

#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/reason.hpp"
#include "studio/studio_sizes.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using test::reason;

json row(const char* color, bool hidden = false) { return json{{"color", color}, {"hidden", hidden}}; }

// Colours arrive as raw JSON rather than int, so a case can pass a float, a negative number or a
// text as an index. The fixed x and y let a comparison of whole stones also show that compaction
// leaves the other fields alone.
json stones_with_colors(const json& colors) {
    json stones = json::array();
    for (const json& c : colors) stones.push_back(json{{"color", c}, {"x", 1}, {"y", 2}});
    return stones;
}

TEST(StudioRecordsColorRows, CompactionKeepsUsedRowsInOrderOfFirstUse) {
    // Stones use colours 2, 0, 2: row 2 is met first and becomes 0, row 0 becomes 1, and the
    // unused row 1 is dropped. The hidden flag marks the third row, so the check also shows that a
    // row moves as a whole and not just its colour.
    json rows = json::array({row("#aaaaaa"), row("#bbbbbb"), row("#cccccc", true)});
    json stones = stones_with_colors(json::array({2, 0, 2}));
    ASSERT_TRUE(compact_color_rows(stones, rows));
    EXPECT_TRUE(json_equal_exact(rows, json::array({row("#cccccc", true), row("#aaaaaa")}))) << rows;
    EXPECT_TRUE(json_equal_exact(stones, stones_with_colors(json::array({0, 1, 0})))) << stones;

    // With no stones every row is unused, yet the list does not end up empty: one visible default
    // row takes the place of the two left from the step above.
    json none = json::array();
    ASSERT_TRUE(compact_color_rows(none, rows));
    EXPECT_TRUE(json_equal_exact(rows, json::array({row("#7655c5")}))) << rows;

    // A failure changes neither the stones nor the rows.
    struct Case {
        json colors;
        std::string failure;
    };
    // Each list opens with a usable index, so the failure comes only after a stone that could
    // already have been renumbered. Index 1 would become 0, which makes a half-finished write
    // visible. With two rows, 2 is the first index past the end.
    const Case cases[] = {
        {json::array({0, 1.0}), "Invalid native color index."},
        {json::array({1, -1}), "Invalid native color index."},
        {json::array({1, "0"}), "Invalid native color index."},
        {json::array({1, 3}), "Missing color row."},
        {json::array({1, 2}), "Missing color row."},
    };
    for (const Case& c : cases) {
        json two = json::array({row("#aaaaaa"), row("#bbbbbb")});
        json stones_in = stones_with_colors(c.colors);
        const json rows_before = two;
        const json stones_before = stones_in;
        EXPECT_EQ(reason(compact_color_rows(stones_in, two)), c.failure) << c.colors;
        EXPECT_TRUE(json_equal_exact(two, rows_before)) << c.colors;
        EXPECT_TRUE(json_equal_exact(stones_in, stones_before)) << c.colors;
    }
    // A stone with no colour key at all is reported like one whose index has the wrong type.
    json missing = json::array({json{{"x", 1}}});
    EXPECT_EQ(reason(compact_color_rows(missing, rows)), "Invalid native color index.");
}

// An artwork stone of SS10 with a 0.2 mm allowance and three studio size owners.
json mixed_record() {
    json objects = {{"image", {{"kind", "image"}, {"size", "SS10"}, {"diameter70s", 2.8}, {"holeExtra", 0.2},
                               {"holeDiameter70s", 3.0}}}};
    // The record holds hole diameters while the size table holds radii, hence the doubling: SS10
    // has radius 1.5 and is written as 3.0.
    for (const StudioSize& s : kStudioSizes) {
        objects[std::string(s.owner)] = {{"kind", "image"},
                                         {"size", std::string(s.size)},
                                         {"diameter70s", s.diameter},
                                         {"holeExtra", s.hole_extra},
                                         {"holeDiameter70s", 2 * s.hole_radius}};
    }
    return {{"catalog70s", "nominal70s-v1"}, {"objects", objects}};
}

TEST(StudioRecordsColorRows, ResolverReadsColourCentreAndHoleRadius) {
    // Row 1 exists but its colour is a number, so index 1 passes the range check and must fail on
    // the row's content.
    const json rows = json::array({row("#ABCDEF"), json{{"color", 7}}});
    const json mixed = mixed_record();
    // A null x or y leaves the key out altogether, which is how the cases below build a stone with
    // a missing coordinate.
    auto stone = [](json color, json x, json y, const char* owner = "image") {
        json s = {{"color", std::move(color)}, {"owner70a", owner}};
        if (!x.is_null()) s["x"] = std::move(x);
        if (!y.is_null()) s["y"] = std::move(y);
        return s;
    };
    // The centre comes back at four decimals, with 3.00005 going to 3.0001 and its negative
    // mirrored to -3.0001. The colour is lower-cased, the ordinal is the 7 passed in, and the
    // radius is half the 3.0 hole diameter.
    auto r = resolve_studio_stone(stone(0, 3.00005, -3.00005), 7, rows, mixed);
    ASSERT_TRUE(r) << reason(r);
    EXPECT_EQ(r->color, "#abcdef");
    EXPECT_EQ(r->ordinal, 7u);
    EXPECT_EQ(r->x, 3.0001);
    EXPECT_EQ(r->y, -3.0001);
    EXPECT_EQ(r->r, 1.5);
    EXPECT_FALSE(r->anchor || r->accent);
    auto studio = resolve_studio_stone(stone(0, 12, 4, "rr06-SS16"), 0, rows, mixed);
    ASSERT_TRUE(studio) << reason(studio);
    EXPECT_EQ(studio->r, 2.0);

    struct Case {
        const char* what;
        json stone;
        std::string failure;
    };
    const Case cases[] = {
        {"float colour", stone(1.0, 1, 1), "Invalid project stone color."},
        {"negative colour", stone(-1, 1, 1), "Invalid project stone color."},
        {"colour beyond the rows", stone(3, 1, 1), "Missing project color."},
        {"row colour not a text", stone(1, 1, 1), "Missing project color."},
        {"unknown owner", stone(0, 1, 1, "rr06-SS12"), "Unknown mixed-size object owner."},
        {"x missing", stone(0, nullptr, 1), "Invalid project x."},
        {"x a text", stone(0, "1", 1), "Invalid project x."},
        {"y missing", stone(0, 1, nullptr), "Invalid project y."},
    };
    for (const Case& c : cases) EXPECT_EQ(reason(resolve_studio_stone(c.stone, 0, rows, mixed)), c.failure) << c.what;
    // The colour is checked before the size: a stone with neither names its colour.
    EXPECT_EQ(reason(resolve_studio_stone(json{{"color", 5}}, 0, rows, json::object())), "Missing project color.");
}

// The whole list gives what each stone gives alone, and stops at the first failure.
TEST(StudioRecordsColorRows, ListResolverMatchesTheStoneResolver) {
    const json rows = json::array({row("#AbCdEf"), row("#000000", true)});
    const json mixed = mixed_record();
    json stones = json::array();
    const char* owners[] = {"image", "rr06-SS6", "rr06-SS10", "rr06-SS16", "rr06-SS8"};
    // The owner changes with every stone and repeats after five, so stones 2 and 7 share rr06-SS10
    // but only stone 7 carries its own size.
    for (int i = 0; i < 12; ++i) {
        json s = {{"color", i % 2}, {"x", 1.00005 * i}, {"y", -2.5}, {"owner70a", owners[i % 5]}};
        // A size of its own changes the reading for that stone only.
        if (i == 7) s["size70a"] = "SS20";
        stones.push_back(std::move(s));
    }
    // Runs of one owner whose size of its own comes and goes from one stone to the next.
    const char* run_sizes[] = {nullptr, "SS20", "SS20", nullptr, "SS6", nullptr};
    // These stones take indexes 12 to 17, all with one owner: plain, SS20, SS20, plain, SS6,
    // plain.
    for (const char* size : run_sizes) {
        json s = {{"color", 0}, {"x", 3}, {"y", 4}, {"owner70a", "rr06-SS10"}};
        if (size != nullptr) s["size70a"] = size;
        stones.push_back(std::move(s));
    }
    auto all = resolve_studio_stones(stones, rows, mixed);
    ASSERT_TRUE(all) << reason(all);
    ASSERT_EQ(all->size(), stones.size());
    for (std::size_t i = 0; i < stones.size(); ++i) {
        auto one = resolve_studio_stone(stones[i], i, rows, mixed);
        ASSERT_TRUE(one) << reason(one);
        EXPECT_EQ((*all)[i], *one) << i;
    }
    // Each pair shares an owner and differs in its own size. A radius remembered by owner alone
    // would come out equal here.
    EXPECT_NE((*all)[7].r, (*all)[2].r);
    EXPECT_NE((*all)[13].r, (*all)[12].r);
    EXPECT_NE((*all)[15].r, (*all)[14].r);
    EXPECT_NE((*all)[16].r, (*all)[15].r);

    // Two stones are broken in different ways; stone 5 comes before stone 9, so its owner message
    // is the one expected.
    stones[5]["owner70a"] = "rr06-SS12";
    stones[9]["color"] = 2;
    EXPECT_EQ(reason(resolve_studio_stones(stones, rows, mixed)), "Unknown mixed-size object owner.");
    EXPECT_TRUE(resolve_studio_stones(json::array(), rows, mixed).value().empty());
}

// A list of tens of thousands of stones, after records kept from before: every record is the one
// its stone gives alone, and a failure is that of the first stone that fails, wherever the others
// lie in the list.
TEST(StudioRecordsColorRows, LongListResolvesAsItsStonesDoAlone) {
    const json rows = json::array({row("#AbCdEf"), row("#000000", true)});
    const json mixed = mixed_record();
    const char* owners[] = {"image", "rr06-SS6", "rr06-SS10", "rr06-SS16", "rr06-SS8"};
    constexpr std::size_t kStones = 20'011;
    json stones = json::array();
    for (std::size_t i = 0; i < kStones; ++i) {
        // Owners come in runs of seven: stones 0 to 6 are image, 7 to 13 rr06-SS6, and image
        // returns at 35.
        stones.push_back({{"color", i % 2}, {"x", 0.001 * static_cast<double>(i)}, {"y", 1.5}, {"owner70a", owners[i / 7 % 5]}});
    }
    // These are the finished records of the first hundred stones. They stand for the head of the
    // list and are not added to it: the result must still hold kStones records, not a hundred
    // more.
    std::vector<ScatterStone> known;
    for (std::size_t i = 0; i < 100; ++i) known.push_back(*resolve_studio_stone(stones[i], i, rows, mixed));
    auto all = resolve_studio_stones(stones, rows, mixed, known);
    ASSERT_TRUE(all) << reason(all);
    ASSERT_EQ(all->size(), kStones);
    // Keeping only the first differing index gives one readable failure instead of thousands.
    std::optional<std::size_t> first_wrong;
    for (std::size_t i = 0; i < kStones && !first_wrong; ++i) {
        if ((*all)[i] != *resolve_studio_stone(stones[i], i, rows, mixed)) first_wrong = i;
    }
    EXPECT_EQ(first_wrong, std::nullopt);

    struct Case {
        const char* what;
        std::vector<std::pair<std::size_t, json>> changes;  // stone, its colour
        std::string failure;
    };
    // Colour 5 is past the two rows and 1.0 is no integer, so the message tells which of two
    // broken stones was reported. All changes lie beyond the hundred known records.
    const Case cases[] = {
        {"the last stone", {{kStones - 1, 5}}, "Missing project color."},
        {"a late stone after an early one", {{19'000, 5}, {300, 1.0}}, "Invalid project stone color."},
        {"an early stone after a late one", {{150, 5}, {15'000, 1.0}}, "Missing project color."},
        {"two stones side by side", {{8'291, 1.0}, {8'292, 5}}, "Invalid project stone color."},
    };
    for (const Case& c : cases) {
        json changed = stones;
        for (const auto& [at, color] : c.changes) changed[at]["color"] = color;
        EXPECT_EQ(reason(resolve_studio_stones(changed, rows, mixed, known)), c.failure) << c.what;
    }
}

TEST(StudioRecordsSizes, TableLookupAndHoleRadius) {
    const auto ss10 = lookup_studio_size("SS10");
    ASSERT_TRUE(ss10);
    EXPECT_EQ(ss10->diameter, 2.8);
    EXPECT_EQ(ss10->hole_extra, 0.2);
    EXPECT_EQ(ss10->hole_radius, 1.5);
    // Names match exactly: letter case and a trailing space both count.
    for (const char* missing : {"SS12", "ss10", "SS10 ", ""}) EXPECT_FALSE(lookup_studio_size(missing)) << missing;
    // The comparison is exact, so a table entry whose stored radius differs from the computed one
    // even in the last bit fails here.
    for (const StudioSize& s : kStudioSizes) EXPECT_EQ((s.diameter + s.hole_extra) / 2, s.hole_radius) << s.size;

    struct Case {
        double r;
        std::string size;  // "" when refused
    };
    // A radius may be off by 9e-10 but not by 2e-9. There is no snapping to the nearest size: 1.4,
    // midway between SS8 and SS10, is refused. NaN needs its own case because every ordered
    // comparison with it is false.
    const Case cases[] = {
        {1.1, "SS6"}, {1.3, "SS8"}, {1.5, "SS10"}, {1.5 + 5e-10, "SS10"}, {2.0 - 9e-10, "SS16"},
        {1.4, ""},    {1.5 + 2e-9, ""}, {0, ""}, {std::nan(""), ""},
    };
    for (const Case& c : cases) {
        auto s = studio_size_for_hole_radius(c.r);
        if (c.size.empty()) EXPECT_EQ(reason(s), kInexactHoleSize) << c.r;
        else EXPECT_EQ(s ? std::string(s->size) : reason(s), c.size) << c.r;
    }
}

}  // namespace
}  // namespace corv
