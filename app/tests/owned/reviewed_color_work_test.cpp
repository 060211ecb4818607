/*
 * Takes the reviewed colour work from a captured session to a job that can be applied, and checks
 * the gates on the way. prepare_owned_colors turns a context into begin data,
 * generate_owned_colors_g169 turns that into a result with a new document, order tree and preview,
 * and revalidate_color_result turns the result into the job, so the calls must come in that order.
 * The layout gate, the report check and the policy step are also called directly. Most tests copy
 * a good value, spoil one part of it and expect an exact refusal.
 */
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
#include "document/session_opening.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// The retained mixed fixture (three SS10 stones with 3.0 mm holes) captured from a session.
ActivationContext capture_reviewed_fixture() {
    // The sessions end with this function while the context lives on in the test. The context
    // therefore has to keep its document alive itself, which it does through a shared pointer.
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, test::mixed_project(3));
    return test::captured_context(sessions, test::kOwner, id);
}

TEST(ReviewedColorLayout, GateOnTheDocument) {
    const ActivationContext context = capture_reviewed_fixture();
    ASSERT_TRUE(context.document);
    struct Case {
        const char* name;
        void (*change)(json&);
        const char* failure;  // nullptr: passes
    };
    // With the whole body gone both lists are missing, and the stone records are the ones
    // reported. Moving a stone in x or y is refused for its geometry, while a new colour within
    // the palette leaves the layout valid.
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
        // The gate takes the document apart from the context. The edit goes into a copy, so the
        // context still holds the captured document for the next case.
        json document = *context.document;
        c.change(document);
        auto radii = validate_owned_colors_layout(context, document, make_cancel_flag());
        if (c.failure == nullptr) {
            ASSERT_TRUE(radii) << c.name << ": " << reason(radii);
            // The radii are half the hole diameter, 3.0 / 2 = 1.5, one for each of the three
            // stones. Recolouring a stone does not change them.
            EXPECT_EQ(*radii, (std::vector<double>{1.5, 1.5, 1.5})) << c.name;
        } else if (std::string(c.failure) == "*") {
            EXPECT_FALSE(radii) << c.name;  // whichever check refuses it first, never a radius list
        } else {
            EXPECT_EQ(reason(radii), c.failure) << c.name;
        }
    }
}

// The document is the captured one that passes the gate above, so only the flag can cause the
// refusal. The last check shows that a flag not raised lets the work go on.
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
    // The caller gives the number of stones it expects, here 3. A report that passes but has
    // checked only 2 therefore does not count, and neither does one that was cut short.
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
    // The same stones stand under both "list" and "current", which is what "sameList" states. A
    // test that changes a stone has to do so before calling this, or the two would differ.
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
    // No stone is coloured by hand yet, so all three indices are free. This is the result the
    // marked run below is compared with.
    EXPECT_EQ((*plain)["free"], json::array({0, 1, 2}));

    // A marker of the first host token already in the input is a value the host did not write:
    // the step takes the next token, so the stone counts as coloured by hand and is not free.
    json stones = base["stones"];
    // Were this object taken for the host's own undefined value, stone 0 would count as having no
    // manual colour and the free list would stay 0, 1, 2. The expected list is 1, 2.
    stones[0]["perStoneManual59"] = {{std::string(kUndefinedMarkerKey), "00000000-0000-4000-8000-000000000000"}};
    auto marked = run_color_policy_step("prepare", reviewed_prepare_input(stones, base["layers"]), make_cancel_flag());
    ASSERT_TRUE(marked) << reason(marked);
    EXPECT_EQ((*marked)["free"], json::array({1, 2}));

    EXPECT_FALSE(run_color_policy_step("unknown", reviewed_prepare_input(stones, base["layers"]), make_cancel_flag()));

    // The job's own input is not copied for "prepare", and comes back as it was, refused or not.
    for (const char* operation : {"prepare", "unknown"}) {
        json input = reviewed_prepare_input(stones, base["layers"]);
        // The copy is taken before the call because the step receives the input itself and could
        // leave it altered, also when it refuses the operation.
        const json before = input;
        (void)run_color_policy_step(operation, input, make_cancel_flag());
        EXPECT_EQ(input, before) << operation;
    }
}

