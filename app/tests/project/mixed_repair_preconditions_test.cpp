/*
 * Checks the gate in front of Smart Repair, which either refuses with one exact sentence or hands
 * back the source the repair works from. A uniform project and a mixed one take different roads
 * through it: the first is judged on its layer and stone count, the second also yields guarded
 * stones, their positions and the Scatter layers. Most cases open an acceptable project and then
 * change the live document, so the gate meets content that did not pass through the open. The
 * count of private sessions is watched around the mixed road, because it must return to zero on
 * success and on refusal.
 */
#include "project/mixed_repair_preconditions.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/reason.hpp"
#include "document/read_model_fixtures.hpp"
#include "project/repair_project_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::kOwner;
using test::reason;

using test::repair_project;
using test::single_color_settings;
using test::uniform_project;

// Marks a stone as belonging to a text, with both members naming the same one. This takes the
// stone away from the image, so a project whose stones are all marked has nothing left to repair.
void make_lettering(json& stone) {
    stone["text65"] = "t65-a";
    stone["owner70a"] = "t65-a";
}

// The registry is local and gone by the time a caller looks at the result, so the source must keep
// its stones and options alive by itself. The change is a plain function pointer, which a lambda
// converts to only if it captures nothing. Revision 0 is that of a session just opened.
std::expected<EditingSource, std::string> check(const json& document, void (*change)(json&) = nullptr) {
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, document);
    if (change != nullptr) change(test::live_document(sessions, id));
    return check_mixed_repair_preconditions(sessions, kOwner, id, 0);
}

