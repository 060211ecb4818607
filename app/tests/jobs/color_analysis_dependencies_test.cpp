/*
 * Checks how a color analysis request is reduced to a smaller JSON object. request_json supplies
 * one valid request, read parses it into a ColorAnalysisRequest, and build_color_analysis_request
 * produces the object under test. The tests pin its exact text, show which inputs leave it
 * unchanged, and cover numbers JSON cannot express.
 */
#include "jobs/color_analysis_dependencies.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/ordered_json_writer.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

json request_json() {
    return json::parse(R"({"schema": 1, "algorithm": "source-color-assignment70z-v1", "mathProfile": "m",
        "width": 2, "height": 3, "rgba": [1,2,3,4], "mask": [1], "options": {"width": 254, "height": 254,
        "diameter": 2.8, "holeExtra": 0.2, "ignoreWhite": true, "white": 245}, "gap": 1, "limit": 8,
        "detail59": false, "manualGuard": true, "settings": {"mode": "auto", "z": [1]}, "result": {"stones": []}})");
}

// EXPECT_TRUE does not stop the test, so a failed read reports its error and falls back to a
// default request instead of dereferencing an empty result.
ColorAnalysisRequest read(const json& v) {
    auto r = read_color_analysis_request(v);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : ColorAnalysisRequest{};
}

TEST(ColorAnalysisDependencies, MembersKindsAndByteOrder) {
    const json deps = build_color_analysis_request(read(request_json()));
    auto text = encode_ordered_project_json(deps, nullptr);
    ASSERT_TRUE(text) << text.error();
    // Keys come out sorted. The integer inputs gap 1 and width 254 become 1.0 and 254.0, while the
    // 1 inside settings passes through as an integer.
    EXPECT_EQ(*text,
              R"({"algorithm":"source-color-assignment70z-v1","attributionMethod":null,"detail59":false,"gap":1.0,)"
              R"("height":3,"limit":8,"manualGuard":true,"mathProfile":"m","options":{"diameter":2.8,"height":254.0,)"
              R"("holeExtra":0.2,"ignoreWhite":true,"white":245.0,"width":254.0},"schema":1,)"
              R"("settings":{"mode":"auto","z":[1]},"width":2})");
    // Fourteen request members lose rgba, mask and result and gain attributionMethod, which is
    // null when absent: 14 - 3 + 1 = 12.
    EXPECT_EQ(deps.size(), 12u);
    EXPECT_EQ(deps.at("options").size(), 6u);
    EXPECT_TRUE(deps.at("gap").is_number_float());
    EXPECT_TRUE(deps.at("schema").is_number_unsigned());
}

TEST(ColorAnalysisDependencies, BulkDataAndResultDoNotCount) {
    const json base = build_color_analysis_request(read(request_json()));
    for (const auto& [key, value] : {std::pair<const char*, json>{"rgba", json::array()},
                                     {"mask", "AQ=="},
                                     {"result", nullptr}}) {
        json other = request_json();
        other[key] = value;
        EXPECT_TRUE(json_equal_exact(build_color_analysis_request(read(other)), base)) << key;
    }
    json method = request_json();
    method["attributionMethod"] = "hybrid";
    EXPECT_EQ(build_color_analysis_request(read(method)).at("attributionMethod"), "hybrid");
}

TEST(ColorAnalysisDependencies, NonFiniteNumbersAreNull) {
    ColorOptions options;
    options.white = std::numeric_limits<double>::infinity();
    options.width = std::nan("");
    const json physical = write_physical_json(options);
    EXPECT_TRUE(physical.at("white").is_null());
    EXPECT_TRUE(physical.at("width").is_null());
    EXPECT_TRUE(physical.at("height").is_number_float());
    // Built directly because JSON text has no infinity, so read could not deliver this value.
    ColorAnalysisRequest r;
    r.gap = -std::numeric_limits<double>::infinity();
    EXPECT_TRUE(build_color_analysis_request(r).at("gap").is_null());
    EXPECT_TRUE(build_color_analysis_request(r).at("settings").is_null());
}

}  // namespace
}  // namespace corv
