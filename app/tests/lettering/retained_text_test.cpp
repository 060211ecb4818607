/*
 * Exercises the reuse of stones already stored for saved texts, from the signature that sums up a
 * text's physical settings to the rows handed back for its stones. Signature tests build a bare
 * context from a mixed record and a set of options, while preparation tests take a context from a
 * session and replace its document with an edited copy. Failures are compared as whole sentences,
 * so a reworded message breaks these tests just as a changed result does. The last tests cover the
 * selection of text stones and the token given to composition requests.
 */
#include "lettering/retained_text.hpp"

#include <array>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "document/default_project_options.hpp"
#include "lettering/retained_lettering_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// A parse failure is recorded without ending the test, and the empty object returned in its place
// keeps the callers from dereferencing a failed result.
json default_options() {
    auto options = parse_default_project_options();
    EXPECT_TRUE(options);
    return options ? *options : json::object();
}

// The document gets a "mixed" member and nothing else, so a signature computed from this context
// cannot depend on stones, layers or typography.
ActivationContext signature_context(json mixed, json options) {
    ActivationContext context;
    context.document = std::make_shared<json>(json{{"mixed", std::move(mixed)}});
    context.options = std::make_shared<json>(std::move(options));
    return context;
}

// The allowance is taken as json rather than a number so that a case can pass the text "0.2" and
// expect a refusal. With a null diameter the key is left out altogether instead of being stored as
// null.
json text_owner(const char* size, json extra, json diameter = nullptr) {
    json owner = {{"kind", "text"}, {"size", size}, {"holeExtra", std::move(extra)}};
    if (!diameter.is_null()) owner["diameter70s"] = std::move(diameter);
    return owner;
}

