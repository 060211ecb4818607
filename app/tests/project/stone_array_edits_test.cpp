/*
 * Exercises the edits that rewrite a project's stone array (recolour, clean-up, alignment,
 * duplication), both for layouts of one stone size and for mixed-size ones. Many tests call an
 * edit function directly on a session's context and compare its outcome or its refusal sentence,
 * passing fake engines to see what was asked, or the shipped ones to see real results. Others send
 * action text through the whole edit command, where revisions, undo and redo come into play. An
 * outcome does not alter its session until it is turned into a transaction and committed against
 * the revision it was made for. Tests also change an opened document in place to reach states that
 * are awkward or impossible to open.
 */
#include "project/stone_array_edits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "common/exact_rounding.hpp"
#include "common/reply_text_value.hpp"
#include "common/stone_protection.hpp"
#include "document/save_validation.hpp"
#include "document/shared_array.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "project/edit_actions.hpp"
#include "project/mixed_cleanup_reference.hpp"
#include "project/project_edit.hpp"
#include "project/session_edit_fixture.hpp"
#include "project/session_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Folds success and failure into one string, so a table row can expect "(accepted)" or an exact
// refusal sentence with the same comparison. The accepted value itself is not looked at.
template <class T>
std::string reason_of(const std::expected<T, std::string>& outcome) {
    return outcome ? std::string("(accepted)") : outcome.error();
}

// A mixed-size project as activation writes it: the size model under "mixed" at the root, SS10
// image stones (3.0 mm holes, gap 0.5: centres closer than 3.5 mm overlap) in a 100 x 80 mm frame,
// an "s70a-" identity on every stone.
// The new stones of an outcome, held as a value or built on the session's shared stones.
json outcome_stones(const EditOutcome& outcome) {
    // A recolour outcome is an object holding layers and stones, which is why the member is looked
    // up here. Clean-up, alignment and duplication outcomes are the stones array itself, and their
    // tests read the value directly.
    if (!outcome.shared_value) return outcome.value->at("stones");
    json stones = json::array();
    // Chunks are joined in order, so the position in the result is the stone index. A chunk that
    // cannot be read fails the test and adds no stones, which leaves the result shorter than the
    // whole copy it is compared with.
    for (const ArrayChunkPtr& chunk : outcome.shared_value->chunks()) {
        auto elements = chunk_elements(*chunk);
        EXPECT_TRUE(elements) << elements.error();
        if (elements) for (json& element : *elements) stones.push_back(std::move(element));
    }
    return stones;
}

// Builds the project from the fixture's empty mixed one by moving the size model from "mixed70a"
// to "mixed" at the root. Identities count from one, so the stone at index 0 is "s70a-1" and the
// expected lists in the tests are one ahead of the indexes.
json activated_project(const std::vector<std::pair<double, double>>& centres) {
    json document = test::mixed_project(0);
    // The model is copied out before the erase, since erasing the member destroys the object it
    // would otherwise be read from.
    json mixed = document["mixed70a"];
    document.erase("mixed70a");
    document["typography"] = {{"excluded", json::array()}, {"objects", json::array()}};
    document["mixed"] = std::move(mixed);
    json& stones = document["base"]["stones"];
    for (std::size_t i = 0; i < centres.size(); ++i)
        stones.push_back(test::mixed_stone(centres[i].first, centres[i].second, "s70a-" + std::to_string(i + 1)));
    return document;
}

class StoneArrayEditsTest : public test::SessionEditFixture {
protected:
    std::uint64_t open(const json& document) { return test::open_session(state_.data, document); }
    // Commits an outcome the way the edit command does; the new revision.
    std::uint64_t commit(std::uint64_t id, const EditOutcome& outcome) {
        // The outcome is measured against the session as it stands now, so this has to be called
        // before any other edit of the same session. The transaction then gets its owner, session
        // and expected revision, which it needs to be matched at commit.
        auto transaction = transaction_for_outcome(session(id), outcome);
        EXPECT_TRUE(transaction) << transaction.error();
        if (!transaction) return 0;
        transaction->owner = test::kOwner;
        transaction->session = id;
        transaction->expected_revision = session(id).revision;
        auto revision = commit_project_transaction(state_.data, std::move(*transaction), cancel_);
        EXPECT_TRUE(revision) << revision.error();
        // A refused commit gives 0. A first change gives revision 1, so a caller expecting 1 also
        // notices the failure.
        return revision.value_or(0);
    }
    // Takes the whole route of an edit command: text to JSON, JSON to a typed edit, then a run
    // against the session's current revision. Reading the revision afresh lets a test chain edit,
    // undo and redo without keeping count itself.
    std::expected<json, std::string> edit(std::uint64_t id, std::string_view edit_text) {
        auto value = read_json(edit_text);
        auto parsed = read_project_edit(*value);
        EXPECT_TRUE(parsed) << parsed.error();
        return test::reply_value(run_project_edit(jobs_, state_, {test::kOwner, id, session(id).revision, 939000001, *parsed}));
    }
};

// ---- recolour ----------------------------------------------------------------------------------

json three_layer_project() {
    json document = test::plain_project(3);
    document["layers"] = json::array({{{"color", "#111111"}, {"hidden", false}},
                                      {{"color", "#222222"}, {"hidden", false}},
                                      {{"color", "#333333"}, {"hidden", false}}});
    // The stones use layers 1, 1 and 2, so layer 0 has no stone. That is what lets a recolour drop
    // a layer and shift the indexes of the ones behind it.
    document["stones"][0]["color"] = 1;
    document["stones"][1]["color"] = 1;
    document["stones"][2]["color"] = 2;
    return document;
}

