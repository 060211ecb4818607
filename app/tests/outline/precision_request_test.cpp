/*
 * Checks how a JSON request is turned into the typed outline request, and which inputs the reader
 * refuses. The tests start from one valid request and alter a fresh copy for each variation, so a
 * failure points at the member that was changed. Accepted forms are checked through the resulting
 * fields, refused ones through the error the reader returns.
 */
#include "outline/precision_request.hpp"

#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// Density 80 differs from the default of 100, and height 90 from width 100, so a dropped density
// or swapped sides would show in the expectations.
json base_request() {
    return json::parse(R"({"schema":1,"algorithm":"precision57b-v1","points":[{"x":1,"y":2}],
        "options":{"width":100,"height":90,"diameter":2.8,"holeExtra":0.2,"gap":0.4,"density":80},
        "enabled":true})");
}

TEST(OutlineRequestReader, DefaultsAndForms) {
    auto r = read_outline_request(base_request());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->max_movement_mm, 0.001);
    EXPECT_FALSE(r->paths.has_value());
    EXPECT_EQ(r->options.density, 80);
    EXPECT_EQ(r->options.height, 90);
    EXPECT_EQ(*r->points, json::parse(R"([{"x":1,"y":2}])"));

    // Null paths count as absent, while an empty array is a present domain without rings; the two
    // must stay distinct, because an empty domain lets no stone be placed.
    json v = base_request();
    v["paths"] = nullptr;
    EXPECT_FALSE(read_outline_request(v)->paths.has_value());
    v["paths"] = json::array();
    ASSERT_TRUE(read_outline_request(v)->paths.has_value());
    EXPECT_TRUE(read_outline_request(v)->paths->empty());
    v["paths"] = json::parse("[[[1,2],{\"x\":3,\"y\":4},[5,6]]]");  // integer coordinates, both point forms
    auto with_paths = read_outline_request(v);
    ASSERT_TRUE(with_paths) << with_paths.error();
    EXPECT_EQ((*with_paths->paths)[0][1].x, 3.0);

    json no_density = base_request();
    no_density["options"].erase("density");
    EXPECT_EQ(read_outline_request(no_density)->options.density, 100);
    json five = base_request();
    five["options"] = json::array({100, 90, 2.8, 0.2, 0.4});
    EXPECT_EQ(read_outline_request(five)->options.density, 100);

    // In array form the position gives the meaning: five entries are required, the sixth is the
    // movement limit and the seventh the paths. Four or eight entries are refused.
    const json b = base_request();
    json array_form = json::array({1, "precision57b-v1", b["points"], b["options"], false});
    EXPECT_TRUE(read_outline_request(array_form));
    array_form.push_back(0.5);
    EXPECT_EQ(read_outline_request(array_form)->max_movement_mm, 0.5);
    array_form.push_back(json::array());
    EXPECT_TRUE(read_outline_request(array_form)->paths.has_value());
    array_form.push_back(1);
    EXPECT_FALSE(read_outline_request(array_form));
    EXPECT_FALSE(read_outline_request(json::array({1, "precision57b-v1", b["points"], b["options"]})));
}

TEST(OutlineRequestReader, Refusals) {
    // Assigning through the pointer replaces a member or adds a missing one, so the same helper
    // makes both wrong values and unknown members.
    auto changed = [](const char* pointer, json value) {
        json v = base_request();
        v[json::json_pointer(pointer)] = std::move(value);
        return v;
    };
    // The malformed points are followed by two good ones, giving three points like the accepted
    // path above, so the count cannot be what is refused.
    const std::pair<const char*, json> cases[] = {
        {"extra request member", changed("/extra", 1)},
        {"extra option", changed("/options/spaceX", 0)},
        {"extra point member", changed("/paths", json::parse(R"([[{"x":1,"y":2,"z":3},[1,1],[2,2]]])"))},
        {"point [x]", changed("/paths", json::parse("[[[1],[1,1],[2,2]]]"))},
        {"point [x,y,z]", changed("/paths", json::parse("[[[1,2,3],[1,1],[2,2]]]"))},
        {"path as object", changed("/paths", json::parse(R"([{"x":1,"y":2}])"))},
        {"enabled null", changed("/enabled", nullptr)},
        {"maxMovementMM null", changed("/maxMovementMM", nullptr)},
        {"null option", changed("/options/gap", nullptr)},
        {"text option", changed("/options/gap", "0.4")},
        {"schema 1.0", changed("/schema", 1.0)},
        {"schema -1", changed("/schema", -1)},
        {"schema 2^32", changed("/schema", 4'294'967'296LL)},
        {"points null", changed("/points", nullptr)},
        {"not an object", json("request")},
    };
    for (const auto& [what, v] : cases) EXPECT_NE(reason(read_outline_request(v)), "") << what;
    // A missing required member must be named in the error.
    json missing = base_request();
    missing.erase("enabled");
    EXPECT_NE(reason(read_outline_request(missing)).find("enabled"), std::string::npos);
    // 4,294,967,295 is the largest 32-bit unsigned value, one below the refused 2^32.
    EXPECT_TRUE(read_outline_request(changed("/schema", 4'294'967'295LL)));
}

}  // namespace
}  // namespace corv
