// Palette remap: clusters move to the nearest allowed stone colour, stones follow their cluster
// unless fidelity pins them, and the colour budget is checked last.

#include "color/palette_remap.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/typed_reader.hpp"

namespace corv {
namespace {

using Json = nlohmann::json;

// The placeholder mappedId "custom" and the extra member "note" are there to be checked
// afterwards: a moved cluster must have its id replaced by a table id such as "red", while members
// the remap does not work with must come through unchanged.
Json cluster(const char* id, const char* source, const char* mapped, bool manual = false) {
    return {{"id", id}, {"sourceHex", source}, {"mappedHex", mapped}, {"mappedId", "custom"}, {"manual", manual},
            {"note", "kept"}};
}

// The color argument is an index into the layers array, not a colour. Without source_id the member
// sourceColorId is left out altogether rather than written as null, which gives a stone that
// belongs to no cluster. Members of extra are written last and replace earlier ones of the same
// name.
Json remap_stone(double x, unsigned color, const char* source_id = nullptr, Json extra = Json::object()) {
    Json s = {{"x", x}, {"y", 0}, {"color", color}};
    if (source_id != nullptr) s["sourceColorId"] = source_id;
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
}

// The defaults describe an unrestricted request: no allowed ids, onlySelected false and mode
// "auto". An empty allowed list is accepted in that form, but becomes a refusal once onlySelected
// is true.
Json settings(Json clusters, Json allowed = Json::array(), bool only = false, Json extra = Json::object()) {
    Json s = {{"clusters", std::move(clusters)}, {"allowedIds", std::move(allowed)}, {"onlySelected", only},
              {"mode", "auto"}};
    // Written after the defaults, so {"mode", "single"} replaces "auto" instead of standing beside
    // it.
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
}

// Runs one remap with the supported schema number and algorithm name filled in, so a refusal seen
// through this helper comes from the stones, layers or settings. A test of the contract check
// itself has to build its own request.
std::expected<Json, std::string> remap(bool fidelity, Json stones, Json layers, Json settings_value) {
    PaletteRemapRequest request{1,
                                std::string(kPaletteRemapAlgorithm),
                                fidelity,
                                make_shared_json(stones),
                                make_shared_json(layers),
                                make_shared_json(settings_value)};
    return remap_palette_r10(request);
}

// The colour texts go in exactly as given, because several tests depend on letter case surviving
// or being counted.
Json remap_layers(std::vector<const char*> colors) {
    Json out = Json::array();
    for (const char* c : colors) out.push_back(Json{{"color", c}, {"hidden", false}});
    return out;
}

TEST(PaletteRemap, WithoutFidelityEveryClusterMovesAndEveryStoneFollows) {
    // A manual cluster whose colour is already allowed still moves; manual and protected stones follow.
    const Json clusters = Json::array({cluster("a", "#d32f2f", "#d32f2f", true), cluster("b", "#f5f5f5", "#123456")});
    // Stone 0 carries a manual colour and stone 1 is locked, yet both must take their cluster's
    // new colour here. Stone 2 names no cluster and stone 3 names one that does not exist; both
    // lie on layer 1 and so keep "#FEDCBA".
    const Json stones = Json::array({remap_stone(0, 0, "a", {{"perStoneManual59", "#aa0000"}}),
                                     remap_stone(3, 1, "b", {{"locked", true}}), remap_stone(6, 1), remap_stone(9, 1, "zzz")});
    auto reply = remap(false, stones, remap_layers({"#AA0000", "#FEDCBA"}), settings(clusters));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["algorithm"], "manual-palette-remap-r10-v1");
    // The request carries a schema number, but the reply must not repeat it.
    EXPECT_FALSE(reply->contains("schema"));
    EXPECT_EQ((*reply)["clusters"][0]["mappedId"], "red");
    // This hex equals the saved one, so it cannot show that the cluster was processed; the new
    // mappedId and the cleared manual flag do that.
    EXPECT_EQ((*reply)["clusters"][0]["mappedHex"], "#d32f2f");
    EXPECT_EQ((*reply)["clusters"][0]["manual"], false);
    EXPECT_EQ((*reply)["clusters"][0]["note"], "kept");
    EXPECT_EQ((*reply)["clusters"][1]["mappedId"], "white");
    // Stones without a known cluster keep their layer colour, letter case included.
    EXPECT_EQ((*reply)["hexes"], Json::array({"#d32f2f", "#f5f5f5", "#FEDCBA", "#FEDCBA"}));

