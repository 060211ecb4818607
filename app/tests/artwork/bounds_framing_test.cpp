// The versioned framing request: its reader, the contract checked before the operation, the
// routing to the planner and the projection, and the reply wrapper.

#include "artwork/bounds_framing.hpp"

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "artwork/framing_plan.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// The 200 by 150 design area has the same 4:3 shape as the 800 by 600 source used below, and zero
// crops with scale 100 leave the framing neutral.
const json kOptions = json{{"width", 200},  {"height", 150},  {"cropL", 0},   {"cropR", 0},
                           {"cropT", 0},    {"cropB", 0},     {"scale", 100}, {"rotation", 0},
                           {"offsetX", 0},  {"offsetY", 0},   {"mode", "fill"}};

// Chains the two stages under test. A failure in the reader gets the prefix "reader: ", so a test
// that expects a bare sentence also proves that the request got past the reader.
std::expected<json, std::string> frame(json request) {
    auto read = read_framing_request(request);
    if (!read) return std::unexpected("reader: " + read.error());
    return run_bounds_framing(*read);
}

// Leaves out padding, fit and reset on purpose; tests that need them add the keys to the returned
// object.
json request(std::string operation, json analysis, std::string algorithm = "bounds70h-framing-v1") {
    return json{{"schema", 1},           {"algorithm", std::move(algorithm)}, {"operation", std::move(operation)},
                {"analysis", std::move(analysis)}, {"options", kOptions}};
}

TEST(BoundsFraming, ContractBeforeOperation) {
    // Two things are wrong here, the operation's capital letter and the algorithm version. The
    // contract sentence must win, which fixes the order of the checks.
    EXPECT_EQ(frame(request("Plan", json::object(), "bounds70h-framing-v2")).error(), "Unsupported framing contract");
    json schema2 = request("plan", json::object());
    schema2["schema"] = 2;
    EXPECT_EQ(frame(schema2).error(), "Unsupported framing contract");
    // With a valid contract the same "Plan" is now refused for itself: operation names are matched
    // with regard to case.
    EXPECT_EQ(frame(request("Plan", json::object())).error(), "Unsupported framing operation");
    EXPECT_EQ(frame(request("projectbox", json::object())).error(), "Unsupported framing operation");
}

TEST(BoundsFraming, ProjectBoxReadsTheSourceSizeFirst) {
    // The null box is unusable too, yet the missing width is what gets reported.
    EXPECT_EQ(frame(request("projectBox", json{{"height", 600}, {"box", nullptr}})).error(),
              "Unsupported framing field: width");
    // A number written as text is not converted; it fails like an absent field.
    EXPECT_EQ(frame(request("projectBox", json{{"width", "800"}, {"height", 600}})).error(),
              "Unsupported framing field: width");
    EXPECT_EQ(frame(request("projectBox", json{{"width", 800}})).error(), "Unsupported framing field: height");
    // An array has no named members, so it ends at the first field looked up.
    EXPECT_EQ(frame(request("projectBox", json::array())).error(), "Unsupported framing field: width");

    const json box{{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}};
    auto whole = frame(request("projectBox", json{{"width", 800}, {"height", 600}, {"box", box}}));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ((*whole)["schema"], 1);
    EXPECT_EQ((*whole)["algorithm"], "bounds70h-framing-v1");
    // The direct call serves as the expected value, so this test covers routing and wrapping and
    // leaves the geometry to the projection's own tests.
    auto direct = project_framing_box(box, 800, 600, kOptions);
    ASSERT_TRUE(direct);
    EXPECT_EQ((*whole)["result"], *direct);
    // Exactly schema, algorithm and result; an extra key in the reply would break this.
    EXPECT_EQ(whole->size(), 3u);
}

TEST(BoundsFraming, PlanPassesThePlannerAnswerOn) {
    // An unmeasured box is a planner answer, not a failed call: the request succeeds and the
    // sentence arrives inside result.errors.
    auto unreviewed = frame(request("plan", json{{"width", 800}, {"height", 600}, {"box", nullptr}}));
    ASSERT_TRUE(unreviewed) << unreviewed.error();
    EXPECT_EQ((*unreviewed)["result"]["errors"], json::array({"Analyze the source first."}));
    EXPECT_TRUE((*unreviewed)["result"]["options"].is_null());

    const std::string declined = "The image edge varies or contains artwork. White-background trimming is declined "
                                 "to protect pale or edge-connected content.";
    auto refused = frame(request("plan", json{{"width", 800}, {"height", 600}, {"box", nullptr}, {"declined", declined}}));
    EXPECT_EQ((*refused)["result"]["errors"], json::array({declined}));

    // Defaults: padding 0, no fit, no reset; the same as giving them.
    const json analysis{{"width", 800}, {"height", 600}, {"box", {{"x", 100}, {"y", 50}, {"width", 400}, {"height", 300}}}};
    auto defaulted = frame(request("plan", analysis));
    ASSERT_TRUE(defaulted) << defaulted.error();
    json explicit_request = request("plan", analysis);
    explicit_request["padding"] = 0;
    explicit_request["fit"] = false;
    explicit_request["reset"] = false;
    // Whole replies are compared, so a changed default for one of the three settings shows up here
    // when it alters the plan.
    EXPECT_EQ(*defaulted, *frame(explicit_request));
    auto planned = plan_bounds_framing70z(analysis, kOptions, 0, false, false);
    ASSERT_TRUE(planned);
    EXPECT_EQ((*defaulted)["result"], *planned);

    // Padding over 20 fails the call itself, so the sentence is in error() and there is no reply
    // to look into.
    json too_padded = request("plan", analysis);
    too_padded["padding"] = 20.5;
    EXPECT_EQ(frame(too_padded).error(), "Choose padding from0 to20 percent.");
}

TEST(BoundsFraming, Reader) {
    // The positional form lists schema, algorithm, operation, analysis and options; padding, fit
    // and reset may be left off the end.
    auto array = read_framing_request(json::array({1, "bounds70h-framing-v1", "plan", nullptr, nullptr}));
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->padding, 0);
    // An explicit null counts as a given analysis that holds JSON null.
    EXPECT_TRUE(array->analysis->is_null());
    // The reader takes the algorithm "a" without complaint, because the contract is checked later,
    // when the request is run.
    auto eight = read_framing_request(json::array({1, "a", "plan", nullptr, nullptr, 2.5, true, true}));
    ASSERT_TRUE(eight) << eight.error();
    EXPECT_EQ(eight->padding, 2.5);
    EXPECT_TRUE(eight->fit && eight->reset);
    EXPECT_EQ(read_framing_request(json::array({1, "a", "plan", nullptr})).error(),
              "invalid length 4, expected struct Request with 8 elements");
    json extra = request("plan", json::object());
    extra["mode"] = "alpha";
    // rfind with position 0 tests for a prefix, so the rest of the message may change freely.
    EXPECT_EQ(read_framing_request(extra).error().rfind("unknown field `mode`", 0), 0u);
    json no_options = request("plan", json::object());
    no_options.erase("options");
    EXPECT_EQ(read_framing_request(no_options).error(), "missing field `options`");
}

}  // namespace
}  // namespace corv
