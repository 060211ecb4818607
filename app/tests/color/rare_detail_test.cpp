// Rare-colour detail and source-colour attribution on requests built by hand: drawn sources, raw and
// baseline clusters whose Lab values come from the colour-math converter, and detail objects for
// the attribution's own checks and sampling.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "color/color_math_profile.hpp"
#include "color/native_attribution70z.hpp"
#include "color/native_detail70z.hpp"
#include "color/oklab.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using Rgb3 = std::array<std::uint8_t, 3>;

constexpr const char* kDetailProfile = "rr22-portable-rounded-rgb-research-v1";

Oklab lab_of(Rgb3 c) {
    return srgb_to_oklab({double(c[0]), double(c[1]), double(c[2])}, *parse_color_math_profile(kDetailProfile));
}

std::string hex_of(Rgb3 c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c[0], c[1], c[2]);
    return text;
}

json rare_cluster(Rgb3 c, double weight) {
    const Oklab l = lab_of(c);
    return {{"sourceHex", hex_of(c)}, {"lab", {l.L, l.a, l.b}}, {"weight", weight}};
}

struct Source {
    std::uint64_t width;
    std::uint64_t height;
    std::vector<std::uint8_t> rgba;
    std::vector<std::uint8_t> mask;
    Source(std::uint64_t w, std::uint64_t h, Rgb3 fill) : width(w), height(h), rgba(w * h * 4, 255), mask(w * h, 1) {
        paint(0, 0, w, h, fill);
    }
    void paint(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1, Rgb3 c) {
        for (std::uint64_t y = y0; y < y1; ++y)
            for (std::uint64_t x = x0; x < x1; ++x)
                for (int k = 0; k < 3; ++k) rgba[4 * (y * width + x) + k] = c[k];
    }
};

constexpr Rgb3 kRed = {230, 20, 20};
constexpr Rgb3 kGreen = {20, 210, 40};
constexpr Rgb3 kBlue = {20, 40, 220};

// A detail request over `source` on a 100 x 100 mm frame with 2.8 mm stones and 0.2 mm allowance:
// red is the baseline, green (and blue, when named) rare raw colours.
RareDetailRequest detail_request(const Source& source, std::vector<json> raw, std::uint64_t limit = 8) {
    RareDetailRequest r;
    r.math_profile = kDetailProfile;
    r.rgba = source.rgba;
    r.mask = source.mask;
    r.width = source.width;
    r.height = source.height;
    r.raw_clusters = std::move(raw);
    r.baseline_clusters = {rare_cluster(kRed, 0.99)};
    r.options.width = 100;
    r.options.height = 100;
    r.options.diameter = 2.8;
    r.options.hole_extra = 0.2;
    r.options.white = 256;
    r.limit = limit;
    return r;
}

json run_detail(const RareDetailRequest& r) {
    auto reply = find_rare_detail59(r, nullptr);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error());
    return reply ? *reply : json();
}

