/*
 * Drives the removal of unused colour layers and compares the refusal sentence, the revision and
 * the document's whole text. Changes go in as JSON through the reader and the session edit path,
 * or straight to remove_unused_layers where a test needs the outcome before it is committed. Whole
 * texts are compared because undo and redo must bring back the same bytes, key order included,
 * which parsed JSON would not show. The last test ties removal to text recolouring, where empty
 * layers use up the colour limit.
 */
#include "project/layer_removal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "common/reply_text_value.hpp"
#include "document/shared_array.hpp"
#include "lettering/retained_lettering_fixtures.hpp"
#include "project/edit_actions.hpp"
#include "project/project_edit.hpp"
#include "project/session_edit_fixture.hpp"
#include "project/session_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;

// The refusal a recolour gets when its new colour would need a ninth layer; it is compared in
// full, so both halves must match to the letter.
constexpr const char* kEightColours =
    "Text would exceed the eight-color limit. Choose an existing design color or explicitly remove unused layers "
    "first.";

// Turns a JSON change into a single comparable result, so that a test can state an expected
// sentence or "(accepted)" in one line.
class LayerRemovalTest : public test::SessionEditFixture {
protected:
    std::uint64_t open(const std::string& text) { return test::open_session(state_, text); }
    // The revision is read from the session at the moment of the call, so edits can follow one
    // another without the test counting revisions. A change the reader refuses marks the test as
    // failed and still returns the error, so the empty result is not dereferenced.
    std::expected<json, std::string> edit(std::uint64_t id, const json& change) {
        auto parsed = read_project_edit(change);
        EXPECT_TRUE(parsed) << parsed.error();
        if (!parsed) return std::unexpected(parsed.error());
        return test::reply_value(
            run_project_edit(jobs_, state_, {test::kOwner, id, session(id).revision, 939000001, *parsed}));
    }
    // Gives success a text of its own, so one string comparison covers both outcomes and a failure
    // prints the sentence that came instead.
    std::string reason(std::uint64_t id, const json& change) {
        auto reply = edit(id, change);
        return reply ? std::string("(accepted)") : reply.error();
    }
    // The layers no stone of the session's document names, ascending.
    std::vector<std::uint64_t> unused_layers(std::uint64_t id) {
        // A project with retained lettering keeps its artwork under "base", a plain one at the top
        // level. body refers into doc, so doc has to stay alive for the whole function.
        const json doc = document(id);
        const json& body = doc.contains("base") ? doc["base"] : doc;
        std::vector<bool> used(body["layers"].size(), false);
        // The stone's colour is an index into the layers and is used without a range check, so
        // this helper needs a document whose stones all name an existing layer. With stones on 0,
        // 2, 2, 0 and four layers, the result is 1 and 3.
        for (const json& stone : body["stones"]) used[stone["color"].get<std::size_t>()] = true;
        std::vector<std::uint64_t> unused;
        for (std::size_t i = 0; i < used.size(); ++i)
            if (!used[i]) unused.push_back(i);
        return unused;
    }
};

json remove_layers(const std::vector<std::uint64_t>& layers) {
    return json{{"action", "remove_layers"}, {"layers", layers}};
}

// Four layers, the second and the fourth empty; the third hidden. Stones 0 and 3 on the first
// layer, stones 1 and 2 on the third.
json four_layer_project() {
    json document = test::plain_project(4);
    document["layers"] = json::parse(R"([{"color":"#111111","hidden":false},{"color":"#222222","hidden":false},
        {"color":"#333333","hidden":true},{"color":"#444444","hidden":false}])");
    document["stones"][1]["color"] = 2;
    document["stones"][2]["color"] = 2;
    return document;
}

