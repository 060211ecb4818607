// The prepared colour attribution on hand-made assignments, the configured step end to end, and the
// source-coverage attribution's checks and list functions.

#include "color/configured_color.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "color/stone_attribution.hpp"
#include "color/two_colour_request.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// The clusters share one source colour and weight, so a palette or id difference in these tests
// comes only from `id` and `hex`.
json mapped_cluster(const char* id, const char* hex) {
    return {{"id", id}, {"sourceHex", "#000000"}, {"weight", 0.2}, {"mappedHex", hex}, {"manual", false}};
}

// A 9 x 1 source over a 9 mm x 1 mm frame: labels 3, 3, 3, 0, 0, 0, 1, 1, 1.
SourceColorAssignment strip() {
    SourceColorAssignment a;
    a.request.width = 9;
    a.request.height = 1;
    a.request.options = {9, 1, 0.8, 0, false, 250};
    // An empty layout falls back to this colour as its whole palette.
    a.request.settings = std::make_shared<const json>(json{{"singleColor", "#181818"}});
    a.mapped_clusters = json::array({mapped_cluster("src-a", "#aaaaaa"), mapped_cluster("src-b", "#bbbbbb"),
                                     mapped_cluster("src-c", "#cccccc")});
    // Labels are one-based and 0 is background: 3 selects `mapped_clusters[2]` and 1 selects
    // `mapped_clusters[0]`. One pixel covers 1 mm, so a stone at x = 1.5 lands on pixel 1 and its
    // label 3.
    a.source_labels = {3, 3, 3, 0, 0, 0, 1, 1, 1};
    a.output_labels = a.source_labels;
    a.analysis = {{"clusters", json::array()}, {"mode", "auto"}};
    a.cluster_count = 3;
    return a;
}

// Puts the stones at mid-height of the 1 mm strip, so x alone picks the label. `keep` is an extra
// field that lets a test see that unrelated stone data survives attribution.
json layout(std::initializer_list<double> xs) {
    // Starting from an explicit array matters for an empty list, where a default json would leave
    // "stones" null.
    json stones = json::array();
    for (const double x : xs) stones.push_back({{"x", x}, {"y", 0.5}, {"keep", true}});
    return {{"stones", stones}};
}