TEST(RareDetailCandidates, WeightAndDistanceThresholds) {
    Source source(200, 200, kRed);
    source.paint(40, 40, 70, 70, kGreen);
    const Oklab red = lab_of(kRed);
    struct Case {
        const char* what;
        json raw;
        bool candidate;
    };
    json near_red = rare_cluster(kRed, 0.01);
    near_red["sourceHex"] = "#010203";
    near_red["lab"] = {red.L + 0.1199, red.a, red.b};
    json far_enough = near_red;
    far_enough["lab"] = {red.L + 0.12, red.a, red.b};
    const Case cases[] = {
        {"weight 0.02", rare_cluster(kGreen, 0.02), false},
        {"weight 0.0199", rare_cluster(kGreen, 0.0199), true},
        {"weight 0.0004", rare_cluster(kGreen, 0.0004), false},
        {"weight 0.0005", rare_cluster(kGreen, 0.0005), true},
        {"distance 0.1199", near_red, false},
        {"distance 0.12", far_enough, true},
    };
    for (const Case& c : cases) {
        RareDetailRequest r = detail_request(source, {rare_cluster(kRed, 0.98), c.raw});
        r.points = {{55 / 2.0, 55 / 2.0}, {1, 1}};
        const json reply = run_detail(r);
        const json& detail = reply["detail"];
        if (c.candidate) {
            EXPECT_FALSE(detail["candidates"].empty() && detail.contains("reason")) << c.what;
            EXPECT_TRUE(detail.contains("map")) << c.what;
        } else {
            EXPECT_EQ(detail, json({{"enabled", true},
                                    {"version", "coherent-rare-59-v1"},
                                    {"reason", "No sufficiently distinct rare source clusters"},
                                    {"retained", json::array()},
                                    {"candidates", json::array()}}))
                << c.what;
            EXPECT_EQ(reply["atResults"], json::parse("[null,null]")) << c.what;
            EXPECT_EQ(reply["clusters"].size(), 1u) << c.what;
        }
    }
}

// A green disc of radius 7 px around the centre of pixel (cx, cy).
void paint_disc(Source& s, std::int64_t cx, std::int64_t cy) {
    for (std::int64_t y = cy - 8; y <= cy + 8; ++y)
        for (std::int64_t x = cx - 8; x <= cx + 8; ++x)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= 49) s.paint(x, y, x + 1, y + 1, kGreen);
}

// Green discs on red, 400 px over 100 mm (0.25 mm cells): one disc holds a whole 3 mm hole (reach
// 1.5 + 0.18 mm) but covers about 9.6 mm^2, less than one and a half hole areas (10.6 mm^2).
TEST(RareDetailCandidates, AreaSupportAndAddition) {
    const std::vector<json> raw = {rare_cluster(kRed, 0.99), rare_cluster(kGreen, 0.001)};
    Source one(400, 400, kRed);
    paint_disc(one, 100, 100);
    const json single = run_detail(detail_request(one, raw));
    ASSERT_EQ(single["detail"]["candidates"].size(), 1u);
    const json& c = single["detail"]["candidates"][0];
    EXPECT_EQ(c["eligible"], true) << c.dump();
    EXPECT_LT(c["areaMM2"].get<double>(), 1.5 * 3.141592653589793 * 1.5 * 1.5);
    EXPECT_EQ(c["reason"], "Single small component lacks sufficient area support");
    EXPECT_EQ(c["retained"], false);
    EXPECT_EQ(single["clusters"].size(), 1u);

    Source two = one;
    paint_disc(two, 300, 300);
    const json both = run_detail(detail_request(two, raw));
    ASSERT_EQ(both["detail"]["candidates"].size(), 2u);
    for (const json& k : both["detail"]["candidates"]) {
        EXPECT_EQ(k["retained"], true);
        EXPECT_EQ(k["reason"], "Coherent physically supported rare region");
    }
    EXPECT_EQ(both["detail"]["retained"], json::parse(R"([{"components":2,"group":1,"sourceHex":")" + hex_of(kGreen) +
                                                      R"(","weight":0.001}])"));

    // Two candidates are added in raw order with their own map values.
    Source colours(200, 200, kRed);
    colours.paint(40, 40, 60, 60, kGreen);
    colours.paint(120, 120, 140, 140, kBlue);
    const json added =
        run_detail(detail_request(colours, {rare_cluster(kRed, 0.98), rare_cluster(kGreen, 0.01), rare_cluster(kBlue, 0.01)}));
    ASSERT_EQ(added["clusters"].size(), 3u);
    EXPECT_EQ(added["clusters"][1]["rawIndex"], 1);
    EXPECT_EQ(added["clusters"][2]["rawIndex"], 2);
    EXPECT_EQ(added["clusters"][2]["detail59Protected"], true);
    const json& map = added["detail"]["map"];
    EXPECT_EQ(map[50 * 200 + 50], 2);
    EXPECT_EQ(map[130 * 200 + 130], 3);
    EXPECT_EQ(map[0], 0);
}

