#include "owned/reviewed_color_work.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "common/undefined_marker.hpp"
#include "document/activation_context.hpp"
#include "document/mixed_export.hpp"
#include "document/read_model_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// The retained mixed fixture (three SS10 stones with 3.0 mm holes) captured from a session.
ActivationContext capture_reviewed_fixture() {
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, test::mixed_project(3));
    auto context = capture_activation_context(sessions, test::kOwner, id, 0);
    EXPECT_TRUE(context) << reason(context);
    return context.value_or(ActivationContext{});
}

TEST(ReviewedColorLayout, GateOnTheDocument) {
    const ActivationContext context = capture_reviewed_fixture();
    ASSERT_TRUE(context.document);
    struct Case {
        const char* name;
        void (*change)(json&);
        const char* failure;  // nullptr: passes
    };
    const Case cases[] = {
        {"as captured", [](json&) {}, nullptr},
        {"recoloured", [](json& d) { d["base"]["stones"][1]["color"] = 0; }, nullptr},
        {"no layers", [](json& d) { d["base"].erase("layers"); }, "Missing retained color layers"},
        {"layers not a list", [](json& d) { d["base"]["layers"] = json::object(); }, "Missing retained color layers"},
        {"no stones", [](json& d) { d["base"].erase("stones"); }, "Missing retained color records"},
        {"no body", [](json& d) { d.erase("base"); }, "Missing retained color records"},
        {"two overlapping stones", [](json& d) { d["base"]["stones"][1]["x"] = 6.0; },
         "Reviewed colors require valid complete cutting geometry"},
        {"a stone outside the frame", [](json& d) { d["base"]["stones"][2]["y"] = 200; },
         "Reviewed colors require valid complete cutting geometry"},
        {"colour beyond the palette", [](json& d) { d["base"]["stones"][0]["color"] = 7; }, "*"},
    };
    for (const Case& c : cases) {
        json document = *context.document;
        c.change(document);
        auto radii = validate_owned_colors_layout(context, document, make_cancel_flag());
        if (c.failure == nullptr) {
            ASSERT_TRUE(radii) << c.name << ": " << reason(radii);
            EXPECT_EQ(*radii, (std::vector<double>{1.5, 1.5, 1.5})) << c.name;
        } else if (std::string(c.failure) == "*") {
            EXPECT_FALSE(radii) << c.name;  // whichever check refuses it first, never a radius list
        } else {
            EXPECT_EQ(reason(radii), c.failure) << c.name;
        }
    }
}

TEST(ReviewedColorLayout, RaisedFlagGivesNoRadii) {
    const ActivationContext context = capture_reviewed_fixture();
    ASSERT_TRUE(context.document);
    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    EXPECT_EQ(reason(validate_owned_colors_layout(context, *context.document, cancel)),
              "Native reviewed colors cancelled");
    EXPECT_EQ(reason(check_colors_cancelled(cancel)), "Native reviewed colors cancelled");
    EXPECT_TRUE(check_colors_cancelled(make_cancel_flag()));
}

TEST(ReviewedColorLayout, OnlyACompletePassingReportCounts) {
    struct Case {
        const char* name;
        json report;
        bool passes;
    };
    const Case cases[] = {
        {"complete pass", {{"pass", true}, {"truncated", false}, {"checked", 3}}, true},
        {"pass but cut short", {{"pass", true}, {"truncated", true}, {"checked", 3}}, false},
        {"pass but one stone short", {{"pass", true}, {"truncated", false}, {"checked", 2}}, false},
        {"failed", {{"pass", false}, {"truncated", false}, {"checked", 3}}, false},
        {"checked not a count", {{"pass", true}, {"checked", 3.0}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(mixed_report_passes_all(c.report, 3), c.passes) << c.name;
}

// The policy's prepare input for the fixture's stones, as the colour job builds it.
json reviewed_prepare_input(const json& stones, const json& layers) {
    return {{"list", stones},         {"layers", layers}, {"current", stones},   {"currentLayers", layers},
            {"sameList", true},       {"excluded", json::array()}, {"prepared", json::array()},
            {"clusters", json::array()}, {"config", {{"mode", "legacy"}, {"cap", 8}}}};
}

TEST(ReviewedColorPolicyStep, HostTokenLeavesInputMarkersAlone) {
    const ActivationContext context = capture_reviewed_fixture();
    ASSERT_TRUE(context.document);
    const json& base = (*context.document)["base"];
    auto plain = run_color_policy_step("prepare", reviewed_prepare_input(base["stones"], base["layers"]), make_cancel_flag());
    ASSERT_TRUE(plain) << reason(plain);
    EXPECT_EQ((*plain)["free"], json::array({0, 1, 2}));

    // A marker of the first host token already in the input is a value the host did not write:
    // the step takes the next token, so the stone counts as coloured by hand and is not free.
    json stones = base["stones"];
    stones[0]["perStoneManual59"] = {{std::string(kUndefinedMarkerKey), "00000000-0000-4000-8000-000000000000"}};
    auto marked = run_color_policy_step("prepare", reviewed_prepare_input(stones, base["layers"]), make_cancel_flag());
    ASSERT_TRUE(marked) << reason(marked);
    EXPECT_EQ((*marked)["free"], json::array({1, 2}));

    EXPECT_FALSE(run_color_policy_step("unknown", reviewed_prepare_input(stones, base["layers"]), make_cancel_flag()));
}

}  // namespace
}  // namespace corv
