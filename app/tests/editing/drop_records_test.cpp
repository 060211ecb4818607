// The typed records of the drop and edit commands: required and optional keys, defaults, integer
// kinds and the array form.

#include "editing/drop_records.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "common/reason.hpp"
#include "common/shared_arg_records.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using test::reason;

// The object form with just the required keys: operation, mathProfile and options.density are left
// out so that their defaults can be tested. Each call returns a fresh value, which a test may edit
// freely.
json drop_request() {
    return json{{"schema", 1},
                {"algorithm", "ordinary-drop-home70w-v1"},
                {"points", json::array({{{"x", 3}, {"y", 4}}})},
                {"ignore", json::array({0})},
                {"changes", json::array()},
                {"options", {{"width", 100}, {"height", 80}, {"diameter", 2.8}, {"holeExtra", 0.2}, {"gap", 0.3}}},
                {"zoom", 4}};
}

TEST(DropRecords, ReadingRules) {
    // The builders take i as json, not as an integer, so that -1 and 2.5 reach the readers with
    // their own number kind. The same holds for the schema below.
    const auto edit_change = [](json i) { return json{{"i", i}, {"stone", {{"x", 1}, {"y", 2}, {"radius", 1}}}}; };
    const auto drop_change = [](json i) { return json{{"i", i}, {"x", 1}, {"y", 2}}; };
    const auto edit_point = [](json i) { return json{{"i", i}, {"x", 1}, {"y", 2}, {"radius", 1}, {"locked", false}}; };
    const auto identity = [](json schema) {
        return json{{"schema", schema}, {"projectId", "p"}, {"revision", 1}, {"sourceRevision", 2}, {"session", 3}};
    };
    // One key is removed at the top level and one inside options, since a missing field must be
    // reported from the nested record as well.
    json no_zoom = drop_request();
    no_zoom.erase("zoom");
    json no_gap = drop_request();
    no_gap["options"].erase("gap");
    json with_nonce = identity(1);
    with_nonce["nonce"] = 5;

    struct Case {
        const char* what;
        std::string error;
    };
    // Each read happens while this table is built, and an accepted input leaves an empty text. The
    // rows carry no expected value of their own: row n belongs to entry n of the list that
    // follows.
    const Case cases[] = {
        {"request without zoom", reason(read_drop_request(no_zoom))},
        {"request without gap", reason(read_drop_request(no_gap))},
        {"EditChange i -1", reason(read_edit_change(edit_change(-1)))},
        {"DropChange i -1", reason(read_drop_change(drop_change(-1)))},
        {"EditPoint i -1", reason(read_edit_point(edit_point(-1)))},
        {"EditChange i 2.5", reason(read_edit_change(edit_change(2.5)))},
        {"DropChange i 2.5", reason(read_drop_change(drop_change(2.5)))},
        {"EditPoint i 2.5", reason(read_edit_point(edit_point(2.5)))},
        {"schema 4294967295", reason(read_edit_identity(identity(4294967295ULL)))},
        {"schema 4294967296", reason(read_edit_identity(identity(4294967296ULL)))},
        {"identity with nonce", reason(read_edit_identity(with_nonce))},
        {"identity as array", reason(read_edit_identity(json::array({1, "p", 1, 2, 3})))},
        {"identity array too long", reason(read_edit_identity(json::array({1, "p", 1, 2, 3, 4})))},
    };
    // The index of a change is signed, so -1 is accepted there, while that of an EditPoint is
    // unsigned and refuses it as a bad value. A fraction is refused by all three as a bad type.
    // The schema is 32 bits wide: 4294967295 is the largest that fits, and one more fails.
    const std::string expected[] = {
        "missing field `zoom`",
        "missing field `gap`",
        "",
        "",
        "invalid value: integer `-1`, expected u64",
        "invalid type: floating point `2.5`, expected i64",
        "invalid type: floating point `2.5`, expected i64",
        "invalid type: floating point `2.5`, expected u64",
        "",
        "invalid value: integer `4294967296`, expected u32",
        "unknown field `nonce`, expected one of `schema`, `projectId`, `revision`, `sourceRevision`, `session`",
        "",
        "invalid length 6, expected fewer elements in array",
    };
    // The loop runs to the length of cases, so a new case needs its expected text added at the
    // same position.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].error, expected[i]) << cases[i].what;
}