TEST(RareDetailCandidates, EnclosureAndFootprintGates) {
    const std::string failed = "Contrast, enclosure, compactness or full-hole footprint gate failed";
    // On the image edge: the edge counts as boundary without a labelled neighbour.
    Source edge(200, 200, kRed);
    edge.paint(0, 40, 30, 70, kGreen);
    const json on_edge = run_detail(detail_request(edge, {rare_cluster(kRed, 0.99), rare_cluster(kGreen, 0.01)}));
    ASSERT_EQ(on_edge["detail"]["candidates"].size(), 1u);
    EXPECT_LT(on_edge["detail"]["candidates"][0]["enclosure"].get<double>(), 0.9);
    EXPECT_EQ(on_edge["detail"]["candidates"][0]["reason"], failed);

    // Surrounded only by masked-out cells: enclosure 0.
    Source island(200, 200, kRed);
    island.paint(40, 40, 70, 70, kGreen);
    for (std::uint64_t y = 30; y < 80; ++y)
        for (std::uint64_t x = 30; x < 80; ++x)
            if (x < 40 || x >= 70 || y < 40 || y >= 70) island.mask[y * 200 + x] = 0;
    const json masked = run_detail(detail_request(island, {rare_cluster(kRed, 0.99), rare_cluster(kGreen, 0.01)}));
    EXPECT_EQ(masked["detail"]["candidates"][0]["enclosure"], 0.0);
    EXPECT_EQ(masked["detail"]["candidates"][0]["reason"], failed);

    // A region exactly one hole wide (3 mm: 6 px) fails the footprint gate.
    Source strip(200, 200, kRed);
    strip.paint(40, 40, 46, 160, kGreen);
    const json narrow = run_detail(detail_request(strip, {rare_cluster(kRed, 0.99), rare_cluster(kGreen, 0.01)}));
    EXPECT_EQ(narrow["detail"]["candidates"][0]["fullFootprintFits"], false);
    EXPECT_EQ(narrow["detail"]["candidates"][0]["reason"], failed);
}

TEST(RareDetailCandidates, OnePixelWideImageSamplesEveryRow) {
    Source column(1, 600, kRed);
    column.paint(0, 300, 1, 310, kGreen);
    RareDetailRequest r = detail_request(column, {rare_cluster(kRed, 0.98), rare_cluster(kGreen, 0.01)});
    r.options.width = 10;
    r.options.height = 100;
    const json reply = run_detail(r);
    EXPECT_EQ(reply["detail"]["stride"], 2);
    EXPECT_EQ(reply["detail"]["w"], 1);
    EXPECT_EQ(reply["detail"]["h"], 300);
    EXPECT_EQ(reply["detail"]["sourcePixelsTested"], 300);
}

// The colour cache stops growing at 32,768 entries; labels must not depend on it. A source whose
// top rows hold tens of thousands of distinct near-red colours fills the cache before the green
// square is met; the same source with those rows in one red gives the same candidates and map.
TEST(RareDetailCandidates, FullColourCacheKeepsLabelling) {
    Source noisy(512, 512, kRed);
    std::uint32_t n = 0;
    for (std::uint64_t y = 0; y < 100; ++y)
        for (std::uint64_t x = 0; x < 512; ++x, ++n)
            noisy.paint(x, y, x + 1, y + 1, {static_cast<std::uint8_t>(180 + n % 76), static_cast<std::uint8_t>(n / 76 % 41),
                                             static_cast<std::uint8_t>(n / 76 / 41 % 41)});
    noisy.paint(300, 300, 340, 340, kGreen);
    Source plain = noisy;
    plain.paint(0, 0, 512, 100, kRed);
    const std::vector<json> raw = {rare_cluster(kRed, 0.99), rare_cluster(kGreen, 0.006)};
    const json a = run_detail(detail_request(noisy, raw));
    const json b = run_detail(detail_request(plain, raw));
    ASSERT_EQ(a["detail"]["candidates"].size(), 1u);
    EXPECT_EQ(a["detail"]["candidates"], b["detail"]["candidates"]);
    EXPECT_EQ(a["detail"]["map"], b["detail"]["map"]);
}

