/*
 * Feeds JSON documents to read_color_analysis_request and read_final_policy and checks either the
 * values they yield or the exact sentence they refuse with. Each test starts from one valid
 * document and breaks a fresh copy of it per case, so one case cannot affect the next. Both
 * readers take an object with named members or an array whose elements count by position, and the
 * length errors cover that second form.
 */
#include "jobs/prepared_source_request.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "common/reason.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using test::reason;

json colors_json() {
    return json::parse(R"({"schema": 1, "algorithm": "source-color-assignment70z-v1", "mathProfile": "m",
        "width": 2, "height": 3, "rgba": [], "mask": [], "options": {"width": 254, "height": 254, "diameter": 2.8,
        "holeExtra": 0.2, "ignoreWhite": true, "white": 245}, "gap": 1, "limit": 8, "detail59": false,
        "attributionMethod": null, "manualGuard": false, "settings": {"mode": "auto"}, "result": {"stones": []}})");
}

TEST(ColorAnalysisRequest, ObjectAndArrayForms) {
    auto r = read_color_analysis_request(colors_json());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->gap, 1.0);
    EXPECT_EQ(r->options.diameter, 2.8);
    EXPECT_FALSE(r->attribution_method);
    // A missing attributionMethod is accepted just like the null in the base document.
    json no_method = colors_json();
    no_method.erase("attributionMethod");
    EXPECT_TRUE(read_color_analysis_request(no_method));
    json float_gap = colors_json();
    float_gap["gap"] = 1.0;
    EXPECT_EQ(read_color_analysis_request(float_gap)->gap, 1.0);

    json array = json::array();
    // nlohmann::json keeps object members sorted by key, so copying the values in the object's own
    // order would put algorithm first. The positional form needs the order of this list, with
    // schema first and result last.
    for (const char* k : {"schema", "algorithm", "mathProfile", "width", "height", "rgba", "mask", "options", "gap",
                          "limit", "detail59", "attributionMethod", "manualGuard", "settings", "result"})
        array.push_back(colors_json()[k]);
    EXPECT_TRUE(read_color_analysis_request(array));
    array.erase(array.size() - 1);
    EXPECT_EQ(reason(read_color_analysis_request(array)), "invalid length 14, expected struct Request with 15 elements");
}

TEST(ColorAnalysisRequest, MemberFailures) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"rgba": [256]})", "invalid value: integer `256`, expected u8"},
        {R"({"rgba": [1.0]})", "invalid type: floating point `1.0`, expected u8"},
        {R"({"rgba": "abcde"})", "Invalid bounded color base64 length"},
        {R"({"rgba": "QQ=="})", ""},
        {R"({"mask": 5})", "invalid type: integer `5`, expected canonical base64 or bounded byte array"},
        {R"({"gap": "1"})", "invalid type: string \"1\", expected f64"},
        {R"({"options": {"ignoreWhite": 1}})", "invalid type: integer `1`, expected a boolean"},
        {R"({"options": {"extra": 1}})",
         "unknown field `extra`, expected one of `width`, `height`, `diameter`, `holeExtra`, `ignoreWhite`, `white`"},
        {R"({"attributionMethod": 3})", "invalid type: integer `3`, expected a string"},
        {R"({"flags": 1})",
         "unknown field `flags`, expected one of `schema`, `algorithm`, `mathProfile`, `width`, `height`, `rgba`, "
         "`mask`, `options`, `gap`, `limit`, `detail59`, `attributionMethod`, `manualGuard`, `settings`, `result`"},
    };
    for (const auto& [patch, error] : cases) {
        json v = colors_json();
        // merge_patch descends into objects, so a patch on options changes or adds one member and
        // keeps the others; arrays such as rgba are replaced whole.
        v.merge_patch(json::parse(patch));
        EXPECT_EQ(reason(read_color_analysis_request(v)), error) << patch;
    }
    // Two members are gone and only schema is named: the reader goes by declared order, not by
    // sorted keys, where result would come first.
    json no_result = colors_json();
    no_result.erase("result");
    no_result.erase("schema");
    EXPECT_EQ(reason(read_color_analysis_request(no_result)), "missing field `schema`");
    json options = colors_json();
    options["options"] = json::parse("[254, 254, 2.8, 0.2, true]");
    EXPECT_EQ(reason(read_color_analysis_request(options)), "invalid length 5, expected struct Options with 6 elements");
}

TEST(FinalPolicy, DefaultsAndFailures) {
    const json five = json::parse(R"({"schema": 1, "algorithm": "configured-source-color70z-v1", "enabled57b": true,
        "enabled60": false, "color58": false})");
    auto p = read_final_policy(five);
    ASSERT_TRUE(p) << p.error();
    EXPECT_FALSE(p->editor);
    EXPECT_FALSE(p->resolve_default);
    EXPECT_FALSE(p->default_mode);
    EXPECT_TRUE(p->isolation);
    EXPECT_TRUE(p->geometry);

    // Eight elements fill schema to defaultMode; isolation lies beyond the end and takes its
    // default of true, as in the object form.
    auto array = read_final_policy(json::parse(R"([1, "a", true, false, false, true, true, "single"])"));
    ASSERT_TRUE(array);
    EXPECT_TRUE(array->editor);
    EXPECT_EQ(array->default_mode, "single");
    EXPECT_TRUE(array->isolation);

    const std::pair<const char*, const char*> cases[] = {
        {R"({"editor": null})", "invalid type: null, expected a boolean"},
        {R"({"defaultMode": null})", ""},
        {R"({"flags": 0})",
         "unknown field `flags`, expected one of `schema`, `algorithm`, `enabled57b`, `enabled60`, `color58`, `editor`, "
         "`resolveDefault`, `defaultMode`, `isolation`, `geometry`"},
    };
    for (const auto& [patch, error] : cases) {
        json v = five;
        const json add = json::parse(patch);
        // Members are assigned one by one because merge_patch treats null as a request to delete
        // the member; the null cases would then reach the reader as absent members.
        for (auto it = add.begin(); it != add.end(); ++it) v[it.key()] = it.value();
        EXPECT_EQ(reason(read_final_policy(v)), error) << patch;
    }
    // Both enabled60 and color58 are absent; the first in declared order is named, although
    // color58 sorts first.
    json missing = five;
    missing.erase("color58");
    missing.erase("enabled60");
    EXPECT_EQ(reason(read_final_policy(missing)), "missing field `enabled60`");
    EXPECT_EQ(reason(read_final_policy(json::parse(R"([1, "a", true, false])"))),
              "invalid length 4, expected struct FinalPolicy with 10 elements");
    // All ten positions are filled and the trailing 0 is the eleventh, which gets a different
    // sentence from an array that is too short.
    EXPECT_EQ(reason(read_final_policy(json::parse(R"([1, "a", true, false, false, false, false, null, true, true, 0])"))),
              "invalid length 11, expected fewer elements in array");
}

}  // namespace
}  // namespace corv