TEST(DropRecords, DefaultsAndKinds) {
    // The absent texts read as empty rather than as an error, and the absent density becomes 100.
    // Every later check dereferences the result, hence the ASSERT.
    auto request = read_drop_request(drop_request());
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->operation, "");
    EXPECT_EQ(request->math_profile, "");
    EXPECT_EQ(request->options.density, 100);
    EXPECT_EQ(request->options.gap, 0.3);
    EXPECT_EQ(request->zoom, 4.0);
    EXPECT_EQ(request->ignore, (std::vector<std::uint64_t>{0}));
    ASSERT_EQ(request->points->size(), 1u);

    // The same request with the three optional keys given: 90 must replace the default density of
    // 100.
    json full = drop_request();
    full["operation"] = "check";
    full["mathProfile"] = "v8-rounded-static-rgb-v1";
    full["options"]["density"] = 90;
    request = read_drop_request(full);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->operation, "check");
    EXPECT_EQ(request->math_profile, "v8-rounded-static-rgb-v1");
    EXPECT_EQ(request->options.density, 90);

    // The array form: seven values at least, nine at most.
    const json array = json::array({1, "a", json::array(), json::array(), json::array(), drop_request()["options"], 2});
    // The values go by position here, and options may still be an object inside the array. The
    // algorithm "a" passes because the reader takes any text.
    EXPECT_TRUE(read_drop_request(array)) << reason(read_drop_request(array));
    json longer = array;
    // Seven values and three more make ten, one past the limit; the message names the full length.
    for (json extra : {json("check"), json("p"), json("x")}) longer.push_back(extra);
    EXPECT_EQ(reason(read_drop_request(longer)), "invalid length 10, expected fewer elements in array");

    // The coordinates are given as integers and must come out as floating point numbers.
    auto change = read_drop_change(json{{"i", 2}, {"x", 3}, {"y", -4}});
    ASSERT_TRUE(change);
    EXPECT_EQ(change->x, 3.0);
    EXPECT_EQ(change->y, -4.0);

    // Arrays may be nested: the query is operation, changes, zoom, and its change is i, x, y, with
    // -1 allowed as the index here too.
    auto query = read_drop_query(json::array({"preview", json::array({json::array({-1, 1.5, 2})}), 8}));
    ASSERT_TRUE(query) << query.error();
    EXPECT_EQ(query->operation, "preview");
    ASSERT_EQ(query->changes.size(), 1u);
    EXPECT_EQ(query->changes[0].i, -1);
    EXPECT_EQ(reason(read_drop_query(json{{"operation", "check"}, {"changes", json::array()}})), "missing field `zoom`");

    // These options need no diameter or hole allowance. Density again falls back to 100, but gap
    // has no default.
    auto options = read_edit_options(json{{"width", 10}, {"height", 20}, {"gap", 0.5}});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->density, 100);
    EXPECT_EQ(reason(read_edit_options(json{{"width", 10}, {"height", 20}})), "missing field `gap`");

    const json edit = {{"schema", 1},
                       {"algorithm", "repair70s-context70w-v1"},
                       {"points", json::array({{{"x", 1}, {"y", 2}, {"radius", 1}}})},
                       {"ignore", json::array({0})},
                       {"changes", json::array({{{"i", -1}, {"stone", {{"x", 5}, {"y", 5}, {"radius", 1}}}}})},
                       {"options", {{"width", 10}, {"height", 20}, {"gap", 0.5}}}};
    auto edit_request = read_edit_check_request(edit);
    // The nested records are read along with the request: the index -1 survives, and options
    // without a density get 100.
    ASSERT_TRUE(edit_request) << edit_request.error();
    EXPECT_EQ(edit_request->options.density, 100);
    EXPECT_EQ(edit_request->changes[0].i, -1);
    json extra = edit;
    // The drop request requires zoom, but this record does not know it and refuses it instead of
    // ignoring it. Just the start of the message is compared, so the list of allowed keys is not
    // fixed here.
    extra["zoom"] = 1;
    EXPECT_TRUE(reason(read_edit_check_request(extra)).starts_with("unknown field `zoom`"));

    auto flags = read_protected_flags(json::array({true, false}));
    ASSERT_TRUE(flags);
    EXPECT_EQ(*flags, (std::vector<bool>{true, false}));
    // Numbers are not converted to flags: 1 is a type error, not true.
    EXPECT_EQ(reason(read_protected_flags(json::array({1}))), "invalid type: integer `1`, expected a boolean");
}

}  // namespace
}  // namespace corv