TEST(RareDetailContract, Sentences) {
    Source source(20, 20, kRed);
    const auto failure = [&](auto change) {
        RareDetailRequest r = detail_request(source, {rare_cluster(kRed, 0.99), rare_cluster(kGreen, 0.01)});
        change(r);
        auto x = find_rare_detail59(r, nullptr);
        return x ? std::string() : x.error();
    };
    Source wide(10'001, 1, kRed);
    EXPECT_EQ(failure([&](RareDetailRequest& r) {
                  r.rgba = wide.rgba;
                  r.mask = wide.mask;
                  r.width = 10'001;
                  r.height = 1;
              }),
              "Unsupported native detail contract");
    std::vector<std::uint8_t> mask(400, 1);
    mask[7] = 2;
    EXPECT_EQ(failure([&](RareDetailRequest& r) { r.mask = mask; }), "Unsupported native detail contract");
    EXPECT_EQ(failure([](RareDetailRequest& r) { r.options.diameter = 12; r.options.width = 12; }),
              "Unsupported detail physical settings");
    EXPECT_EQ(failure([](RareDetailRequest& r) { r.math_profile = "x"; }), "Unsupported detail math profile");
    EXPECT_TRUE(failure([](RareDetailRequest& r) { r.math_profile = "v8-rounded-static-rgb-v1"; })
                    .starts_with("Unverified detail math runtime: powf sentinel 1 mismatch: "));
    EXPECT_EQ(failure([](RareDetailRequest& r) { r.raw_clusters[1]["lab"] = json::array({0, 0}); }),
              "Invalid detail source Lab");
    EXPECT_EQ(failure([](RareDetailRequest& r) { r.raw_clusters[1]["weight"] = 1.5; }), "Invalid detail source weight");
    EXPECT_EQ(failure([](RareDetailRequest& r) { r.raw_clusters[1]["sourceHex"] = "#12345"; }),
              "Invalid detail source hex");
}

// ---- Attribution ------------------------------------------------------------------------------

// A 10 x 10 cell detail map over a 100 x 100 mm frame and a 100 x 100 px green source: label 2
// (group 1) over cells 2..7 in both directions.
json detail_object(bool with_map = true) {
    json map = json::array();
    for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 10; ++c) map.push_back(r >= 2 && r < 8 && c >= 2 && c < 8 ? 2 : 0);
    json d = {{"retained", json::array({{{"group", 1}, {"sourceHex", hex_of(kGreen)}}})},
              {"candidates", json::array({{{"retained", true},
                                           {"sourceHex", hex_of(kGreen)},
                                           {"bbox", {2, 2, 8, 8}},
                                           {"enclosure", 1.0},
                                           {"meanContrast", 0.3},
                                           {"compactness", 1.0}}})},
              {"baselineClusters", json::array({rare_cluster(kRed, 0.99)})},
              {"w", 10},
              {"h", 10}};
    if (with_map) d["map"] = map;
    return d;
}

// The source is green all over, `pixels` a side over the 100 mm frame.
struct Attribution {
    Source source;
    AttributionRequest request;
    explicit Attribution(std::string method = "region", std::uint64_t pixels = 100) : source(pixels, pixels, kGreen) {
        request.math_profile = kDetailProfile;
        request.method = std::move(method);
        request.rgba = source.rgba;
        request.mask = source.mask;
        request.width = request.height = pixels;
        request.palette = {json(nullptr), json{{"mappedHex", "#00c000"}}};
        request.frame_width = request.frame_height = 100;
        request.diameter = 2.8;
        request.hole_extra = 0.2;
        request.gap = 0.5;
        request.detail = detail_object();
    }
    std::expected<json, std::string> run() {
        request.rgba = source.rgba;
        request.mask = source.mask;
        return attribute_source_colors59c(request, nullptr);
    }
};