// The fixture's context with a legacy colour on the first and last stone and the middle stone
// coloured by hand (the policy leaves it alone).
ActivationContext capture_recolour_fixture() {
    // The stones are edited before the session opens, so the captured document and its order tree
    // both include the new members. Stones 0 and 2 stay free for the policy, and stone 1 does not.
    DocumentSessions sessions;
    json document = test::mixed_project(3);
    json& stones = document["base"]["stones"];
    stones[0]["legacyHex70"] = "#112233";
    stones[2]["legacyHex70"] = "#112233";
    stones[1]["perStoneManual59"] = "#445566";
    const std::uint64_t id = test::open_session(sessions, document);
    return test::captured_context(sessions, test::kOwner, id);
}

TEST(ReviewedColorGeneration, OnlyChangedColorMembersGetNewOrderNodes) {
    const ActivationContext context = capture_recolour_fixture();
    auto begun = prepare_owned_colors(context, OwnedColorParams{OwnedColorMode::legacy, 8});
    ASSERT_TRUE(begun) << reason(begun);
    EXPECT_EQ(begun->prepared["free"], json::array({0, 2}));
    // No pixel bytes are handed over, and the legacy mode completes without them.
    auto result = generate_owned_colors_g169(*begun, {}, make_cancel_flag());
    ASSERT_TRUE(result) << reason(result);
    const std::vector<std::string> path = {"base", "stones"};
    // The tests below compare node addresses, not contents. An unchanged stone must share its node
    // with the captured tree, while a stone that gained a member needs a node of its own, since
    // changing the shared one would alter the captured order too.
    const OrderNode* before = order_tree_get(context.order, path);
    const OrderNode* after = order_tree_get(result->order, path);
    ASSERT_TRUE(before != nullptr && after != nullptr);
    EXPECT_EQ(after->child_ptr_at(1), before->child_ptr_at(1));  // the hand-coloured stone
    EXPECT_NE(after->child_ptr_at(0), before->child_ptr_at(0));  // gained its policy colour
    // Members the document already holds with equal values keep their nodes too.
    EXPECT_EQ(order_tree_get(result->order, std::vector<std::string>{"integration", "color", "cap"}),
              order_tree_get(context.order, std::vector<std::string>{"integration", "color", "cap"}));
    EXPECT_EQ(result->preview["radii"], json::array({1.5, 1.5, 1.5}));
    // The stone's legacyHex70 value "#112233" becomes its policy colour in autoColor70.
    EXPECT_EQ((*result->document)["base"]["stones"][0]["autoColor70"], "#112233");

    auto job = revalidate_color_result(*result);
    ASSERT_TRUE(job) << reason(job);
    // Both comparisons are of pointers: the job starts from the very document that was captured
    // and carries the very document that was generated, not equal copies.
    EXPECT_EQ(job->started, context.document);
    EXPECT_EQ(job->document, result->document);
}

