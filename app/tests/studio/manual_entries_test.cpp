// The manual entry helpers and the one truthiness behind them: the undefined marker of a call's
// token counts as absent, everything else follows the JSON truthiness rule.

#include "studio/manual_entries.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/undefined_marker.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
// Checks the helpers for manual entries whose JSON may hold an object standing for undefined. Such
// a marker is recognised by the token handed in with the call, so kToken goes both into the
// markers and to the helpers, and a marker with another token stays ordinary data. The tests cover
// truthiness, replacing markers by null, checking colour texts and indexing entries by id.
constexpr std::string_view kToken = "0d5c6f4e-8a1b-4c2d-9e3f-a0b1c2d3e4f5";

json marker(std::string_view token) { return json{{std::string(kUndefinedMarkerKey), std::string(token)}}; }

// One table for truthy_defined and for the `manual` member of a cluster.
TEST(ManualTruthiness, OneRuleForValuesAndManualClusters) {
    struct Case {
        const char* name;
        std::optional<json> value;  // nullopt: the member is absent
        bool truthy;
    };
    json two_members = marker(kToken);
    two_members["other"] = 1;
    // A marker is an object with exactly one member whose text is the call's token. A second
    // member, a number or another token makes it a plain object, which is truthy. Empty arrays and
    // objects are truthy as well, unlike empty text and zeros.
    const Case cases[] = {
        {"absent", std::nullopt, false},
        {"null", json(nullptr), false},
        {"marker of the call's token", marker(kToken), false},
        {"marker of another token", marker("11111111-2222-4333-8444-555555555555"), true},
        {"marker key with a second member", two_members, true},
        {"marker key with a number", json{{std::string(kUndefinedMarkerKey), 1}}, true},
        {"false", json(false), false},
        {"true", json(true), true},
        {"0", json(0), false},
        {"0u", json(0u), false},
        {"0.0", json(0.0), false},
        {"-0.0", json(-0.0), false},
        {"1", json(1), true},
        {"-0.5", json(-0.5), true},
        {"empty text", json(""), false},
        {"x", json("x"), true},
        {"empty array", json::array(), true},
        {"empty object", json::object(), true},
    };
    for (const Case& c : cases) {
        const json* value = c.value ? &*c.value : nullptr;
        EXPECT_EQ(truthy_defined(value, kToken), c.truthy) << c.name;
        json cluster = json{{"id", "a"}};
        // The same value goes through both functions, and an absent one leaves the cluster without
        // the member.
        if (c.value) cluster["manual"] = *c.value;
        EXPECT_EQ(cluster_is_manual(kToken, cluster), c.truthy) << c.name;
    }
    // Without a token nothing is a marker.
    const json own = marker(kToken);
    EXPECT_TRUE(truthy_defined(&own, std::nullopt));
    EXPECT_FALSE(is_undefined_marker(own, std::nullopt));
    // A cluster that is not an object has no manual member, whatever it contains.
    EXPECT_FALSE(cluster_is_manual(kToken, json::array({true})));
}

TEST(ManualEntries, StoneResultsResolveMarkersAtEveryDepthAndKeepEverythingElse) {
    const json stones = json::array({
        json{{"x", 1}, {"sourceColorId", marker(kToken)}, {"meta", json::array({marker(kToken), marker("other")})}},
        json{{"x", 2}, {"nested", json{{"deep", marker(kToken)}}}},
    });
    // Markers become null and are not removed, so objects keep their keys and arrays their length.
    const json resolved = collect_manual59_stone_results(stones, kToken);
    const json expected = json::array({
        json{{"x", 1}, {"sourceColorId", nullptr}, {"meta", json::array({nullptr, marker("other")})}},
        json{{"x", 2}, {"nested", json{{"deep", nullptr}}}},
    });
    EXPECT_EQ(resolved, expected);
    EXPECT_EQ(collect_manual59_stone_results(stones, std::nullopt), stones);
    EXPECT_TRUE(contains_undefined_marker(stones, kToken));
    EXPECT_FALSE(contains_undefined_marker(expected, kToken));
    EXPECT_EQ(resolve_undefined_markers(marker(kToken), kToken), json(nullptr));
}

TEST(ManualEntries, PaletteRecordsAreLowerCaseColourTexts) {
    auto colors = collect_manual59_records(json::array({"#FFAA00", "#0a0b0c"}));
    ASSERT_TRUE(colors) << colors.error();
    EXPECT_EQ(*colors, (std::vector<std::string>{"#ffaa00", "#0a0b0c"}));
    // Each list breaks the form of # and six hex digits in one way. FFAA000 has the right length
    // but no #, the trailing space is not trimmed, and one bad entry refuses a list whose first
    // entry is good.
    for (const json& bad : {json::array({"#abc"}), json::array({"#FFAA0"}), json::array({"FFAA000"}), json::array({"#GGAA00"}),
                            json::array({"#ffaa00", 3}), json::array({"#ffaa00 "})}) {
        auto refused = collect_manual59_records(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), "Unsupported manual material color");
    }
}

TEST(ManualEntries, IndexByIdKeepsTheLastEntryAndSkipsOthers) {
    ManualEntryMap map;
    // Of the six entries, the one with a number as id, the bare text and the one without an id are
    // skipped, and the second a replaces the first, which leaves a and b.
    index_manual_entries_by_id(map, json::array({json{{"id", "a"}, {"v", 1}}, json{{"id", 3}}, "x",
                                                 json{{"v", 2}}, json{{"id", "a"}, {"v", 3}}, json{{"id", "b"}}}));
    EXPECT_EQ(map.size(), 2u);
    const json* a = find_manual59_entry(map, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(*a, (json{{"id", "a"}, {"v", 3}}));
    EXPECT_EQ(find_manual59_entry(map, "3"), nullptr);
    // An object instead of a list adds nothing and does not clear the map.
    index_manual_entries_by_id(map, json::object());
    EXPECT_EQ(map.size(), 2u);
}

}  // namespace
}  // namespace corv