// In the expected arrays the third entry is the stone diameter and the fourth the hole allowance.
// The size comes from the object if truthy, then from the owner, then from the options: size 0
// with an SS8 owner gives 2.4, and size null without an owner gives 2.8. The allowance differs,
// because an explicit 0 on the object is kept even though the owner offers 0.3.
TEST(RetainedTextSignature, SizeAllowanceCatalogAndWriting) {
    const json defaults = default_options();
    // Removing the key must show up as null in the last entry of the signature, not as 0, so the
    // two states stay distinguishable.
    json no_space_y = defaults;
    no_space_y.erase("spaceY");
    // Under this catalog the owner's diameter70s replaces the nominal diameter if owner and object
    // have the same size. An SS10 owner at 3.05 gives an SS10 object 3.05, while an SS8 owner at
    // 3.05 leaves it at 2.8.
    const json nominal = "nominal70s-v1";
    struct Case {
        const char* name;
        json object;
        json owner;    // null: no owner record
        json catalog;  // null: no catalog
        json options;
        const char* expected;  // the signature, or the failure
    };
    // Without a catalog the precision limit applies to the hole radius: SS6 has diameter 2, an
    // allowance of 0.0001 makes a hole of 2.0001, and its radius of 1.00005 needs five decimals.
    // With the nominal catalog an allowance such as 0.12345 is refused earlier, under its own
    // sentence.
    const Case cases[] = {
        {"SS6 under the default options", {{"id", "t65-a"}, {"stoneSize70a", "SS6"}}, nullptr, nullptr, defaults,
         "[254,254,2,0.2,0.6,100,0,0]"},
        {"an allowance of 0 counts", {{"id", "t65-a"}, {"stoneSize70a", "SS6"}, {"holeExtra70a", 0}},
         text_owner("SS8", 0.3), nullptr, defaults, "[254,254,2,0,0.6,100,0,0]"},
        {"size 0 falls to the owner", {{"id", "t65-a"}, {"stoneSize70a", 0}}, text_owner("SS8", 0.3), nullptr,
         defaults, "[254,254,2.4,0.3,0.6,100,0,0]"},
        {"size \"\" falls to the owner", {{"id", "t65-a"}, {"stoneSize70a", ""}}, text_owner("SS8", 0.3), nullptr,
         defaults, "[254,254,2.4,0.3,0.6,100,0,0]"},
        {"size null and no owner: the options", {{"id", "t65-a"}, {"stoneSize70a", nullptr}}, nullptr, nullptr,
         defaults, "[254,254,2.8,0.2,0.6,100,0,0]"},
        {"SS11", {{"id", "t65-a"}, {"stoneSize70a", "SS11"}}, nullptr, nullptr, defaults,
         "Unsupported retained text owner size"},
        {"another catalog", {{"id", "t65-a"}}, text_owner("SS8", 0.2), "other", defaults,
         "Unknown temporary text catalog"},
        {"nominal: D 2.8, H 0.25", {{"id", "t65-a"}, {"stoneSize70a", "SS10"}}, text_owner("SS10", 0.25, 2.8),
         nominal, defaults, "[254,254,2.8,0.25,0.6,100,0,0]"},
        {"nominal: H 0.12345", {{"id", "t65-a"}, {"stoneSize70a", "SS10"}}, text_owner("SS10", 0.12345, 2.8),
         nominal, defaults, "Unsupported text calibration precision"},
        {"nominal: H 2.5", {{"id", "t65-a"}, {"stoneSize70a", "SS10"}}, text_owner("SS10", 2.5, 2.8), nominal,
         defaults, "Invalid retained text allowance"},
        {"nominal: H a text", {{"id", "t65-a"}, {"stoneSize70a", "SS10"}}, text_owner("SS10", "0.2", 2.8), nominal,
         defaults, "Invalid retained text allowance"},
        {"nominal: calibrated owner of the same size", {{"id", "t65-a"}, {"stoneSize70a", "SS10"}},
         text_owner("SS10", 0.2, 3.05), nominal, defaults, "[254,254,3.05,0.2,0.6,100,0,0]"},
        {"nominal: calibrated owner of another size", {{"id", "t65-a"}, {"stoneSize70a", "SS10"}},
         text_owner("SS8", 0.2, 3.05), nominal, defaults, "[254,254,2.8,0.2,0.6,100,0,0]"},
        {"nominal: calibration outside 0.8..12", {{"id", "t65-a"}}, text_owner("SS10", 0.2, 13), nominal, defaults,
         "Invalid retained text calibration"},
        {"no catalog: an odd hole for the catalog", {{"id", "t65-a"}, {"stoneSize70a", "SS6"}, {"holeExtra70a", 0.0001}},
         nullptr, nullptr, defaults, "Hole radius requires more than four decimal places."},
        {"options without spaceY", {{"id", "t65-a"}, {"stoneSize70a", "SS6"}}, nullptr, nullptr, no_space_y,
         "[254,254,2,0.2,0.6,100,0,null]"},
        {"an identity that is not a text", {{"id", 7}, {"stoneSize70a", "SS6"}}, nullptr, nullptr, defaults,
         "Missing retained text identity"},
    };
    for (const Case& c : cases) {
        json mixed = {{"objects", json::object()}};
        // The record is filed under "t65-a", the id used by the cases' objects, because the owner
        // is looked up by that identity. A null owner adds no key, which is different from storing
        // a null record.
        if (!c.owner.is_null()) mixed["objects"]["t65-a"] = c.owner;
        if (!c.catalog.is_null()) mixed["catalog70s"] = c.catalog;
        const ActivationContext context = signature_context(mixed, c.options);
        auto signature = retained_text_physical_signature(context, c.object);
        // Signature and failure share one expected column, so a case that succeeds where it should
        // fail prints the signature it produced.
        EXPECT_EQ(signature ? *signature : signature.error(), c.expected) << c.name;
    }
}

