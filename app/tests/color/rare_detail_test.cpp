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
#include "color/stone_attribution.hpp"
#include "color/rare_color_detail.hpp"
#include "color/oklab.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/sha256.hpp"
#include "common/typed_reader.hpp"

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
    const auto map = read_u8_sequence(added["detail"]["map"]);
    ASSERT_TRUE(map);
    EXPECT_EQ((*map)[50 * 200 + 50], 2);
    EXPECT_EQ((*map)[130 * 200 + 130], 3);
    EXPECT_EQ((*map)[0], 0);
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

// Sources drawn from a seed: three common colours in rectangles, rare colours in discs and strips
// (some on the image edge, some touching each other), a noisy band, masked-out, transparent and
// near-white areas. Their replies are pinned by the digest of their text as the engine that walked
// the whole grid for every candidate wrote them, so passes confined to a candidate's own cells must
// give the same bytes.
struct GeneratedDetailCase {
    std::uint64_t width;
    std::uint64_t height;
    std::uint64_t seed;
    std::uint64_t limit;
    bool ignore_white;
    const char* digest;
};

RareDetailRequest generated_detail_request(const GeneratedDetailCase& c, Source& source) {
    std::uint64_t state = c.seed;
    const auto next = [&](std::uint64_t below) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % below;
    };
    const std::array<Rgb3, 3> common = {{kRed, kBlue, {240, 200, 30}}};
    const std::array<Rgb3, 4> rare = {{kGreen, {0, 200, 200}, {255, 128, 0}, {120, 40, 160}}};
    const std::uint64_t w = c.width;
    const std::uint64_t h = c.height;
    for (int i = 0; i < 6; ++i) {
        const std::uint64_t x = next(w), y = next(h);
        source.paint(x, y, std::min(w, x + 1 + next(w / 2)), std::min(h, y + 1 + next(h / 2)), common[1 + next(2)]);
    }
    for (int i = 0; i < 14; ++i) {
        const Rgb3 colour = rare[next(rare.size())];
        const std::uint64_t cx = next(w), cy = next(h), r = 1 + next(std::max<std::uint64_t>(2, std::min(w, h) / 6));
        if (i % 5 == 4) {  // a strip
            source.paint(cx, cy, std::min(w, cx + 4 * r), std::min(h, cy + 1 + r / 3), colour);
            continue;
        }
        for (std::uint64_t y = cy > r ? cy - r : 0; y < std::min(h, cy + r + 1); ++y)
            for (std::uint64_t x = cx > r ? cx - r : 0; x < std::min(w, cx + r + 1); ++x) {
                const auto dx = static_cast<std::int64_t>(x) - static_cast<std::int64_t>(cx);
                const auto dy = static_cast<std::int64_t>(y) - static_cast<std::int64_t>(cy);
                if (dx * dx + dy * dy <= static_cast<std::int64_t>(r * r)) source.paint(x, y, x + 1, y + 1, colour);
            }
    }
    const std::uint64_t band = next(h);
    for (std::uint64_t y = band; y < std::min(h, band + h / 10 + 1); ++y)
        for (std::uint64_t x = 0; x < w; ++x)
            source.paint(x, y, x + 1, y + 1,
                         {static_cast<std::uint8_t>(200 + next(56)), static_cast<std::uint8_t>(next(40)),
                          static_cast<std::uint8_t>(next(40))});
    const std::uint64_t mx = next(w), my = next(h);
    for (std::uint64_t y = my; y < std::min(h, my + h / 8 + 1); ++y)
        for (std::uint64_t x = mx; x < std::min(w, mx + w / 8 + 1); ++x) source.mask[y * w + x] = 0;
    const std::uint64_t ax = next(w), ay = next(h);
    for (std::uint64_t y = ay; y < std::min(h, ay + h / 8 + 1); ++y)
        for (std::uint64_t x = ax; x < std::min(w, ax + w / 8 + 1); ++x) source.rgba[4 * (y * w + x) + 3] = 20;
    const std::uint64_t wx = next(w), wy = next(h);
    source.paint(wx, wy, std::min(w, wx + w / 6 + 1), std::min(h, wy + h / 6 + 1), {250, 250, 245});

    std::vector<json> raw;
    std::vector<json> baseline;
    for (const Rgb3& k : common) {
        raw.push_back(rare_cluster(k, 0.3));
        baseline.push_back(rare_cluster(k, 0.32));
    }
    for (std::size_t k = 0; k < rare.size(); ++k) raw.push_back(rare_cluster(rare[k], 0.001 + 0.004 * double(k)));
    RareDetailRequest r = detail_request(source, std::move(raw), c.limit);
    r.baseline_clusters = std::move(baseline);
    r.options.width = 120;
    r.options.height = 90;
    r.options.diameter = 1.6;
    r.options.hole_extra = 0.4;
    r.options.ignore_white = c.ignore_white;
    r.options.white = 240;
    for (int i = 0; i < 300; ++i) r.points.emplace_back(double(next(12'100)) / 100.0, double(next(9'100)) / 100.0);
    return r;
}

TEST(RareDetailCandidates, GeneratedSourcesKeepTheirReplies) {
    const GeneratedDetailCase cases[] = {
        {300, 200, 11, 8, false,
         "ea7f4378f5ada8581474eb64b9c704f5625454276c80b6c0694f79ae1a4d65bb"},
        {517, 260, 12, 8, true,
         "88622a12a4cb4b821119d4b10c01e58bd34eda95607cfbfe5198ea5f159ad9bf"},
        {64, 700, 13, 5, false,
         "7d5a19aa21664f4618e9b7c98b4275690a1f30525a91ab43b5b08c4b45b6c589"},
        {1100, 90, 14, 8, true,
         "06c459be23b9b90fb774519527ac95d24b26387a584fbdb5dca4a9eb36c523b9"},
        {40, 40, 15, 4, false,
         "4cbb86373f456a8608152eb782dbac82a54fc40718a925e609f72cbd57acb89d"},
        {800, 600, 16, 6, true,
         "ce844c13e769847536f3d40e60f68fb41ad4f5e5e355296111a6e9edc2817852"},
    };
    for (const GeneratedDetailCase& c : cases) {
        Source source(c.width, c.height, kRed);
        const RareDetailRequest r = generated_detail_request(c, source);
        const json reply = run_detail(r);
        auto text = encode_ordered_project_json(reply, nullptr);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(sha256_hex(*text), c.digest) << c.width << " x " << c.height << " seed " << c.seed << ": "
                                                << reply["detail"]["candidates"].size() << " components";
    }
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