TEST(SourceAttribution, SampleOffsetsUseTheExactAngles) {
    const auto offsets = attribution_sample_offsets();
    EXPECT_EQ(offsets[0], (std::pair<double, double>{0, 0}));
    // Eight at 0.5 R every 45 degrees, sixteen at 0.9 R every 22.5 degrees.
    EXPECT_EQ(offsets[1], (std::pair<double, double>{0.5, 0}));
    EXPECT_EQ(offsets[3].first, 0.0);  // cos 90 degrees
    EXPECT_EQ(offsets[3].second, 0.5);
    EXPECT_EQ(offsets[2].first, 0.5 * 0.7071067811865476);
    EXPECT_EQ(offsets[5].second, 0.0);  // sin 180 degrees
    EXPECT_EQ(offsets[5].first, -0.5);
    EXPECT_EQ(offsets[9 + 4], (std::pair<double, double>{0.0, 0.9}));
    EXPECT_EQ(offsets[9 + 1], (std::pair<double, double>{0.9 * 0.9238795325112867, 0.9 * 0.3826834323650898}));
    EXPECT_EQ(offsets[9 + 6].first, -0.9 * 0.7071067811865476);
    EXPECT_EQ(offsets[9 + 12], (std::pair<double, double>{0.0, -0.9}));
}

