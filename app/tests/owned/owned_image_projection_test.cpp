/*
 * Exercises the projection of an owned image document to stone radii and a pass or fail report,
 * along with the two colour helpers and the cancel check. The projection tests capture a context
 * from a fixture and then pass a document beside it, often an altered copy, so the context stays
 * fixed while the document varies. Broken records come back as a failure whose reason text is
 * compared; stones that merely clash still project, with a report that does not pass.
 */
#include "owned/owned_image_projection.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "document/activation_context.hpp"
#include "document/session_opening.hpp"
#include "owned/owned_image_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// The sessions end with this function, so the callers rely on the returned context, its document
// included, outliving them.
ActivationContext capture_image_fixture(const json& document) {
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, document);
    return test::captured_context(sessions, test::kOwner, id);
}

TEST(OwnedImageHelpers, LayersFromColours) {
    // The null and the 5 go through unchanged: the helper wraps each entry without checking that
    // it is a colour.
    const json colors = json::array({"#112233", "#AABBCC", nullptr, 5});
    const json expected = json::array({{{"color", "#112233"}, {"hidden", false}},
                                       {{"color", "#AABBCC"}, {"hidden", false}},
                                       {{"color", nullptr}, {"hidden", false}},
                                       {{"color", 5}, {"hidden", false}}});
    EXPECT_EQ(color_layers_from_colors(colors), expected);
    EXPECT_EQ(color_layers_from_colors(json::array()), json::array());
}

// The search yields a pointer to the first matching object in list order, or null.
TEST(OwnedImageHelpers, ObjectWithColourFoldsAsciiCaseOnly) {
    const json list = json::array({
        "#abcdef",                                      // not an object
        {{"color", 7}},                                 // colour not a text
        {{"color", "#abcdef "}, {"n", 0}},              // one byte longer
        {{"color", "#ABCDEF"}, {"n", 1}},
        {{"color", "#abcdef"}, {"n", 2}},
        {{"color", "#ÀBCDEF"}, {"n", 3}},
    });
    struct Case {
        const char* name;
        json probe;
        int found;  // "n" of the match, -1 for none
    };
    // "#AbCdEf" fits both entry 1 and entry 2, and the earlier one wins. In UTF-8, À and à differ
    // only in their second byte, 0x80 against 0xA0; folding stops at ASCII, so they stay
    // different. The probe of 7 equals the list's own 7 and still finds nothing, because only text
    // colours take part.
    const Case cases[] = {
        {"other case", {{"color", "#AbCdEf"}}, 1},
        {"trailing blank", {{"color", "#abcdef  "}}, -1},
        {"exact trailing blank", {{"color", "#abcdef "}}, 0},
        {"no such colour", {{"color", "#000000"}}, -1},
        {"beyond ASCII is compared as bytes", {{"color", "#àBCDEF"}}, -1},
        {"probe colour not a text", {{"color", 7}}, -1},
        {"probe not an object", "#abcdef", -1},
    };
    for (const Case& c : cases) {
        const json* match = find_object_with_color(list, c.probe);
        if (c.found < 0) {
            EXPECT_EQ(match, nullptr) << c.name;
        } else {
            // This has to stop the test on null, since the next line reads through the pointer.
            ASSERT_NE(match, nullptr) << c.name;
            EXPECT_EQ(match->at("n"), c.found) << c.name;
        }
    }
    EXPECT_EQ(find_object_with_color(json::object(), json{{"color", "#abcdef"}}), nullptr);
}

TEST(OwnedImageProjection, RadiiAndReportOfTheWholeDocument) {
    const ActivationContext context = capture_image_fixture(test::image_owner_project());
    ASSERT_TRUE(context.document);
    auto projection = project_owned_image(context, *context.document, make_cancel_flag());
    ASSERT_TRUE(projection) << reason(projection);
    // The radii follow the stones: 40 of 1.5, then six of 1.3, which makes the 46 that the report
    // counts as checked.
    std::vector<double> expected(40, 1.5);
    expected.insert(expected.end(), 6, 1.3);
    EXPECT_EQ(projection->radii, expected);
    EXPECT_EQ(projection->report.at("pass"), true);
    EXPECT_EQ(projection->report.at("checked"), 46);

    // Hidden layers do not shorten the inspection: the colour layers are left out of it.
    json hidden = *context.document;
    hidden["base"]["layers"][0]["hidden"] = true;
    auto all = project_owned_image(context, hidden, make_cancel_flag());
    ASSERT_TRUE(all) << reason(all);
    EXPECT_EQ(all->report.at("checked"), 46);
}

TEST(OwnedImageProjection, DocumentChecks) {
    const ActivationContext context = capture_image_fixture(test::image_owner_project());
    ASSERT_TRUE(context.document);
    struct Case {
        const char* name;
        void (*change)(json&);
        // A "*" accepts any failure without fixing its wording; other text must match exactly.
        const char* failure;  // nullptr: projected, with a failing report
    };
    const Case cases[] = {
        {"no stones", [](json& d) { d["base"].erase("stones"); }, "Missing native mixed image records"},
        {"no body", [](json& d) { d.erase("base"); }, "Missing native mixed image records"},
        {"layers not a list", [](json& d) { d["base"]["layers"] = json::object(); }, "Missing image palette"},
        {"stone of an unknown owner", [](json& d) { d["base"]["stones"][0]["owner70a"] = "t65-gone"; }, "*"},
        {"two image stones overlap", [](json& d) { d["base"]["stones"][1]["x"] = 6.0; }, nullptr},
        {"a text stone leaves the frame", [](json& d) { d["base"]["stones"][45]["y"] = 79.5; }, nullptr},
    };
    for (const Case& c : cases) {
        // Each case changes its own copy, so one case's damage cannot reach the next.
        json document = *context.document;
        c.change(document);
        auto projection = project_owned_image(context, document, make_cancel_flag());
        if (c.failure == nullptr) {
            ASSERT_TRUE(projection) << c.name << ": " << reason(projection);
            EXPECT_EQ(projection->report.at("pass"), false) << c.name;
        } else if (std::string(c.failure) == "*") {
            EXPECT_FALSE(projection) << c.name;
        } else {
            EXPECT_EQ(reason(projection), c.failure) << c.name;
        }
    }
}

TEST(OwnedImageProjection, RaisedFlag) {
    const ActivationContext context = capture_image_fixture(test::image_owner_project());
    ASSERT_TRUE(context.document);
    const CancelFlag cancel = make_cancel_flag();
    // Passing before the flag is raised shows that the refusal below comes from raising it.
    EXPECT_TRUE(check_image_job_cancelled(cancel));
    raise_cancel_flag(cancel);
    EXPECT_EQ(reason(check_image_job_cancelled(cancel)), "Native image regeneration cancelled");
    EXPECT_EQ(reason(project_owned_image(context, *context.document, cancel)), "Native image regeneration cancelled");
}

}  // namespace
}  // namespace corv
