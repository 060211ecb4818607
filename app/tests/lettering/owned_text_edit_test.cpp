/*
 * Checks that an edit to one text object of a retained lettering project changes that text and
 * leaves the rest as it was. A test opens a context, hands it to apply_owned_text_edit with a
 * recolour or removal intent and a cancel flag, and inspects the document and member order that
 * come back. An edit that changes nothing returns the context's own document, so tests compare
 * pointers as well as contents. Refusals are compared as whole sentences. Written output is read
 * through edited_text, which encodes the document with its recorded order, so member order is
 * tested too.
 */
#include "lettering/owned_text_edit.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/ordered_json_writer.hpp"
#include "common/reason.hpp"
#include "common/test_file_support.hpp"
#include "lettering/retained_lettering_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// One flag shared by the tests that must run to completion. Nothing raises it here; the
// cancellation test makes its own flag, because raising this one would cancel every later edit in
// the process.
const CancelFlag& live_flag() {
    static const CancelFlag flag = make_cancel_flag();
    return flag;
}

TextEditIntent recolor_intent(const char* id, const char* hex) { return text_intent::Recolor{id, hex}; }
TextEditIntent removal(const char* id) { return text_intent::Remove{id}; }

// A failed encoding is reported with EXPECT, since ASSERT cannot be used in a function that
// returns a value. The caller then goes on with an empty string, in which a check that some text
// is absent would pass; the failure recorded here is what marks the test.
std::string edited_text(const OwnedTextEdit& edit) {
    auto text = encode_ordered_project_json(*edit.document, &edit.order);
    EXPECT_TRUE(text) << reason(text);
    return text ? *text : std::string();
}

