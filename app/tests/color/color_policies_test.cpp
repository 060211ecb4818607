/*
 * Checks how the final colours of a stone layout are decided, from reading a small JSON layout up
 * to running a whole request. Reading gives the clusters with their stone counts and retained
 * colours, from which follow the renumbered stones and the contacts between clusters. Two policies
 * then choose new colours, sharing conversions through a cache that the caller creates for one
 * maths profile and may use for several calls. The entry point takes over a request, checks it and
 * runs what its mode and switches ask for. The helpers return layouts by value, so each test
 * alters its own copy.
 */
#include "color/color_policies.hpp"

#include <atomic>
#include <memory>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/ordered_json_writer.hpp"

namespace {

using Json = nlohmann::json;
using corv::ColorMathProfile;

// A request names its maths profile by this text, while tests that call a policy directly choose
// the profile through the enum given to the cache.
constexpr const char* kRounded = "rr22-portable-rounded-rgb-research-v1";
constexpr const char* kLegacy = "rr22-portable-legacy-rgb-research-v1";

// A stop flag that stays down, for the functions that take the flag by reference. The entry point
// takes a shared pointer instead, and there a null pointer is accepted.
const std::atomic<bool> kIdle{false};

// The colour is an index into the layout's palette. A null id leaves sourceColorId out altogether,
// which is how a stone without a source cluster is written.
Json stone(double x, double y, unsigned color, const char* id) {
    Json s = {{"x", x}, {"y", y}, {"color", color}};
    if (id != nullptr) s["sourceColorId"] = id;
    return s;
}

// The mapped id is "custom" whatever the colour, so a name such as "gray" or "red" in a result
// shows that a policy wrote it.
Json cluster(const char* id, const char* source, const char* mapped, bool manual = false) {
    return {{"id", id}, {"sourceHex", source}, {"mappedHex", mapped}, {"mappedId", "custom"}, {"manual", manual}};
}

// One cluster whose red source was mapped to grey, three stones in a row.
Json red_as_grey_layout() {
    return {{"stones", {stone(0, 0, 0, "src-d32f2f"), stone(3.5, 0, 0, "src-d32f2f"), stone(7, 0, 0, "src-d32f2f")}},
            {"palette", {"#808080"}},
            {"colorAnalysis", {{"clusters", {cluster("src-d32f2f", "#d32f2f", "#808080")}}}}};
}

// A grey source shown in gold, next to a red cluster that keeps its colour.
Json grey_as_gold_layout() {
    // The grey stones are 3.5 apart and the red one is 16.5 from the nearer of them, so with the
    // usual physical settings the two clusters are not in contact. A test that needs contact moves
    // the third stone.
    return {{"stones", {stone(0, 0, 0, "src-7f7f7f"), stone(3.5, 0, 0, "src-7f7f7f"), stone(20, 0, 1, "src-d32f2f")}},
            {"palette", {"#c9a227", "#d32f2f"}},
            {"colorAnalysis",
             {{"clusters", {cluster("src-7f7f7f", "#7f7f7f", "#c9a227"), cluster("src-d32f2f", "#d32f2f", "#d32f2f")}}}}};
}

// The three lengths add up to 3.9. The contact distance of the fidelity policy is 1.6 times that
// sum, 6.24, which the edge counts further down depend on.
Json physical() { return {{"diameter", 2.8}, {"holeExtra", 0.2}, {"gap", 0.9}}; }

// Builds a request that passes every check, with both policies switched on, so a test needs to
// change just the one thing it is about. The request owns its three JSON values through unique
// pointers and is meant to be moved into the entry point once.
corv::FinalColorPolicyRequest request(Json layout, Json settings, const char* mode = "configured") {
    corv::FinalColorPolicyRequest r;
    r.algorithm = "final-color-policies70z-v1";
    r.mathProfile = kRounded;
    r.mode = mode;
    r.layout = std::make_unique<Json>(std::move(layout));
    r.physical = std::make_unique<Json>(physical());
    r.settings = std::make_unique<Json>(std::move(settings));
    r.schema = 1;
    r.enabled57b = true;
    r.enabled60 = true;
    return r;
}

std::string text(const Json& v) { return corv::render_ordered_json_value(v, {}).value(); }

// ---- inputs ----

TEST(PolicyInputs, WithoutAnalysisEverythingIsRetainedAndRenumbered) {
    // Both stones use the third of three colours, and there are no clusters that could claim them.
    // Their colour is therefore retained, the two unused entries drop out, and index 2 becomes
    // index 0 in a palette of one.
    const Json layout = {{"stones", {stone(0, 0, 2, nullptr), stone(1, 0, 2, "x")}}, {"palette", {"#000000", "#111111", "#abcdef"}}};
    const auto in = corv::read_policy_inputs(layout, nullptr, true).value();
    EXPECT_TRUE(in.clusters.empty());
    EXPECT_EQ(in.retainedColors, (std::set<std::string>{"#abcdef"}));
    // The assignment holds one colour for each cluster, so it is empty here.
    const auto remapped = corv::remap_policy_stones(in, {}, true);
    EXPECT_EQ(remapped.palette, (std::vector<std::string>{"#abcdef"}));
    EXPECT_EQ(remapped.stones[0]["color"], 0);
    EXPECT_TRUE(remapped.changes.empty());
    EXPECT_TRUE(corv::count_cluster_contacts(in, 5.0, kIdle).value().empty());
}

TEST(PolicyInputs, ClusterListIdsAndManualFlags) {
    const Json settings = {{"clusters", {cluster("b", "#000000", "#181818"), cluster("a", "#111111", "#181818", true)}}};
    const Json no_clusters = {{"stones", Json::array()}, {"palette", Json::array()}};
    // The last argument decides whether the settings' clusters may stand in when the layout has no
    // analysis of its own: two clusters with true, none with false.
    EXPECT_EQ(corv::read_policy_inputs(no_clusters, settings, true).value().clusters.size(), 2u);
    EXPECT_TRUE(corv::read_policy_inputs(no_clusters, settings, false).value().clusters.empty());

    Json dup_clusters = {cluster("a", "#000000", "#181818"), cluster("a", "#ffffff", "#f5f5f5"), cluster("n", "#111111", "#181818")};
    // Neither cluster "a" is marked as manual with a true value in the layout. The flags expected
    // below come from the settings' cluster of the same id, and they reach both duplicates.
    dup_clusters[0]["manual"] = 0;
    // Without an id this cluster reads as "", and so does a stone without sourceColorId. That is
    // how the second stone comes to be counted for it.
    dup_clusters[2].erase("id");
    const Json layout = {{"stones", {stone(0, 0, 0, "a"), stone(1, 0, 1, nullptr)}},
                         {"palette", {"#f5f5f5", "#181818"}},
                         {"colorAnalysis", {{"clusters", dup_clusters}}}};
    const auto in = corv::read_policy_inputs(layout, settings, false).value();
    EXPECT_EQ(in.stoneCounts, (std::vector<std::uint64_t>{0, 1, 1}));  // the later "a" wins; no id is ""
    EXPECT_EQ(in.manual, (std::vector<bool>{true, true, false}));     // settings' "a" is manual
}

TEST(PolicyInputs, StoneClassesAndProtection) {
    Json locked = stone(1, 0, 0, "a");
    locked["locked"] = true;
    // The three stones belong to one cluster but differ in how they may change: the first is free,
    // the second is locked, and the third uses a palette entry that matches the cluster's colour
    // except for upper case.
    const Json layout = {{"stones", {stone(0, 0, 0, "a"), locked, stone(2, 0, 1, "a")}},
                         {"palette", {"#abcdef", "#ABCDEF"}},
                         {"colorAnalysis", {{"clusters", {cluster("a", "#000000", "#abcdef")}}}}};
    const auto plain = corv::read_policy_inputs(layout, nullptr, false).value();
    EXPECT_EQ(plain.retainedColors, (std::set<std::string>{"#ABCDEF"}));  // off-standard by case
    const auto recoloured = corv::remap_policy_stones(plain, {"#181818"}, false);
    // The new palette lists colours in the order in which the stones first use them. The lock was
    // not honoured in this reading, so the locked stone moves along with the free one, giving two
    // changes.
    EXPECT_EQ(recoloured.palette, (std::vector<std::string>{"#181818", "#ABCDEF"}));
    EXPECT_EQ(recoloured.changes.size(), 2u);
    EXPECT_EQ(recoloured.changes[0]["from"], "#abcdef");
    EXPECT_EQ(recoloured.changes[0]["to"], "#181818");
    EXPECT_EQ(recoloured.changes[0]["id"], "a");

    const auto honoured = corv::read_policy_inputs(layout, nullptr, true).value();
    // With the last argument true, the locked stone's colour is retained as well. The same
    // argument has to be given to the remapping, where that stone then keeps #abcdef and one
    // change is left.
    EXPECT_EQ(honoured.retainedColors, (std::set<std::string>{"#ABCDEF", "#abcdef"}));
    const auto kept = corv::remap_policy_stones(honoured, {"#181818"}, true);
    EXPECT_EQ(kept.palette, (std::vector<std::string>{"#181818", "#abcdef", "#ABCDEF"}));
    EXPECT_EQ(kept.changes.size(), 1u);
}

TEST(PolicyInputs, RemapKeepsIndicesRightAsThePaletteGrows) {
    Json clusters = Json::array();
    Json stones = Json::array();
    std::vector<std::string> assignment;
    // All stones start at palette entry 0 and end in twelve different colours. An index worked out
    // before the palette had finished growing, or one that confused old entries with new ones,
    // would point at the wrong colour.
    for (int i = 0; i < 12; ++i) {
        const std::string id = "c" + std::to_string(i);
        clusters.push_back(cluster(id.c_str(), "#000000", "#000000"));
        stones.push_back(stone(i, 0, 0, id.c_str()));
        stones.push_back(stone(i, 1, 0, id.c_str()));
        char hex[8];
        // The text is seven characters and the terminating zero makes eight, which fills the
        // buffer exactly. Using i + 1 keeps #000000 out of the assignment, so that each stone
        // really changes.
        std::snprintf(hex, sizeof hex, "#0000%02x", i + 1);
        assignment.emplace_back(hex);
    }
    const Json layout = {{"stones", stones}, {"palette", {"#000000"}}, {"colorAnalysis", {{"clusters", clusters}}}};
    const auto in = corv::read_policy_inputs(layout, nullptr, false).value();
    const auto out = corv::remap_policy_stones(in, assignment, false);
    ASSERT_EQ(out.palette, assignment);
    for (std::size_t s = 0; s < out.stones.size(); ++s) {
        // Stones were added in pairs, so stones 6 and 7 both belong to cluster 3.
        EXPECT_EQ(out.palette[out.stones[s]["color"].get<std::size_t>()], assignment[s / 2]) << s;
    }
    // Twelve clusters of two stones, none of which keeps its old colour.
    EXPECT_EQ(out.changes.size(), 24u);
}

TEST(PolicyInputs, Failures) {
    struct Case {
        Json layout;
        const char* error;
    };
    // The first two cases have one of the two required arrays each. The colour index must be an
    // integer below the palette size, so with a single entry the index 1 is already too large. A
    // palette colour is checked even when no stone uses it.
    const Case cases[] = {
        {{{"stones", Json::array()}}, "Missing policy palette"},
        {{{"palette", Json::array()}}, "Missing policy stones"},
        {{{"palette", {"#000000"}}, {"stones", {{{"color", 2.0}}}}}, "Invalid policy color index"},
        {{{"palette", {"#000000"}}, {"stones", {{{"color", 1}}}}}, "Invalid policy color index"},
        {{{"palette", {"#00000"}}, {"stones", Json::array()}}, "Invalid policy hex"},
        {{{"palette", Json::array()}, {"stones", Json::array()}, {"colorAnalysis", {{"clusters", {{{"id", "a"}, {"sourceHex", "#000000"}, {"mappedHex", nullptr}}}}}}},
         "Missing policy color"},
    };
    for (const Case& c : cases) {
        const auto r = corv::read_policy_inputs(c.layout, nullptr, false);
        ASSERT_FALSE(r.has_value()) << c.layout.dump();
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(PolicyInputs, AllowedPalette) {
    EXPECT_EQ(corv::allowed_policy_palette(nullptr).size(), 22u);
    // The number 1 is not the boolean true, so nothing is restricted.
    EXPECT_EQ(corv::allowed_policy_palette({{"onlySelected", 1}}).size(), 22u);
    // Ids are matched with their case, so "Gold" adds nothing, and the result follows the
    // palette's order, with black before gold.
    EXPECT_EQ(corv::allowed_policy_palette({{"onlySelected", true}, {"allowedIds", {"gold", "black", "Gold"}}}),
              (std::vector<std::string>{"#181818", "#c9a227"}));
    // Asking for a selection without giving one yields an empty palette, not an error. The callers
    // have to deal with that: one policy skips, the other keeps the current colours.
    EXPECT_TRUE(corv::allowed_policy_palette({{"onlySelected", true}}).empty());
}

TEST(PolicyInputs, Contacts) {
    // The two stones at (0,0) and (0,2) are exactly 2 apart but share cluster "a", so they don't
    // count. The last two are just over 2 apart and belong to different clusters, which tests the
    // limit from the outside.
    const Json layout = {{"stones", {stone(0, 0, 0, "a"), stone(2, 0, 0, "b"), stone(1, 1, 0, "b"), stone(0, 2, 0, "a"),
                                     stone(100, 100, 0, "a"), stone(102.0000001, 100, 0, "b")}},
                         {"palette", {"#000000"}},
                         {"colorAnalysis", {{"clusters", {cluster("a", "#000000", "#000000"), cluster("b", "#111111", "#000000")}}}}};
    const auto in = corv::read_policy_inputs(layout, nullptr, false).value();
    const auto rows = corv::count_cluster_contacts(in, 2.0, kIdle).value();
    ASSERT_EQ(rows.size(), 1u);
    // A pair is given by cluster positions, lower one first, and there is one row for the pair
    // however many stones touch.
    EXPECT_EQ(rows[0].first, 0u);
    EXPECT_EQ(rows[0].second, 1u);
    // (0,0)-(2,0) exactly d apart, (0,0)-(1,1), (0,2)-(1,1), (0,2)-(2,0) at 2.83 does not count.
    EXPECT_EQ(rows[0].count, 3u);
    // A distance that is not positive gives no contacts instead of an error. NaN needs the list
    // too, since a plain d <= 0 is false for it.
    for (double d : {0.0, -1.0, std::nan("")}) EXPECT_TRUE(corv::count_cluster_contacts(in, d, kIdle).value().empty());
    const std::atomic<bool> stop{true};
    const Json bare = {{"stones", {stone(0, 0, 0, nullptr)}}, {"palette", {"#000000"}}};
    const auto bare_in = corv::read_policy_inputs(bare, nullptr, false).value();
    // These inputs have no clusters, which would otherwise give an empty list. The raised flag
    // still has to be reported, so it must be looked at before that shortcut.
    EXPECT_EQ(corv::count_cluster_contacts(bare_in, 2.0, stop).error(), "Native final color policies cancelled");
}

TEST(PolicyInputs, ContactsAtTheCoordinateLimits) {
    // Two stones of different clusters lie on the same point. Dividing 1e300 by a distance of
    // 1e-300 overflows to infinity, and squaring that distance gives 0, so neither step may lose
    // the pair or fail. The stones are 0 apart and count as one contact.
    const Json layout = {{"stones", {stone(1e300, -1e300, 0, "a"), stone(1e300, -1e300, 0, "b")}},
                         {"palette", {"#000000"}},
                         {"colorAnalysis", {{"clusters", {cluster("a", "#000000", "#000000"), cluster("b", "#111111", "#000000")}}}}};
    const auto in = corv::read_policy_inputs(layout, nullptr, false).value();
    const auto rows = corv::count_cluster_contacts(in, 1e-300, kIdle).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].count, 1u);
}

// ---- palette relationships ----

TEST(PaletteRelationships, SwitchOffAndSkips) {
    auto cache = corv::new_policy_color_cache(ColorMathProfile::rounded_portable);
    // Switched off, the policy still answers with a full layout. The stones stay as they were, and
    // the metrics give the reason under "skipped".
    const auto off = corv::apply_palette_relationships(red_as_grey_layout(), physical(), nullptr, false, cache, kIdle).value();
    EXPECT_EQ(text(off["metrics"]), R"({"changedStones":0,"decisions":[],"skipped":"Off: unchanged Standard","version":"palette-relationships-1"})");
    EXPECT_TRUE(corv::json_equal_exact(off["stones"], red_as_grey_layout()["stones"]));

    // One cluster plus eight makes nine, which is past the bound the policy accepts.
    Json nine = red_as_grey_layout();
    for (int i = 0; i < 8; ++i) nine["colorAnalysis"]["clusters"].push_back(cluster("z", "#000000", "#000000"));
    Json only_settings = red_as_grey_layout();
    const Json settings_clusters = {{"clusters", only_settings["colorAnalysis"]["clusters"]}};
    // The clusters are now in the settings alone. This policy does not take them from there,
    // unlike the fidelity policy, and reports the source identities as absent.
    only_settings.erase("colorAnalysis");
    Json over_budget = red_as_grey_layout();
    over_budget["palette"] = {"#808080", "#000001", "#000002"};
    // These two stones have no cluster, so their colours must be retained. Two retained colours
    // already exceed a budget of one before any choice is made.
    over_budget["stones"].push_back(stone(50, 50, 1, nullptr));
    over_budget["stones"].push_back(stone(60, 50, 2, nullptr));
    struct Case {
        Json layout;
        Json settings;
        const char* skipped;
    };
    const Case cases[] = {
        {nine, nullptr, "Approved source identities absent or outside bounded experiment"},
        {only_settings, settings_clusters, "Approved source identities absent or outside bounded experiment"},
        {red_as_grey_layout(), {{"onlySelected", true}, {"allowedIds", {"Gold"}}}, "Empty allowed palette"},
        {over_budget, {{"mode", "limited"}, {"maxColors", 1}}, "Manual/existing colors exceed limit or no legal palette assignment"},
    };
    for (const Case& c : cases) {
        const auto r = corv::apply_palette_relationships(c.layout, physical(), c.settings, true, cache, kIdle);
        // A skip counts as success: the reason is in the metrics and not in the error.
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ((*r)["metrics"]["skipped"], c.skipped);
    }
}

TEST(PaletteRelationships, MovesAColourfulSourceOffGrey) {
    for (auto profile : {ColorMathProfile::rounded_portable, ColorMathProfile::legacy_portable}) {
        auto cache = corv::new_policy_color_cache(profile);
        const auto r = corv::apply_palette_relationships(red_as_grey_layout(), physical(), nullptr, true, cache, kIdle).value();
        const Json& m = r["metrics"];
        EXPECT_FALSE(m.contains("skipped"));
        // All three stones belong to the one cluster, so a single decision moves all of them.
        EXPECT_EQ(m["changedStones"], 3);
        ASSERT_EQ(m["decisions"].size(), 1u);
        EXPECT_EQ(m["decisions"][0]["to"], "#d32f2f");
        EXPECT_EQ(m["decisions"][0]["reason"], "Bounded palette-level improvement with hue/chroma/lightness/adjacency safeguards");
        EXPECT_EQ(r["palette"], Json({"#d32f2f"}));
        EXPECT_EQ(m["geometryUnchanged"], true);
        // A single cluster has no neighbour to form a pair with, even though its stones lie close
        // together.
        EXPECT_EQ(m["adjacencyPairs"], Json::array());
    }
}

TEST(PaletteRelationships, NoEligibleClusterGivesAFullUnchangedResult) {
    Json layout = red_as_grey_layout();
    // The red source now already has its own red. That is not a skip: the full metrics are
    // written, with a decision whose "to" equals its "from" and a reason that says the colour was
    // retained.
    layout["palette"] = {"#d32f2f"};
    layout["colorAnalysis"]["clusters"][0]["mappedHex"] = "#d32f2f";
    auto cache = corv::new_policy_color_cache(ColorMathProfile::rounded_portable);
    const auto r = corv::apply_palette_relationships(layout, physical(), nullptr, true, cache, kIdle).value();
    EXPECT_FALSE(r["metrics"].contains("skipped"));
    EXPECT_EQ(r["metrics"]["changedStones"], 0);
    EXPECT_EQ(r["metrics"]["decisions"][0]["to"], r["metrics"]["decisions"][0]["from"]);
    EXPECT_EQ(r["metrics"]["decisions"][0]["reason"], "Standard retained; no jointly preferable eligible alternative");
}

TEST(PaletteRelationships, GreySourceTakesOnlyGreysAndGreyOutputHasNoHueError) {
    Json layout = red_as_grey_layout();
    // The id still reads like the red source, although the source colour is now a grey. The id is
    // used to match the stones to the cluster, so it has to stay as it is, while the decision goes
    // by sourceHex.
    layout["colorAnalysis"]["clusters"][0] = cluster("src-d32f2f", "#6a6a6a", "#d32f2f");
    layout["palette"] = {"#d32f2f"};
    auto cache = corv::new_policy_color_cache(ColorMathProfile::rounded_portable);
    const auto r = corv::apply_palette_relationships(layout, physical(), nullptr, true, cache, kIdle).value();
    const Json& d = r["metrics"]["decisions"][0];
    const std::string to = d["to"];
    EXPECT_NE(to, "#d32f2f");
    EXPECT_LT(d["outputChroma"].get<double>(), 10.0);
    // Grey has no meaningful hue, so the error is written as null. A 0 would read as a perfect
    // match.
    EXPECT_TRUE(d["hueErrorDegrees"].is_null());
}

// Both policies' decisions about a cluster name it the same way: its id and source colour, the
// colour it had and the one it takes, and whether the user chose it (a manual cluster keeps it).
TEST(PolicyDecisions, NameTheClusterItsColoursAndTheUsersChoice) {
    Json layout = grey_as_gold_layout();
    layout["colorAnalysis"]["clusters"][1]["manual"] = true;
    auto cache = corv::new_policy_color_cache(ColorMathProfile::rounded_portable);
    // The relationships policy runs with null settings, but the fidelity policy below needs an
    // object, because it skips when the settings are null. Both use the same cache.
    const Json relationships =
        corv::apply_palette_relationships(layout, physical(), nullptr, true, cache, kIdle).value()["metrics"];
    const Json fidelity = corv::apply_color_fidelity60(layout, physical(), Json::object(), cache, kIdle).value()["color60"];
    // The fields that both policies name alike are checked in one loop. The number of stones is
    // checked after it, because one calls it "count" and the other "assigned".
    for (const Json* policy : {&relationships, &fidelity}) {
        const Json& decisions = (*policy)["decisions"];
        ASSERT_EQ(decisions.size(), 2u);
        EXPECT_EQ(decisions[0]["id"], "src-7f7f7f");
        EXPECT_EQ(decisions[0]["sourceHex"], "#7f7f7f");
        EXPECT_EQ(decisions[0]["from"], "#c9a227");
        EXPECT_NE(decisions[0]["to"], "#c9a227");
        EXPECT_EQ(decisions[0]["manual"], false);
        EXPECT_EQ(decisions[1]["id"], "src-d32f2f");
        EXPECT_EQ(decisions[1]["sourceHex"], "#d32f2f");
        EXPECT_EQ(decisions[1]["from"], "#d32f2f");
        EXPECT_EQ(decisions[1]["to"], "#d32f2f");
        EXPECT_EQ(decisions[1]["manual"], true);
    }
    EXPECT_EQ(relationships["decisions"][0]["count"], 2);
    EXPECT_EQ(fidelity["decisions"][0]["assigned"], 2);
}

TEST(PaletteRelationships, CancelBetweenClusters) {
    const std::atomic<bool> stop{true};
    auto cache = corv::new_policy_color_cache(ColorMathProfile::rounded_portable);
    // A raised flag gives an error, not a skip or an unchanged layout.
    EXPECT_EQ(corv::apply_palette_relationships(red_as_grey_layout(), physical(), nullptr, true, cache, stop).error(),
              "Native final color policies cancelled");
}

// ---- colour fidelity ----

TEST(ColorFidelity, Skips) {
    auto cache = corv::new_policy_color_cache(ColorMathProfile::rounded_portable);
    // Null settings and single mode lead to the same skip, so a caller cannot tell the two apart
    // by the reason given.
    for (const Json& settings : {Json(nullptr), Json{{"mode", "single"}}}) {
        const auto r = corv::apply_color_fidelity60(grey_as_gold_layout(), physical(), settings, cache, kIdle).value();
        EXPECT_EQ(r["color60"]["skipped"], "Single or unavailable bounded source identities");
    }
    // This policy deals with grey sources shown in a colour. The opposite case, red shown as grey,
    // is left to the relationships policy, so the layout comes back unchanged.
    const auto colourful = corv::apply_color_fidelity60(red_as_grey_layout(), physical(), Json::object(), cache, kIdle).value();
    // The expected result is the input plus one new key. Comparing the rendered texts shows that a
    // skip adds nothing else, such as settings or a rewritten analysis.
    Json expected = red_as_grey_layout();
    expected["color60"] = {{"version", "color-fidelity60-v2"}, {"method", "neutral"},
                           {"skipped", "No eligible automatic neutral-family mismatch"}, {"changedStones", 0}};
    EXPECT_EQ(text(colourful), text(expected));
}

TEST(ColorFidelity, CancelBeforeAnyCluster) {
    const std::atomic<bool> stop{true};
    auto cache = corv::new_policy_color_cache(ColorMathProfile::rounded_portable);
    EXPECT_EQ(corv::apply_color_fidelity60(grey_as_gold_layout(), physical(), Json::object(), cache, stop).error(),
              "Native final color policies cancelled");
}

TEST(ColorFidelity, GreySourceMovesOffGold) {
    for (auto profile : {ColorMathProfile::rounded_portable, ColorMathProfile::legacy_portable}) {
        auto cache = corv::new_policy_color_cache(profile);
        const auto r = corv::apply_color_fidelity60(grey_as_gold_layout(), physical(), Json::object(), cache, kIdle);
        ASSERT_TRUE(r.has_value()) << r.error();
        const Json& c = (*r)["colorAnalysis"]["clusters"][0];
        EXPECT_EQ(c["mappedHex"], "#808080");
        EXPECT_EQ(c["mappedId"], "gray");
        EXPECT_EQ((*r)["color60"]["changedStones"], 2);
        // No budget was set, and the result reports 8 as the limit.
        EXPECT_EQ((*r)["color60"]["limit"], 8);
        // Gold disappears from the palette because both of its stones moved to grey. The red stone
        // keeps its colour and its position.
        EXPECT_EQ((*r)["palette"], Json({"#808080", "#d32f2f"}));
        // The changed clusters are written in two places, and they have to agree, since later
        // steps may read either.
        EXPECT_EQ((*r)["sourceColorSettings"]["clusters"], (*r)["colorAnalysis"]["clusters"]);
        // One conversion per distinct colour text, one evaluation per ordered pair.
        EXPECT_EQ(cache.pair_evaluations, cache.pairs.size());
        EXPECT_EQ(cache.conversions, cache.oklab.size() + cache.cie_lab.size());
        // Keeps the two equalities above from passing with an empty cache.
        EXPECT_GT(cache.pairs.size(), 1u);
    }
}

TEST(ColorFidelity, SettingsClustersEmptyPaletteBudgetAndAnalysisKind) {
    auto cache = corv::new_policy_color_cache(ColorMathProfile::rounded_portable);
    Json layout = grey_as_gold_layout();
    const Json clusters = layout["colorAnalysis"]["clusters"];
    // An analysis that is not an object cannot supply clusters, so they are taken from the
    // settings. The result replaces the text with a fresh object that holds nothing but the
    // clusters.
    layout["colorAnalysis"] = "not an object";
    const auto from_settings = corv::apply_color_fidelity60(layout, physical(), {{"clusters", clusters}}, cache, kIdle).value();
    EXPECT_EQ(from_settings["colorAnalysis"].size(), 1u);
    EXPECT_EQ(from_settings["colorAnalysis"]["clusters"][0]["mappedHex"], "#808080");

    const auto none_allowed =
        corv::apply_color_fidelity60(grey_as_gold_layout(), physical(), {{"onlySelected", true}}, cache, kIdle).value();
    EXPECT_EQ(none_allowed["color60"]["changedStones"], 0);
    // A selection without ids allows no colour at all. The cluster's current gold remains as the
    // one choice, so nothing changes and the call still succeeds.
    EXPECT_EQ(none_allowed["color60"]["decisions"][0]["choices"], Json({"#c9a227"}));

    Json protected_layout = grey_as_gold_layout();
    protected_layout["stones"][1]["locked"] = true;  // a protected grey follower keeps gold
    protected_layout["palette"][1] = "#d32f2e";  // off the red cluster's standard: retained
    // Gold is held by the locked stone and #d32f2e by the stone that is off its cluster's colour.
    // That makes two protected colours against a budget of one. Here this is an error, whereas the
    // relationships policy reports its budget conflict as a skip.
    const auto over = corv::apply_color_fidelity60(protected_layout, physical(), {{"mode", "limited"}, {"maxColors", 1}}, cache, kIdle);
    EXPECT_EQ(over.error(), "Protected colors exceed the selected color budget. No changes applied.");
}

TEST(ColorFidelity, MissingDiameterCountsAsZeroAndEmptyPhysicalGivesNoContacts) {
    auto cache = corv::new_policy_color_cache(ColorMathProfile::rounded_portable);
    Json layout = grey_as_gold_layout();
    layout["stones"][2]["x"] = 5.5;  // 2 mm from the nearer grey stone
    const auto with_gap = corv::apply_color_fidelity60(layout, {{"gap", 0.9}, {"holeExtra", 0.2}}, Json::object(), cache, kIdle).value();
    EXPECT_EQ(with_gap["color60"]["edges"], Json::array());  // (0.9 + 0.2) * 1.6 < 2
    const auto full = corv::apply_color_fidelity60(layout, physical(), Json::object(), cache, kIdle).value();
    // With the diameter the reach is (2.8 + 0.2 + 0.9) * 1.6 = 6.24. The red stone at 5.5 is 5.5
    // from one grey stone and 2 from the other, so both contacts count.
    EXPECT_EQ(text(full["color60"]["edges"]), R"([{"n":2,"pair":[0,1]}])");
    const auto empty = corv::apply_color_fidelity60(layout, Json::object(), Json::object(), cache, kIdle).value();
    // With no lengths at all the contact distance comes to 0, which gives no contacts.
    EXPECT_EQ(empty["color60"]["edges"], Json::array());
}

// ---- entry ----

TEST(FinalColorPolicies, RequestChecks) {
    struct Case {
        std::function<void(corv::FinalColorPolicyRequest&)> change;
        const char* result;  // nullptr: passes
    };
    // The stones all lie on one point and use colour 0, so the count is the one thing about them
    // that can be refused.
    const auto many_stones = [](std::size_t n) {
        Json stones = Json::array();
        for (std::size_t i = 0; i < n; ++i) stones.push_back(stone(0, 0, 0, nullptr));
        return stones;
    };
    const auto palette_of = [](std::size_t n) { return Json(std::vector<std::string>(n, "#ABCDEF")); };
    // Most limits are tested on both sides: 100,000 stones, 256 palette colours, 8 colours in
    // limited mode and a gap of 10 pass, and the next step up fails. The colour budget is checked
    // in limited mode only, so a maxColors of 40 without a mode passes. The pointers differ as
    // well: null settings are accepted, but a null layout or null physical settings are a contract
    // error.
    const std::vector<Case> cases = {
        {[](auto& r) { r.schema = 2; }, "Unsupported final-color policy contract"},
        {[](auto& r) { r.algorithm = "Final-color-policies70z-v1"; }, "Unsupported final-color policy contract"},
        {[](auto& r) { *r.settings = "x"; }, "Unsupported final-color policy contract"},
        {[](auto& r) { *r.settings = Json::array(); }, "Unsupported final-color policy contract"},
        {[](auto& r) { r.mode = "Configured"; }, "Unsupported final-color policy contract"},
        {[](auto& r) { r.color58 = true; }, "Color58 remains disabled; no unverified policy substitution"},
        {[](auto& r) { r.mathProfile = "x"; }, "Unsupported final-color math profile"},
        {[](auto& r) { r.layout->erase("stones"); }, "Missing final-color stones"},
        {[](auto& r) { r.layout->erase("palette"); }, "Missing final-color palette"},
        {[](auto& r) { (*r.layout)["stones"] = Json::array(); (*r.layout)["palette"] = Json::array(); }, nullptr},
        {[&](auto& r) { (*r.layout)["stones"] = many_stones(100000); }, nullptr},
        {[&](auto& r) { (*r.layout)["stones"] = many_stones(100001); }, "Invalid final-color layout"},
        {[&](auto& r) { (*r.layout)["palette"] = palette_of(256); }, nullptr},
        {[&](auto& r) { (*r.layout)["palette"] = palette_of(257); }, "Invalid final-color layout"},
        {[](auto& r) { (*r.layout)["stones"][0]["color"] = 3.0; }, "Invalid final-color layout"},
        {[](auto& r) { (*r.layout)["stones"][0]["color"] = -1; }, "Invalid final-color layout"},
        {[](auto& r) { (*r.layout)["stones"][0]["color"] = 1; }, "Invalid final-color layout"},
        {[](auto& r) { (*r.layout)["stones"][0]["x"] = 1200.5; }, "Invalid final-color layout"},
        {[](auto& r) { (*r.layout)["stones"][0]["x"] = -1200; }, nullptr},
        {[](auto& r) { (*r.layout)["palette"][0] = "#ABCDEF"; }, nullptr},
        {[](auto& r) { (*r.layout)["palette"][0] = "#abcde"; }, "Invalid final-color layout"},
        {[](auto& r) { (*r.layout)["palette"][0] = "abcdef1"; }, "Invalid final-color layout"},
        {[](auto& r) { (*r.layout)["palette"][0] = "#abcdeg"; }, "Invalid final-color layout"},
        {[](auto& r) { (*r.layout)["colorAnalysis"]["clusters"][0]["id"] = 5; }, "Invalid final-color source identity"},
        {[](auto& r) { (*r.layout)["colorAnalysis"]["clusters"][0]["id"] = ""; }, nullptr},
        {[](auto& r) { *r.settings = {{"clusters", {{{"id", "a"}}}}}; }, "Invalid final-color source identity"},
        {[](auto& r) { *r.settings = {{"mode", "limited"}, {"maxColors", 8}}; }, nullptr},
        {[](auto& r) { *r.settings = {{"mode", "limited"}, {"maxColors", 9}}; }, "Invalid final-color budget"},
        {[](auto& r) { *r.settings = {{"mode", "limited"}, {"maxColors", 0}}; }, "Invalid final-color budget"},
        {[](auto& r) { *r.settings = {{"mode", "limited"}, {"maxColors", 4.0}}; }, "Invalid final-color budget"},
        {[](auto& r) { *r.settings = {{"mode", "limited"}}; }, "Invalid final-color budget"},
        {[](auto& r) { *r.settings = {{"maxColors", 40}}; }, nullptr},
        {[](auto& r) { *r.physical = Json::object(); }, nullptr},
        {[](auto& r) { *r.physical = {{"diameter", 0.8}, {"gap", 10}}; }, nullptr},
        {[](auto& r) { *r.physical = {{"diameter", 12}}; }, nullptr},
        {[](auto& r) { *r.physical = {{"diameter", 0.79}}; }, "Unsupported final-color physical settings"},
        {[](auto& r) { *r.physical = {{"gap", 10.01}}; }, "Unsupported final-color physical settings"},
        {[](auto& r) { *r.physical = "x"; }, "Unsupported final-color policy contract"},
        {[](auto& r) { r.physical.reset(); }, "Unsupported final-color policy contract"},
        {[](auto& r) { r.layout.reset(); }, "Unsupported final-color policy contract"},
        {[](auto& r) { r.settings.reset(); }, nullptr},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each case needs a new request, since the change alters it and the call then takes it
        // over.
        auto r = request(red_as_grey_layout(), Json::object());
        cases[i].change(r);
        const auto out = corv::apply_color_policies70z(std::move(r), nullptr);
        if (cases[i].result == nullptr) {
            // The streamed part is evaluated when the expectation fails, so error() is not called
            // on a successful result.
            EXPECT_TRUE(out.has_value()) << "case " << i << ": " << out.error();
        } else {
            ASSERT_FALSE(out.has_value()) << "case " << i;
            EXPECT_EQ(out.error(), cases[i].result) << "case " << i;
        }
    }
    // The request itself is valid, so the raised flag is the only reason to refuse it.
    auto cancelled = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(corv::apply_color_policies70z(request(red_as_grey_layout(), nullptr), cancelled).error(),
              "Native final color policies cancelled");
}

TEST(FinalColorPolicies, UnverifiedStaticProfileNamesTheSelfTest) {
    auto r = request(red_as_grey_layout(), nullptr);
    r.mathProfile = "v8-rounded-static-rgb-v1";
    const auto out = corv::apply_color_policies70z(std::move(r), nullptr);
    // Whether this profile is accepted depends on the maths of the machine the test runs on, so
    // success is fine too. If it is refused, the message must begin with this prefix; rfind with
    // position 0 looks at the start of the text only.
    if (!out.has_value()) {
        EXPECT_EQ(out.error().rfind("Unverified final-color math runtime: ", 0), 0u) << out.error();
    }
}

TEST(FinalColorPolicies, ConfiguredSingleColour) {
    const Json settings = {{"mode", "single"}, {"singleColor", "#123456"}};
    auto r = request(red_as_grey_layout(), settings);
    const auto out = corv::apply_color_policies70z(std::move(r), nullptr).value();
    // Every stone takes the chosen colour, so the palette shrinks to that entry and all indices
    // become 0. The source clusters have no say in it.
    EXPECT_EQ(out["palette"], Json({"#123456"}));
    for (const Json& s : out["stones"]) EXPECT_EQ(s["color"], 0);
    // The relationships policy leaves no key in this mode, while the fidelity policy does run and
    // records its skip.
    EXPECT_FALSE(out.contains("color57b"));
    EXPECT_EQ(out["color60"]["skipped"], "Single or unavailable bounded source identities");
    EXPECT_EQ(out["sourceColorSettings"]["foreground70d"], "artwork");
}

TEST(FinalColorPolicies, ConfiguredForegroundAfterAChangeOrNone) {
    // No change: the normalised settings copy stays.
    Json kept = red_as_grey_layout();
    // The palette entry and the cluster's mapped colour have to be changed together. If they
    // differed, the stones would count as off their cluster's colour and be retained for that
    // reason.
    kept["palette"] = {"#d32f2f"};
    kept["colorAnalysis"]["clusters"][0]["mappedHex"] = "#d32f2f";
    auto r = request(kept, Json::object());
    // With the fidelity policy off, the settings in the result are those left by the relationships
    // step, which is the step this test is about.
    r.enabled60 = false;
    const auto same = corv::apply_color_policies70z(std::move(r), nullptr).value();
    EXPECT_EQ(same["color57b"]["changedStones"], 0);
    EXPECT_EQ(same["sourceColorSettings"]["foreground70d"], "artwork");

    auto changed_request = request(red_as_grey_layout(), Json::object());
    changed_request.enabled60 = false;
    const auto changed = corv::apply_color_policies70z(std::move(changed_request), nullptr).value();
    EXPECT_EQ(changed["color57b"]["changedStones"], 3);
    // A change replaces the settings in the result by ones that carry the new clusters, and
    // foreground70d is not among them. Code that reads it has to cope with its absence after a
    // change.
    EXPECT_FALSE(changed["sourceColorSettings"].contains("foreground70d"));
    EXPECT_EQ(changed["colorAnalysis"]["clusters"][0]["mappedHex"], "#d32f2f");
    EXPECT_EQ(changed["colorAnalysis"]["clusters"][0]["mappedId"], "red");
}

TEST(FinalColorPolicies, Color57bSwitchAndCaseOfTheDecision) {
    // Two ways to leave the layout alone: the switch is off although there are settings, or it is
    // on and the settings are null. In this mode neither adds a key, not even metrics, so the
    // whole text must be equal to the input.
    for (const bool on : {false, true}) {
        auto r = request(red_as_grey_layout(), on ? Json(nullptr) : Json::object(), "color57b");
        r.enabled57b = on;
        const auto out = corv::apply_color_policies70z(std::move(r), nullptr).value();
        EXPECT_EQ(text(out), text(red_as_grey_layout()));
    }
    // A changed cluster takes the decision's colour and that colour's stone name.
    Json layout = red_as_grey_layout();
    // Starts from a name that fitted the old colour, so that a name left over from before the
    // change would be noticed.
    layout["colorAnalysis"]["clusters"][0]["mappedId"] = "gray";
    auto cache = corv::new_policy_color_cache(ColorMathProfile::rounded_portable);
    const auto merged = corv::merge_palette_relationships57b(layout, physical(), Json::object(), true, cache, kIdle).value();
    EXPECT_EQ(merged["colorAnalysis"]["clusters"][0]["mappedHex"], "#d32f2f");
    EXPECT_EQ(merged["colorAnalysis"]["clusters"][0]["mappedId"], "red");
    EXPECT_EQ(merged["sourceColorSettings"]["clusters"], merged["colorAnalysis"]["clusters"]);
    EXPECT_EQ(merged["color57b"]["changedStones"], 3);
}

TEST(FinalColorPolicies, DeterministicTextAndOneConversionPerColour) {
    const auto run = [] {
        // Each run builds its own request, because the entry point takes it over. No cache is
        // passed in, so the second run cannot profit from one held by the test.
        auto r = request(grey_as_gold_layout(), Json::object());
        return text(corv::apply_color_policies70z(std::move(r), nullptr).value());
    };
    const std::string first = run();
    EXPECT_EQ(first, run());
    // Makes sure that the compared texts include the fidelity policy's report.
    EXPECT_NE(first.find("\"color60\""), std::string::npos);
}

}  // namespace
