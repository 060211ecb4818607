/*
 * Runs tables of JSON input through the rule helpers: coordinate conversion, hole radius, strict
 * points, value equality, field readers and stone protection. Each result holds either a value or
 * a failure text, and reason() gives an empty string on success, so one failure column serves both
 * outcomes. Conversion is lenient and point reading is strict; the protection table depends on
 * that leniency for x but not for homeX.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/reason.hpp"
#include "repair/repair_rules.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// NaN equals nothing, not even itself, so it needs its own branch. The sign check is there because
// 0.0 == -0.0 would let a lost minus sign through.
void expect_same_double(double expected, double actual, const std::string& label) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << label << " gave " << actual;
    } else {
        EXPECT_EQ(expected, actual) << label;
        EXPECT_EQ(std::signbit(expected), std::signbit(actual)) << label;
    }
}

// Malformed text is not a failure: it succeeds with NaN. Blank text, including Unicode spaces,
// gives 0, and a radix prefix takes no sign, so "0x1F" is 31 but "-0x10" is NaN. Values out of
// range go to a signed infinity or a signed zero, as "-1e-400" giving -0.0 shows.
TEST(RepairCoordinates, TextsConvertLikeNumberConversion) {
    const struct {
        const char* text;
        double expected;
    } cases[] = {
        {" 12.5 ", 12.5},
        {"", 0.0},
        {"\u00a0\u00a0", 0.0},
        {"\u3000\ufeff7\u2028\t", 7.0},
        {"0x1F", 31.0},
        {"0XfF", 255.0},
        {"0b101", 5.0},
        {"0o17", 15.0},
        {"0b102", kNaN},
        {"0x", kNaN},
        {"-0x10", kNaN},
        {"1e400", kInf},
        {"-1e400", -kInf},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"0.00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000001",
         0.0},
        {"0.0000000000000000000000000000001e340", kInf},
        {"Infinity", kInf},
        {"+Infinity", kInf},
        {"-Infinity", -kInf},
        {"infinity", kNaN},
        {".", kNaN},
        {"1.", 1.0},
        {".5", 0.5},
        {"+.5e-3", 0.0005},
        {"-2E+2", -200.0},
        {"1e", kNaN},
        {"1e+", kNaN},
        {"--1", kNaN},
        {"1-", kNaN},
        {"12abc", kNaN},
        {"1 2", kNaN},
    };
    for (const auto& c : cases) {
        const json value = c.text;
        const auto got = coerce_repair_coordinate(&value);
        ASSERT_TRUE(got) << c.text;
        expect_same_double(c.expected, *got, c.text);
    }
}

// A marker object must have exactly one key and an exact lower-case text. A bad value under that
// single key gives the marker failure, while a second key makes the object an ordinary non-scalar.
TEST(RepairCoordinates, OtherValuesAndMarkers) {
    const std::string non_scalar = "Unsupported SmartRepair non-scalar coordinate";
    const struct {
        json value;
        double expected;
        std::string failure;
    } cases[] = {
        {true, 1.0, ""},
        {false, 0.0, ""},
        {nullptr, 0.0, ""},
        {-3, -3.0, ""},
        {json::array({1}), 0.0, non_scalar},
        {json::object(), 0.0, non_scalar},
        {{{"__smartRepairCoordinate70z", "nan"}}, kNaN, ""},
        {{{"__smartRepairCoordinate70z", "positive-infinity"}}, kInf, ""},
        {{{"__smartRepairCoordinate70z", "negative-infinity"}}, -kInf, ""},
        {{{"__smartRepairCoordinate70z", "NAN"}}, 0.0, "Unsupported SmartRepair coordinate marker"},
        {{{"__smartRepairCoordinate70z", 1}}, 0.0, "Unsupported SmartRepair coordinate marker"},
        {{{"__smartRepairCoordinate70z", "nan"}, {"other", 1}}, 0.0, non_scalar},
    };
    for (const auto& c : cases) {
        const auto got = coerce_repair_coordinate(&c.value);
        EXPECT_EQ(c.failure, reason(got)) << c.value.dump();
        // The 0.0 in failing rows is only a filler, since the value is compared on success alone.
        if (got) expect_same_double(c.expected, *got, c.value.dump());
    }
    // An absent coordinate, passed as a null pointer, is NaN, unlike a JSON null, which converts
    // to 0.
    EXPECT_TRUE(std::isnan(*coerce_repair_coordinate(nullptr)));
}

// A holeDiameter on the stone wins and the options are then not validated: 3 gives 1.5 even though
// holeExtra is "x". A zero or text there is an error, not a reason to fall back. Otherwise the
// radius is (diameter + holeExtra) / 2, so 4 and 0 give 2. diameter is checked before holeExtra,
// and 1e308 + 1e308 overflows and is rejected.
TEST(RepairReaders, HoleRadius) {
    const struct {
        json stone;
        json options;
        double radius;
        std::string failure;
    } cases[] = {
        {{{"holeDiameter", 3}}, {{"diameter", 9}, {"holeExtra", "x"}}, 1.5, ""},
        {{{"holeDiameter", "3"}}, json::object(), 0.0, "Invalid hole diameter."},
        {{{"holeDiameter", 0}}, json::object(), 0.0, "Invalid hole diameter."},
        {json::object(), json::object(), 1.5, ""},
        {json::object(), {{"diameter", 0}, {"holeExtra", 0}}, 0.0, "Invalid hole diameter."},
        {json::object(), {{"diameter", nullptr}}, 0.0, "Unsupported Smart Repair numeric field: diameter"},
        {json::object(), {{"diameter", "x"}, {"holeExtra", "y"}}, 0.0, "Unsupported Smart Repair numeric field: diameter"},
        {json::object(), {{"holeExtra", true}}, 0.0, "Unsupported Smart Repair numeric field: holeExtra"},
        {json::object(), {{"diameter", 1e308}, {"holeExtra", 1e308}}, 0.0, "Invalid hole diameter."},
        {7, {{"diameter", 4}, {"holeExtra", 0}}, 2.0, ""},
    };
    for (const auto& c : cases) {
        const auto got = repair_hole_radius(c.stone, c.options);
        EXPECT_EQ(c.failure, reason(got)) << c.stone.dump() << c.options.dump();
        if (got) {
            EXPECT_EQ(c.radius, *got);
        }
    }
}

TEST(RepairReaders, PointsDistancesAndEquality) {
    const std::string contract = "Unsupported Smart Repair finite point contract";
    const auto point = read_repair_point(json{{"x", 1}, {"y", 2}});
    ASSERT_TRUE(point);
    EXPECT_EQ(1.0, point->x);
    EXPECT_EQ(2.0, point->y);
    // Numeric text is refused here, although coerce_repair_coordinate would turn "2" into 2.
    EXPECT_EQ(contract, reason(read_repair_point(json{{"x", 1}, {"y", "2"}})));
    EXPECT_EQ(contract, reason(read_repair_point(json{{"x", 1}})));
    EXPECT_EQ(contract, reason(read_repair_point(json::array({1, 2}))));
    EXPECT_EQ(5.0, *point_distance(json{{"x", 0}, {"y", 0}}, json{{"x", -3.0}, {"y", 4}}));
    // Squaring 1e300 directly would overflow to infinity, so the distance has to be formed in a
    // way that avoids it.
    EXPECT_EQ(1e300 * std::sqrt(2.0), *point_distance(json{{"x", 1e300}, {"y", 1e300}}, json{{"x", 0}, {"y", 0}}));
    EXPECT_EQ(contract, reason(point_distance(json{{"x", 0}}, json{{"x", 0}, {"y", 0}})));

    EXPECT_TRUE(repair_values_equal(json(2), json(2.0)));
    EXPECT_TRUE(repair_values_equal(json(-2), json(-2.0)));
    // Integer and floating numbers match by value only at the top level. The library's own ==
    // would call these two arrays equal.
    EXPECT_FALSE(repair_values_equal(json::array({2}), json::array({2.0})));
    EXPECT_TRUE(repair_values_equal(json::array({2}), json::array({2})));
    EXPECT_FALSE(repair_values_equal(json("2"), json(2)));
    EXPECT_TRUE(repair_values_equal(json(nullptr), json(nullptr)));

    EXPECT_EQ("Unsupported Smart Repair array", reason(require_repair_array(json::object())));
    EXPECT_TRUE(require_repair_array(json::array()));
    EXPECT_EQ(2.5, number_field_or_zero(json{{"a", 2.5}}, "a"));
    // The field readers never fail: a wrong type, or a parent that is not an object, reads as 0.
    EXPECT_EQ(0.0, number_field_or_zero(json{{"a", "2.5"}}, "a"));
    EXPECT_EQ(0.0, number_field_or_zero(json(3), "a"));
    EXPECT_EQ(4u, count_field_or_zero(json{{"a", 4}}, "a"));
    EXPECT_EQ(0u, count_field_or_zero(json{{"a", -4}}, "a"));
    // A count must be stored as a non-negative integer, so even 4.0 reads as 0.
    EXPECT_EQ(0u, count_field_or_zero(json{{"a", 4.0}}, "a"));
}

// Truthy flags and protected colours fix a stone whatever its position. After them comes the
// manual rule, which only a boolean false switches off: protectManual 0 or missing settings leave
// it on. Under that rule a stone without a numeric home, or moved away from it, is fixed.
TEST(RepairProtection, RulesInOrder) {
    const json manual_on = {{"protectManual", true}};
    const json manual_off = {{"protectManual", false}};
    // This stone rests on its home, so with manual protection on it stays free, and a row that
    // turns out fixed owes that to the one field it changes.
    const json at_home = {{"x", 10}, {"y", 10}, {"homeX", 10}, {"homeY", 10}};
    // The stone is taken by value, so every row starts from an unchanged at_home.
    auto with = [&](json stone, const char* key, json value) {
        stone[key] = std::move(value);
        return stone;
    };
    // An offset of 0.0001 still counts as home and 0.00011 does not. The x value goes through the
    // lenient conversion: " 10 " is at home, "abc" becomes NaN and leaves the stone free, infinity
    // fixes it, and an array fails the whole call. A text homeX is not converted and counts as
    // having no home.
    const struct {
        const char* label;
        json stone;
        json settings;
        bool fixed;
        std::string failure;
    } cases[] = {
        // The flags count as the stage's ring shows them: any truthy value fixes the stone.
        {"locked 1 at home", with(at_home, "locked", 1), manual_on, true, ""},
        {"protected yes at home", with(at_home, "protected", "yes"), manual_on, true, ""},
        {"repairProtected 1 at home", with(at_home, "repairProtected", 1), manual_on, true, ""},
        {"repairLocked 1, manual off", with(json::object(), "repairLocked", 1), manual_off, true, ""},
        {"locked 0 at home", with(at_home, "locked", 0), manual_on, false, ""},
        {"protected empty text at home", with(at_home, "protected", ""), manual_on, false, ""},
        {"repairProtected null at home", with(at_home, "repairProtected", nullptr), manual_on, false, ""},
        {"locked true, manual off", with(json::object(), "locked", true), manual_off, true, ""},
        {"repairProtected true", with(at_home, "repairProtected", true), manual_on, true, ""},
        {"protected colour by value", with(at_home, "color", 2.0), {{"protectedColors", {2}}}, true, ""},
        {"protected colour text", with(at_home, "color", "2"), {{"protectedColors", {"2"}}}, true, ""},
        {"protected colour array never", with(at_home, "color", json::array({2})), {{"protectedColors", {json::array({2})}}}, false, ""},
        {"empty protected colours", with(at_home, "color", 2), {{"protectedColors", json::array()}}, false, ""},
        {"no home, manual off", json::object(), manual_off, false, ""},
        {"no home, manual 0", json::object(), {{"protectManual", 0}}, true, ""},
        {"no home, no settings", json::object(), json(), true, ""},
        {"not an object", json(5), manual_on, true, ""},
        {"0.0001 from home", {{"x", 10.0001}, {"y", 10}, {"homeX", 10}, {"homeY", 10}}, manual_on, false, ""},
        {"0.00011 from home", {{"x", 10.00011}, {"y", 10}, {"homeX", 10}, {"homeY", 10}}, manual_on, true, ""},
        {"homeX a string", {{"x", 10}, {"y", 10}, {"homeX", "10"}, {"homeY", 10}}, manual_on, true, ""},
        {"x not numeric text", with(at_home, "x", "abc"), manual_on, false, ""},
        {"x numeric text", with(at_home, "x", " 10 "), manual_on, false, ""},
        {"x infinite marker", with(at_home, "x", {{"__smartRepairCoordinate70z", "positive-infinity"}}), manual_on, true, ""},
        {"x an array", with(at_home, "x", json::array({1})), manual_on, false, "Unsupported SmartRepair non-scalar coordinate"},
    };
    for (const auto& c : cases) {
        const auto got = read_stone_protection(c.stone, c.settings);
        EXPECT_EQ(c.failure, reason(got)) << c.label;
        // This asks whether there is a result at all; the protection answer is *got, which may
        // well be false.
        if (got) {
            EXPECT_EQ(c.fixed, *got) << c.label;
        }
    }
}

}  // namespace
}  // namespace corv