std::string golden(const char* name) {
    // Line ends at the end of the stored file are dropped because the encoded text is compared as
    // it stands. Line ends inside the file still count.
    std::string text = test::read_file(std::string(CORV_TEST_DATA_DIR) + "/lettering/" + name);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

TEST(OwnedTextEdit, RecolourKeepsMemberOrderAndRebuildsOwners) {
    test::LetteringSession session(test::lettering_project_text());
    const ActivationContext context = session.context();
    auto edited = apply_owned_text_edit(context, recolor_intent(test::kTextOne, "#22AA44"), live_flag());
    ASSERT_TRUE(edited) << reason(edited);
    // Plain stones first in their order and member order, then each text's stones grouped; the new
    // colour is a fourth layer, written lower-case; the owner records follow the owner template.
    const std::string text = edited_text(*edited);
    EXPECT_EQ(text, golden("recolored_text.json"));
    // The composed colours of the stones are dropped along with the regrouping, so their member
    // name may not occur anywhere in the text.
    EXPECT_EQ(text.find("literalHex65"), std::string::npos);
    EXPECT_NE(text.find(R"("t65-one":{"kind":"text","size":"SS8","holeExtra":0.2,"diameter70s":2.4,)"
                        R"("holeDiameter70s":2.6})"),
              std::string::npos);
    EXPECT_EQ(edited->document->at("typography").at("objects").at(0).at("color"), "#22aa44");
    // The session's own context is untouched.
    EXPECT_EQ(context.document->at("typography").at("objects").at(0).at("color"), "#445566");
}

TEST(OwnedTextEdit, UnchangedOrFullRecolourByHowTheColourIsWritten) {
    test::LetteringSession session(test::lettering_project_text());
    const ActivationContext context = session.context();
    auto same = apply_owned_text_edit(context, recolor_intent(test::kTextTwo, "#abcdef"), live_flag());
    ASSERT_TRUE(same) << reason(same);
    // Pointer equality is stricter than equal contents: an edit without effect must hand back the
    // same document object, not a rebuilt one.
    EXPECT_EQ(same->document.get(), context.document.get());
    // A well-formed id that no object carries is not an error. It takes the same unchanged way out
    // as a repeated colour.
    auto unknown = apply_owned_text_edit(context, removal("t65-nobody"), live_flag());
    ASSERT_TRUE(unknown) << reason(unknown);
    EXPECT_EQ(unknown->document.get(), context.document.get());

    // The same colour in other letter case goes through the whole recolour: every text reused, the
    // stones regrouped and their composed colours gone, the colour stored in lower case.
    auto other_case = apply_owned_text_edit(context, recolor_intent(test::kTextTwo, "#ABCDEF"), live_flag());
    ASSERT_TRUE(other_case) << reason(other_case);
    EXPECT_NE(other_case->document.get(), context.document.get());
    const json& after = *other_case->document;
    EXPECT_EQ(after["typography"]["objects"][1]["color"], "#abcdef");
    // The stored lower-case colour needs no new layer here, so the palette stays equal although
    // the document is a new one.
    EXPECT_EQ(after["base"]["layers"], context.document->at("base").at("layers"));
    EXPECT_EQ(edited_text(*other_case).find("literalHex65"), std::string::npos);
    // All 16 stones are still there. The removal test below is left with 13, so text two owns
    // three of them.
    EXPECT_EQ(after["base"]["stones"].size(), 16u);
}

TEST(OwnedTextEdit, RemovalKeepsOwnerRecordAndPalette) {
    test::LetteringSession session(test::lettering_project_text());
    const ActivationContext context = session.context();
    auto removed = apply_owned_text_edit(context, removal(test::kTextTwo), live_flag());
    ASSERT_TRUE(removed) << reason(removed);
    const json& before = *context.document;
    const json& after = *removed->document;
    EXPECT_EQ(after["base"]["stones"].size(), 13u);
    // Image stones have no text65 member; the empty default lets them through the same check
    // instead of throwing.
    for (const json& stone : after["base"]["stones"]) EXPECT_NE(stone.value("text65", ""), test::kTextTwo);
    ASSERT_EQ(after["typography"]["objects"].size(), 1u);
    EXPECT_EQ(after["typography"]["objects"][0]["id"], test::kTextOne);
    // Only the typography entry and the stones go. The owner record stays in place, and so does
    // the palette, whose indices the remaining stones use.
    EXPECT_EQ(after["mixed"]["objects"][test::kTextTwo], before["mixed"]["objects"][test::kTextTwo]);
    EXPECT_EQ(after["base"]["layers"], before["base"]["layers"]);
    // Kept stones keep their order and member order: the text is the opened one less text two.
    const std::string text = edited_text(*removed);
    EXPECT_NE(text.find(test::lettering_image_stone(1)), std::string::npos);
    EXPECT_NE(text.find(test::lettering_text_stone(test::kTextOne, 1, 40, 1, 12, false)), std::string::npos);
    // The id can still occur as the key of the kept owner record, so the search includes the
    // member that follows it in a stone.
    EXPECT_EQ(text.find("t65-two\",\"x\""), std::string::npos);
}

TEST(OwnedTextEdit, Refusals) {
    struct Case {
        const char* name;
        // A plain function pointer, so the edits in the table must be lambdas without captures.
        void (*edit)(json&);
        TextEditIntent intent;
        const char* failure;
    };
    const auto one = recolor_intent(test::kTextOne, "#22AA44");
    const Case cases[] = {
        {"an orphan text stone", [](json& d) { d["base"]["stones"][2]["text65"] = "t65-gone"; }, one,
         "Native text edit cannot drop or add stones"},
        {"thirteen text objects",
         [](json& d) {
             // Each new id takes the list's size at that moment, which keeps the ids distinct:
             // from two objects this adds t65-x2 up to t65-x12. Recolour and removal must both
             // refuse the resulting list of thirteen.
             json& objects = d["typography"]["objects"];
             while (objects.size() < 13) objects.push_back({{"id", "t65-x" + std::to_string(objects.size())}});
         },
         one, "Invalid retained text objects"},
        {"thirteen text objects, removal",
         [](json& d) {
             json& objects = d["typography"]["objects"];
             while (objects.size() < 13) objects.push_back({{"id", "t65-x" + std::to_string(objects.size())}});
         },
         removal(test::kTextOne), "Invalid retained text objects"},
        {"no excluded list", [](json& d) { d["typography"].erase("excluded"); }, one,
         "Restore excluded artwork before native text recoloring"},
        {"artwork excluded", [](json& d) { d["typography"]["excluded"] = json::array({1}); }, one,
         "Restore excluded artwork before native text recoloring"},
        {"an owner without its calibration",
         [](json& d) {
             json& owner = d["mixed"]["objects"][test::kTextOne];
             // Both diameters go, and the owner's stones are set to the named size SS8. The
             // recolour must refuse rather than settle a new size for the owner.
             owner.erase("diameter70s");
             owner.erase("holeDiameter70s");
             for (json& stone : d["base"]["stones"]) {
                 if (stone.value("text65", "") == test::kTextOne) stone["size70a"] = "SS8";
             }
         },
         one, "Native text recolor cannot change owner sizing; native glyph regeneration is required"},
        {"a text made under other settings",
         [](json& d) {
             for (json& stone : d["base"]["stones"]) {
                 // Only the stones of the text being recoloured get a different settings record,
                 // so the refusal comes from that text's own stones.
                 if (stone.value("text65", "") == test::kTextOne) stone["textPhysical65"] = "[1,2,3,4,5,6,7,8]";
             }
         },
         one, "This text needs native glyph regeneration; existing artwork retained"},
        {"another envelope", [](json& d) { d["format"] = "Corvenstead70Development"; }, one,
         "Native text editing currently requires its retained mixed envelope"},
        {"no owner records", [](json& d) { d["mixed"]["objects"] = json::array(); }, one,
         "Native text editing currently requires its retained mixed envelope"},
    };
    for (const Case& c : cases) {
        // Every case starts from a context of its own, so the damage done by one case cannot reach
        // the next.
        const ActivationContext context = test::edited_lettering_context(c.edit);
        EXPECT_EQ(reason(apply_owned_text_edit(context, c.intent, live_flag())), c.failure) << c.name;
    }
}

TEST(OwnedTextEdit, IdentityAndColourRules) {
    test::LetteringSession session(test::lettering_project_text());
    const ActivationContext context = session.context();
    struct Case {
        std::string id;
        std::string hex;
        const char* failure;  // nullptr: accepted (and, for an id no object has, unchanged)
    };
    // The length limit is tested on both sides: the prefix has 4 characters, so 76 more make 80,
    // which is accepted, and 77 more make 81, which is refused. The colour needs its hash sign and
    // six hexadecimal digits.
    const Case cases[] = {
        {"t65-a", "#22AA44", nullptr},
        {"t65-", "#22AA44", "Invalid native text identity"},
        {"T65-a", "#22AA44", "Invalid native text identity"},
        {"t65-A", "#22AA44", "Invalid native text identity"},
        {"t65_a", "#22AA44", "Invalid native text identity"},
        {"t65-" + std::string(77, 'a'), "#22AA44", "Invalid native text identity"},
        {"t65-" + std::string(76, 'a'), "#22AA44", nullptr},
        {test::kTextOne, "#22aa4", "Choose a six-digit text color"},
        {test::kTextOne, "22aa44", "Choose a six-digit text color"},
        {test::kTextOne, "#22aag4", "Choose a six-digit text color"},
        {test::kTextOne, "#22AA44", nullptr},
    };
    for (const Case& c : cases) {
        auto edited = apply_owned_text_edit(context, text_intent::Recolor{c.id, c.hex}, live_flag());
        if (c.failure == nullptr) {
            EXPECT_TRUE(edited) << c.id << " " << c.hex << ": " << reason(edited);
        } else {
            EXPECT_EQ(reason(edited), c.failure) << c.id << " " << c.hex;
        }
    }
    const CancelFlag cancel = make_cancel_flag();
    // The flag is raised before the call, and the same recolour succeeds in the table above, so
    // cancellation is the only reason left for a refusal.
    raise_cancel_flag(cancel);
    EXPECT_EQ(reason(apply_owned_text_edit(context, recolor_intent(test::kTextOne, "#22AA44"), cancel)),
              "Native retained text edit cancelled");
}

// Without a source the colour budget is not asked about the cap; with one (whose clusters are an
// empty list) the same recolour crosses a cap of four.
TEST(OwnedTextEdit, ColourBudgetFollowsTheSource) {
    // Three layers are appended and the first three stones are pointed at them. The palette has
    // three layers to begin with, so the new ones have indices 3, 4 and 5, which is where 3 + i
    // comes from. More colours are then in use, under a cap of 4.
    auto spread = [](json& d) {
        d["integration"]["color"]["cap"] = 4;
        json& layers = d["base"]["layers"];
        for (const char* color : {"#010101", "#020202", "#030303"}) layers.push_back({{"color", color}, {"hidden", false}});
        for (int i = 0; i < 3; ++i) d["base"]["stones"][i]["color"] = 3 + i;
    };
    const ActivationContext without = test::edited_lettering_context(spread);
    auto edited = apply_owned_text_edit(without, recolor_intent(test::kTextOne, "#22AA44"), live_flag());
    EXPECT_TRUE(edited) << reason(edited);
    // Applies the same spread and adds a source, so the source is the only difference between the
    // accepted and the refused recolour.
    const ActivationContext with = test::edited_lettering_context([&](json& d) {
        spread(d);
        d["base"]["source"] = {{"type", "image"}, {"name", "artwork.png"}, {"data", "data:image/png;base64,AAAA"},
                               {"colorSettings", {{"clusters", json::array()}}}};
    });
    EXPECT_EQ(reason(apply_owned_text_edit(with, recolor_intent(test::kTextOne, "#22AA44"), live_flag())),
              "Text and image together exceed the chosen Original Image Colors budget. Reuse an existing color or "
              "explicitly increase the cap.");
}

}  // namespace
}  // namespace corv
