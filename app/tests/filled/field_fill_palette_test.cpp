#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"

#include "filled/field_fill_palette.hpp"
#include "filled/srgb_oklab.hpp"
#include "field_fill_color_fixtures.hpp"

namespace corv {
namespace {

using color_test::RgbaRaster;
using nlohmann::json;

struct Extracted {
    PixelPlanes planes;
    ImageStatistics stats;
    std::vector<StageColor> colors;
};

Extracted extract(const RgbaRaster& r, const char* settings_text) {
    const ColorStageSettings settings = read_color_stage_settings(json::parse(settings_text));
    const std::vector<AllowedColor> allowed = build_allowed_palette(settings);
    Extracted out;
    out.planes = *build_pixel_planes(r.rgba, r.mask, r.w, r.h, 2, nullptr);
    out.stats = classify_image_regime(out.planes, r.mask);
    auto colors = extract_palette(out.planes, r.mask, out.stats, settings.budget, settings.original, allowed, nullptr);
    EXPECT_TRUE(colors.has_value());
    if (colors) out.colors = std::move(*colors);
    return out;
}

std::vector<std::string> texts(const std::vector<StageColor>& colors) {
    std::vector<std::string> out;
    for (const StageColor& c : colors) out.push_back(c.text);
    return out;
}

TEST(ColorSamples, EveryStrideThPixelOfTheGateInIndexOrder) {
    // Masks and interior flags of every density, gradients below 0.045 or not (strict sampling from
    // the interior's low-gradient pixels, or plain sampling from the mask), frames large enough for
    // strides of two to five and widths that leave whole groups of four or not: the samples are the
    // pixels a one-by-one count-down takes.
    struct Case {
        std::size_t w, h;
        unsigned ink, low;  // per cent of pixels in the mask, of interior gradients below 0.045
    };
    const Case cases[] = {{301, 200, 90, 95}, {300, 200, 70, 3},   {257, 130, 40, 60},
                          {13, 11, 100, 100}, {421, 200, 100, 3}, {403, 210, 95, 97}};
    std::mt19937 random(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        PixelPlanes p;
        p.width = c.w;
        p.height = c.h;
        const std::size_t n = c.w * c.h;
        p.lab.resize(n);
        p.gradient.resize(n);
        p.interior.resize(n);
        std::vector<std::uint8_t> mask(n);
        for (std::size_t i = 0; i < n; ++i) {
            mask[i] = random() % 100 < c.ink ? 255 : 0;
            p.interior[i] = mask[i] != 0 && random() % 10 != 0 ? 1 : 0;
            p.gradient[i] = random() % 100 < c.low ? 0.01F : 0.2F;
            if (random() % 50 == 0) p.gradient[i] = static_cast<float>(0.045);
            p.lab[i] = Oklab{static_cast<double>(i), 0.0, 0.0};
        }
        const ImageStatistics stats = classify_image_regime(p, mask);
        const bool strict = stats.low >= std::max<std::uint64_t>(80, stats.mask_pixels / 25);
        const std::uint64_t stride = std::max<std::uint64_t>(1, (strict ? stats.low : stats.mask_pixels) / 16000);
        std::vector<double> expected;
        std::uint64_t until = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if ((strict ? p.interior[i] : mask[i]) == 0) continue;
            if (strict && !(p.gradient[i] < static_cast<float>(0.045))) continue;
            if (until == 0) {
                expected.push_back(static_cast<double>(i));
                until = stride;
            }
            --until;
        }
        const std::vector<ColorSample> samples = collect_color_samples(p, mask, stats);
        ASSERT_EQ(samples.size(), expected.size()) << (strict ? "strict" : "plain");
        for (std::size_t k = 0; k < samples.size(); ++k) EXPECT_EQ(samples[k].lab.L, expected[k]) << k;
        // In consecutive ranges, as the colour stage takes them on its workers: the ranges' regime
        // counts add up to the whole raster's, and the count-down of each range starts where the
        // ranges before it leave it (cuts that fall inside groups of four and of eight).
        for (const std::size_t workers : {2, 3, 8, 29}) {
            SCOPED_TRACE(std::to_string(workers) + " ranges");
            const std::vector<ItemRange> ranges = cut_into_ranges(n, workers);
            ImageStatistics sums;
            std::vector<std::uint64_t> taken_before(ranges.size(), 0);
            for (std::size_t k = 0; k < ranges.size(); ++k) {
                const ImageStatistics part = count_regime_pixels(p, mask, ranges[k].begin, ranges[k].end);
                sums.mask_pixels += part.mask_pixels;
                sums.flat += part.flat;
                sums.mid += part.mid;
                sums.low += part.low;
                if (k + 1 < ranges.size()) taken_before[k + 1] = taken_before[k] + (strict ? part.low : part.mask_pixels);
            }
            EXPECT_EQ(sums.mask_pixels, stats.mask_pixels);
            EXPECT_EQ(sums.flat, stats.flat);
            EXPECT_EQ(sums.mid, stats.mid);
            EXPECT_EQ(sums.low, stats.low);
            EXPECT_EQ(classify_regime_counts(sums).regime, stats.regime);
            const std::vector<ColorSample> ranged = collect_color_samples(p, mask, stats, ranges, taken_before);
            ASSERT_EQ(ranged.size(), expected.size());
            for (std::size_t k = 0; k < ranged.size(); ++k) EXPECT_EQ(ranged[k].lab.L, expected[k]) << k;
            // Each range picked by whichever thread claims it first: a thread of its own from the last
            // range back, racing the thread that then asks for the list, which picks from the first
            // on until it meets the other's and then must wait for every range it did not pick.
            ColorSamplePicks picks(p, mask, stats, ranges, taken_before);
            std::atomic<bool> started{false};
            std::thread ahead([&] {
                started.store(true);
                for (std::size_t k = ranges.size(); k-- > 0;) picks.pick(k);
                picks.pick(ranges.size());
            });
            while (!started.load()) std::this_thread::yield();
            const std::vector<ColorSample> claimed = picks.wait_for_all();
            std::vector<double> read_at_once;
            for (const ColorSample& sample : claimed) read_at_once.push_back(sample.lab.L);
            ahead.join();
            ASSERT_EQ(claimed.size(), expected.size());
            EXPECT_EQ(read_at_once, expected);
        }
        // The pick's ranges run together from short counted ranges, as the colour stage cuts them to
        // share the pick's work: they still cover the raster in order, no more of them than asked,
        // and pick the whole raster's samples.
        for (const std::size_t counted_parts : {1, 5, 64}) {
            const std::vector<ItemRange> counted = cut_into_ranges(n, counted_parts);
            std::vector<std::uint64_t> taken;
            for (const ItemRange& c : counted) {
                const ImageStatistics part = count_regime_pixels(p, mask, c.begin, c.end);
                taken.push_back(strict ? part.low : part.mask_pixels);
            }
            for (const std::size_t parts : {1, 2, 3, 8, 100}) {
                SCOPED_TRACE(std::to_string(counted_parts) + " counted, " + std::to_string(parts) + " parts");
                const SampleRanges picks = cut_sample_ranges(counted, taken, parts);
                ASSERT_FALSE(picks.ranges.empty());
                ASSERT_LE(picks.ranges.size(), std::min(parts, counted.size()));
                ASSERT_EQ(picks.taken_before.size(), picks.ranges.size());
                std::size_t next = 0;
                std::uint64_t before = 0;
                std::size_t j = 0;
                for (std::size_t k = 0; k < picks.ranges.size(); ++k) {
                    EXPECT_EQ(picks.ranges[k].begin, next);
                    EXPECT_EQ(picks.taken_before[k], before);
                    while (j < counted.size() && counted[j].end <= picks.ranges[k].end) before += taken[j++];
                    next = picks.ranges[k].end;
                }
                EXPECT_EQ(next, n);
                const std::vector<ColorSample> ranged =
                    collect_color_samples(p, mask, stats, picks.ranges, picks.taken_before);
                ASSERT_EQ(ranged.size(), expected.size());
                for (std::size_t k = 0; k < ranged.size(); ++k) EXPECT_EQ(ranged[k].lab.L, expected[k]) << k;
            }
        }
    }
}

TEST(ExtractPalette, OneFlatColourGivesOneStageColour) {
    RgbaRaster r(60, 40);
    r.fill_all(color_test::kRed);
    const Extracted e = extract(r, "{}");
    ASSERT_EQ(texts(e.colors), std::vector<std::string>{"#d32f2f"});
    const json record = cluster_record(e.colors[0].cluster);
    EXPECT_EQ(record, json::parse(R"({"id": "src-d32f2f", "manual": false, "mappedHex": "#d32f2f",
                                      "mappedId": "red", "sourceHex": "#d32f2f", "weight": 1.0})"));
}

TEST(ExtractPalette, NothingToSampleGivesNoColour) {
    RgbaRaster r(30, 30);
    EXPECT_TRUE(extract(r, "{}").colors.empty());
}

TEST(ExtractPalette, SeparatedBlocksInNormalAndOriginalMode) {
    RgbaRaster r(90, 60);
    r.fill(0, 0, 41, 60, color_test::kRed).fill(41, 0, 71, 60, color_test::kBlue).fill(71, 0, 90, 60, color_test::kYellow);
    const Extracted normal = extract(r, "{}");
    EXPECT_EQ(texts(normal.colors), (std::vector<std::string>{"#d32f2f", "#2874cf", "#f2cf24"}));
    const Extracted original = extract(r, R"({"mode": "original"})");
    EXPECT_EQ(texts(original.colors), (std::vector<std::string>{"#d32f2f", "#2874cf", "#f2cf24"}));
    EXPECT_FALSE(cluster_record(original.colors[1].cluster).contains("mappedId"));
    EXPECT_EQ(cluster_record(original.colors[1].cluster)["mappedHex"], "#2874cf");
    // A budget of two keeps the two largest clusters' colours.
    const Extracted two = extract(r, R"({"mode": "limited", "maxColors": 2})");
    EXPECT_EQ(two.colors.size(), 2u);
}

TEST(ExtractPalette, BudgetOneMovesTheCentreToTheWeightedMean) {
    RgbaRaster r(50, 50);
    r.fill(0, 0, 30, 50, color_test::kRed).fill(30, 0, 50, 50, color_test::kBlue);
    const Extracted e = extract(r, R"({"mode": "original", "originalCap70": 0})");  // budget 2
    EXPECT_EQ(e.colors.size(), 2u);
    const Extracted one = extract(r, R"({"mode": "limited", "maxColors": 1})");
    ASSERT_EQ(one.colors.size(), 1u);
    const std::vector<ColorSample> samples = collect_color_samples(one.planes, r.mask, one.stats);
    double sw = 0, sl = 0, sa = 0, sb = 0;
    for (const ColorSample& s : samples) {
        sw += s.weight;
        sl += s.weight * s.lab.L;
        sa += s.weight * s.lab.a;
        sb += s.weight * s.lab.b;
    }
    EXPECT_EQ(one.colors[0].cluster.source_hex, oklab_color_text(Oklab{sl / sw, sa / sw, sb / sw}));
    EXPECT_EQ(one.colors[0].cluster.weight, 1.0);
}

TEST(ExtractPalette, TwoClustersOfOneAllowedColourKeepTheLarger) {
    RgbaRaster r(100, 100);
    r.fill(0, 0, 70, 100, color_test::kRed).fill(70, 0, 100, 100, color_test::kBrightRed);
    const Extracted e = extract(r, "{}");
    ASSERT_EQ(texts(e.colors), std::vector<std::string>{"#d32f2f"});
    // Strict sampling: the flat interior pixels away from the step, 68 and 28 columns of 98 rows.
    EXPECT_EQ(e.colors[0].cluster.weight, 6664.0 / 9408.0);
    const Extracted original = extract(r, R"({"mode": "original"})");
    EXPECT_EQ(texts(original.colors), (std::vector<std::string>{"#d32f2f", "#ff4646"}));
}

struct AcceptCase {
    double fraction;
    double distance;
    bool accepted;
};

TEST(AcceptClusterCentres, FractionAndDistanceRules) {
    const AcceptCase cases[] = {
        {0.001, 0.5, false},  {0.0012, 0.121, true}, {0.01, 0.121, true}, {0.01, 0.119, false},
        {0.02, 0.056, true},  {0.02, 0.054, false},  {0.015, 0.056, true}, {0.0149, 0.056, false},
    };
    for (const AcceptCase& c : cases) {
        const std::uint64_t total = 100000;
        const auto small = static_cast<std::uint64_t>(c.fraction * static_cast<double>(total) + 0.5);
        const std::vector<Oklab> centres = {{0.0, 0.0, c.distance}, {0.0, 0.0, 0.0}};
        const std::vector<std::uint64_t> counts = {small, total - small};
        const std::vector<std::size_t> accepted = accept_cluster_centres(centres, counts, total);
        ASSERT_FALSE(accepted.empty());
        EXPECT_EQ(accepted.front(), 1u);
        EXPECT_EQ(accepted.size() == 2, c.accepted) << c.fraction << " at " << c.distance;
    }
    // Equal counts: the lower index first; a centre near an accepted one is measured against it.
    const std::vector<Oklab> centres = {{0, 0, 0.3}, {0, 0, 0}, {0, 0, 0.31}};
    const std::vector<std::uint64_t> counts = {40, 40, 20};
    EXPECT_EQ(accept_cluster_centres(centres, counts, 100), (std::vector<std::size_t>{0, 1}));
}

std::vector<StageColor> stage_colors(const std::vector<Oklab>& labs) {
    std::vector<StageColor> out;
    for (std::size_t i = 0; i < labs.size(); ++i) {
        out.push_back(StageColor{labs[i], "c" + std::to_string(i), ClusterReport{}});
    }
    return out;
}

// A 100 x 100 plane of flat interior pixels: `counts[i]` pixels of colour i, the rest of colour 0.
PixelPlanes counted_planes(const std::vector<Oklab>& labs, const std::vector<std::size_t>& counts) {
    std::vector<Oklab> lab(10000, labs[0]);
    std::size_t at = 0;
    for (std::size_t c = 1; c < labs.size(); ++c) {
        for (std::size_t k = 0; k < counts[c]; ++k) lab[at++] = labs[c];
    }
    return color_test::flat_planes(100, 100, lab);
}

TEST(PruneBlendedColors, FringeBetweenBlackAndWhite) {
    const Oklab black = parse_hex_oklab("#181818");
    const Oklab white = parse_hex_oklab("#f5f5f5");
    const Oklab gray = parse_hex_oklab("#808080");
    const std::vector<Oklab> labs = {black, white, gray};
    const double r = 5.0;  // minimum area 27: rare below 81 pixels
    const auto kept = [&](std::size_t fringe, double flat, double mid) {
        const PixelPlanes p = counted_planes(labs, {0, 4950, fringe});
        std::vector<std::string> out;
        for (const StageColor& c : prune_blended_colors(stage_colors(labs), p, flat, mid, r)) out.push_back(c.text);
        return out;
    };
    EXPECT_EQ(kept(50, 0.6, 0.0), (std::vector<std::string>{"c0", "c1"}));
    EXPECT_EQ(kept(50, 0.4, 0.2), (std::vector<std::string>{"c0", "c1", "c2"}));
    EXPECT_EQ(kept(3, 0.4, 0.2), (std::vector<std::string>{"c0", "c1"}));
    EXPECT_EQ(kept(90, 0.6, 0.0), (std::vector<std::string>{"c0", "c1", "c2"}));  // not rare
}

TEST(PruneBlendedColors, WhiteIsAlwaysTheLastParent) {
    const Oklab red = palette_rgb_to_oklab(211, 47, 47);
    const Oklab blue = palette_rgb_to_oklab(40, 116, 207);
    const Oklab white = palette_rgb_to_oklab(255, 255, 255);
    const Oklab pinkish{(red.L + white.L) / 2, (red.a + white.a) / 2, (red.b + white.b) / 2};
    const std::vector<Oklab> labs = {blue, red, pinkish};
    const PixelPlanes p = counted_planes(labs, {0, 3000, 40});
    EXPECT_EQ(prune_blended_colors(stage_colors(labs), p, 0.9, 0.0, 5.0).size(), 2u);
    // Colour 0 is never removed, whatever it is.
    const std::vector<Oklab> first = {pinkish, red, blue};
    const PixelPlanes q = counted_planes(first, {0, 5000, 4900});
    EXPECT_EQ(prune_blended_colors(stage_colors(first), q, 0.9, 0.0, 5.0).size(), 3u);
}

TEST(PruneBlendedColors, TooFewFlatPixelsRemoveNothing) {
    const std::vector<Oklab> labs = {parse_hex_oklab("#181818"), parse_hex_oklab("#f5f5f5"), parse_hex_oklab("#808080")};
    PixelPlanes p = counted_planes(labs, {0, 4950, 2});
    for (std::size_t i = 99; i < p.interior.size(); ++i) p.interior[i] = 0;  // 99 flat pixels
    EXPECT_EQ(prune_blended_colors(stage_colors(labs), p, 0.9, 0.0, 5.0).size(), 3u);
    p.interior[99] = 1;
    p.gradient[99] = 0.0249f;
    EXPECT_EQ(prune_blended_colors(stage_colors(labs), p, 0.9, 0.0, 5.0).size(), 2u);
}

// The colour look-up starts from an infinite distance: unlike the search that starts from the first
// row, a first colour at a NaN distance gives way to a later one, and an empty list gives 0.
TEST(NearestStageColor, LowestIndexOfTheStrictlyNearestColour) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<Oklab> labs;
        std::size_t nearest;
    };
    const Oklab to{0.5, 0, 0};
    const std::vector<Case> cases = {
        {"no colour", {}, 0},
        {"nearest last", {{0.9, 0, 0}, {0.6, 0, 0}, {0.5, 0.01, 0}}, 2},
        {"a tie goes to the lower index", {{0.9, 0, 0}, {0.6, 0, 0}, {0.4, 0, 0}}, 1},
        {"a first colour at a NaN distance gives way", {{kNaN, 0, 0}, {0.9, 0, 0}}, 1},
        {"every colour at a NaN distance", {{kNaN, 0, 0}, {0.5, kNaN, 0}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<StageColor> colors;
        for (const Oklab& lab : c.labs) colors.push_back(StageColor{lab, "#000000", {}});
        EXPECT_EQ(nearest_stage_color(colors, to), c.nearest);
    }
}

}  // namespace
}  // namespace corv