    // Restricted to two colours: a source equal to a row maps to it.
    auto restricted = remap(false, Json::array(), remap_layers({}),
                            settings(Json::array({cluster("g", "#c9a227", "#000000")}), Json::array({"navy", "gold", 7}),
                                     true));
    // The number 7 among the allowed ids must not fail the request, as the two valid names beside
    // it are enough.
    ASSERT_TRUE(restricted.has_value()) << restricted.error();
    EXPECT_EQ((*restricted)["clusters"][0]["mappedId"], "gold");
    // No stones gives an empty array, not null or an absent member.
    EXPECT_EQ((*restricted)["hexes"], Json::array());
}

TEST(PaletteRemap, FidelityKeepsAllowedMappingsAndPinsHandSetStones) {
    // Only red and blue are allowed below. Cluster a was mapped to "#ABCDEF", which is neither, so
    // it has to move to red. Cluster b already sits on blue in capitals, which counts as allowed.
    const Json clusters = Json::array({cluster("a", "#d32f2f", "#ABCDEF"), cluster("b", "#2874cf", "#2874CF")});
    // Stone 0 sits on a layer whose colour differs from its cluster's prior mapping only in case: not
    // pinned, it follows the cluster. Stone 1 was recoloured to another colour: pinned.
    const Json stones = Json::array({remap_stone(0, 0, "a"), remap_stone(3, 1, "a"), remap_stone(6, 2, "b")});
    auto reply = remap(true, stones, remap_layers({"#abcdef", "#2874cf", "#2874CF"}),
                       settings(clusters, Json::array({"red", "blue"}), true));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["clusters"][0]["mappedHex"], "#d32f2f");
    EXPECT_EQ((*reply)["clusters"][1]["mappedHex"], "#2874CF") << "an allowed mapping is kept as saved";
    // Stone 1 belongs to cluster a but lies on "#2874cf", so it keeps that layer text instead of
    // turning red. Stone 2 shows that the capitals of cluster b's saved mapping also survive.
    EXPECT_EQ((*reply)["hexes"], Json::array({"#d32f2f", "#2874cf", "#2874CF"}));

    // Mode "single" with two colours left: the budget refuses.
    auto single = remap(true, stones, remap_layers({"#abcdef", "#2874cf", "#2874CF"}),
                        settings(clusters, Json::array({"red", "blue"}), true, {{"mode", "single"}}));
    // The three resulting texts are two colours once case is ignored, red and blue, which is one
    // more than "single" permits.
    EXPECT_EQ(single.error(),
              "The requested palette cannot preserve the current edits within the selected color budget. No colors "
              "changed.");
}

