#include "common/stone_protection.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/safe_hypot.hpp"

namespace corv {
namespace {

using nlohmann::json;

TEST(StoneProtection, EveryRuleInOrder) {
    const json at_home = {{"x", 10}, {"y", 10}, {"anchorId", "a1"}, {"homeX", 10}, {"homeY", 10}};
    auto with = [](json stone, const char* key, json value) {
        stone[key] = std::move(value);
        return stone;
    };
    auto without = [](json stone, const char* key) {
        stone.erase(key);
        return stone;
    };
    const json plain = {{"x", 1}, {"y", 2}};
    const std::pair<json, bool> cases[] = {
        {plain, false},
        {json::array({1, 2}), false},
        {json("stone"), false},
        {json(nullptr), false},
        {with(plain, "locked", true), true},
        {with(plain, "locked", "false"), true},  // a non-empty text is truthy
        {with(plain, "locked", 0), false},
        {with(plain, "locked", ""), false},
        {with(plain, "locked", -0.0), false},
        {with(plain, "protected", json::array()), true},
        {with(plain, "repairLocked", json::object()), true},
        {with(plain, "repairProtected", 1), true},
        {with(plain, "placementRole", "manual"), true},
        {with(plain, "placementRole", "Manual"), false},
        {with(plain, "placementRole", " manual"), false},
        {with(plain, "placementRole", 1), false},
        // anchorId 0 does not anchor: far from its home, still free.
        {json{{"x", 9}, {"y", 9}, {"anchorId", 0}, {"homeX", 5}, {"homeY", 5}}, false},
        {at_home, false},
        {with(at_home, "homeY", 10.00005), false},
        {with(at_home, "homeY", 10.0002), true},
        {with(at_home, "homeY", 10.0001), false},  // exactly at the limit is not beyond it
        {without(at_home, "homeY"), true},
        {without(at_home, "homeX"), true},
        {with(at_home, "homeX", "10"), true},
        {with(at_home, "homeX", nullptr), true},
        {with(at_home, "locked", true), true},
        // An anchored stone with a usable home whose own centre cannot be read stays put.
        {without(at_home, "x"), true},
        {with(at_home, "y", "10"), true},
        {with(with(at_home, "homeX", 1e308), "x", -1e308), false},  // an overflowing offset measures NaN
    };
    for (const auto& [stone, expected] : cases) EXPECT_EQ(is_protected_stone(stone), expected) << stone;
}

// The two readings of a layer's "hidden": what the stage draws (any truthy flag hides), and the
// stricter one of the steps that take visibility only from a boolean.
TEST(StoneProtection, LayerVisibilityReadings) {
    struct Case {
        json layer;
        bool hidden;    // layer_is_hidden
        bool explicit_; // layer_visibility_is_explicit
        bool shown;     // layer_is_explicitly_shown
        bool record;    // is_explicit_layer_record
    };
    const Case cases[] = {
        {{{"color", "#00aaFF"}, {"hidden", false}}, false, true, true, true},
        {{{"color", "#00aaFF"}, {"hidden", true}}, true, true, false, true},
        {{{"color", "#00aaFF"}}, false, false, false, false},
        {{{"color", "#00aaFF"}, {"hidden", nullptr}}, false, false, false, false},
        {{{"color", "#00aaFF"}, {"hidden", 0}}, false, false, false, false},
        {{{"color", "#00aaFF"}, {"hidden", 1}}, true, false, false, false},
        {{{"color", "#00aaFF"}, {"hidden", "yes"}}, true, false, false, false},
        {{{"color", "#00aaFF"}, {"hidden", "false"}}, true, false, false, false},
        {{{"color", "#00aaFF"}, {"hidden", ""}}, false, false, false, false},
        {{{"color", "#00aaF"}, {"hidden", false}}, false, true, true, false},
        {{{"color", 7}, {"hidden", false}}, false, true, true, false},
        {{{"hidden", false}}, false, true, true, false},
        {json::array({false}), false, false, false, false},
        {json(nullptr), false, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(layer_is_hidden(c.layer), c.hidden) << c.layer;
        EXPECT_EQ(layer_visibility_is_explicit(c.layer), c.explicit_) << c.layer;
        EXPECT_EQ(layer_is_explicitly_shown(c.layer), c.shown) << c.layer;
        EXPECT_EQ(is_explicit_layer_record(c.layer), c.record) << c.layer;
        EXPECT_EQ(any_without_boolean_hidden(json::array({{{"hidden", true}}, c.layer})), !c.explicit_) << c.layer;
    }
    EXPECT_FALSE(any_without_boolean_hidden(json::array()));
    EXPECT_FALSE(any_without_boolean_hidden(json::object()));
}

TEST(SafeHypot, ScaledLength) {
    EXPECT_EQ(safe_hypot(3, 4), 5);
    EXPECT_EQ(safe_hypot(-3, 4), 5);
    EXPECT_EQ(safe_hypot(0, 0), 0);
    EXPECT_EQ(safe_hypot(0, -2.5), 2.5);
    EXPECT_EQ(safe_hypot(1e300, 1e300), 1e300 * std::sqrt(2.0));  // no overflow
    EXPECT_GT(safe_hypot(1e-300, 1e-300), 0);                     // no underflow
    EXPECT_TRUE(std::isnan(safe_hypot(std::nan(""), 1)));
    EXPECT_TRUE(std::isnan(safe_hypot(1, std::numeric_limits<double>::infinity())));
    // Commutative, so both spellings of a finding's distance are the same double.
    EXPECT_EQ(safe_hypot(0.1, 0.30000000000000004), safe_hypot(0.30000000000000004, 0.1));
}

}  // namespace
}  // namespace corv
