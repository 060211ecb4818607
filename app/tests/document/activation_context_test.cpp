/*
 * Checks what is captured from an open document session before an activation: copies of the
 * document and its key order, the path to the body, and the options. The options start from a
 * built-in template and the body's own values are laid over it. Most tests go through a helper
 * that opens a session, edits the live document and then captures, so each test states only its
 * edit. Failures come back as exact reason strings.
 */
#include "document/activation_context.hpp"

#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "document/default_project_options.hpp"
#include "common/json_equal.hpp"
#include "common/json_reader.hpp"
#include "common/reason.hpp"
#include "document/read_model_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::kOwner;
using test::reason;

TEST(DefaultProjectOptions, TemplateText) {
    // The size counts the closing carriage return and line feed as well.
    EXPECT_EQ(kDefaultProjectOptionsText.size(), 639u);
    EXPECT_TRUE(kDefaultProjectOptionsText.ends_with("\r\n"));
    json value;
    ProjectOrderTree order;
    ASSERT_TRUE(read_json_with_order(kDefaultProjectOptionsText, value, order));
    ASSERT_EQ(order.size(), 35u);
    // A json object keeps its keys sorted, so the order in which the template lists them can only
    // be checked through the separate order tree.
    EXPECT_EQ(order.key_at(0), "width");
    EXPECT_EQ(order.key_at(13), "mode");
    EXPECT_EQ(order.key_at(34), "bagQty");
    auto parsed = parse_default_project_options();
    ASSERT_TRUE(parsed) << reason(parsed);
    EXPECT_TRUE(json_equal_exact(*parsed, value));
    // The number kinds are pinned along with the values, because an exact comparison of options
    // may tell an integer from a float.
    EXPECT_TRUE((*parsed)["width"].is_number_unsigned());
    EXPECT_TRUE((*parsed)["diameter"].is_number_float());
    EXPECT_EQ((*parsed)["size"], "SS10");
    EXPECT_EQ((*parsed)["bold"], true);
}

// The edit is made on the live document after the session is open, so it can produce states such
// as a missing body. The sessions die when this returns, so the captured context has to stand on
// its own.
std::expected<ActivationContext, std::string> capture(void (*change)(json&)) {
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, test::mixed_project(2));
    change(test::live_document(sessions, id));
    return capture_activation_context(sessions, kOwner, id, 0);
}

TEST(ActivationContext, EmptyOptionsGiveTheTemplate) {
    auto context = capture([](json& d) { d["base"]["options"] = json::object(); });
    ASSERT_TRUE(context) << reason(context);
    EXPECT_TRUE(json_equal_exact(*context->options, *parse_default_project_options()));
    EXPECT_EQ(context->options->size(), 35u);
}

TEST(ActivationContext, BodyOptionsOverlayTheTemplate) {
    // A braced pair whose first item is a string becomes an object entry, so the inner braces give
    // an object with the key hole. The two given keys replace or extend the template, and the rest
    // must stay as it was.
    auto context = capture([](json& d) { d["base"]["options"] = {{"gap", 0.8}, {"templateHole70s", {{"hole", 3}}}}; });
    ASSERT_TRUE(context) << reason(context);
    json expected = *parse_default_project_options();
    expected["gap"] = 0.8;
    expected["templateHole70s"] = {{"hole", 3}};
    EXPECT_TRUE(json_equal_exact(*context->options, expected));
}

TEST(ActivationContext, CapturesCopies) {
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, test::mixed_project(2));
    auto context = capture_activation_context(sessions, kOwner, id, 0);
    ASSERT_TRUE(context) << reason(context);
    EXPECT_EQ(context->owner, kOwner);
    EXPECT_EQ(context->session, id);
    EXPECT_EQ(context->revision, 0u);
    ASSERT_EQ(context->body_path.size(), 1u);
    EXPECT_EQ(context->body_path[0], "base");
    EXPECT_EQ(context->order.size(), sessions.sessions.at(id).order.size());
    // The pointers must differ, and emptying the stones in the captured document must leave both
    // stones in the live one.
    EXPECT_NE(context->document.get(), sessions.sessions.at(id).document.get());
    (*context->document)["base"]["stones"] = json::array();
    EXPECT_EQ(test::live_document(sessions, id)["base"]["stones"].size(), 2u);
    // The body's own options win over the template.
    EXPECT_EQ((*context->options)["gap"], 0.5);
    EXPECT_EQ((*context->options)["width"], 100);
}

TEST(ActivationContext, Failures) {
    // A missing, null or array value gives the same reason: the options must be an object, though
    // an empty one is accepted above.
    EXPECT_EQ(reason(capture([](json& d) { d["base"].erase("options"); })), "Missing native activation options");
    EXPECT_EQ(reason(capture([](json& d) { d["base"]["options"] = nullptr; })), "Missing native activation options");
    EXPECT_EQ(reason(capture([](json& d) { d["base"]["options"] = json::array(); })), "Missing native activation options");
    EXPECT_EQ(reason(capture([](json& d) { d.erase("base"); })), "Native document path corrupted");
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, test::mixed_project(1));
    EXPECT_EQ(reason(capture_activation_context(sessions, kOwner, id + 1, 0)), "Native document session unavailable");
    // The owner and id are valid here and the session is at revision 0, so it is the requested
    // revision 3 that is refused.
    EXPECT_EQ(reason(capture_activation_context(sessions, kOwner, id, 3)), "Native document owner or revision mismatch");
}

}  // namespace
}  // namespace corv