// Generate's verdict covers a stored result only while the result holds the very values its check
// read: an equal copy of any of them is another value and gets the gate in full.
TEST(ReviewedColorGeneration, TheCheckCoversOnlyTheValuesItRead) {
    const ActivationContext context = capture_recolour_fixture();
    auto begun = prepare_owned_colors(context, OwnedColorParams{OwnedColorMode::legacy, 8});
    ASSERT_TRUE(begun) << reason(begun);
    auto result = generate_owned_colors_g169(*begun, {}, make_cancel_flag());
    ASSERT_TRUE(result) << reason(result);
    // The untouched result must be covered first, otherwise the refusals in the loop below would
    // prove nothing.
    EXPECT_TRUE(color_layout_check_covers(*result));

    using Change = void (*)(OwnedColorsResult&);
    // Most of these swaps keep the content and change only the address, so a check that compared
    // values would still accept them. The others drop the stones text or the passed check, or move
    // the revision on by one.
    const std::pair<const char*, Change> changes[] = {
        {"an equal document", [](OwnedColorsResult& r) { r.document = std::make_shared<const json>(*r.document); }},
        {"an equal order child",
         [](OwnedColorsResult& r) { r.order.put(r.order.key_at(0), std::make_shared<OrderNode>(*r.order.child_at(0))); }},
        {"equal options", [](OwnedColorsResult& r) { r.context.options = std::make_shared<json>(*r.context.options); }},
        {"no stones text", [](OwnedColorsResult& r) { r.stones_text = nullptr; }},
        {"another revision", [](OwnedColorsResult& r) { r.context.revision += 1; }},
        {"no passed check", [](OwnedColorsResult& r) { r.checked = nullptr; }},
    };
    for (const auto& [name, change] : changes) {
        // Every case starts from a new copy of the result, so one swap is judged at a time.
        OwnedColorsResult changed = *result;
        change(changed);
        EXPECT_FALSE(color_layout_check_covers(changed)) << name;
    }

    // A stored document whose first two stones share a place: refused whatever the session says.
    OwnedColorsResult moved = *result;
    // The stored document is shared with the good result, which is used again below. It is copied
    // in full before stone 1 is put on the place of stone 0.
    auto overlapping = std::make_shared<json>(*moved.document);
    (*overlapping)["base"]["stones"][1]["x"] = (*overlapping)["base"]["stones"][0]["x"];
    (*overlapping)["base"]["stones"][1]["y"] = (*overlapping)["base"]["stones"][0]["y"];
    moved.document = overlapping;
    // The replaced document is no longer the one that was checked, so the earlier verdict does not
    // cover it and the layout is examined even when the session is said to be unchanged.
    for (const bool session_unchanged : {true, false}) {
        EXPECT_EQ(reason(revalidate_color_result(moved, session_unchanged)),
                  "Reviewed colors require valid complete cutting geometry");
    }
    // A raised flag stops the apply's check on either road.
    for (const bool session_unchanged : {true, false}) {
        OwnedColorsResult cancelled = *result;
        // The copied result still points at the flag of the original. It gets a flag of its own
        // before one is raised, because the raised flag would otherwise cancel the runs on the
        // good result that follow.
        cancelled.cancel = make_cancel_flag();
        cancelled.cancel->store(true);
        EXPECT_EQ(reason(revalidate_color_result(cancelled, session_unchanged)), kReviewedColorsCancelled);
    }
    // The unspoiled result passes with either value and hands on its own document.
    for (const bool session_unchanged : {true, false}) {
        auto job = revalidate_color_result(*result, session_unchanged);
        ASSERT_TRUE(job) << reason(job);
        EXPECT_EQ(job->document, result->document);
    }
}

// The policy input given stones of its own (begin lends the captured document's), so that a case can
// make the policy hand back changed stones: the list, with `current` kept equal.
json& own_policy_stones(OwnedColorsBegin& b) {
    // Both lists become copies, so an edit does not reach the captured document. The returned
    // reference is to "list" only: the caller repeats its edit on "current", and must do so after
    // this call, which overwrites both.
    b.input["current"] = (*b.context.document)["base"]["stones"];
    return b.input["list"] = (*b.context.document)["base"]["stones"];
}