TEST(PaletteRemap, RefusalsNameTheFirstFailingCheck) {
    // This cluster is valid and already mapped to red, so rows that use it fail for the reason in
    // their name and not because of the cluster.
    const Json one = Json::array({cluster("a", "#d32f2f", "#d32f2f")});
    Json nine = Json::array();
    for (int i = 0; i < 9; ++i) nine.push_back(cluster("c", "#000000", "#000000"));
    Json nine_texts = Json::array();
    Json nine_stones = Json::array();
    Json nine_layers = Json::array();
    // Builds "#000000" to "#000008" with one stone on each layer. The stones name no cluster and
    // therefore keep their layer's text, which leaves nine distinct texts, one above the limit of
    // eight.
    for (unsigned i = 0; i < 9; ++i) {
        nine_layers.push_back(Json{{"color", "#00000" + std::to_string(i)}});
        nine_stones.push_back(remap_stone(i, i));
    }
    // The sentence is compared in full, so changing a refusal's wording means changing its row
    // here too.
    struct Case {
        const char* name;
        bool fidelity;
        Json stones;
        Json layers;
        Json settings;
        const char* sentence;
    };
    // The "vivid" row breaks two things at once, an unknown mode and a stone on layer 1 when only
    // layer 0 exists, and expects the stone's sentence. This holds the mode check behind the stone
    // checks. The budget rows have no stones, so a bad maxColors must be refused even when there
    // is nothing to count.
    const Case cases[] = {
        {"nine clusters", false, Json::array(), Json::array(), settings(nine), "Invalid saved source colors"},
        {"allowedIds not an array", false, Json::array(), Json::array(), settings(one, 5), "Missing allowed colors"},
        {"onlySelected with no ids", false, Json::array(), Json::array(), settings(one, Json::array(), true),
         "Choose at least one allowed color."},
        {"onlySelected naming no colour", false, Json::array(), Json::array(),
         settings(one, Json::array({"mauve"}), true), "Choose at least one allowed color."},
        {"cluster id not a text", false, Json::array(), Json::array(),
         settings(Json::array({Json{{"id", 1}, {"sourceHex", "#000000"}, {"mappedHex", "#000000"}}})),
         "Invalid source color identity"},
        {"mappedHex missing", false, Json::array(), Json::array(),
         settings(Json::array({Json{{"id", "a"}, {"sourceHex", "#000000"}}})), "Invalid saved color"},
        {"sourceHex malformed", false, Json::array(), Json::array(),
         settings(Json::array({Json{{"id", "a"}, {"sourceHex", "#0000"}, {"mappedHex", "#000000"}}})),
         "Invalid policy hex"},
        {"fidelity: manual cluster outside the palette", true, Json::array(), Json::array(),
         settings(Json::array({cluster("a", "#d32f2f", "#123456", true)}), Json::array({"red"}), true),
         "A manually mapped source color is outside the requested palette. Keep it allowed or explicitly change that "
         "mapping first."},
        {"stone without coordinates", false, Json::array({Json{{"color", 0}}}), remap_layers({"#000000"}), settings(one),
         "Invalid stone coordinates"},
        {"stone colour a fraction", false, Json::array({Json{{"x", 0}, {"y", 0}, {"color", 0.5}}}),
         remap_layers({"#000000"}), settings(one), "Invalid stone color"},
        {"stone colour outside the layers", false, Json::array({remap_stone(0, 1)}), remap_layers({"#000000"}), settings(one),
         "Invalid stone color"},
        {"fidelity: protected stone outside the palette", true,
         Json::array({remap_stone(0, 0, nullptr, {{"protected", true}})}), remap_layers({"#123456"}),
         settings(one, Json::array({"red"}), true),
         "A protected or manually recolored stone is outside the requested palette. Keep that color allowed or "
         "explicitly recolor it first."},
        {"limited with maxColors 1", true, Json::array(), Json::array(),
         settings(one, Json::array(), false, {{"mode", "limited"}, {"maxColors", 1}}), "Invalid color budget"},
        {"limited with maxColors 9", true, Json::array(), Json::array(),
         settings(one, Json::array(), false, {{"mode", "limited"}, {"maxColors", 9}}), "Invalid color budget"},
        {"limited with maxColors 2.5", true, Json::array(), Json::array(),
         settings(one, Json::array(), false, {{"mode", "limited"}, {"maxColors", 2.5}}), "Invalid color budget"},
        {"limited with maxColors \"4\"", true, Json::array(), Json::array(),
         settings(one, Json::array(), false, {{"mode", "limited"}, {"maxColors", "4"}}), "Invalid color budget"},
        {"an invalid mode is reported after the stones", true, Json::array({remap_stone(0, 1)}), remap_layers({"#000000"}),
         settings(one, Json::array(), false, {{"mode", "vivid"}}), "Invalid stone color"},
        {"an invalid mode once everything else passed", true, Json::array({remap_stone(0, 0)}), remap_layers({"#000000"}),
         settings(one, Json::array(), false, {{"mode", 3}}), "Invalid source color mode"},
        {"without fidelity nine distinct texts", false, nine_stones, nine_layers, settings(one),
         "Merge an existing manual color first; this project supports eight colors."},
    };
    for (const Case& c : cases) {
        auto reply = remap(c.fidelity, c.stones, c.layers, c.settings);
        // An assertion rather than an expectation, because error() may not be read from a reply
        // that succeeded.
        ASSERT_FALSE(reply.has_value()) << c.name;
        EXPECT_EQ(reply.error(), c.sentence) << c.name;
    }
    // Built directly because the helper always sends schema 1. Everything except the schema number
    // 2 is valid.
    PaletteRemapRequest wrong{2, std::string(kPaletteRemapAlgorithm), false, make_shared_json(Json::array()),
                              make_shared_json(Json::array()), make_shared_json(settings(one))};
    EXPECT_EQ(remap_palette_r10(wrong).error(), "Unsupported native palette-remapping contract");
}

