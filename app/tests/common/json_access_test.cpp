#include "common/json_access.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/json_number_reading.hpp"

namespace corv {
namespace {

using nlohmann::json;

// A small object is scanned in its members' order and the scan stops past the name's first byte:
// every name there is found, and names before, between and after them, sharing a first byte or
// beyond ASCII (whose bytes sort after every ASCII byte), are not; a large object is searched.
TEST(JsonAccess, MembersAreFoundWhereverTheyLieInTheirOrder) {
    const std::vector<std::string> names = {"", "a", "ab", "color", "id70a", "layerRR06", "layerRR07", "owner70a",
                                            "x", "y", "\xC3\xA9t\xC3\xA9"};
    const std::vector<std::string> absent = {"A", "aa", "b", "colour", "l", "layer", "layerRR05", "layerRR08",
                                             "m", "z", "\xC3\xA9", "\xFF"};
    for (const bool large : {false, true}) {
        json object = json::object();
        for (std::size_t k = 0; k < names.size(); ++k) object[names[k]] = k;
        for (int k = 0; large && k < 20; ++k) object["pad" + std::to_string(k)] = -1;
        for (std::size_t k = 0; k < names.size(); ++k) {
            const json* found = member(object, names[k]);
            ASSERT_NE(found, nullptr) << names[k] << (large ? " (large)" : "");
            EXPECT_EQ(*found, k);
        }
        for (const std::string& name : absent) EXPECT_EQ(member(object, name), nullptr) << name;
        json copy = object;
        EXPECT_NE(mutable_member(copy, "owner70a"), nullptr);
        EXPECT_EQ(mutable_member(copy, "owner"), nullptr);
    }
}

// The named members copied into a request: each name present whatever the source holds (null where
// absent or when the source is no object), numbers keeping their kind and -0.0 its sign, and no
// member that was not named.
TEST(JsonAccess, NamedMembersAreCopiedOrNull) {
    const json options = {{"width", 100u}, {"height", -0.0}, {"gap", nullptr}, {"density", "80"}, {"extra", 1}};
    const json all_null = {{"width", nullptr}, {"height", nullptr}, {"diameter", nullptr}, {"gap", nullptr},
                           {"density", nullptr}};
    const struct {
        json source;
        json expected;
    } cases[] = {
        {options, {{"width", 100u}, {"height", -0.0}, {"diameter", nullptr}, {"gap", nullptr}, {"density", "80"}}},
        {json::object(), all_null},
        {json::array({1, 2}), all_null},
        {json(nullptr), all_null},
    };
    for (const auto& c : cases) {
        const json copy = copied_members(c.source, {"width", "height", "diameter", "gap", "density"});
        EXPECT_TRUE(json_equal_exact(copy, c.expected)) << c.source.dump() << " gave " << copy.dump();
    }
}

// A long array's copy, made by workers in ranges, is the array: every element of every kind at its
// own place; a short array and values of other kinds are copied as they are.
TEST(JsonAccess, CopiesInRangesAreTheValue) {
    json long_array = json::array();
    for (std::size_t i = 0; i < 5003; ++i) {
        switch (i % 4) {
            case 0: long_array.push_back({{"x", 0.5 * static_cast<double>(i)}, {"id", std::to_string(i)}}); break;
            case 1: long_array.push_back(i); break;
            case 2: long_array.push_back(json::array({i, nullptr})); break;
            default: long_array.push_back(i % 8 == 3 ? -0.0 : 0.0); break;
        }
    }
    const std::vector<json> values = {long_array, json::array({1, 2}), json::array(), json{{"a", long_array}},
                                      json(nullptr), json("text")};
    for (const json& value : values) {
        const json copy = copied_in_ranges(value);
        EXPECT_TRUE(json_equal_exact(copy, value)) << value.dump().substr(0, 80);
    }
}

// The typed readers of one value, read from the value's own kind: each JSON kind (and a missing
// value) against the number, the unsigned integer and the text it gives.
TEST(JsonAccess, TypedValuesOfEveryKind) {
    struct Case {
        json value;
        std::optional<double> number;
        std::optional<std::uint64_t> index;
        std::string text;
    };
    const std::vector<Case> cases = {
        {json(2.5), 2.5, std::nullopt, ""},
        {json(1.0), 1.0, std::nullopt, ""},  // a number written with a fraction is no index
        {json(std::uint64_t{18446744073709551615u}), 18446744073709551615.0, 18446744073709551615u, ""},
        {json(std::int64_t{7}), 7.0, 7u, ""},
        {json(std::int64_t{-3}), -3.0, std::nullopt, ""},
        {json("4"), std::nullopt, std::nullopt, "4"},
        {json(true), std::nullopt, std::nullopt, ""},
        {json(nullptr), std::nullopt, std::nullopt, ""},
        {json::array({1}), std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(number_value(&c.value), c.number) << c.value.dump();
        EXPECT_EQ(unsigned_value(&c.value), c.index) << c.value.dump();
        EXPECT_EQ(string_or_empty(&c.value), c.text) << c.value.dump();
    }
    EXPECT_EQ(number_value(nullptr), std::nullopt);
    EXPECT_EQ(unsigned_value(nullptr), std::nullopt);
    EXPECT_EQ(string_or_empty(nullptr), "");
}

}  // namespace
}  // namespace corv
