#include "common/json_access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/json_equal.hpp"

namespace corv {
namespace {

using nlohmann::json;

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

}  // namespace
}  // namespace corv