// Its text, the second layer's members written in an order of their own.
std::string four_layer_text() {
    // Relies on the serializer writing "color" before "hidden" with no spaces. If that changes,
    // find returns npos and replace throws, so the setup fails loudly instead of testing an
    // ordinary text.
    std::string text = test::text_of(four_layer_project());
    const std::string sorted = R"({"color":"#222222","hidden":false})";
    text.replace(text.find(sorted), sorted.size(), R"({"hidden":false,"color":"#222222"})");
    return text;
}

TEST_F(LayerRemovalTest, RenumbersTheStonesKeepsTheOtherLayersAndUndoesToTheSameText) {
    const struct {
        const char* name;
        std::vector<std::uint64_t> removed;
        std::vector<const char*> colours;  // of the layers left, in order
        // The layer index expected for each stone afterwards. An index drops by the number of
        // removed layers below it: with layer 1 gone, stones on 0, 2, 2, 0 become 0, 1, 1, 0; with
        // layer 3 gone nothing lies above it, so they stay.
        std::vector<int> stone_layers;
    } cases[] = {
        {"an empty layer between used ones", {1}, {"#111111", "#333333", "#444444"}, {0, 1, 1, 0}},
        {"the last layer", {3}, {"#111111", "#222222", "#333333"}, {0, 2, 2, 0}},
        {"both, named in any order", {3, 1}, {"#111111", "#333333"}, {0, 1, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built on the session's shared stones and on a copy of them: both write the same text.
        const std::uint64_t shared = open(four_layer_text());
        const std::uint64_t copied = open(four_layer_text());
        ASSERT_TRUE(session_shared_stones(session(shared)));
        // Without the shared array the removal has to work on a copy of the stones, which the
        // empty shared_value of its outcome confirms.
        session(copied).shared_stones.reset();
        const std::string opened = text(shared);
        // The outcome is kept aside here and reaches the session only through the commit further
        // down, where its text is held against that of the shared road.
        auto on_copy = remove_unused_layers(context(copied), c.removed);
        ASSERT_TRUE(on_copy) << on_copy.error();
        EXPECT_FALSE(on_copy->shared_value);

        auto reply = edit(shared, remove_layers(c.removed));
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ((*reply)["revision"], 1);
        const json after = document(shared);
        ASSERT_EQ(after["layers"].size(), c.colours.size());
        for (std::size_t i = 0; i < c.colours.size(); ++i) EXPECT_EQ(after["layers"][i]["color"], c.colours[i]);
        for (std::size_t i = 0; i < c.stone_layers.size(); ++i) {
            EXPECT_EQ(after["stones"][i]["color"], c.stone_layers[i]) << "stone " << i;
            // A stone keeps its colour: the layer it names is the one it named before.
            EXPECT_EQ(after["layers"][after["stones"][i]["color"].get<std::size_t>()]["color"],
                      four_layer_project()["layers"][four_layer_project()["stones"][i]["color"].get<std::size_t>()]["color"]);
        }
        // The hidden flag must travel with its layer: index 1 is the hidden #333333 once layer 1
        // is gone, but the visible #222222 when only layer 3 goes. The std::string makes this a
        // comparison of contents, not of pointers.
        EXPECT_EQ(after["layers"][1]["hidden"], c.colours[1] == std::string("#333333"));
        const std::string removed = text(shared);
        // The layer with the unusual key order is layer 1, which survives only in the case that
        // removes layer 3 alone.
        if (c.removed == std::vector<std::uint64_t>{3}) {
            EXPECT_NE(removed.find(R"({"hidden":false,"color":"#222222"})"), std::string::npos) << "its key order";
        }

        ASSERT_TRUE(edit(shared, json{{"action", "undo"}}));
        EXPECT_EQ(text(shared), opened);
        ASSERT_TRUE(edit(shared, json{{"action", "redo"}}));
        EXPECT_EQ(text(shared), removed);

        // The held outcome is committed by hand, so owner, session and expected revision are
        // filled in here instead of by an edit request.
        auto transaction = transaction_for_outcome(session(copied), *on_copy);
        ASSERT_TRUE(transaction) << transaction.error();
        transaction->owner = test::kOwner;
        transaction->session = copied;
        transaction->expected_revision = session(copied).revision;
        ASSERT_TRUE(commit_project_transaction(state_.data, std::move(*transaction), cancel_));
        EXPECT_EQ(text(copied), removed);
        // Three cases with two sessions each would leave six open; closing both keeps them from
        // piling up in the registry.
        close(shared);
        close(copied);
    }
}

TEST_F(LayerRemovalTest, RefusalsChangeNothing) {
    const std::uint64_t id = open(four_layer_text());
    const std::string opened = text(id);
    const struct {
        std::vector<std::uint64_t> layers;
        const char* reason;
    } cases[] = {
        {{2}, "A colour that still holds stones cannot be removed"},
        {{1, 0}, "A colour that still holds stones cannot be removed"},
        {{1, 1}, "Invalid native layer selection"},
        {{4}, "Invalid native layer selection"},
        {{0, 1, 2, 3}, "A project keeps at least one colour"},
    };
    // A request is refused as a whole: in {1, 0} layer 1 is empty, yet it stays because layer 0
    // holds stones. Index 4 is one past the last layer. Naming all four gets the sentence about
    // keeping one colour, although layers 0 and 2 hold stones as well, so that check comes first.
    for (const auto& c : cases) {
        EXPECT_EQ(reason(id, remove_layers(c.layers)), c.reason) << json(c.layers).dump();
        EXPECT_EQ(text(id), opened);
    }
    // Nothing named, nothing changed: the revision stays.
    auto none = edit(id, remove_layers({}));
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ((*none)["revision"], 0);
    // A stone whose index no layer answers could not be renumbered (the save check keeps such a
    // document out of a session; this one is changed in place).
    for (const json& colour : {json(4), json("1"), json(-1)}) {
        // The three colours are an index one past the end, a number written as text and a negative
        // number. The layer asked for is the empty layer 1, so the selection itself is valid and
        // the refusal comes from stone 3.
        const std::uint64_t odd = open(four_layer_text());
        live(odd)["stones"][3]["color"] = colour;
        // Drops the array shared since the open, so that the stones are read from the live
        // document just changed.
        session(odd).shared_stones.reset();
        const std::vector<std::uint64_t> second{1};
        auto refused = remove_unused_layers(context(odd), second);
        ASSERT_FALSE(refused) << colour.dump();
        EXPECT_EQ(refused.error(), "Native stone colour outside layers");
    }
}

// The list keeps the order it was written in. A missing list, a negative index and a member the
// action does not know are each refused by the reader, before any session is involved.
TEST(LayerRemovalReader, ReadsItsLayerList) {
    auto read = read_project_edit(*read_json(R"({"action":"remove_layers","layers":[3,1]})"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(std::get<edit::RemoveLayers>(*read).layers, (std::vector<std::uint64_t>{3, 1}));
    EXPECT_FALSE(read_project_edit(*read_json(R"({"action":"remove_layers"})")));
    EXPECT_FALSE(read_project_edit(*read_json(R"({"action":"remove_layers","layers":[-1]})")));
    EXPECT_FALSE(read_project_edit(*read_json(R"({"action":"remove_layers","layers":[1],"hex":"#000000"})")));
}

// A retained text recoloured again and again leaves its old layers behind, empty, until the eighth
// layer refuses a new colour. Removing the empty layers lets the next colour in; the text's stones
// still name the layer of their colour.
TEST_F(LayerRemovalTest, RecolouredTextTakesNewColoursAgainOnceItsOldLayersAreRemoved) {
    const std::uint64_t id = open(test::lettering_project_text());
    const auto recolour = [&](const char* hex) {
        return reason(id, json{{"action", "text"},
                               {"intent", {{"operation", "recolor"}, {"id", test::kTextOne}, {"hex", hex}}}});
    };
    // Each recolour adds one layer and leaves the previous one empty, so five of them take the
    // project from three layers to eight.
    for (const char* hex : {"#000001", "#000002", "#000003", "#000004", "#000005"})
        ASSERT_EQ(recolour(hex), "(accepted)") << hex;
    EXPECT_EQ(document(id)["base"]["layers"].size(), 8U);
    EXPECT_EQ(recolour("#000006"), kEightColours);

    const std::vector<std::uint64_t> unused = unused_layers(id);
    // Layer 1 held the text's first colour and 3 to 6 its passing ones. Layers 0, 2 and 7 are in
    // use, so the limit refuses a colour while five layers stand empty.
    ASSERT_EQ(unused, (std::vector<std::uint64_t>{1, 3, 4, 5, 6}));
    // The layer of the text's present colour holds its stones.
    EXPECT_EQ(reason(id, remove_layers({7})), "A colour that still holds stones cannot be removed");
    const std::string before = text(id);
    ASSERT_EQ(reason(id, remove_layers(unused)), "(accepted)");
    const json removed = document(id);
    EXPECT_EQ(removed["base"]["layers"], json::parse(R"([{"color":"#112233","hidden":false},
        {"color":"#ABCDEF","hidden":false},{"color":"#000005","hidden":false}])"));
    for (const json& stone : removed["base"]["stones"]) {
        // Stones without a text stay on layer 0. The recoloured text goes from 7 to 2, as five
        // removed layers lay below it, and the other text from 2 to 1, as only layer 1 did.
        const json expected = !stone.contains("text65") ? 0 : stone["text65"] == test::kTextOne ? 2 : 1;
        EXPECT_EQ(stone["color"], expected) << stone.dump();
    }
    const std::string after = text(id);
    EXPECT_NE(after.find(R"({"color":"#ABCDEF","hidden":false})"), std::string::npos);

    ASSERT_EQ(reason(id, json{{"action", "undo"}}), "(accepted)");
    EXPECT_EQ(text(id), before);
    // The redo is also needed for what follows: after the undo the project has eight layers again,
    // and the next colour would be refused.
    ASSERT_EQ(reason(id, json{{"action", "redo"}}), "(accepted)");
    EXPECT_EQ(text(id), after);

    ASSERT_EQ(recolour("#000006"), "(accepted)");
    const json recoloured = document(id);
    EXPECT_EQ(recoloured["typography"]["objects"][0]["color"], "#000006");
    // Three layers were left and the new colour is appended as index 3. The layer of #000005 is
    // not taken away by the recolour, so empty layers start to gather again.
    EXPECT_EQ(recoloured["base"]["layers"].size(), 4U);
    EXPECT_EQ(recoloured["base"]["layers"][3]["color"], "#000006");
}

}  // namespace
}  // namespace corv
