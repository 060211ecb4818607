/*
 * Tests the input checks and the report of Repair Stones. The readers turn JSON settings and
 * stones into values or fail with a fixed sentence, and build_repair_stones_context checks the
 * settings before the stones and then reports whether the layout passes. The sentences are
 * compared word for word, so new wording or another order of checks shows up here. Stones that
 * stand too close still give a successful report, with pass set to false.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"

#include "common/reason.hpp"
#include "common/stone_protection.hpp"
#include "repair/repair_stones_context.hpp"
#include "repair/repair_stones_settings.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// A complete set that read_repair_stones_settings accepts; the range cases change one key at a
// time, so a failure belongs to that key. The hole is 2.8 + 0.2 = 3.0 wide, which gives the radius
// of 1.5 used below.
json supported_settings() {
    return json::parse(R"({"width":254,"height":254,"size":"SS10","diameter":2.8,"holeExtra":0.2,"gap":0.6,
        "spaceX":0,"spaceY":0,"density":100,"detail":65,"threshold":220,"edge":35,"minFeature":1,"mode":"fill",
        "colors":1,"invert":false,"ignoreWhite":true,"white":245,"brightness":0,"contrast":0,"rotation":0,
        "scale":100,"offsetX":0,"offsetY":0,"cropL":0,"cropR":0,"cropT":0,"cropB":0,"text":"SHINE","font":"Arial",
        "fontSize":150,"bold":true,"letterSpacing":3,"bagPrice":8,"bagQty":1440})");
}

TEST(RepairStonesSettings, SupportedRange) {
    EXPECT_TRUE(read_repair_stones_settings(supported_settings()));
    // A null value means that the key is erased. A null sentence expects the option message ending
    // in the key; any text there only selects the shared mode/font/size message and is not
    // compared itself.
    struct Case {
        const char* key;
        json value;
        const char* sentence;
    };
    const std::string option = "Unsupported native Repair Stones option ";
    const std::string names = "Unsupported native Repair Stones mode/font/size";
    const Case cases[] = {
        {"bagQty", 0, nullptr},          {"holeExtra", 2.01, nullptr}, {"density", 9.99, nullptr},
        {"detail", nullptr, nullptr},    {"width", "254", nullptr},    {"colors", 3.5, "names"},
        {"size", "SS7", "names"},        {"size", "ss10", "names"},    {"size", "ss6", "names"},    {"font", "arial", "names"},
        {"text", std::string(101, 'a'), "names"},
    };
    for (const Case& c : cases) {
        json settings = supported_settings();
        if (c.value.is_null()) {
            settings.erase(c.key);
        } else {
            settings[c.key] = c.value;
        }
        const std::string expected = c.sentence == nullptr ? option + c.key : names;
        EXPECT_EQ(reason(read_repair_stones_settings(settings)), expected) << c.key;
    }
    // These sit on the accepted edges. The last text has 4 + 99 = 103 bytes but 100 characters, so
    // the limit of 100 counts characters; counting bytes would refuse it.
    for (const auto& [key, value] : std::vector<std::pair<const char*, json>>{
             {"holeExtra", 0}, {"holeExtra", 2}, {"density", 10}, {"size", "custom"}, {"text", std::string(100, 'a')},
             {"text", "\xF0\x9F\x98\x80" + std::string(99, 'a')}}) {
        json settings = supported_settings();
        settings[key] = value;
        EXPECT_TRUE(read_repair_stones_settings(settings)) << key;
    }
    // An array holds no keys, so the message names the first option looked up, width.
    EXPECT_EQ(reason(read_repair_stones_settings(json::array())), option + "width");
}

TEST(RepairStonesSettings, HoleAndEditOptions) {
    // A failed read would show up as 0 here instead of 1.5.
    EXPECT_EQ(read_stone_hole_settings(supported_settings()).value_or(0), 1.5);
    EXPECT_EQ(reason(read_stone_hole_settings(json{{"holeExtra", 0.2}})), "Missing native diameter");
    EXPECT_EQ(reason(read_stone_hole_settings(json{{"diameter", 2.8}})), "Missing native hole allowance");
    EXPECT_EQ(minimum_repair_gap(1.5), 0.51);
    EXPECT_EQ(minimum_repair_gap(4.5), 0.9);

    json settings = supported_settings();
    // A gap below the minimum for the hole radius is raised to it without an error, so 0.3 becomes
    // 0.51, while 0.8 is kept.
    settings["gap"] = 0.3;
    EXPECT_EQ(read_edit_physical_settings(settings)->gap, 0.51);
    settings["gap"] = 0.8;
    EXPECT_EQ(read_edit_physical_settings(settings)->gap, 0.8);
    settings.erase("gap");
    EXPECT_EQ(reason(read_edit_physical_settings(settings)), "Missing native gap");
    settings = supported_settings();
    settings["density"] = "100";
    EXPECT_EQ(reason(read_edit_physical_settings(settings)), "Unsupported native edit physical settings");
}

TEST(RepairStonesContext, StonesSelectionsAndContext) {
    // 1200 itself is still allowed. A coordinate of the wrong type is reported as missing, not as
    // invalid.
    EXPECT_TRUE(read_repair_stone(json{{"x", 1200}, {"y", 0}}, 1.5));
    EXPECT_EQ(reason(read_repair_stone(json{{"x", 1200.0001}, {"y", 0}}, 1.5)), "Invalid native Repair Stones coordinate");
    EXPECT_EQ(reason(read_repair_stone(json{{"x", "1"}, {"y", 0}}, 1.5)), "Missing native x");
    EXPECT_EQ(reason(read_repair_stone(json::array(), 1.5)), "Missing native x");

    // A flag counts by its truth value, not its type: the text "no" is not empty and so protects,
    // while 0 does not.
    EXPECT_TRUE(stone_has_protection_flag(json{{"repairProtected", "no"}}));
    EXPECT_FALSE(stone_has_protection_flag(json{{"locked", 0}}));
    EXPECT_FALSE(stone_has_protection_flag(json{{"placementRole", "manual"}}));

    std::vector<std::uint64_t> selection(128);
    for (std::size_t i = 0; i < selection.size(); ++i) selection[i] = i;
    EXPECT_TRUE(check_stone_selection(200, selection));
    // Index 128 exists among 200 stones and is no repeat, so the count of 129 alone causes the
    // refusal.
    selection.push_back(128);
    EXPECT_EQ(reason(check_stone_selection(200, selection)), "Select1\u2013" "128 existing native stones without duplicate identities");
    EXPECT_FALSE(check_stone_selection(200, {}));
    // Five stones have the indices 0 to 4, so 5 is already out of range.
    const std::vector<std::uint64_t> at_end = {5};
    EXPECT_FALSE(check_stone_selection(5, at_end));
    const std::vector<std::uint64_t> twice = {1, 1};
    EXPECT_FALSE(check_stone_selection(5, twice));
    EXPECT_EQ(collect_unselected_indices(0, 5, {1, 3}), (std::vector<std::uint64_t>{0, 2, 4}));

    const json stones = json::parse(R"([{"x":5,"y":5},{"x":10,"y":5,"locked":true},{"x":15}])");
    // Position and stone index differ in this selection. Points come out in selection order, so
    // the locked stone 1 is first, and "i" carries the index back to the stone.
    const std::vector<std::uint64_t> first_two = {1, 0};
    const json points = build_even_points(first_two, stones, 1.5);
    EXPECT_EQ(points[0]["locked"], true);
    EXPECT_EQ(points[1]["i"], 0u);
    // The edit is keyed by stone index 0, which stands second in the selection, so the new x
    // appears at position 1.
    const json edited = collect_edited_stones(first_two, {{0, json{{"x", 6}}}}, stones);
    EXPECT_EQ(edited[1]["x"], 6);

    // The third stone has no y, yet the missing diameter is reported first; the stone's fault
    // surfaces only once the settings can be read.
    EXPECT_EQ(reason(build_repair_stones_context(stones, json::object(), make_cancel_flag())), "Missing native diameter");
    EXPECT_EQ(reason(build_repair_stones_context(stones, supported_settings(), make_cancel_flag())), "Missing native y");
    // Centres 5 apart leave 5 - 3.0 = 2.0 between the holes, above the gap of 0.6. In the clash
    // below they are 3 apart, so the hole edges touch and nothing is left.
    auto report = build_repair_stones_context(json::array({stones[0], stones[1]}), supported_settings(), make_cancel_flag());
    ASSERT_TRUE(report) << reason(report);
    EXPECT_EQ((*report)["pass"], true);
    auto clash = build_repair_stones_context(json::parse(R"([{"x":5,"y":5},{"x":8,"y":5}])"), supported_settings(),
                                             make_cancel_flag());
    ASSERT_TRUE(clash) << reason(clash);
    EXPECT_EQ((*clash)["pass"], false);
    auto empty = build_repair_stones_context(json::array(), supported_settings(), make_cancel_flag());
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)["pass"], true);
}

}  // namespace
}  // namespace corv