// Layer 0 (#111111) has no stones and goes, which moves #222222 to index 0 and #333333 to index 1,
// with the new colour appended at 2. Stone 2 therefore changes from colour 1 higher to index 1
// without being selected. Here #222222 stays in the list although both of its stones were
// recoloured.
TEST_F(StoneArrayEditsTest, RecolourDropsTheUnusedLayerAppendsTheColourAndUndoesToTheSameText) {
    const std::uint64_t id = open(three_layer_project());
    const std::string before = text(id);
    auto reply = edit(id, R"({"action":"recolor","selected":[0,1],"hex":"#00FF00"})");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["revision"], 1);

    const json after = document(id);
    EXPECT_EQ(after["layers"], json::parse(R"([{"color":"#222222","hidden":false},{"color":"#333333","hidden":false},
                                               {"color":"#00ff00","hidden":false}])"));
    // Comparing parsed objects ignores key order, so the written text is searched as well. The
    // closing bracket in the pattern also pins the new layer to the end of the list.
    EXPECT_NE(text(id).find(R"({"color":"#00ff00","hidden":false}])"), std::string::npos);
    // A recoloured stone carries the colour twice: as the index of its layer and as its own hex
    // text. Both the layer and the stone hold the lower-case form although the request said
    // #00FF00.
    for (int i : {0, 1}) {
        EXPECT_EQ(after["stones"][i]["color"], 2);
        EXPECT_EQ(after["stones"][i]["perStoneManual59"], "#00ff00");
    }
    EXPECT_EQ(after["stones"][2]["color"], 1);
    // Stone 2 was merely renumbered, and renumbering must not mark a stone as coloured by hand.
    EXPECT_FALSE(after["stones"][2].contains("perStoneManual59"));

    auto undone = edit(id, R"({"action":"undo"})");
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(text(id), before);
}

// Built on the session's shared stones, a recolour writes the text a copy of every stone writes,
// and so do its undo and redo: a few stones given a colour of the design, and every stone of a
// colour, which drops its layer and renumbers the stones of the later ones.
TEST_F(StoneArrayEditsTest, RecolourOnSharedStonesWritesTheTextOfTheWholeCopy) {
    json design = three_layer_project();
    design["stones"] = json::array();
    for (int i = 0; i < 1'000; ++i) {
        // Multiplying by 7 leaves the remainder by 3 unchanged, so the colours run 0, 1, 2, 0 and
        // so on, and each layer has stones spread through the whole array. Neighbouring stones in
        // a chunk thus differ in colour.
        design["stones"].push_back({{"x", 1 + 4 * (i % 40)}, {"y", 1 + 4 * (i / 40)}, {"color", (i * 7) % 3}});
        // Stones recoloured before: a selected one has its colour written over.
        if (i % 50 == 0) design["stones"].back()["perStoneManual59"] = "#222222";
    }
    std::vector<std::uint64_t> first_colour;
    // Picks indexes 0, 3, 6 up to 999, 334 stones in all, so the second case touches the entire
    // length of the array. The condition has to match the colour formula above.
    for (std::uint64_t i = 0; i < 1'000; ++i)
        if ((i * 7) % 3 == 0) first_colour.push_back(i);
    const struct {
        const char* name;
        // Stone 500 is a multiple of 50 and already has a manual colour, so the first case covers
        // writing over an existing member as well as adding one to stones 501 and 502.
        std::vector<std::uint64_t> selected;
        const char* hex;
    } cases[] = {
        {"a few stones", {500, 501, 502}, "#333333"},
        {"every stone of a colour", first_colour, "#00ff00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t shared = open(design);
        const std::uint64_t copied = open(design);
        // Without shared stones in the session both runs would take the copying route and the
        // comparison would prove nothing. The checks on shared_value below confirm that the two
        // outcomes really were built differently.
        ASSERT_TRUE(session_shared_stones(session(shared)));
        auto on_shared = recolor_stones_g138(context(shared), c.selected, c.hex, shipped_stone_array_kernels().recolor);
        ASSERT_TRUE(on_shared) << on_shared.error();
        ASSERT_TRUE(on_shared->shared_value);
        // Dropping the session's shared stones sends the recolour down the route that copies every
        // stone. The document is the same, so any difference in the text comes from the route.
        session(copied).shared_stones.reset();
        auto on_copy = recolor_stones_g138(context(copied), c.selected, c.hex, shipped_stone_array_kernels().recolor);
        ASSERT_TRUE(on_copy) << on_copy.error();
        ASSERT_FALSE(on_copy->shared_value);
        EXPECT_EQ(outcome_stones(*on_shared), outcome_stones(*on_copy));
        const std::string opened = text(shared);
        EXPECT_EQ(commit(shared, *on_shared), 1U);
        EXPECT_EQ(commit(copied, *on_copy), 1U);
        // Kept from the copying session, so the redo at the end of the loop is measured against
        // text that the shared route did not write.
        const std::string recoloured = text(copied);
        EXPECT_EQ(text(shared), recoloured);
        // The history entries of both hold what the undo and the redo write.
        for (const char* step : {R"({"action":"undo"})", R"({"action":"redo"})"}) {
            ASSERT_TRUE(edit(shared, step));
            ASSERT_TRUE(edit(copied, step));
            EXPECT_EQ(text(shared), text(copied)) << step;
        }
        EXPECT_EQ(text(shared), recoloured);
        // After undo and redo the session is back at the recoloured state, and a second undo must
        // still reach the opened text. This shows that the redo left a usable undo entry behind.
        ASSERT_TRUE(edit(shared, R"({"action":"undo"})"));
        EXPECT_EQ(text(shared), opened);
    }
}

TEST_F(StoneArrayEditsTest, RecolourSelectionAndStateAreCheckedBeforeTheJob) {
    json big = test::plain_project(0);
    for (int i = 0; i < 50'000; ++i) big["stones"].push_back({{"x", 1 + 4 * (i % 250)}, {"y", 1 + 4 * (i / 250)}, {"color", 0}});
    const std::uint64_t id = open(big);
    int calls = 0;
    // The fake job counts its calls and always answers that there is nothing to do. A refusal that
    // leaves the count at 1 was therefore made before the job was reached.
    const RecolorJob job = [&calls](ColorSelectionRequest request, const CancelFlag&) -> std::expected<json, std::string> {
        ++calls;
        EXPECT_EQ(request.algorithm, "manual-color-g140-v1");
        return json{{"noop", true}};
    };
    // Selects all 50,000 stones, the largest selection that is accepted. One index more is refused
    // below.
    std::vector<std::uint64_t> all(50'000);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    EXPECT_EQ(reason_of(recolor_stones_g138(context(id), all, "#00ff00", job)), "(accepted)");
    EXPECT_EQ(calls, 1);

    std::vector<std::uint64_t> too_many = all;
    too_many.push_back(50'000);
    // A selection may not be too long, may not name a stone twice, and may not reach past the end:
    // with 50,000 stones the last valid index is 49,999. All three give the same sentence.
    const std::vector<std::vector<std::uint64_t>> refused = {too_many, {3, 3}, {50'000}};
    for (const auto& selection : refused)
        EXPECT_EQ(reason_of(recolor_stones_g138(context(id), selection, "#00ff00", job)), "Invalid native point selection");

    // The format check refuses such a document at open: the session is changed behind its back.
    const std::uint64_t small = open(test::plain_project(2));
    // Stone 1 loses its colour while stone 0 is the one selected, so the state check covers stones
    // outside the selection too. It has to, because renumbering layers can touch any stone.
    live(small)["stones"][1].erase("color");
    EXPECT_EQ(reason_of(recolor_stones_g138(context(small), std::vector<std::uint64_t>{0}, "#00ff00", job)),
              "Invalid native recolor state");
    EXPECT_EQ(calls, 1);
}

TEST_F(StoneArrayEditsTest, RecolourPlansMapOntoLayersAndStones) {
    const std::uint64_t id = open(three_layer_project());
    // Feeds a ready-made plan to the recolour, so the mapping of a plan onto layers and stones is
    // tested apart from the kernel that makes plans. The plan is captured by value because the
    // returned function outlives this parameter.
    const auto plan_job = [](json plan) {
        return [plan](ColorSelectionRequest, const CancelFlag&) -> std::expected<json, std::string> { return plan; };
    };

    // A plan with nothing to do: the same stones and layers, committed as no change.
    auto noop = recolor_stones_g138(context(id), std::vector<std::uint64_t>{0}, "#222222", plan_job({{"noop", true}}));
    ASSERT_TRUE(noop) << noop.error();
    // The no-change result comes from comparing the outcome with the session, so a recolour that
    // changes nothing adds no revision.
    auto transaction = transaction_for_outcome(session(id), *noop);
    ASSERT_TRUE(transaction) << transaction.error();
    EXPECT_EQ(transaction->operation, TransactionOperation::no_change);

    // Replace: the target layer takes the colour and is shown again.
    live(id)["layers"][0]["hidden"] = true;
    // In a plan, "keep" lists the old layers that stay, "target" is the layer that takes the
    // colour, and "colors" gives the new layer index of each stone. All three layers stay here, so
    // no index shifts: stones 0 and 1 go from layer 1 to layer 0, and stone 2 stays on layer 2.
    const json replace = {{"noop", false}, {"keep", {0, 1, 2}}, {"target", 0}, {"append", false}, {"replace", true},
                          {"hex", "#abcdef"}, {"colors", {0, 0, 2}}};
    auto replaced = recolor_stones_g138(context(id), std::vector<std::uint64_t>{0, 1}, "#ABCDEF", plan_job(replace));
    ASSERT_TRUE(replaced) << replaced.error();
    const json& value = *replaced->value;
    EXPECT_EQ(value["layers"][0], json::parse(R"({"color":"#abcdef","hidden":false})"));
    const json stones = outcome_stones(*replaced);
    EXPECT_EQ(stones[0]["color"], 0);
    EXPECT_EQ(stones[2]["color"], 2);
    EXPECT_EQ(stones[0]["perStoneManual59"], "#abcdef");
    // Its colour index is in the plan, but stone 2 was not selected, so it gets no manual colour.
    // The mark follows the selection and not the plan's list.
    EXPECT_FALSE(stones[2].contains("perStoneManual59"));

    // A plan is checked before it is applied: one that lacks "keep" is refused with its own
    // sentence and gives no outcome.
    json broken = replace;
    broken.erase("keep");
    EXPECT_EQ(reason_of(recolor_stones_g138(context(id), std::vector<std::uint64_t>{0}, "#abcdef", plan_job(broken))),
              "Missing native recolor identities");
    // An error from the job reaches the caller word for word.
    EXPECT_EQ(reason_of(recolor_stones_g138(context(id), std::vector<std::uint64_t>{0}, "#abcdef",
                                            [](ColorSelectionRequest, const CancelFlag&) -> std::expected<json, std::string> {
                                                return std::unexpected(std::string("Manual recolor cancelled"));
                                            })),
              "Manual recolor cancelled");

    // The colour state's key order is captured for the outcome and again by the edit command.
    session(id).order.erase("layers");
    EXPECT_EQ(reason_of(recolor_stones_g138(context(id), std::vector<std::uint64_t>{0}, "#abcdef", plan_job(replace))),
              "Missing native color state order");
    // This outcome was made while the order was still there, and turning it into a transaction
    // fails all the same. A session must therefore keep the key order of its layers from the edit
    // through to the commit.
    EXPECT_EQ(reason_of(transaction_for_outcome(session(id), *replaced)), "Missing native color state order");
}

// Each action has its required fields, and a missing one is reported by name. The test searches
// for that part of the message, so the wording around it may change.
TEST(StoneArrayEditReader, RecolourIsReadWithItsTwoFields) {
    EXPECT_TRUE(read_project_edit(*read_json(R"({"action":"recolor","selected":[0],"hex":"#00ff00"})")));
    auto missing = read_project_edit(*read_json(R"({"action":"recolor","selected":[0]})"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing field `hex`"), std::string::npos) << missing.error();
}

// ---- shared helpers ----------------------------------------------------------------------------

TEST(StoneArrayHelpers, LayoutKindCleanupUnitsAndHiddenLayers) {
    // The path to the layout's body inside the document. The size model counts under "mixed" at
    // the root or "mixed70a" in the body, and it has to be an object: an empty object is enough,
    // while null, text or an array is not.
    const std::vector<std::string> base = {"base"};
    const struct {
        const char* document;
        bool mixed;
    } kinds[] = {
        {R"({"mixed":{},"base":{}})", true},
        {R"({"base":{"mixed70a":{}}})", true},
        {R"({"base":{"mixed":"x"}})", false},
        {R"({"mixed":null,"base":{"mixed70a":[]}})", false},
        {R"({"other":{}})", false},  // the walk ends where the path breaks
    };
    for (const auto& k : kinds) EXPECT_EQ(layout_is_mixed(json::parse(k.document), base), k.mixed) << k.document;

    // Marks rows that must be refused. The smallest 64-bit value cannot collide with a real
    // coordinate, since the accepted ones end at 12,000,000 units.
    constexpr std::int64_t kRefused = std::numeric_limits<std::int64_t>::min();
    const struct {
        json value;
        std::int64_t units;
    } units[] = {{0.1, 1000},       {10, 100000},     {-2.5, -25000}, {-0.0001, -1}, {1200, 12'000'000},
                 {1200.0001, kRefused}, {0.12345, kRefused}, {"1", kRefused}, {nullptr, kRefused}};
    // One unit is 0.0001 mm, so 0.1 becomes 1000 and 1200 becomes 12,000,000, the largest value in
    // the table that passes. A fifth decimal, as in 0.12345, is refused and not rounded, and so
    // are numbers written as text. Whole units let the clean-up compare distances exactly.
    for (const auto& u : units) {
        auto read = read_cleanup_units(&u.value);
        if (u.units == kRefused) {
            EXPECT_EQ(reason_of(read), "Mixed cleanup requires finite four-decimal coordinates/settings") << u.value;
        } else {
            EXPECT_EQ(read.value_or(-1), u.units) << u.value;
        }
    }
    // The flag is read by JavaScript's idea of truth: non-zero numbers, non-empty text and even an
    // empty array hide a layer, while 0, empty text and a missing member do not. A layer that is
    // not an object counts as visible.
    for (const char* layer : {R"({"hidden":1})", R"({"hidden":"yes"})", R"({"hidden":[]})"})
        EXPECT_TRUE(layer_is_hidden(json::parse(layer))) << layer;
    for (const char* layer : {R"({"hidden":0})", R"({"hidden":""})", R"({})", R"([true])"})
        EXPECT_FALSE(layer_is_hidden(json::parse(layer))) << layer;
}

// ---- mixed clean-up ----------------------------------------------------------------------------

std::vector<std::string> identities(const json& stones) {
    std::vector<std::string> ids;
    for (const json& stone : stones) ids.push_back(stone["id70a"]);
    return ids;
}

TEST_F(StoneArrayEditsTest, MixedCleanupKeepsExactDistancesAndEarlierStones) {
    // The required centre distance is the 3.0 mm hole plus the 0.5 mm gap, 3.5 mm. Exactly 3.5 is
    // far enough, and 3.4999 is not. A stone counts as isolated when no other lies within 2.5
    // times that, 8.75 mm: 10 to 18.75 still makes a pair, and 18.7501 does not.
    const struct {
        const char* name;
        std::vector<std::pair<double, double>> centres;
        const char* mode;
        // In the chain, stone 2 is 3 mm from stone 1 and goes. Stone 3 is 3 mm from stone 2 but 6
        // mm from stone 1, so it stays, because a stone is compared with the kept ones and not
        // with those already removed.
        std::vector<std::string> kept;
    } cases[] = {
        {"exactly the required distance", {{10, 10}, {13.5, 10}}, "remove_overlap", {"s70a-1", "s70a-2"}},
        {"0.0001 mm closer", {{10, 10}, {13.4999, 10}}, "remove_overlap", {"s70a-1"}},
        {"a chain", {{10, 10}, {13, 10}, {16, 10}}, "remove_overlap", {"s70a-1", "s70a-3"}},
        {"2.5 times the distance", {{10, 10}, {18.75, 10}, {60, 60}}, "remove_isolated", {"s70a-1", "s70a-2"}},
        {"a lone close pair", {{10, 10}, {14, 10}, {60, 60}, {63.5, 60}}, "remove_isolated",
         {"s70a-1", "s70a-2", "s70a-3", "s70a-4"}},
        {"just beyond", {{10, 10}, {18.7501, 10}, {60, 60}, {64, 60}}, "remove_isolated", {"s70a-3", "s70a-4"}},
    };
    for (const auto& c : cases) {
        json project = activated_project(c.centres);
        // A stone beyond the frame's edge would fail the inspection: the frame is moved to hold them.
        project["base"]["options"]["width"] = 200;
        const std::uint64_t id = open(project);
        auto outcome = cleanup_project_stones_g138(context(id), c.mode, shipped_stone_array_kernels());
        ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
        EXPECT_EQ(identities(*outcome->value), c.kept) << c.name;
        // The order node has one child for each stone and must be thinned along with the stones.
        // Otherwise later stones would be written with the key order of others.
        EXPECT_EQ(outcome->order->size(), c.kept.size()) << c.name;
        close(id);
    }
}

TEST_F(StoneArrayEditsTest, MixedCleanupRefusals) {
    // The stones are 2 mm apart, closer than any accepted gap allows (3.1 mm at gap 0.1), so every
    // accepted overlap run removes the second one. Whether a protection matters therefore depends
    // on which stone carries it.
    const json pair = activated_project({{10, 10}, {12, 10}});
    const std::string protected_sentence =
        "Protected, hidden or manual stone would be removed by mixed cleanup; project retained";
    const struct {
        const char* name;
        // The gap may run from 0.1 to 10 mm, both ends included. A gap of 0.12345 lies inside that
        // range and is refused for its fifth decimal, with the sentence used for coordinates.
        std::function<void(json&)> change;  // applied to the live document
        const char* mode;
        // Protection is a reason to refuse only when the protected stone would go. Locking the
        // first stone of the pair is accepted, since the earlier stone stays anyway; a mark on the
        // second one refuses the whole clean-up, and nothing is removed in part.
        std::string expected;
    } cases[] = {
        {"gap 0.1", [](json& d) { d["base"]["options"]["gap"] = 0.1; }, "remove_overlap", "(accepted)"},
        {"gap 10", [](json& d) { d["base"]["options"]["gap"] = 10; }, "remove_overlap", "(accepted)"},
        {"gap 0.0999", [](json& d) { d["base"]["options"]["gap"] = 0.0999; }, "remove_overlap",
         "Unsupported native mixed cleanup gap"},
        {"gap 10.0001", [](json& d) { d["base"]["options"]["gap"] = 10.0001; }, "remove_overlap",
         "Unsupported native mixed cleanup gap"},
        {"gap 0.12345", [](json& d) { d["base"]["options"]["gap"] = 0.12345; }, "remove_overlap",
         "Mixed cleanup requires finite four-decimal coordinates/settings"},
        {"five decimals", [](json& d) { d["base"]["stones"][1]["x"] = 12.00001; }, "remove_overlap",
         "Mixed cleanup requires finite four-decimal coordinates/settings"},
        {"other letter case", [](json&) {}, "Remove_Overlap", "Unsupported native mixed cleanup mode"},
        // The hole radii, read before the identities, already refuse a stone without a text identity.
        {"numeric identity", [](json& d) { d["base"]["stones"][1]["id70a"] = 2; }, "remove_overlap",
         "Invalid retained mixed stone identity"},
        {"shared identity", [](json& d) { d["base"]["stones"][1]["id70a"] = "s70a-1"; }, "remove_overlap",
         "Duplicate mixed cleanup identity"},
        {"hidden layer", [](json& d) { d["base"]["layers"][0]["hidden"] = true; }, "remove_overlap", protected_sentence},
        {"manual colour", [](json& d) { d["base"]["stones"][1]["perStoneManual59"] = true; }, "remove_overlap",
         protected_sentence},
        {"manual placement", [](json& d) { d["base"]["stones"][1]["placementRole"] = "manual"; }, "remove_overlap",
         protected_sentence},
        {"protected first stone", [](json& d) { d["base"]["stones"][0]["locked"] = true; }, "remove_overlap",
         "(accepted)"},
        {"protected lone stone", [](json& d) { d["base"]["stones"][1]["x"] = 60; d["base"]["stones"][1]["locked"] = 1; },
         "remove_isolated", protected_sentence},
    };
    for (const auto& c : cases) {
        // Each case opens its own session, because the change is made in the live document and
        // would otherwise carry over into the next case.
        const std::uint64_t id = open(pair);
        c.change(live(id));
        auto outcome = cleanup_project_stones_g138(context(id), c.mode, shipped_stone_array_kernels());
        EXPECT_EQ(reason_of(outcome), c.expected) << c.name;
        close(id);
    }
}

TEST_F(StoneArrayEditsTest, MixedCleanupProvesTheRestWithTheInspection) {
    // Kept stones still poke out of the frame: the inspection refuses what the thinning left.
    json project = activated_project({{10, 10}, {12, 10}, {99.5, 10}});
    // The thinning removes the stone at 12, which is 2 mm from the first. The one at 99.5 overlaps
    // nothing and is kept, but its 1.5 mm hole radius reaches 101 in a 100 mm frame. The clean-up
    // must not hand back a layout that still fails, so the whole edit is refused.
    const std::uint64_t id = open(project);
    EXPECT_EQ(reason_of(cleanup_project_stones_g138(context(id), "remove_overlap", shipped_stone_array_kernels())),
              "Mixed cleanup cannot produce safe complete geometry; project retained");
}

TEST(MixedCleanupGrid, KeepsWhatEveryPairWouldKeep) {
    // The fixed seed gives the same layouts on every run, so the round number in a failure message
    // is enough to reproduce it.
    std::mt19937_64 random(77);
    for (int round = 0; round < 12; ++round) {
        const std::size_t count = 1 + random() % 2000;
        const std::int64_t extent = 20'000 + static_cast<std::int64_t>(random() % 3'000'000);  // up to 300 mm
        std::vector<MixedCleanupStone> stones(count);
        for (MixedCleanupStone& s : stones) {
            // Centres are held doubled, in half units of 0.0001 mm, so 2000 means 0.1 mm. The
            // range runs from minus the extent to one below it, which puts stones in cells on both
            // sides of zero.
            s.x2 = 2 * (static_cast<std::int64_t>(random() % (2 * extent)) - extent);
            s.y2 = 2 * (static_cast<std::int64_t>(random() % (2 * extent)) - extent);
            // Mixes holes of 3 mm and 4 mm, so the required distance depends on the pair and a
            // single cell width has to serve all of them.
            s.hole = random() % 2 == 0 ? 30'000 : 40'000;
        }
        const std::int64_t gap = 1000 + static_cast<std::int64_t>(random() % 20'000);
        for (const MixedCleanupMode mode : {MixedCleanupMode::remove_overlap, MixedCleanupMode::remove_isolated}) {
            auto grid = select_mixed_cleanup_keepers(stones, gap, mode, make_cancel_flag());
            ASSERT_TRUE(grid) << grid.error();
            // The reference looks at every pair without a grid. The results must agree exactly,
            // index by index, so a neighbour missed at a cell border shows up as a difference.
            EXPECT_EQ(*grid, test::mixed_keepers_by_pairs(stones, gap, mode)) << "round " << round;
        }
    }
}

TEST(MixedCleanupGrid, CountsItsWorkAndStopsAtTheBudget) {
    // Along a row 0.1 mm apart with 0.3 mm holes and the smallest gap, each stone of the overlap pass
    // meets only the stones kept before it in its 3 x 3 cells.
    // Cells meet across the zero line: -0.1 mm and +0.1 mm are in cells -1 and 0.
    const std::vector<MixedCleanupStone> across = {{-2000, 0, 30'000, false}, {2000, 0, 30'000, false}};
    auto one = select_mixed_cleanup_keepers(across, 5000, MixedCleanupMode::remove_overlap, make_cancel_flag());
    // The centres are 0.2 mm apart where 3.5 mm is needed, so the second stone must go. It would
    // survive if the search did not look into the cell on the other side of zero.
    EXPECT_EQ(one.value_or(std::vector<std::size_t>{}), std::vector<std::size_t>{0});

    std::vector<MixedCleanupStone> row;
    // Neighbours are 0.1 mm apart and need 0.3 plus 0.1, so every fourth stone is kept and few
    // kept ones share a neighbourhood.
    for (int i = 0; i < 4000; ++i) row.push_back({static_cast<std::int64_t>(i) * 2000, 0, 3000, false});
    std::uint64_t work = 0;
    auto kept = select_mixed_cleanup_keepers(row, 1000, MixedCleanupMode::remove_overlap, make_cancel_flag(), &work);
    ASSERT_TRUE(kept) << kept.error();
    // Allows fewer than 16,000 comparisons for the 4,000 stones, where looking at all pairs would
    // take about 8 million. The limit fails if the overlap pass starts to compare with removed
    // stones or with the whole row.
    EXPECT_LT(work, 4 * row.size());

    // One 10 mm hole makes the cells 25 mm wide while the small stones are nobody's neighbours: about
    // 0.6 n² candidates for 4,500 stones spread over 3 x 3 cells.
    const std::int64_t cell = 5 * (100'000 + 1000);
    std::vector<MixedCleanupStone> sparse = {{0, 0, 100'000, false}};
    for (int i = 0; i < 4500; ++i) {
        // Spreads the small stones about 1.1 mm apart over three cells each way. Their own reach
        // is 2.5 times 0.11 mm, about 0.28 mm, so none finds a neighbour and no search can end
        // early. The single large hole sets the cell width for all of them, which makes this a
        // costly layout.
        const std::int64_t step = 3 * cell / 68;
        sparse.push_back({1 + (i % 67) * step, 1 + (i / 67) * step, 100, false});
    }
    EXPECT_EQ(reason_of(select_mixed_cleanup_keepers(sparse, 1000, MixedCleanupMode::remove_isolated,
                                                     make_cancel_flag())),
              "Native mixed cleanup work budget exceeded; project retained");

    const CancelFlag cancelled = make_cancel_flag();
    // The flag is raised before the call, so the refusal shows that the selection looks at it
    // during its own work. A cancelled run gives an error and no partial list.
    raise_cancel_flag(cancelled);
    EXPECT_EQ(reason_of(select_mixed_cleanup_keepers(row, 1000, MixedCleanupMode::remove_isolated, cancelled)),
              "Native project transaction cancelled");
}

// ---- uniform layouts: the editor-actions answer mapped onto the stones ------------------------

struct FakeEditorActions {
    // Plays the editor engine with one fixed answer. It counts its calls and keeps the latest
    // request, so a test can check both what was asked and what is made of the reply.
    explicit FakeEditorActions(json preset) : answer(std::move(preset)) {}
    json answer;
    int calls = 0;
    json request;
    EditorActionsKernel kernel() {
        // The kernel holds a pointer to this object, so the object must stay in place for as long
        // as the kernel can be called.
        return [this](const json& r, const CancelFlag&) -> std::expected<json, std::string> {
            ++calls;
            request = r;
            // An answer given as a JSON string stands for a refusal by the engine, and any other
            // value is returned as its result.
            if (answer.is_string()) return std::unexpected(answer.get<std::string>());
            return answer;
        };
    }
};

TEST_F(StoneArrayEditsTest, UniformRequestsCarryTheLayoutAndItsProtection) {
    json project = test::plain_project(3, {{"homeX", 1}});
    project["layers"].push_back({{"color", "#00ff00"}, {"hidden", true}});
    project["stones"][1]["color"] = 1;  // on the hidden layer
    project["stones"][2]["repairLocked"] = "yes";
    project["mixed"] = "x";  // not an object: the layout stays uniform
    const std::uint64_t id = open(project);
    FakeEditorActions fake{json{{"found", false}}};
    StoneArrayKernels kernels;
    kernels.editor_actions = fake.kernel();
    // Stone 2 is protected and selected, yet the request still goes out. In a uniform layout the
    // edit passes the protection along and leaves the refusal to the engine, unlike the mixed
    // route, which refuses before its engine is called.
    auto outcome = align_stones_g138(context(id), std::vector<std::uint64_t>{0, 2}, "left", kernels);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_EQ(fake.calls, 1);
    EXPECT_EQ(fake.request["operation"], "align");
    EXPECT_EQ(fake.request["mode"], "left");
    EXPECT_EQ(fake.request["selected"], json::parse("[0,2]"));
    // Stone 1 is protected through its hidden layer and stone 2 through its non-empty
    // "repairLocked" text. The list has an entry for every stone and not just for the selected
    // ones.
    EXPECT_EQ(fake.request["protected"], json::parse("[false,true,true]"));
    // The stones also carry "homeX", which is left out: the engine is sent bare coordinates, and
    // the other members stay with the edit.
    EXPECT_EQ(fake.request["points"][1], json::parse(R"({"x":10,"y":5})"));
    EXPECT_EQ(fake.request["physical"], json::parse(R"({"width":254,"height":254,"diameter":2.8,"hole_extra":0.2,
                                                        "gap":0.6,"density":100})"));
    EXPECT_EQ(fake.request["mathProfile"], "rr22-portable-rounded-rgb-research-v1");
    EXPECT_EQ(fake.request["mixed"], false);
    EXPECT_EQ(fake.request["algorithm"], "editor-actions-g134-v1");
    // Nothing found: the stones as they were, committed as no change.
    auto transaction = transaction_for_outcome(session(id), *outcome);
    ASSERT_TRUE(transaction);
    EXPECT_EQ(transaction->operation, TransactionOperation::no_change);

    // A stone sized on its own keeps the whole layout away from the uniform engine.
    for (const char* member : {"size70a", "radius"}) {
        // Either member on a single stone is enough to refuse the clean-up, even though the
        // project has no size model. The engine would treat all stones as one size, so it must not
        // be called, and the call count checked at the end stays at 1.
        live(id)["stones"][0][member] = 1;
        EXPECT_EQ(reason_of(cleanup_project_stones_g138(context(id), "remove_overlap", kernels)),
                  "Mixed-size native project editing remains guarded");
        live(id)["stones"][0].erase(member);
    }
    live(id)["mixed70a"] = json::object();  // at the body only this name counts, but it makes the layout mixed
    EXPECT_EQ(fake.calls, 1);
}

TEST_F(StoneArrayEditsTest, UniformAnswersAreCheckedBeforeTheyChangeStones) {
    json project = test::plain_project(3);
    // Stone 1 is locked, so a kept list without index 1 has to be refused. The accepted list drops
    // stone 0, which has no protection.
    project["stones"][1]["locked"] = true;
    const std::uint64_t id = open(project);
    const struct {
        const char* name;
        const char* operation;
        std::vector<std::uint64_t> selected;
        // A kept list must hold whole, non-negative numbers that rise strictly and stay below the
        // stone count of 3. A bad single value is refused as an "identity" and a bad sequence as
        // "identities". A proposal needs as many points as there are selected stones, so one point
        // for two stones is refused.
        json answer;
        // "found" counts only as the boolean true. With the text "true" the answer means nothing
        // was found, so its unusable points are never read and the edit is accepted without a
        // change.
        std::string expected;
    } cases[] = {
        {"kept, repeated", "remove_overlap", {}, json::parse(R"({"keptIndices":[0,1,1]})"), "Invalid native cleanup identities"},
        {"kept, falling", "remove_overlap", {}, json::parse(R"({"keptIndices":[1,0]})"), "Invalid native cleanup identities"},
        {"kept, beyond", "remove_overlap", {}, json::parse(R"({"keptIndices":[0,1,3]})"), "Invalid native cleanup identities"},
        {"kept, fraction", "remove_overlap", {}, json::parse(R"({"keptIndices":[0,1.5]})"), "Invalid native cleanup identity"},
        {"kept, negative", "remove_overlap", {}, json::parse(R"({"keptIndices":[-1]})"), "Invalid native cleanup identity"},
        {"kept, no list", "remove_isolated", {}, json::parse(R"({"removedCount":0})"), "Missing native cleanup result"},
        {"locked stone dropped", "remove_overlap", {}, json::parse(R"({"keptIndices":[0,2]})"),
         "Native cleanup removed a protected identity"},
        {"kept", "remove_overlap", {}, json::parse(R"({"keptIndices":[1,2]})"), "(accepted)"},
        {"proposal missing", "align", {0, 2}, json::parse(R"({"found":true})"), "Missing native editor proposal"},
        {"proposal short", "align", {0, 2}, json::parse(R"({"found":true,"points":[{"x":1,"y":1}]})"),
         "Unsupported native editor result count"},
        {"found as text", "align", {0, 2}, json::parse(R"({"found":"true","points":5})"), "(accepted)"},
        {"engine refusal", "align", {0, 2}, json("Protected or hidden stones cannot be moved"),
         "Protected or hidden stones cannot be moved"},
    };
    for (const auto& c : cases) {
        FakeEditorActions fake{c.answer};
        auto outcome =
            apply_ordinary_editor_action_g138(context(id), c.operation, "", c.selected, fake.kernel());
        EXPECT_EQ(reason_of(outcome), c.expected) << c.name;
    }
}

TEST_F(StoneArrayEditsTest, UniformDuplicatesAndAlignmentsWriteTheProposal) {
    // Stones written in an order of their own, which the copies keep.
    std::string stones_text;
    // The stones are written as text because a JSON object of this type sorts its keys, which
    // would lose the order this test is about.
    for (int i = 0; i < 3; ++i) {
        stones_text += std::string(i == 0 ? "" : ",") + R"({"x":)" + std::to_string(5 + 5 * i) +
                       R"(,"y":5,"homeX":1,"color":0,"homeY":2,"generationId":"g","i":)" + std::to_string(i) +
                       R"(,"anchorId":"a","id70a":"s70a-4"})";
    }
    std::string project_text = test::text_of(test::plain_project(0));
    // The 11 characters replaced are the member name, the colon and the empty brackets, so the
    // name is written again in front of the new list.
    project_text.replace(project_text.find(R"("stones":[])"), 11, R"("stones":[)" + stones_text + "]");
    const std::uint64_t id = test::open_session(state_, project_text);
    FakeEditorActions duplicate{json::parse(R"({"found":true,"points":[{"x":50,"y":60},{"x":70,"y":80}]})")};
    // The points answer the selection in its own order: stone 2 is copied to (50, 60) and stone 0
    // to (70, 80). The copies are appended in that order, at indexes 3 and 4.
    auto copied = apply_ordinary_editor_action_g138(context(id), "duplicate", "", std::vector<std::uint64_t>{2, 0},
                                                    duplicate.kernel());
    ASSERT_TRUE(copied) << copied.error();
    commit(id, *copied);
    const json after = document(id);
    ASSERT_EQ(after["stones"].size(), 5u);
    // A copy drops the members that tie a stone to its origin ("homeX", "homeY", "generationId",
    // "anchorId") and keeps the rest, even ones the program does not know, such as "i". In a
    // uniform layout "id70a" is copied as it is, whereas a mixed layout gives a new one.
    EXPECT_EQ(after["stones"][3], json::parse(R"({"x":50,"y":60,"color":0,"i":2,"id70a":"s70a-4"})"));
    EXPECT_EQ(after["stones"][4], json::parse(R"({"x":70,"y":80,"color":0,"i":0,"id70a":"s70a-4"})"));
    // The copies keep their source's key order.
    EXPECT_NE(text(id).find(R"({"x":50,"y":60,"color":0,"i":2,"id70a":"s70a-4"},{"x":70,"y":80,"color":0,"i":0,"id70a":"s70a-4"}])"),
              std::string::npos)
        << text(id);

    // The second point has no y. It belongs to stone 1, the second one selected, whose y then
    // becomes null: a missing coordinate is written as null and does not fall back to the old
    // value.
    FakeEditorActions align{json::parse(R"({"found":true,"points":[{"x":1.5,"y":5},{"x":1.5}]})")};
    auto aligned = apply_ordinary_editor_action_g138(context(id), "align", "left", std::vector<std::uint64_t>{4, 1},
                                                     align.kernel());
    ASSERT_TRUE(aligned) << aligned.error();
    EXPECT_EQ((*aligned->value)[4]["x"], 1.5);
    EXPECT_EQ((*aligned->value)[1]["x"], 1.5);
    EXPECT_TRUE((*aligned->value)[1]["y"].is_null());
    EXPECT_EQ((*aligned->value)[1]["homeX"], 1);  // an aligned stone keeps every other member
    EXPECT_EQ(aligned->order->size(), 5u);
}

TEST_F(StoneArrayEditsTest, UniformDuplicatesStopAtFiftyThousandStones) {
    json project = test::plain_project(0);
    // Leaves room for exactly two stones below the limit of 50,000.
    for (int i = 0; i < 49'998; ++i) project["stones"].push_back({{"x", 1 + 4 * (i % 250)}, {"y", 1 + 4 * (i / 250)}, {"color", 0}});
    const std::uint64_t id = open(project);
    FakeEditorActions two{json::parse(R"({"found":true,"points":[{"x":1,"y":1},{"x":2,"y":2}]})")};
    auto copied = apply_ordinary_editor_action_g138(context(id), "duplicate", "", std::vector<std::uint64_t>{0, 1},
                                                    two.kernel());
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(copied->value->size(), 50'000u);
    FakeEditorActions three{json::parse(R"({"found":true,"points":[{"x":1,"y":1},{"x":2,"y":2},{"x":3,"y":3}]})")};
    // Three copies would make 50,001. The fake engine does not check this, so the refusal shows
    // that the edit guards the limit itself and does not rely on the engine.
    EXPECT_EQ(reason_of(apply_ordinary_editor_action_g138(context(id), "duplicate", "",
                                                          std::vector<std::uint64_t>{0, 1, 2}, three.kernel())),
              "Unsupported native editor result count");
}

// ---- mixed align and duplicate against a transform that behaves like the engine --------------

// Align "left" and the ring search of duplicates, as the transform engine does them, around the
// caller's check.
std::expected<json, std::string> transform_like_the_engine(const json& request, std::string_view,
                                                           const PlacementCheck& check, int* tries) {
    // Collects the selected centres in selection order. Proposals keep that order, which is how
    // the caller knows which point belongs to which stone.
    std::vector<EditorPoint> chosen;
    for (const json& index : request["selected"]) {
        const json& point = request["points"][index.get<std::size_t>()];
        chosen.push_back({point["x"].get<double>(), point["y"].get<double>()});
    }
    json answer = {{"found", false}, {"points", json::array()}};
    // Hands one proposal to the caller's check. An error ends the search, a rejection lets it go
    // on, and an admitted proposal becomes the answer. Every call is counted, rejected ones
    // included.
    const auto admit = [&](const std::vector<EditorPoint>& proposal) -> std::expected<bool, std::string> {
        if (tries != nullptr) ++*tries;
        auto admitted = check(proposal);
        if (!admitted) return std::unexpected(admitted.error());
        if (*admitted) {
            answer["found"] = true;
            for (const EditorPoint& p : proposal) answer["points"].push_back({{"x", p.x}, {"y", p.y}});
        }
        return *admitted;
    };
    if (request["operation"] == "align") {
        double left = chosen.front().x;
        for (const EditorPoint& p : chosen) left = std::min(left, p.x);
        for (EditorPoint& p : chosen) p.x = left + 1e-9;  // rounded away by the candidate check
        if (auto a = admit(chosen); !a) return std::unexpected(a.error());
        return answer;
    }
    const json& physical = request["physical"];
    // The pitch of the search, 0.5 + 2.8 + 0.2 = 3.5 mm for these projects, the same as the
    // required centre distance. A copy one ring out therefore just clears its source.
    const double d = physical["gap"].get<double>() + physical["diameter"].get<double>() +
                     physical["hole_extra"].get<double>();
    const double dirs[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    // Tries 20 rings in four directions, so at most 80 proposals, nearest first. The work test at
    // the end of the file predicts the try count from this order, so the two have to change
    // together.
    for (int ring = 1; ring <= 20; ++ring) {
        for (const auto& dir : dirs) {
            std::vector<EditorPoint> moved = chosen;
            for (EditorPoint& p : moved) {
                p.x += dir[0] * ring * d;
                p.y += dir[1] * ring * d;
            }
            auto admitted = admit(moved);
            if (!admitted) return std::unexpected(admitted.error());
            if (*admitted) return answer;
        }
    }
    // No place was found. This is a normal answer with "found" false, not an error, and the caller
    // decides what it means.
    return answer;
}

// Builds both engines so that a test can see which one an edit used. The counters are borrowed:
// they must outlive the kernels, and a null pointer turns counting off.
StoneArrayKernels engine_like_kernels(int* tries = nullptr, int* editor_calls = nullptr) {
    StoneArrayKernels kernels;
    kernels.transform = [tries](const json& request, std::string_view failure, const PlacementCheck& check) {
        return transform_like_the_engine(request, failure, check, tries);
    };
    kernels.editor_actions = [editor_calls](const json&, const CancelFlag&) -> std::expected<json, std::string> {
        if (editor_calls != nullptr) ++*editor_calls;
        return json{{"found", false}};
    };
    return kernels;
}

TEST_F(StoneArrayEditsTest, MixedAlignMovesOnlyTheSelectedStonesAfterTheInspection) {
    json project = activated_project({{10.5, 10}, {20.25, 20}, {30, 30}, {50, 50}});
    project["base"]["stones"][1]["y"] = 20;  // an integer, as a page may write it
    const std::uint64_t id = open(project);
    int tries = 0;
    // The smallest x among the selected stones is 10.5, and all three move there. The proposal
    // says 10.500000001, and the document must still hold 10.5, so what gets written is the
    // rounded position.
    auto aligned = align_stones_g138(context(id), std::vector<std::uint64_t>{1, 0, 2}, "left", engine_like_kernels(&tries));
    ASSERT_TRUE(aligned) << aligned.error();
    EXPECT_EQ(tries, 1);
    ASSERT_NE(aligned->order, nullptr);  // the stones' order node of the session, one child a stone
    EXPECT_EQ(aligned->order->size(), 4u);
    const std::string before = text(id);
    commit(id, *aligned);
    const json after = document(id);
    for (int i : {0, 1, 2}) EXPECT_EQ(after["base"]["stones"][i]["x"], 10.5) << i;
    // Stone 3 was not selected and keeps its place.
    EXPECT_EQ(after["base"]["stones"][3]["x"], 50);
    // y keeps its written form; the unchanged x of stone 0 too.
    EXPECT_NE(text(id).find(R"("x":10.5,"y":20})"), std::string::npos) << text(id);
    // Only one stone gets shorter: "30.0" became "10.5" at the same length. Any other rewriting of
    // numbers, such as 20 into 20.0, would show in the size.
    EXPECT_EQ(text(id).size(), before.size() - 1);  // "20.25" became "10.5"

    // A stone in the way: no placement, the document unchanged.
    const std::uint64_t blocked = open(activated_project({{10.5, 10}, {20.25, 20}, {11, 20.5}}));
    EXPECT_EQ(reason_of(align_stones_g138(context(blocked), std::vector<std::uint64_t>{0, 1}, "left",
                                          engine_like_kernels())),
              "Mixed alignment has no safe placement");
}

TEST_F(StoneArrayEditsTest, MixedAlignRefusesBeforeTheEngine) {
    const json project = activated_project({{10, 10}, {20, 20}, {30, 30}});
    const struct {
        const char* name;
        std::function<void(json&)> change;
        // Both the protection and the form of the selection are checked first, and the try count
        // of 0 shows that the engine was not asked.
        std::vector<std::uint64_t> selected;
        std::string expected;
    } cases[] = {
        {"locked", [](json& d) { d["base"]["stones"][1]["locked"] = true; }, {0, 1}, "Protected or hidden stones cannot be aligned"},
        {"repair-protected", [](json& d) { d["base"]["stones"][1]["repairProtected"] = 1; }, {0, 1},
         "Protected or hidden stones cannot be aligned"},
        {"hidden layer", [](json& d) { d["base"]["layers"][0]["hidden"] = true; }, {0, 1},
         "Protected or hidden stones cannot be aligned"},
        {"the same index twice", [](json&) {}, {1, 1}, "Invalid native point selection"},
    };
    for (const auto& c : cases) {
        const std::uint64_t id = open(project);
        c.change(live(id));
        int tries = 0;
        // The protected stone has to be in the selection to matter here. The sentence says
        // "aligned", while the shipped uniform engine says "moved" for the same situation.
        EXPECT_EQ(reason_of(align_stones_g138(context(id), c.selected, "left", engine_like_kernels(&tries))), c.expected)
            << c.name;
        EXPECT_EQ(tries, 0) << c.name;
        close(id);
    }

    // Which route: the body's own "mixed70a" object makes it mixed-size, a "mixed" text does not.
    json body_mixed = project;
    body_mixed["base"]["mixed70a"] = body_mixed["mixed"];
    body_mixed.erase("mixed");
    json uniform = test::plain_project(3);
    uniform["mixed"] = "x";
    // The counters tell the routes apart: a mixed layout calls the transform and leaves the editor
    // engine alone, and a uniform one does the opposite. The fake editor engine finds nothing,
    // which still counts as accepted.
    for (const auto& [document, mixed] : {std::pair{body_mixed, true}, std::pair{uniform, false}}) {
        const std::uint64_t id = open(document);
        int tries = 0;
        int editor_calls = 0;
        auto outcome = align_stones_g138(context(id), std::vector<std::uint64_t>{0, 1}, "left",
                                         engine_like_kernels(&tries, &editor_calls));
        EXPECT_TRUE(outcome) << reason_of(outcome);
        EXPECT_EQ(tries, mixed ? 1 : 0);
        EXPECT_EQ(editor_calls, mixed ? 0 : 1);
        close(id);
    }
}

TEST_F(StoneArrayEditsTest, MixedDuplicatesTakeTheNextStableIdentities) {
    json project = activated_project({{10, 10}, {20, 10}, {30, 10}, {40, 10}});
    json& stones = project["base"]["stones"];
    // New numbers follow the largest one in use. That is 12 here: "s70a-x9" has no plain number
    // after the prefix and "legacy-40" has another prefix, so neither counts, and the copies get
    // 13 and 14.
    stones[0]["id70a"] = "s70a-7";
    stones[1]["id70a"] = "s70a-12";
    stones[2]["id70a"] = "s70a-x9";
    stones[3]["id70a"] = "legacy-40";
    stones[1]["homeX"] = 20;
    stones[1]["homeY"] = 10;
    stones[1]["generationId"] = "g1";
    stones[1]["anchorId"] = "a1";
    stones[1]["placementRole"] = "generated";
    const std::uint64_t id = open(project);
    int tries = 0;
    auto copied = duplicate_stones_g138(context(id), std::vector<std::uint64_t>{1, 0}, engine_like_kernels(&tries));
    ASSERT_TRUE(copied) << copied.error();
    const json& value = *copied->value;
    ASSERT_EQ(value.size(), 6u);
    EXPECT_EQ(value[4]["id70a"], "s70a-13");
    EXPECT_EQ(value[5]["id70a"], "s70a-14");
    // The expected copy is the source without its four origin members and with a new identity and
    // position. "placementRole" is not among those dropped, so the copy stays "generated".
    json expected = stones[1];
    for (const char* gone : {"homeX", "homeY", "generationId", "anchorId"}) expected.erase(gone);
    expected["id70a"] = "s70a-13";
    expected["x"] = value[4]["x"];
    expected["y"] = value[4]["y"];
    EXPECT_EQ(value[4], expected);
    EXPECT_EQ(copied->order->size(), 6u);
    // The very same order node is used again, not an equal one, so a copy is written with its
    // source's keys in its source's order.
    EXPECT_EQ(copied->order->child_ptr_at(4), copied->order->child_ptr_at(1));  // the source's key order

    // Numbers must stay within 2^53 - 1 = 9007199254740991, the largest integer JavaScript holds
    // exactly. A stone already above it is unsafe; one exactly at it leaves no next number; one
    // below it leaves room for a single copy, which takes the last number.
    const struct {
        const char* id;
        const char* expected;
    } numbers[] = {{"s70a-9007199254740992", "Unsafe native mixed duplicate identity"},
                   {"s70a-99999999999999999999", "Unsafe native mixed duplicate identity"},
                   {"s70a-9007199254740991", "Native mixed duplicate identity exhausted"},
                   {"s70a-9007199254740990", "(accepted)"}};
    for (const auto& n : numbers) {
        live(id)["base"]["stones"][3]["id70a"] = n.id;
        EXPECT_EQ(reason_of(duplicate_stones_g138(context(id), std::vector<std::uint64_t>{0}, engine_like_kernels())),
                  n.expected) << n.id;
    }
}

TEST_F(StoneArrayEditsTest, MixedDuplicateRefusals) {
    const std::uint64_t id = open(activated_project({{10, 10}, {12, 10}}));
    // The project now has two faults, holes 2 mm apart and an identity out of range. The sentence
    // that comes back shows which check runs first.
    live(id)["base"]["stones"][1]["id70a"] = "s70a-9007199254740992";
    // The layout is checked before any identity is made.
    EXPECT_EQ(reason_of(duplicate_stones_g138(context(id), std::vector<std::uint64_t>{0}, engine_like_kernels())),
              "Original mixed-size layout has unsafe holes; nothing duplicated");
    // An empty selection gets the capacity sentence although the layout is bad too, so the
    // selection is counted before the layout is inspected.
    EXPECT_EQ(reason_of(duplicate_stones_g138(context(id), std::vector<std::uint64_t>{}, engine_like_kernels())),
              "Native mixed duplicate selection exceeds capacity");

    // Nowhere to go: the stones as they were, no identity used.
    const std::uint64_t full = open(activated_project({{1.5, 1.5}, {98.5, 78.5}}));
    live(full)["base"]["options"]["width"] = 3;
    live(full)["base"]["options"]["height"] = 3;
    live(full)["base"]["stones"].erase(1);
    auto none = duplicate_stones_g138(context(full), std::vector<std::uint64_t>{0}, engine_like_kernels());
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->value->size(), 1u);
    EXPECT_EQ((*none->value)[0]["id70a"], "s70a-1");
}

TEST_F(StoneArrayEditsTest, MixedDuplicateCapacity) {
    // 49,999 stones on one spot: whatever the selection, the capacity comes first; one stone passes
    // it and meets the inspection.
    json project = activated_project({});
    json& stones = project["base"]["stones"];
    for (int i = 0; i < 49'999; ++i) stones.push_back(test::mixed_stone(10, 10, "s70a-" + std::to_string(i + 1)));
    const std::uint64_t id = open(project);
    // Two copies would make 50,001 stones and are refused by count alone. One copy makes exactly
    // 50,000, which is allowed, so the layout check is what stops it.
    EXPECT_EQ(reason_of(duplicate_stones_g138(context(id), std::vector<std::uint64_t>{0, 1}, engine_like_kernels())),
              "Native mixed duplicate selection exceeds capacity");
    EXPECT_EQ(reason_of(duplicate_stones_g138(context(id), std::vector<std::uint64_t>{0}, engine_like_kernels())),
              "Original mixed-size layout has unsafe holes; nothing duplicated");
}

// ---- with the engines the program ships --------------------------------------------------------

TEST_F(StoneArrayEditsTest, UniformEditsWithTheShippedEngines) {
    json project = test::plain_project(4);
    project["stones"][3]["x"] = 120;  // a lone stone, far from the row of three
    project["layers"].push_back({{"color", "#00ff00"}, {"hidden", true}});
    // Puts stone 1 on the hidden layer, which protects it in the same way as a lock would.
    project["stones"][1]["color"] = 1;
    const std::uint64_t id = open(project);
    const StoneArrayKernels& shipped = shipped_stone_array_kernels();
    const std::vector<std::uint64_t> hidden_pair = {0, 1};
    EXPECT_EQ(reason_of(align_stones_g138(context(id), hidden_pair, "left", shipped)),
              "Protected or hidden stones cannot be moved");
    // In a uniform layout the mode is sent as the engine's operation, so a wrong letter case is
    // refused as an unknown operation. The mixed route has a sentence of its own for this.
    EXPECT_EQ(reason_of(cleanup_project_stones_g138(context(id), "Remove_Overlap", shipped)),
              "Unsupported native editor operation");
    // The engine needs the complete set of sizes. A single missing option and a missing options
    // object are refused alike, with no default filled in.
    live(id)["options"].erase("holeExtra");
    EXPECT_EQ(reason_of(cleanup_project_stones_g138(context(id), "remove_overlap", shipped)),
              "Unsupported native editor document physical contract");
    live(id).erase("options");
    EXPECT_EQ(reason_of(cleanup_project_stones_g138(context(id), "remove_overlap", shipped)),
              "Unsupported native editor document physical contract");
}

// The placement check judges a proposal on the 0.0001 mm grid; a copy kept at the engine's plain
// sum (8.0003 + 3.6 = 11.600299999999999) sits a hair closer than one pitch to its source, and the
// save then refuses the project the duplicate was allowed to make. Aligned stones are judged the
// same way. Off the grid (a fifth decimal in the settings) nothing is rounded and the plain
// proposal is what was judged.
TEST_F(StoneArrayEditsTest, UniformCopiesAndAlignmentsKeepTheCentreTheCheckJudged) {
    json project = test::plain_project(0);
    project["stones"].push_back({{"x", 8.0003}, {"y", 5}, {"color", 0}});
    const std::uint64_t id = open(project);
    const StoneArrayKernels& shipped = shipped_stone_array_kernels();
    auto copied = duplicate_stones_g138(context(id), std::vector<std::uint64_t>{0}, shipped);
    ASSERT_TRUE(copied) << copied.error();
    ASSERT_EQ(copied->value->size(), 2u);
    // The comparison is exact: 11.600299999999999 would fail it. The written centre has to be the
    // rounded one that the check admitted.
    EXPECT_EQ((*copied->value)[1]["x"], 11.6003);
    EXPECT_EQ((*copied->value)[1]["y"], 5);
    commit(id, *copied);
    // Passes the committed text through the save validation, which is where a copy a hair too
    // close would be refused.
    auto saved = validate_project_save_g139(text(id));
    EXPECT_TRUE(saved) << saved.error();

    // Three stones brought to the top of the highest: 5.00007 is judged, and kept, as 5.0001.
    json row = test::plain_project(0);
    for (const double x : {10.0, 20.0, 30.0})
        row["stones"].push_back({{"x", x}, {"y", x == 20.0 ? 5.00007 : 9.0}, {"color", 0}});
    const std::uint64_t aligned_id = open(row);
    auto aligned = align_stones_g138(context(aligned_id), std::vector<std::uint64_t>{0, 1, 2}, "top", shipped);
    ASSERT_TRUE(aligned) << aligned.error();
    for (const json& stone : *aligned->value) EXPECT_EQ(stone["y"], 5.0001) << stone.dump();

    json fine = test::plain_project(0);
    // With a fifth decimal in the gap the pitch is 3.60001 mm, which is not a whole number of
    // 0.0001 mm steps. The copy then lands at the plain sum, about 11.60031, and must not be moved
    // onto the grid.
    fine["options"]["gap"] = 0.60001;
    fine["stones"].push_back({{"x", 8.0003}, {"y", 5}, {"color", 0}});
    const std::uint64_t fine_id = open(fine);
    auto plain = duplicate_stones_g138(context(fine_id), std::vector<std::uint64_t>{0}, shipped);
    ASSERT_TRUE(plain) << plain.error();
    // The pitch is added up first, in this order. Floating-point addition depends on the grouping,
    // and this comparison allows no difference at all.
    EXPECT_EQ((*plain->value)[1]["x"], 8.0003 + (0.60001 + 2.8 + 0.2));
}

// An alignment that moves nothing changes nothing: every stone keeps its record as written (23 is
// not rewritten as 23.0), so the edit command records no change, on the grid and off it.
TEST_F(StoneArrayEditsTest, UniformAlignmentsThatMoveNothingChangeNothing) {
    struct Case {
        const char* mode;
        // Held as JSON values and not as doubles, so that 23 stays an integer in the document and
        // a rewrite as 23.0 would be seen.
        std::vector<json> xs;
        double gap;
        // Serves as the expected revision, as the expected number of undo entries and as the
        // revision the session is closed at. All three stay 0 when nothing moved.
        std::uint64_t revision;
    };
    // The spacings are even, 13, 13.1 and 4.4 mm, except in the last row, where 20 has to move to
    // 23, halfway between 10 and 36. With decimals such as 10.1 and 23.2, working out the even
    // position can miss the written value in its last bits, and that must not count as a move.
    const std::vector<Case> cases{
        {"distributeX", {10, 23, 36}, 0.6, 0},
        {"distributeX", {10.1, 23.2, 36.3}, 0.6, 0},
        {"distributeX", {10.1, 23.2, 36.3}, 0.60001, 0},
        {"distributeX", {5.5, 9.9, 14.3, 18.7}, 0.6, 0},
        {"distributeX", {5.5, 9.9, 14.3, 18.7}, 0.60001, 0},
        {"left", {10, 10, 10}, 0.6, 0},
        {"distributeX", {10, 20, 36}, 0.6, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + json(c.xs).dump() + " gap " + std::to_string(c.gap));
        json project = test::plain_project(0);
        project["options"]["gap"] = c.gap;
        for (std::size_t i = 0; i < c.xs.size(); ++i)
            project["stones"].push_back({{"x", c.xs[i]}, {"y", 20 + 10 * static_cast<int>(i)}, {"color", 0}});
        const std::uint64_t id = open(project);
        const std::string before = text(id);
        std::string selected;
        for (std::size_t i = 0; i < c.xs.size(); ++i) selected += (i == 0 ? "" : ",") + std::to_string(i);
        auto aligned = edit(id, R"({"action":"align","mode":")" + std::string(c.mode) + R"(","selected":[)" + selected + "]}");
        ASSERT_TRUE(aligned) << aligned.error();
        EXPECT_EQ((*aligned)["revision"], c.revision);
        EXPECT_EQ(session(id).undo.size(), c.revision);
        if (c.revision == 0) {
            EXPECT_EQ(text(id), before);
        } else {
            EXPECT_EQ(document(id)["stones"][1]["x"], 23.0);
        }
        ASSERT_TRUE(close_document_session(state_.data, test::kOwner, id, c.revision));
    }
}

TEST_F(StoneArrayEditsTest, UniformDuplicatesStopInTheEngineAtFiftyThousandStones) {
    json project = test::plain_project(0);
    project["options"]["width"] = 600;
    project["options"]["height"] = 600;
    for (int i = 0; i < 49'998; ++i)
        project["stones"].push_back({{"x", 1 + 4 * (i % 250)}, {"y", 1 + 4 * (i / 250)}, {"color", 0}});
    const std::uint64_t id = open(project);
    // Three copies on top of 49,998 stones exceed the limit, and the shipped engine refuses with
    // its own sentence. The edit's own count check, tested above with a fake engine, is not
    // reached in this case.
    EXPECT_EQ(reason_of(duplicate_stones_g138(context(id), std::vector<std::uint64_t>{0, 1, 2},
                                              shipped_stone_array_kernels())),
              "Duplicate request invalid or exceeds 50,000 stones");
}

TEST_F(StoneArrayEditsTest, CleanupThroughTheEditCommand) {
    // Uniform: the lone stone goes, and undo gives the text back.
    json uniform = test::plain_project(4);
    uniform["stones"][3]["x"] = 120;
    const std::uint64_t id = open(uniform);
    const std::string before = text(id);
    auto removed = edit(id, R"({"action":"cleanup","mode":"remove_isolated"})");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ((*removed)["revision"], 1);
    EXPECT_EQ(document(id)["stones"].size(), 3u);
    // Running the same clean-up again succeeds but removes nothing, so the revision stays at 1.
    // This also means the single undo that follows takes back the first clean-up.
    auto again = edit(id, R"({"action":"cleanup","mode":"remove_isolated"})");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["revision"], 1);  // nothing left to remove: no change
    ASSERT_TRUE(edit(id, R"({"action":"undo"})"));
    EXPECT_EQ(text(id), before);

    // Mixed-size: the later stone of an overlapping pair goes, and the rest may be saved.
    const std::uint64_t mixed = open(activated_project({{10, 10}, {12, 10}, {40, 40}}));
    auto thinned = edit(mixed, R"({"action":"cleanup","mode":"remove_overlap"})");
    ASSERT_TRUE(thinned) << thinned.error();
    // The stone at 12 is 2 mm from the one at 10 and goes; the third is far from both. Identities
    // are not renumbered, so a gap is left where "s70a-2" was.
    EXPECT_EQ(identities(document(mixed)["base"]["stones"]), (std::vector<std::string>{"s70a-1", "s70a-3"}));
    auto saved = validate_project_save_g139(text(mixed));
    EXPECT_TRUE(saved) << saved.error();
}

TEST_F(StoneArrayEditsTest, MixedEditsWithTheShippedTransform) {
    const std::uint64_t id = open(activated_project({{10, 10}, {20, 20}, {30, 30}}));
    // The selection names stone 2 before stone 0, and the smallest x still decides: stone 2 moves
    // from 30 to 10.
    auto aligned = align_stones_g138(context(id), std::vector<std::uint64_t>{2, 0}, "left", shipped_stone_array_kernels());
    ASSERT_TRUE(aligned) << aligned.error();
    EXPECT_EQ((*aligned->value)[2]["x"], 10.0);
    // The transform for mixed layouts does not know "right", and its refusal reaches the caller
    // unchanged.
    EXPECT_EQ(reason_of(align_stones_g138(context(id), std::vector<std::uint64_t>{2, 0}, "right",
                                          shipped_stone_array_kernels())),
              "Unsupported alignment operation");
    auto copied = duplicate_stones_g138(context(id), std::vector<std::uint64_t>{1}, shipped_stone_array_kernels());
    ASSERT_TRUE(copied) << copied.error();
    ASSERT_EQ(copied->value->size(), 4u);
    EXPECT_EQ((*copied->value)[3]["id70a"], "s70a-4");
    EXPECT_EQ((*copied->value)[3]["x"], 23.5);  // the first ring's +x offset: gap + diameter + hole allowance
    EXPECT_EQ((*copied->value)[3]["y"], 20.0);
}

TEST(StoneArrayEditReader, TheArrayEditsAreRead) {
    // An edit can also be written as an array, with the action first and its fields following in
    // order, as in the last row.
    for (const char* text : {R"({"action":"cleanup","mode":"remove_overlap"})", R"({"action":"align","selected":[0,1],"mode":"left"})",
                             R"({"action":"duplicate","selected":[2]})", R"(["align",[0,1],"top"])"})
        EXPECT_TRUE(read_project_edit(*read_json(text))) << text;
    auto short_align = read_project_edit(*read_json(R"({"action":"align","selected":[0,1]})"));
    ASSERT_FALSE(short_align);
    EXPECT_NE(short_align.error().find("missing field `mode`"), std::string::npos) << short_align.error();
}

TEST(StoneArraySelectionRequest, ReadsTheSevenMembers) {
    const json request = json::parse(R"({"schema":1,"algorithm":"editor-transform-g102-v1","operation":"align","mode":"left",
        "points":[{"x":1,"y":2},[3,4]],"selected":[1],"physical":{"width":100,"height":80,"diameter":2.8,"hole_extra":0.2,
        "gap":0.5,"density":100}})");
    // A point may be an object or a pair: [3,4] reads as x 3 and y 4.
    auto read = read_selection_request(request);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->points.size(), 2u);
    EXPECT_EQ(read->points[1].y, 4);
    EXPECT_DOUBLE_EQ(read->physical.hole_extra, 0.2);
    // The set of members is closed: an unknown one such as "moves" is refused just as a missing
    // one is.
    for (const char* broken : {"moves", "physical", "points"}) {
        json changed = request;
        if (std::string(broken) == "moves") changed["moves"] = json::array();
        else changed.erase(broken);
        EXPECT_FALSE(read_selection_request(changed)) << broken;
    }
    json null_x = request;
    // A null coordinate must be refused and not read as zero, which would silently put the stone
    // at the frame's edge.
    null_x["points"][0]["x"] = nullptr;
    EXPECT_FALSE(read_selection_request(null_x));
}

TEST_F(StoneArrayEditsTest, MixedDuplicateWorkFollowsEveryInspection) {
    // SS10 stones hex-packed at exactly their clearance in a 600 mm frame: every offset of a copy
    // lands on a stone or outside the frame, so the search runs until the work budget stops it.
    json project = activated_project({});
    project["base"]["options"]["width"] = 600;
    project["base"]["options"]["height"] = 600;
    json& stones = project["base"]["stones"];
    for (int row = 0; row < 197; ++row) {
        for (int column = 0; column < 170; ++column) {
            // Stones in a row are 3.5 mm apart, and odd rows are shifted by half of that. With a
            // row pitch of 3.0311 the diagonal distance is the root of 1.75² + 3.0311², just above
            // 3.5, so the layout itself passes the inspection. Rounding keeps the centres on the
            // 0.0001 mm grid.
            const double x = std::round((2 + column * 3.5 + (row % 2) * 1.75) * 10000) / 10000;
            const double y = std::round((2 + row * 3.0311) * 10000) / 10000;
            stones.push_back(test::mixed_stone(x, y, "s70a-" + std::to_string(stones.size() + 1)));
        }
    }
    const std::size_t n = stones.size();
    const std::uint64_t id = open(project);

    // The work the edit should count: every stone and the first inspection's comparisons, then per
    // try the stones and the copy, and that try's comparisons.
    const auto comparisons = [&](const json& points) {
        json request = {{"schema", 1}, {"algorithm", "radius70a-v1"}, {"operation", "inspect"}, {"points", points},
                        {"options", project["base"]["options"]}, {"model", project["mixed"]}, {"layers", json::array()}};
        auto report = check_mixed_size_layout(*read_radius_request(request), make_cancel_flag());
        EXPECT_TRUE(report) << report.error();
        return report ? (*report)["comparisons"].get<std::uint64_t>() : 0;
    };
    // With 197 rows of 170 there are 33,490 stones, and this one lies near the middle. Even the
    // farthest try, 20 rings or 70 mm out, stays inside the 600 mm frame and among other stones.
    const std::size_t source = n / 2;
    const double d = 0.5 + 2.8 + 0.2;
    const double dirs[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    // The inspection of the original layout is charged before the first try, so the search starts
    // with part of the budget already spent.
    std::uint64_t work = n + comparisons(stones);
    int predicted = 0;
    for (int t = 0; t < 80 && predicted == 0; ++t) {
        // The stones and the copy are charged before the try's inspection and the comparisons
        // after it. The budget of 10,000,000 is tested after both steps, so the edit can stop
        // between them, and the prediction has to do the same to name the right try.
        work += n + 1;
        if (work > 10'000'000) {
            predicted = t + 1;
            break;
        }
        json candidate = stones;
        json copy = stones[source];
        // Four tries make one ring: t = 5 is direction 1 of ring 2, so the copy is tried 7 mm
        // along y. This is the order in which the fake transform proposes places.
        const double* dir = dirs[t % 4];
        copy["x"] = round_to_4_decimals(stones[source]["x"].get<double>() + dir[0] * (t / 4 + 1) * d);
        copy["y"] = round_to_4_decimals(stones[source]["y"].get<double>() + dir[1] * (t / 4 + 1) * d);
        copy["id70a"] = "s70a-" + std::to_string(n + 1);
        candidate.push_back(std::move(copy));
        work += comparisons(candidate);
        if (work > 10'000'000) predicted = t + 1;
    }
    // Rules out a prediction of 0, where the budget was never reached, and of 1, where a single
    // try would use it up. With more than one try, the test shows that the work adds up from one
    // inspection to the next.
    ASSERT_GT(predicted, 1);
    int tries = 0;
    EXPECT_EQ(reason_of(duplicate_stones_g138(context(id), std::vector<std::uint64_t>{source}, engine_like_kernels(&tries))),
              "Native mixed duplicate work budget exceeded; project retained");
    EXPECT_EQ(tries, predicted) << n << " stones";
}

}  // namespace
}  // namespace corv