TEST(SourceAttribution, Checks) {
    struct Case {
        const char* what;
        void (*change)(json&);
        const char* error;
    };
    const Case cases[] = {
        {"bbox 512", [](json& d) { d["candidates"][0]["bbox"] = {2, 2, 512, 8}; }, nullptr},
        {"bbox 512.5", [](json& d) { d["candidates"][0]["bbox"] = {2, 2, 512.5, 8}; }, "Invalid attribution region metrics"},
        {"bbox of three", [](json& d) { d["candidates"][0]["bbox"] = {2, 2, 8}; }, "Invalid attribution region bounds"},
        {"negative metric", [](json& d) { d["candidates"][0]["enclosure"] = -0.1; }, "Invalid attribution region metrics"},
        {"group 8", [](json& d) { d["retained"][0]["group"] = 8; }, "Invalid retained attribution group"},
        {"hex #12345", [](json& d) { d["retained"][0]["sourceHex"] = "#12345"; }, "Invalid attribution hex"},
        {"bad baseline Lab", [](json& d) { d["baselineClusters"][0]["lab"] = {0, 0}; }, "Invalid attribution Lab"},
        {"map value 9", [](json& d) { d["map"][0] = 9; }, "Invalid attribution protected map"},
        {"map size", [](json& d) { d["w"] = 9; }, "Invalid attribution protected map"},
        {"no baseline with a map", [](json& d) { d["baselineClusters"] = json::array(); }, "Invalid attribution source regions"},
        {"no map, group checked", [](json& d) { d.erase("map"); d["retained"][0]["group"] = 8; }, "Invalid retained attribution group"},
    };
    for (const Case& c : cases) {
        Attribution a;
        c.change(a.request.detail);
        a.request.points = {{50, 50}};
        auto r = a.run();
        if (c.error) {
            EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.what;
        } else {
            EXPECT_TRUE(r) << c.what << ": " << r.error();
        }
    }
    Attribution many;
    json regions = json::array();
    const json one = many.request.detail["candidates"][0];
    for (int i = 0; i < 262'145; ++i) regions.push_back(one);
    many.request.detail["candidates"] = std::move(regions);
    EXPECT_EQ(many.run().error(), "Invalid attribution source regions");
}

TEST(SourceAttribution, PointsAndMethods) {
    // Without a map every point is null.
    Attribution none;
    none.request.detail = detail_object(false);
    none.request.points = {{50, 50}, {10, 10}};
    EXPECT_EQ((*none.run())["atResults"], json::parse("[null,null]"));

    // A stone whose whole hole lies in the region is a baseline assignment; one whose hole leaves
    // it (x = 21.05, region from 20 mm) is decided by its samples: 22 of 25 carry the label.
    Attribution inside("region", 1000);
    inside.request.points = {{50, 50}, {21.05, 50.05}, {90, 90}};
    auto r = inside.run();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["atResults"], json::parse("[1,1,null]"));
    EXPECT_EQ((*r)["metrics"]["baselineAssignments"], 1);
    EXPECT_EQ((*r)["metrics"]["newAssignments"], 1);

    // "hybrid" with the region's compactness 1 and contrast 0.3 assigns at f = 0.88; without a
    // matching region it never does.
    Attribution hybrid("hybrid", 1000);
    hybrid.request.points = {{21.05, 50.05}};
    EXPECT_EQ((*hybrid.run())["atResults"], json::parse("[1]"));
    hybrid.request.detail["candidates"][0]["sourceHex"] = "#000000";
    EXPECT_EQ((*hybrid.run())["atResults"], json::parse("[null]"));

    // "region" and "hybrid" need a labelled centre cell; "footprint" takes the samples' majority.
    Attribution outside("region", 1000);
    outside.request.points = {{19.5, 50.05}};
    EXPECT_EQ((*outside.run())["atResults"], json::parse("[null]"));

    // Opaque samples: 24 of 25 are enough, 23 are not (0.1 mm pixels: the 0.9 R samples at 0 and
    // 180 degrees each have a pixel of their own).
    Attribution opaque("region", 1000);
    opaque.request.points = {{21.05, 50.05}};
    opaque.source.mask[500 * 1000 + 223] = 0;
    EXPECT_EQ((*opaque.run())["atResults"], json::parse("[1]"));
    opaque.source.mask[500 * 1000 + 197] = 0;
    EXPECT_EQ((*opaque.run())["atResults"], json::parse("[null]"));

    // A point exactly on the region's right edge lies outside it (the box is half-open): with the
    // samples still mostly labelled, "region" refuses for want of a region.
    Attribution edge("region", 1000);
    edge.request.detail["map"][5 * 10 + 8] = 2;  // the label reaches past the box's right edge
    edge.request.points = {{80, 50.05}};
    EXPECT_EQ((*edge.run())["atResults"], json::parse("[null]"));
    edge.request.points = {{79.95, 50.05}};
    EXPECT_EQ((*edge.run())["atResults"], json::parse("[1]"));
}

TEST(SourceAttribution, NeutralColourVeto) {
    // A grey detail colour (chroma about 0) mapped to a saturated stone colour is vetoed unless the
    // palette entry is manual.
    Attribution a("region", 1000);
    a.request.detail["retained"][0]["sourceHex"] = "#808080";
    a.request.detail["candidates"][0]["sourceHex"] = "#808080";
    a.request.points = {{21.05, 50.05}};
    auto vetoed = a.run();
    ASSERT_TRUE(vetoed) << vetoed.error();
    EXPECT_EQ((*vetoed)["atResults"], json::parse("[null]"));
    EXPECT_EQ((*vetoed)["metrics"]["paletteVetoes"], 1);
    a.request.palette[1]["manual"] = true;
    auto kept = a.run();
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)["metrics"]["paletteVetoes"], 0);
    EXPECT_EQ((*kept)["atResults"], json::parse("[1]"));
    a.request.palette[1] = {{"mappedHex", "#12345"}};
    EXPECT_EQ(a.run().error(), "Invalid attribution hex");
}

}  // namespace
}  // namespace corv