TEST(ReviewedColorGeneration, RefusalsOfTheBeginData) {
    const ActivationContext context = capture_recolour_fixture();
    auto prepared = prepare_owned_colors(context, OwnedColorParams{OwnedColorMode::legacy, 8});
    ASSERT_TRUE(prepared) << reason(prepared);
    using Change = void (*)(OwnedColorsBegin&, std::vector<std::uint8_t>&, CancelFlag&);
    // A change can reach the begin data, the uploaded bytes and the cancel flag, the three inputs
    // of the generation.
    struct Case {
        const char* name;
        Change change;
        const char* failure;
    };
    const Case cases[] = {
        {"a raised flag", [](OwnedColorsBegin&, std::vector<std::uint8_t>&, CancelFlag& c) { raise_cancel_flag(c); },
         "Native reviewed colors cancelled"},
        {"short upload", [](OwnedColorsBegin& b, std::vector<std::uint8_t>& p, CancelFlag&) { b.expected = 8, p.resize(4); },
         "Reviewed color preview upload incomplete"},
        {"no allocation",
         [](OwnedColorsBegin& b, std::vector<std::uint8_t>& p, CancelFlag&) {
             // The expected size and the bytes handed over are both 4, so the upload check passes
             // and the missing allocation is what gets reported.
             b.expected = 4, p.resize(4), b.prepared.erase("free");
         },
         "Missing native color allocation"},
        {"free index outside the stones",
         [](OwnedColorsBegin& b, std::vector<std::uint8_t>& p, CancelFlag&) {
             // Three stones have the indices 0 to 2, so 3 is the first one outside. The valid 0
             // beside it does not save the list.
             b.expected = 4, p.resize(4), b.prepared["free"] = {0, 3};
         },
         "Invalid native color index"},
        {"the policy moves a stone",
         [](OwnedColorsBegin& b, std::vector<std::uint8_t>&, CancelFlag&) {
             // The captured document keeps the old x, so the stones that come back from the policy
             // differ from it in a member that is not a colour.
             own_policy_stones(b)[0]["x"] = 6.0;
             b.input["current"][0]["x"] = 6.0;
         },
         "Reviewed colors changed physical or retained metadata"},
        {"the policy locks a stone",
         [](OwnedColorsBegin& b, std::vector<std::uint8_t>&, CancelFlag&) {
             // A member that is added is refused just like one that is changed, even when it does
             // not touch the geometry.
             own_policy_stones(b)[2]["locked"] = true;
             b.input["current"][2]["locked"] = true;
         },
         "Reviewed colors changed physical or retained metadata"},
        {"the policy drops a member of a stone",
         [](OwnedColorsBegin& b, std::vector<std::uint8_t>&, CancelFlag&) {
             // A member that is gone counts as a change too, so comparing only the members that
             // came back would not be enough.
             own_policy_stones(b)[1].erase("y");
             b.input["current"][1].erase("y");
         },
         "Reviewed colors changed physical or retained metadata"},
    };
    for (const Case& c : cases) {
        // The begin data is copied for each case, so the edits do not build up in the prepared
        // value. The pixels are declared inside the loop because each call moves them away.
        OwnedColorsBegin begun = *prepared;
        std::vector<std::uint8_t> pixels;
        CancelFlag cancel = make_cancel_flag();
        c.change(begun, pixels, cancel);
        EXPECT_EQ(reason(generate_owned_colors_g169(begun, std::move(pixels), cancel)), c.failure) << c.name;
    }
}

TEST(ReviewedColorGeneration, FootprintsAndChangedFields) {
    // The sizes it knows give a diameter, and an unknown name gives no value instead of a default.
    EXPECT_EQ(color_footprint_diameter("SS16"), 4.0);
    EXPECT_EQ(color_footprint_diameter("SS20"), 4.8);
    EXPECT_EQ(color_footprint_diameter("SS10"), 2.8);
    EXPECT_EQ(color_footprint_diameter("SS7"), std::nullopt);

    // The old list holds one proper record at index 0 and the bare number 5 at index 1. Index 2
    // lies past its end.
    const json old = json::array({{{"color", 1}, {"legacyHex70", "#112233"}}, 5});
    const json one = 1;
    const json one_float = 1.0;
    const json text = "#112233";
    // A null result means there is nothing to write: either no new value was given or the old
    // record already holds it. Otherwise the caller gets back the pointer it passed in, not a
    // copy.
    EXPECT_EQ(changed_color_field(nullptr, old, 0, "color"), nullptr);
    EXPECT_EQ(changed_color_field(&one, old, 0, "color"), nullptr);
    // JSON numbers 1 and 1.0 compare equal, so the function has to look at the number type as well
    // to report this as a change.
    EXPECT_EQ(changed_color_field(&one_float, old, 0, "color"), &one_float);  // 1 and 1.0 differ
    EXPECT_EQ(changed_color_field(&text, old, 0, "legacyHex70"), nullptr);
    // The old record has no such member, so the value counts as changed.
    EXPECT_EQ(changed_color_field(&text, old, 0, "autoColor70"), &text);
    EXPECT_EQ(changed_color_field(&one, old, 1, "color"), &one);  // the old record is not an object
    EXPECT_EQ(changed_color_field(&one, old, 2, "color"), &one);  // no old record
}

}  // namespace
}  // namespace corv