// The rows must follow the order of the text objects, and the points inside a row the order of the
// stones in the document, since both are compared by position.
TEST(RetainedTextPreparation, EveryTextReusedAsStored) {
    test::LetteringSession session(test::lettering_project_text());
    const ActivationContext context = session.context();
    auto rows = prepare_retained_text(context, make_cancel_flag());
    ASSERT_TRUE(rows) << reason(rows);
    ASSERT_EQ(rows->size(), 2u);
    const json& stones = context.document->at("base").at("stones");
    const std::array<const char*, 2> texts = {test::kTextOne, test::kTextTwo};
    const std::array<const char*, 2> colors = {"#445566", "#ABCDEF"};
    for (std::size_t j = 0; j < 2; ++j) {
        const json& row = (*rows)[j];
        EXPECT_EQ(row["hex"], colors[j]);
        EXPECT_EQ(row["physical"], test::kLetteringPhysical);
        ASSERT_EQ(row["points"].size(), 3u);
        // Counts the stones matched so far and moves on a match only, so stones of other owners
        // may lie between those of this text without shifting the comparison.
        std::size_t k = 0;
        for (const json& stone : stones) {
            if (stone.value("text65", "") != texts[j]) continue;
            // The stored stone with its old layer's colour, on the row's own first layer.
            json expected = stone;
            expected["literalHex65"] = colors[j];
            // A row brings its own layer list, so the index restarts at 0 whatever layer the stone
            // was on; the former colour survives in literalHex65.
            expected["color"] = 0;
            expected["owner70a"] = texts[j];
            EXPECT_EQ(row["points"][k++], expected) << texts[j];
        }
    }
}

TEST(RetainedTextPreparation, RefusalsInCheckOrder) {
    struct Case {
        const char* name;
        // A plain function pointer suffices because the edits capture nothing; an edit that needs
        // a local variable would not convert to it.
        void (*edit)(json&);
        std::string failure;
    };
    const Case cases[] = {
        {"thirteen objects",
         [](json& d) {
             // The reference makes the loop grow the document itself, and using the current size
             // in the new id keeps the added ids distinct.
             json& objects = d["typography"]["objects"];
             while (objects.size() < 13) objects.push_back({{"id", "t65-x" + std::to_string(objects.size())}});
         },
         "Invalid saved text preparation objects"},
        {"objects not a list", [](json& d) { d["typography"]["objects"] = json::object(); },
         "Invalid saved text preparation objects"},
        {"no stone list", [](json& d) { d["base"]["stones"] = 5; }, "Missing retained text records"},
        {"stones made under other settings",
         [](json& d) {
             // The stones of the second text alone get a differing signature, so one stale text is
             // enough to refuse the whole preparation.
             for (json& stone : d["base"]["stones"]) {
                 if (stone.contains("text65") && stone["text65"] == test::kTextTwo)
                     stone["textPhysical65"] = "[100,80,2.4,0.25,0.6,100,0,0]";
             }
         },
         std::string(kRetainedTextNeedsGlyphs)},
        {"a text stone off the palette",
         [](json& d) {
             for (json& stone : d["base"]["stones"]) {
                 if (stone.contains("text65") && stone["text65"] == test::kTextOne) stone["color"] = 7;
             }
         },
         "Retained text preparation refused: Text palette index outside layers"},
        {"an owner of an unknown size",
         [](json& d) { d["mixed"]["objects"][test::kTextTwo]["size"] = "SS7"; },
         "Unsupported retained text owner size"},
    };
    for (const Case& c : cases) {
        // Documents the session would refuse are handed to the preparation directly.
        json document = json::parse(test::lettering_project_text());
        test::LetteringSession session(document.dump());
        ActivationContext context = session.context();
        // The edit comes after the session has been built from the intact text, so the context is
        // complete and the swapped document is the one thing that differs. The order tree still
        // describes the unedited document.
        c.edit(document);
        context.document = std::make_shared<json>(document);
        EXPECT_EQ(reason(prepare_retained_text(context, make_cancel_flag())), c.failure) << c.name;
    }
}