TEST(PaletteRemap, CaseCountsOnceWithFidelityAndTwiceWithout) {
    // Eight texts of which two differ only in case: seven colours with fidelity, eight without.
    Json stones = Json::array();
    Json layers = Json::array();
    for (unsigned i = 0; i < 8; ++i) {
        layers.push_back(Json{{"color", i == 7 ? std::string("#0000AA") : "#0000a" + std::to_string(i)}});
        stones.push_back(remap_stone(i, i));
    }
    // Until this line layer 0 held "#0000a0" and all eight colours differed. Now it pairs with
    // "#0000AA" on layer 7, which leaves seven colours in eight texts.
    layers[0]["color"] = "#0000aa";
    // The budget of 7 equals the count with case ignored, so the fidelity run passes only if the
    // pair counts once.
    const Json s = settings(Json::array(), Json::array(), false, {{"mode", "limited"}, {"maxColors", 7}});
    EXPECT_TRUE(remap(true, stones, layers, s).has_value());
    // Eight texts pass although maxColors is 7: without fidelity that setting does not limit the
    // result, and the fixed limit of eight does.
    EXPECT_TRUE(remap(false, stones, layers, s).has_value());
    Json ninth = stones;
    // A third spelling of the same blue makes nine texts but still seven colours, so only the run
    // without fidelity crosses its limit.
    layers.push_back(Json{{"color", "#0000aA"}});
    ninth.push_back(remap_stone(9, 8));
    EXPECT_TRUE(remap(true, ninth, layers, s).has_value());
    EXPECT_EQ(remap(false, ninth, layers, s).error(),
              "Merge an existing manual color first; this project supports eight colors.");
}

// No two rows of the real table are ever exactly equidistant from an 8-bit colour, so the tie rule
// is shown on crafted Oklab values.
TEST(PaletteRemap, EquidistantRowsGoToTheEarlierRow) {
    const Oklab source{0.5, 0.0, 0.0};
    // Differences of powers of two: every distance is exactly 0.0625.
    const Oklab rows[] = {{0.75, 0.0, 0.0}, {0.5, 0.25, 0.0}, {0.25, 0.0, 0.0}, {0.5, 0.0, -0.25}};
    EXPECT_EQ(nearest_remap_row(source, rows), 0u);
    // The squared distances are 0.0625, 0.03125, 0.015625 and 0.015625. Row 2 beats the earlier
    // rows because it is nearer, and beats row 3 only because it comes first, so a comparison that
    // let equal distances replace the best would return 3.
    const Oklab later_nearer[] = {{0.75, 0.0, 0.0}, {0.5, 0.125, 0.125}, {0.625, 0.0, 0.0}, {0.375, 0.0, 0.0}};
    EXPECT_EQ(nearest_remap_row(source, later_nearer), 2u);
}

// The reader must refuse an unknown member as well as an absent one, so adding a member to the
// request record means changing the reader and this test together.
TEST(PaletteRemap, RequestRecordNeedsAllSixMembers) {
    Json body = {{"schema", 1},          {"algorithm", "manual-palette-remap-r10-v1"}, {"fidelity", false},
                 {"stones", Json::array()}, {"layers", Json::array()}, {"settings", settings(Json::array())}};
    ASSERT_TRUE(read_palette_remap_request(body).has_value());
    body["other"] = true;
    EXPECT_FALSE(read_palette_remap_request(body).has_value());
    // The extra member is removed first, so that the absent "fidelity" is the only cause of the
    // next refusal.
    body.erase("other");
    body.erase("fidelity");
    EXPECT_FALSE(read_palette_remap_request(body).has_value());
}

}  // namespace
}  // namespace corv
