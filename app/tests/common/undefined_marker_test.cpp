#include "common/undefined_marker.hpp"

#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

namespace corv {
namespace {

using nlohmann::json;

json marker(const std::string& token) { return {{std::string(kUndefinedMarkerKey), token}}; }

TEST(UndefinedToken, FirstTokenNoMarkerObjectUses) {
    const std::string t0 = "00000000-0000-4000-8000-000000000000";
    const std::string t1 = "00000000-0000-4000-8000-000000000001";
    const std::string t9 = "00000000-0000-4000-8000-000000000009";
    struct Case {
        const char* name;
        json input;
        std::string token;
    };
    json nine = json::array();
    for (int i = 0; i < 9; ++i) nine.push_back(marker("00000000-0000-4000-8000-00000000000" + std::to_string(i)));
    json ten = nine;
    ten.push_back(marker(t9));
    const Case cases[] = {
        {"nothing", json::object(), t0},
        {"a scalar", 5, t0},
        {"the first deep in the input", {{"list", {{{"a", {{"b", marker(t0)}}}}}}}, t1},
        {"a later one only", json::array({marker(t1)}), t0},
        {"counting past nine", nine, t9},
        {"decimal after nine", ten, "00000000-0000-4000-8000-000000000010"},
        // Any member under the marker key that holds a text is avoided, even beside other members;
        // one holding a number is not a token.
        {"marker key beside another member", {{std::string(kUndefinedMarkerKey), t0}, {"x", 1}}, t1},
        {"marker key holding a number", {{std::string(kUndefinedMarkerKey), 0}}, t0},
    };
    for (const Case& c : cases) EXPECT_EQ(collect_value_token_set(c.input), c.token) << c.name;

    // Over values in pieces: a marker in any piece counts, and a piece given twice once.
    const json first = json::array({marker(t0)});
    const json second = {{"x", marker(t1)}};
    const json* pieces[] = {&first, &second, &first};
    EXPECT_EQ(collect_value_token_set_over_pieces(pieces), "00000000-0000-4000-8000-000000000002");
    const json* one[] = {&second};
    EXPECT_EQ(collect_value_token_set_over_pieces(one), t0);
}

}  // namespace
}  // namespace corv