TEST(RetainedTextPreparation, EmptyListsOrderNodesAndCancel) {
    test::LetteringSession session(test::lettering_project_text());
    ActivationContext context = session.context();

    // No text objects: the empty list, without a look at the stones.
    ActivationContext empty = context;
    json document = *context.document;
    document["typography"]["objects"] = json::array();
    // A text in place of the list would be refused with "Missing retained text records" if it were
    // examined, so success proves that the empty object list returns first.
    document["base"]["stones"] = "not read";
    empty.document = std::make_shared<json>(document);
    auto none = prepare_retained_text(empty, make_cancel_flag());
    ASSERT_TRUE(none) << reason(none);
    EXPECT_EQ(*none, json::array());

    ActivationContext orderless = context;
    // The tree's list of text objects holds only the first object's node.
    const std::array<std::string, 2> objects = {"typography", "objects"};
    const OrderNode* listed = order_tree_get(orderless.order, objects);
    ASSERT_NE(listed, nullptr);
    // The document still holds two text objects while the tree now has a node for one. The second
    // has no recorded key order, and the preparation must refuse rather than make one up.
    ASSERT_TRUE(order_tree_set(orderless.order, objects, array_node({listed->child_ptr_at(0)})));
    EXPECT_EQ(reason(prepare_retained_text(orderless, make_cancel_flag())), "Missing retained text spec order");

    const CancelFlag cancel = make_cancel_flag();
    // The unedited context would prepare successfully, so the raised flag alone accounts for this
    // failure.
    raise_cancel_flag(cancel);
    EXPECT_EQ(reason(prepare_retained_text(context, cancel)), "Retained native text preparation cancelled");
}

// Truthiness decides here, not type: true counts, while an empty text, 0, null and an absent key
// do not. The bare text in the list is skipped because it is no object, and an input that is not a
// list gives an empty result instead of a failure.
TEST(RetainedText, TextStonesAreTheTruthyText65Objects) {
    const json stones = json::array({
        {{"id70a", "a"}, {"text65", "t65-a"}},
        {{"id70a", "b"}},
        {{"id70a", "c"}, {"text65", ""}},
        {{"id70a", "d"}, {"text65", 0}},
        {{"id70a", "e"}, {"text65", true}},
        {{"id70a", "f"}, {"text65", nullptr}},
        "t65-a",
        {{"id70a", "g"}, {"text65", "t65-b"}},
    });
    const json expected = json::array({stones[0], stones[4], stones[7]});
    EXPECT_EQ(list_retained_owner_points(stones), expected);
    EXPECT_EQ(list_retained_owner_points(json::object()), json::array());
}

TEST(RetainedText, CoreRequestsTakeATokenTheInputDoesNotUse) {
    // The candidates ending in 0 and 1 are both taken, one inside an object and one inside a list,
    // so the search must look through nested values before it settles on the one ending in 2.
    const json input = {{"a", {{"$ugtDcwujydjq35n", "00000000-0000-4000-8000-000000000000"}}},
                        {"b", json::array({{{"$ugtDcwujydjq35n", "00000000-0000-4000-8000-000000000001"}}})}};
    const CompositionRequest request = new_text_composition_context("budget", input);
    EXPECT_EQ(request.undefined_token, "00000000-0000-4000-8000-000000000002");
    EXPECT_EQ(request.algorithm, "text-composition-g135-v1");
    EXPECT_EQ(request.schema, 1u);
    EXPECT_EQ(request.input, input);
    // The preservation core is run with such a token: a marker of another token stays a value.
    auto out = run_text_preservation_operation(
        "delete",
        {{"objects", json::array()}, {"existing", json::array()}, {"layers", json::array()},
         {"clusters", json::array()}, {"id", {{"$ugtDcwujydjq35n", "00000000-0000-4000-8000-000000000000"}}}},
        make_cancel_flag());
    ASSERT_TRUE(out) << reason(out);
    // There are no objects to match, so the marker passed as id is simply an id that is not found,
    // and the operation succeeds with exists false.
    EXPECT_EQ(*out, json({{"exists", false}}));
    // The same prefix heads the palette refusal expected in RefusalsInCheckOrder.
    EXPECT_EQ(refuse_retained_text("x"), "Retained text preparation refused: x");
}

}  // namespace
}  // namespace corv