TEST(PreparedColorAttribution, PaletteFollowsTheClusters) {
    auto out = attribute_prepared_colors(strip(), layout({1.5, 7.5, 4.5}), nullptr);
    // Stops the test before `*out` is read without a value, and prints the error.
    ASSERT_TRUE(out) << out.error();
    const json& r = (*out)["result"];
    // Clusters 2 and 0 (and 0 again for the background stone) are used: cluster 0's colour first.
    EXPECT_EQ(r["palette"], json::parse(R"(["#aaaaaa","#cccccc"])"));
    // `color` indexes the result palette, not the cluster list: src-c is cluster 2 but becomes
    // entry 1, because the unused src-b gets no entry.
    EXPECT_EQ(r["stones"][0]["color"], 1);
    EXPECT_EQ(r["stones"][0]["sourceColorId"], "src-c");
    EXPECT_EQ(r["stones"][1]["color"], 0);
    EXPECT_EQ(r["stones"][2]["sourceColorId"], "src-a");
    EXPECT_EQ(r["stones"][2]["keep"], true);
    // One zero-based cluster index per stone, in layout order. The background stone at x = 4.5
    // votes 0, the same as the stone on src-a.
    EXPECT_EQ((*out)["placementVotes"], json::parse("[2,0,0]"));
    EXPECT_EQ((*out)["colorVotes"], json::parse("[2,0,0]"));
    EXPECT_EQ((*out)["regionLabels"].size(), 9u);
    // The analysis lists all three clusters, including src-b, which no stone uses.
    EXPECT_EQ(r["colorAnalysis"]["mappedClusters59c"].size(), 3u);

    // Two clusters of one stone colour: one palette entry, two source ids.
    SourceColorAssignment same = strip();
    same.mapped_clusters[2]["mappedHex"] = "#aaaaaa";
    out = attribute_prepared_colors(same, layout({1.5, 7.5}), nullptr);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["result"]["palette"], json::parse(R"(["#aaaaaa"])"));
    EXPECT_EQ((*out)["result"]["stones"][0]["color"], 0);
    EXPECT_NE((*out)["result"]["stones"][0]["sourceColorId"], (*out)["result"]["stones"][1]["sourceColorId"]);
}

TEST(PreparedColorAttribution, EmptySingleAndFaults) {
    auto none = attribute_prepared_colors(strip(), layout({}), nullptr);
    ASSERT_TRUE(none);
    // With no stones there is no used colour, so the palette comes from `singleColor`; the region
    // labels still cover all 9 pixels.
    EXPECT_EQ((*none)["result"]["palette"], json::parse(R"(["#181818"])"));
    EXPECT_TRUE((*none)["result"]["stones"].empty());
    EXPECT_TRUE((*none)["colorVotes"].empty());
    EXPECT_EQ((*none)["regionLabels"].size(), 9u);

    SourceColorAssignment single = strip();
    single.single = true;
    auto s = attribute_prepared_colors(single, layout({1.5, 7.5}), nullptr);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["result"]["stones"][1]["color"], 0);
    // Single mode returns null for the votes and labels, so a reader of the result must check for
    // null before indexing them.
    EXPECT_TRUE((*s)["placementVotes"].is_null() && (*s)["colorVotes"].is_null() && (*s)["regionLabels"].is_null());

    SourceColorAssignment colourless = strip();
    colourless.mapped_clusters = json::array();
    auto c = attribute_prepared_colors(colourless, layout({1.5, 7.5}), nullptr);
    ASSERT_TRUE(c);
    // Without clusters the stones are dropped from the result, yet `colorVotes` keeps one 0 for
    // each input stone, so the two lists differ in length here.
    EXPECT_TRUE((*c)["result"]["stones"].empty());
    EXPECT_EQ((*c)["colorVotes"], json::parse("[0,0]"));

    SourceColorAssignment bad = strip();
    // Label 33 has no matching cluster among the three, and pixel 1 is the one under the stone at
    // x = 1.5.
    bad.source_labels[1] = 33;
    auto fault = attribute_prepared_colors(bad, layout({1.5}), nullptr);
    ASSERT_FALSE(fault);
    EXPECT_TRUE(fault.error().starts_with("Native color internal fault: ")) << fault.error();
    EXPECT_EQ(attribute_prepared_colors(strip(), json::object(), nullptr).error(), "Missing stone array");
    EXPECT_EQ(attribute_prepared_colors(strip(), layout({1200.5}), nullptr).error(), "Invalid source-color stone positions");
    auto flag = make_cancel_flag();
    // Raised before the call, so an otherwise valid request must end with the cancel error instead
    // of a result.
    raise_cancel_flag(flag);
    EXPECT_EQ(attribute_prepared_colors(strip(), layout({1.5}), flag).error(), "Native combined source color cancelled");
}

TEST(PreparedColorAttribution, DetailFootprintWinsOverThePlacementVote) {
    SourceColorAssignment a = strip();
    a.request.width = a.request.height = 10;
    a.request.options = {10, 10, 0.8, 0, false, 250};
    a.source_labels.assign(100, 1);
    a.output_labels = a.source_labels;
    // Detail value 5 means cluster index 4, so the list has to grow from three entries to six for
    // that index to exist. `cluster_count` is a separate field and has to be raised with it.
    for (int i = 0; i < 3; ++i) a.mapped_clusters.push_back(mapped_cluster("src-d", "#dddddd"));
    a.cluster_count = 6;
    a.detail_width = a.detail_height = 10;
    a.detail_map = std::vector<std::uint8_t>(100, 0);
    // Marks x and y from 2 to 7 as detail; the surrounding 0 entries carry none.
    for (int y = 2; y < 8; ++y)
        for (int x = 2; x < 8; ++x) (*a.detail_map)[y * 10 + x] = 5;
    auto out = attribute_prepared_colors(a, layout({}), nullptr);
    json stones = json::parse(R"({"stones":[{"x":5,"y":5},{"x":2.3,"y":5}]})");
    out = attribute_prepared_colors(a, stones, nullptr);
    ASSERT_TRUE(out) << out.error();
    // The stone at (5, 5) lies well inside the block and takes 5 - 1 = 4. The one at x = 2.3 has
    // its centre on a marked pixel but sits close to the block's edge, and it keeps its placement
    // vote 0, so the centre pixel alone does not decide.
    EXPECT_EQ((*out)["colorVotes"], json::parse("[4,0]"));
    EXPECT_EQ((*out)["placementVotes"], json::parse("[0,0]"));
}

TEST(SourceCoverageAttribution, ListFunctionsAndChecks) {
    const std::vector<json> results = {json(nullptr), json(-1), json(1.5), json(3), json(2)};
    const std::vector<std::uint64_t> votes = {7, 7, 7, 7};
    // Null, negative and fractional results fall back to the vote 7, and 3 is taken as it is. The
    // output is as long as `votes`, so the fifth result is ignored. With false, the votes are
    // returned unchanged.
    EXPECT_EQ(collect_mapped_ids(results, votes, true), (std::vector<std::uint64_t>{7, 7, 7, 3}));
    EXPECT_EQ(collect_mapped_ids(results, votes, false), (std::vector<std::uint64_t>{7, 7, 7, 7}));
    const std::vector<std::string> hexes = {"#a", "#b", "#c"};
    // The flags are shorter than the colour list; "#c" has no flag and counts as unused.
    EXPECT_EQ(collect_used_mapped_hexes(hexes, std::vector<std::uint8_t>{1, 0}), (std::vector<std::string>{"#a"}));

    std::vector<std::uint8_t> rgba(16 * 4, 255);
    std::vector<std::uint8_t> mask(16, 1);
    AttributionRequest base;
    base.math_profile = "rr22-portable-rounded-rgb-research-v1";
    base.method = "region";
    base.rgba = rgba;
    base.mask = mask;
    base.width = base.height = 4;
    base.points = {{1, 1}, {2, 2}};
    base.frame_width = base.frame_height = 4;
    base.diameter = 1;
    base.detail = json::parse(R"({"retained":[],"candidates":[]})");
    auto plain = attribute_source_colors59c(base, nullptr);
    ASSERT_TRUE(plain) << plain.error();
    // This detail has no map, so each of the two points gets a null result while still counting as
    // a query.
    EXPECT_EQ((*plain)["atResults"], json::parse("[null,null]"));
    EXPECT_EQ((*plain)["metrics"]["queries"], 2);
    // Applies one change to a copy of `base`, so cases cannot affect each other. An empty string
    // means the request was accepted.
    const auto failure = [&](auto change) {
        AttributionRequest r = base;
        change(r);
        auto x = attribute_source_colors59c(r, nullptr);
        return x ? std::string() : x.error();
    };
    // BOX is a placeholder and the text is not valid JSON until `with_box` replaces it. The search
    // is case-sensitive, so the "bbox" key is not touched.
    const char* region = R"({"map":[0,0,0,0],"w":2,"h":2,"baselineClusters":[{"lab":[0.5,0,0]}],
        "candidates":[{"retained":true,"bbox":BOX,"enclosure":1,"meanContrast":1,"compactness":1}]})";
    const auto with_box = [&](const std::string& box) {
        std::string text = region;
        text.replace(text.find("BOX"), 3, box);
        return json::parse(text);
    };
    // A box value of exactly 512 is accepted and 512.5 is refused, although the map is only 2 x 2.
    // A box with three numbers instead of four gives a different error.
    EXPECT_EQ(failure([&](AttributionRequest& r) { r.detail = with_box("[0,0,512,1]"); }), "");
    EXPECT_EQ(failure([&](AttributionRequest& r) { r.detail = with_box("[0,0,512.5,1]"); }),
              "Invalid attribution region metrics");
    EXPECT_EQ(failure([&](AttributionRequest& r) { r.detail = with_box("[0,0,1]"); }), "Invalid attribution region bounds");
    EXPECT_EQ(failure([](AttributionRequest& r) { r.detail = json::parse(R"({"map":[9],"w":1,"h":1})"); }),
              "Invalid attribution protected map");
    // The method name is matched with its case: "region" passes in `base`, "Region" does not.
    EXPECT_EQ(failure([](AttributionRequest& r) { r.method = "Region"; }), "Unsupported attribution contract");
    EXPECT_EQ(failure([](AttributionRequest& r) { r.gap = 10.5; }), "Unsupported attribution physical settings");
    EXPECT_EQ(failure([](AttributionRequest& r) {
                  r.detail = json::parse(R"({"retained":[{"group":8,"sourceHex":"#000000"}]})");
              }),
              "Invalid retained attribution group");
    auto flag = make_cancel_flag();
    raise_cancel_flag(flag);
    // `base` succeeded above with a null flag, so the raised flag is the only cause of this error.
    EXPECT_EQ(attribute_source_colors59c(base, flag).error(), "Native attribution cancelled");
}

TEST(ConfiguredSourceColors, ColoursTheRequestsOwnLayout) {
    const ColorAnalysisRequest r = testing::two_colour_request(
        json{{"mode", "auto"}}, json::parse(R"({"stones":[{"x":4,"y":7},{"x":16,"y":7}]})"));
    auto out = configure_source_colors(r, nullptr);
    ASSERT_TRUE(out) << out.error();
    const json& stones = (*out)["result"]["stones"];
    // Only inequality is checked, so the test does not depend on which colour comes first in the
    // palette.
    EXPECT_NE(stones[0]["color"], stones[1]["color"]);
    EXPECT_EQ((*out)["result"]["palette"].size(), 2u);
    // A second run must give the same text, which covers the whole output, including number
    // formatting and array order.
    EXPECT_EQ(configure_source_colors(r, nullptr)->dump(), out->dump());
}

}  // namespace
}  // namespace corv