TEST(MixedRepairPreconditions, UniformRoad) {
    const std::string refusal = "Native Smart Repair needs supported uniform generated artwork";
    EXPECT_EQ(reason(check(uniform_project(0))), refusal);
    auto one = check(uniform_project(1));
    ASSERT_TRUE(one) << reason(one);
    // The uniform road fills in neither the mixed input nor the positions; both belong to the
    // mixed road.
    EXPECT_FALSE(one->mixed_repair_input);
    EXPECT_TRUE(one->image_stone_positions.empty());

    EXPECT_EQ(reason(check(uniform_project(1, 9))), refusal);
    // A layer without "hidden" counts as visible, but one whose "hidden" is the text "false" is
    // refused, not read as a boolean.
    EXPECT_TRUE(check(uniform_project(1), [](json& d) { d["layers"][0].erase("hidden"); }));
    EXPECT_EQ(reason(check(uniform_project(1), [](json& d) { d["layers"][0]["hidden"] = "false"; })), refusal);

    // The sheet is made large enough that only the stone count can decide. Rows hold 240 stones
    // 2.4 apart, so x ends at 2 + 2.4 * 239 = 575.6, and stone 50,000 lies in row 208 at y =
    // 501.2, both within 600. At a diameter of 1.5 the stones do not touch.
    json big = uniform_project(0);
    big["options"]["width"] = 600;
    big["options"]["height"] = 600;
    big["options"]["diameter"] = 1.5;
    auto many = [](std::size_t n) {
        json stones = json::array();
        for (std::size_t i = 0; i < n; ++i)
            stones.push_back({{"x", 2.0 + 2.4 * static_cast<double>(i % 240)},
                              {"y", 2.0 + 2.4 * static_cast<double>(i / 240)}, {"color", 0}});
        return stones;
    };
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, big);
    // The stones are put into the live document of one session, which is then judged twice: 50,000
    // is the last count accepted and 50,001 the first refused.
    test::live_document(sessions, id)["stones"] = many(50'000);
    EXPECT_TRUE(check_mixed_repair_preconditions(sessions, kOwner, id, 0));
    test::live_document(sessions, id)["stones"] = many(50'001);
    EXPECT_EQ(reason(check_mixed_repair_preconditions(sessions, kOwner, id, 0)), refusal);
}

TEST(MixedRepairPreconditions, MixedRoadBuildsTheRepairSource) {
    // The count is not tied to this test's own registry, so it must start at zero for the later
    // check to mean anything.
    ASSERT_EQ(live_private_document_sessions(), 0u);
    json document = repair_project(4);
    json& stones = document["base"]["stones"];
    stones[0]["color"] = 0;     // another layer: guarded
    stones[1]["color"] = 1;     // the single colour's layer: free
    make_lettering(stones[2]);  // a lettering stone: left out but counted
    stones[3]["color"] = 1;
    stones[3]["perStoneManual59"] = true;  // a hand-set colour: guarded
    // The caller's session is the second of its registry and at revision 3, unlike the private one.
    DocumentSessions sessions;
    test::open_session(sessions, uniform_project(1));
    const std::uint64_t id = test::open_session(sessions, document);
    sessions.sessions.at(id).revision = 3;
    auto source = check_mixed_repair_preconditions(sessions, kOwner, id, 3);
    ASSERT_TRUE(source) << reason(source);
    // The source is still held here, so this also shows that it does not keep the private session
    // open.
    EXPECT_EQ(live_private_document_sessions(), 0u);

    EXPECT_EQ(source->session, 2u);
    EXPECT_EQ(source->revision, 3u);
    EXPECT_TRUE(source->saved_colors);
    EXPECT_EQ(source->single_color, "#ff0000");
    EXPECT_TRUE(json_equal_exact((*source->options)["diameter"], json(2.8)));
    EXPECT_TRUE(json_equal_exact((*source->options)["holeExtra"], json(0.2)));
    EXPECT_EQ((*source->options)["size"], "SS10");
    // Positions are indexes into the document's stones, in the same order as the stones handed
    // over. Stone 2 is lettering, so the third stone handed over is document stone 3, whose id
    // s70a-4 is checked below.
    EXPECT_EQ(source->image_stone_positions, (std::vector<std::uint64_t>{0, 1, 3}));
    ASSERT_EQ(source->stones->size(), 3u);
    const json& kept = *source->stones;
    // The hole is the diameter of 2.8 plus the holeExtra of 0.2, both checked in the options
    // above.
    EXPECT_TRUE(json_equal_exact(kept[0]["holeDiameter"], json(3.0)));
    EXPECT_EQ(kept[0]["repairProtected"], true);
    // A free stone carries no guard member at all, rather than one set to false.
    EXPECT_FALSE(kept[1].contains("repairProtected"));
    EXPECT_EQ(kept[2]["repairProtected"], true);
    EXPECT_EQ(kept[2]["id70a"], "s70a-4");
    ASSERT_TRUE(source->mixed_repair_input);
    // All four stones are here, the lettering stone included, while the list above has three.
    EXPECT_EQ(source->mixed_repair_input->stones->size(), 4u);
}

// The studio's Scatter layers, made in the studio or in Text Studio, are named for the repair; its
// lettering layers are not, and a project without a composition has none.
TEST(MixedRepairPreconditions, ScatterLayersOfTheComposition) {
    json document = repair_project(2);
    auto none = check(document);
    ASSERT_TRUE(none) << reason(none);
    EXPECT_TRUE(none->scatter_layers.empty());

    const auto layer = [](const char* id, const char* kind) {
        return json{{"id", id}, {"recipe", {{"kind", kind}, {"settings", json::object()}}}, {"count", 0},
                    {"visible", true}};
    };
    // One layer of each kind, in mixed order, and a last one with no recipe. The result must keep
    // the composition's order, and the layer without a recipe is passed over without a refusal.
    document["compositionRR06"] = {{"schema", 1},
                                   {"next", 5},
                                   {"layers", json::array({layer("layer-1", "text"), layer("layer-2", "scatter"),
                                                           layer("layer-3", "studio_text"),
                                                           layer("layer-4", "studio_scatter"),
                                                           json{{"id", "layer-5"}}})}};
    // A stone of a studio layer on the image colour's layer is handed over guarded.
    json& studio = document["base"]["stones"][1];
    ASSERT_EQ(studio["color"], 1);
    studio["owner70a"] = "rr06-SS10";
    studio["layerRR06"] = "layer-2";
    // The stone's new owner gets an entry of its own among the mixed objects, copied from the
    // image's so that size and allowance stay the same.
    document["mixed70a"]["objects"]["rr06-SS10"] = document["mixed70a"]["objects"]["image"];
    auto named = check(document);
    ASSERT_TRUE(named) << reason(named);
    EXPECT_EQ(named->scatter_layers, (std::vector<std::string>{"layer-2", "layer-4"}));
    ASSERT_EQ(named->stones->size(), 2u);
    EXPECT_EQ((*named->stones)[1].value("repairProtected", false), true);
    // The same stone in the project without a composition was free, so the guard comes from its
    // studio layer and not from its colour.
    EXPECT_FALSE((*none->stones)[1].contains("repairProtected"));

    // A damaged composition names no Scatter layer: the repair goes on and holds every stone to the ink.
    const std::vector<json> damaged = {
        json("layers"),
        json::object({{"layers", "layer-2"}}),
        json::object({{"layers", json::array({1, nullptr, json::object({{"id", 2}, {"recipe", {{"kind", "scatter"}}}}),
                                              json::object({{"id", "layer-6"}, {"recipe", "scatter"}}),
                                              json::object({{"id", "layer-7"}, {"recipe", {{"kind", "Scatter"}}}})})}}),
    };
    // The damage runs from a composition that is a text, through layers that are not a list, to
    // single entries: a number, a null, an id that is not a text, a recipe that is not an object,
    // and a kind spelled "Scatter", which does not match because the comparison heeds case.
    for (const json& composition : damaged) {
        document["compositionRR06"] = composition;
        auto read = check(document);
        ASSERT_TRUE(read) << composition.dump() << ": " << reason(read);
        EXPECT_TRUE(read->scatter_layers.empty()) << composition.dump();
    }
}

TEST(MixedRepairPreconditions, MixedRoadGates) {
    struct Case {
        const char* name;
        void (*change)(json&);
        const char* sentence;
    };
    // The first case breaks two rules at once, and its sentence shows that overlaps are judged
    // before the colour budget; cap 6 alone gives the other sentence in the next case.
    const Case cases[] = {
        {"overlap first", [](json& d) {
             d["base"]["stones"][1]["x"] = 5;
             d["integration"]["color"]["cap"] = 6;
         }, "Remove overlaps with native cleanup before mixed Smart Repair"},
        {"cap 6", [](json& d) { d["integration"]["color"]["cap"] = 6; },
         "Mixed Smart Repair currently requires Legacy single-color artwork with an eight-color project budget"},
        {"limited colours", [](json& d) { d["base"]["source"]["colorSettings"]["mode"] = "limited"; },
         "Mixed Smart Repair currently requires Legacy single-color artwork with an eight-color project budget"},
        {"clusters absent", [](json& d) { d["base"]["source"]["colorSettings"].erase("clusters"); },
         "Mixed single-color Smart Repair currently excludes selected or clustered source maps"},
        {"only selected", [](json& d) { d["base"]["source"]["colorSettings"]["onlySelected"] = true; },
         "Mixed single-color Smart Repair currently excludes selected or clustered source maps"},
        // The image's size is read before its allowance, and that read already refuses a text.
        {"text allowance", [](json& d) { d["mixed70a"]["objects"]["image"]["holeExtra"] = "0.2"; },
         "Invalid mixed-size holeExtra"},
        {"accepted gap below the floor", [](json& d) { d["base"]["options"]["gap"] = 0.5; },
         "Mixed Smart Repair will not increase the accepted gap floor; project retained"},
        {"image colour hidden", [](json& d) { d["base"]["layers"][1]["hidden"] = true; },
         "Mixed repair image color is not a visible retained layer"},
        {"only lettering", [](json& d) {
             // The loop takes each stone by reference, so the marks land in the live document and
             // not in copies.
             for (json& s : d["base"]["stones"]) make_lettering(s);
         }, "Mixed Smart Repair needs image-owned records"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh project, so no change carries over into the next.
        auto result = check(repair_project(), c.change);
        EXPECT_EQ(reason(result), c.sentence) << c.name;
        EXPECT_EQ(live_private_document_sessions(), 0u) << c.name;
    }
    // The unchanged project passes, which shows that the refusals above come from the changes and
    // not from the project itself.
    EXPECT_TRUE(check(repair_project()));
}

TEST(MixedRepairPreconditions, VisibleLayerByColour) {
    const json layers = json::parse(R"([{"color":"#00ff00","hidden":false},{"color":"#FF0000","hidden":false},
                                        {"color":"#ff0000","hidden":true}])");
    // The match ignores the case of the hex digits on either side: the upper-case layer 1 is found
    // for a lower-case colour. Layer 2 is spelled exactly alike but hidden, so it does not count.
    EXPECT_EQ(find_visible_layer_by_color(layers, "#ff0000"), std::optional<std::size_t>(1));
    EXPECT_EQ(find_visible_layer_by_color(layers, "#FF0000"), std::optional<std::size_t>(1));
    EXPECT_EQ(find_visible_layer_by_color(layers, "#0000ff"), std::nullopt);
    // Visible means the boolean false; a hidden member of 0 does not pass for it.
    EXPECT_EQ(find_visible_layer_by_color(json::parse(R"([{"color":"#ff0000","hidden":0}])"), "#ff0000"), std::nullopt);
}

}  // namespace
}  // namespace corv
