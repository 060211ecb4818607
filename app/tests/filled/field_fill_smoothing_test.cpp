/*
 * Checks colour smoothing of stones on a small synthetic image, where a stone may give up its
 * voted colour when linked neighbours outweigh it. The helpers build votes, derive stone centres
 * from the same pixel positions and run the smoothing on a 20 by 20 mm area. Separate tests look
 * at the links between stones and at the final renumbering of the palette. Expected colours follow
 * from adding link weights to a stone's own probabilities, so the numbers in the tests depend on
 * each other.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"

#include "filled/field_fill_smoothing.hpp"
#include "filled/srgb_oklab.hpp"
#include "field_fill_color_fixtures.hpp"

namespace corv {
namespace {

// One pixel per mm; every pixel the same colour and flat unless a test changes it.
PixelPlanes even_planes(std::size_t w = 20, std::size_t h = 20) {
    // A uniform image adds no edge damping, so linked stones pull with the full weight of 0.14.
    return color_test::flat_planes(w, h, std::vector<Oklab>(w * h, Oklab{0.5, 0.0, 0.0}));
}

// The vote and the probabilities are set independently, so a test can give a stone a colour that
// its own probabilities do not favour.
StoneColorEvidence stone(std::size_t px, std::size_t py, std::uint32_t color, std::vector<double> probs,
                         double confidence, bool flat = false, bool region = false) {
    StoneColorEvidence e;
    e.px = px;
    e.py = py;
    e.color = color;
    for (std::size_t j = 0; j < probs.size(); ++j) e.probabilities[j] = probs[j];
    e.confidence = confidence;
    e.flat = flat;
    e.region_stone = region;
    return e;
}

StoneVotes votes_of(std::vector<StoneColorEvidence> evidence) {
    StoneVotes v;
    v.evidence = std::move(evidence);
    // Keeps the count in step with the evidence; build votes here rather than changing flat flags
    // afterwards.
    for (const StoneColorEvidence& e : v.evidence) v.non_flat += e.flat ? 0 : 1;
    return v;
}

std::vector<SeedPoint> centres_of(const StoneVotes& v) {
    std::vector<SeedPoint> out;
    for (const StoneColorEvidence& e : v.evidence) {
        // Adding half a pixel gives the pixel's middle in mm, which works only at one pixel per
        // mm: pixel 5 becomes 5.5. The order matches the evidence, so one index serves both.
        out.push_back(SeedPoint{static_cast<double>(e.px) + 0.5, static_cast<double>(e.py) + 0.5});
    }
    return out;
}

std::vector<std::uint32_t> smooth(const StoneVotes& v, const PixelPlanes& p, double pitch = 2.0) {
    return smooth_stone_colors(v, centres_of(v), pitch, 20.0, 20.0, p, 2);
}

TEST(SmoothStoneColors, FlatStonesKeepTheirVote) {
    // Without the flat flags, stone 0 would switch, since 0.49 + 0.28 = 0.77 exceeds 0.51.
    const StoneVotes v = votes_of({stone(5, 5, 0, {0.51, 0.49}, 0.5, true), stone(7, 5, 1, {0, 1}, 1.0, true),
                                   stone(5, 7, 1, {0, 1}, 1.0, true)});
    EXPECT_EQ(smooth(v, even_planes()), (std::vector<std::uint32_t>{0, 1, 1}));
}

TEST(SmoothStoneColors, NeighboursPullAnUncertainStone) {
    // Stone 0 is linked (weight 0.14 each) to stones 1 and 2, which voted colour 1.
    const std::vector<StoneColorEvidence> around = {stone(7, 5, 1, {0, 1}, 1.0), stone(5, 7, 1, {0, 1}, 1.0)};
    // The stone under test goes in first, so its result is at index 0 whatever extras follow.
    const auto run = [&](double confidence, std::vector<StoneColorEvidence> extra) {
        std::vector<StoneColorEvidence> all = {stone(5, 5, 0, {0.6, 0.4}, confidence)};
        all.insert(all.end(), around.begin(), around.end());
        all.insert(all.end(), extra.begin(), extra.end());
        return smooth(votes_of(all), even_planes())[0];
    };
    EXPECT_EQ(run(0.5, {}), 1u);  // 0.4 + 0.28 > 0.6
    // Confidence 0.9 or more and a same-coloured neighbour: kept in both passes.
    EXPECT_EQ(run(0.95, {stone(3, 5, 0, {1, 0}, 1.0)}), 0u);
    EXPECT_EQ(run(0.85, {stone(3, 5, 0, {1, 0}, 1.0)}), 0u);  // 0.6 + 0.14 = 0.74 > 0.68
    // Without a same-coloured neighbour, high confidence does not protect.
    EXPECT_EQ(run(0.95, {}), 1u);
    // Stones farther than 1.5 P are no neighbours.
    const StoneVotes far = votes_of({stone(5, 5, 0, {0.6, 0.4}, 0.5), stone(9, 5, 1, {0, 1}, 1)});
    EXPECT_EQ(smooth(far, even_planes())[0], 0u);
}

TEST(SmoothStoneColors, RegionStonesStayButPull) {
    // The region stone keeps colour 1 despite its 0.9 for colour 0, and it pulls towards its vote,
    // not its probabilities: the second stone gets 0.45 + 0.14 = 0.59 against 0.55.
    const StoneVotes v = votes_of({stone(5, 5, 1, {0.9, 0.1}, 0.5, false, true), stone(7, 5, 0, {0.55, 0.45}, 0.5)});
    EXPECT_EQ(smooth(v, even_planes()), (std::vector<std::uint32_t>{1, 1}));
    // A flat region stone is no neighbour.
    const StoneVotes flat = votes_of({stone(5, 5, 1, {0.9, 0.1}, 0.5, true, true), stone(7, 5, 0, {0.55, 0.45}, 0.5)});
    // With that pull gone, 0.55 beats 0.45 and the second stone stays at 0.
    EXPECT_EQ(smooth(flat, even_planes()), (std::vector<std::uint32_t>{1, 0}));
}

struct LinkCase {
    float gradient;       // on a pixel between the two centres
    double colour_shift;  // Oklab distance of the second centre's colour
    bool linked;
};

TEST(LinkStoneNeighbours, EdgesAndColourDifferencesSeparate) {
    // The pairs bracket both cut-offs: a gradient between 0.07 and 0.08, and a colour distance
    // between 0.179 and 0.181.
    const LinkCase cases[] = {
        {0.0f, 0.0, true},   {0.07f, 0.0, true},  {0.08f, 0.0, false}, {0.1f, 0.0, false},
        {0.0f, 0.179, true}, {0.0f, 0.181, false},
    };
    for (const LinkCase& c : cases) {
        PixelPlanes p = even_planes();
        // Planes are indexed row by row, y * 20 + x, so this is pixel (6, 5), midway between the
        // stones at x 5 and 7.
        p.gradient[5 * 20 + 6] = c.gradient;
        // Only lightness changes, so the Oklab distance equals the shift exactly as listed.
        p.lab[5 * 20 + 7] = Oklab{0.5 + c.colour_shift, 0.0, 0.0};
        const StoneVotes v = votes_of({stone(5, 5, 0, {1, 0}, 1), stone(7, 5, 0, {1, 0}, 1)});
        const auto links = link_stone_neighbours(v, centres_of(v), 2.0, 20.0, 20.0, p);
        // Stops before links[0][0] is read from an empty list.
        ASSERT_EQ(links[0].size(), c.linked ? 1u : 0u) << c.gradient << " " << c.colour_shift;
        ASSERT_EQ(links[1].size(), c.linked ? 1u : 0u);
        if (c.linked) {
            // Widens the stored float rather than using a double literal, because 0.07f differs
            // from 0.07 by more than the comparison below tolerates. For 0.07, q is 1.4 and the
            // weight falls to about 0.02.
            const double q = static_cast<double>(c.gradient) / 0.05;
            EXPECT_EQ(links[0][0].stone, 1u);
            EXPECT_DOUBLE_EQ(links[0][0].weight, 0.14 * std::exp(-(q * q)));
        }
    }
}

TEST(CompactStonePalette, FirstUseOrderAndUnusedColoursDrop) {
    std::vector<StageColor> stage;
    for (const char* hex : {"#181818", "#f5f5f5", "#d32f2f"}) {
        stage.push_back(StageColor{parse_hex_oklab(hex), hex, ClusterReport{hex, hex, std::nullopt, 0.25}});
    }
    // Colour 2 appears first and becomes 0, colour 0 becomes 1, and the unused colour 1 leaves the
    // palette.
    const std::vector<std::uint32_t> colors = {2, 0, 2, 0};
    const ColorStageResult r = compact_stone_palette(colors, stage, "#181818", "mixed_regime");
    EXPECT_EQ(r.palette, (std::vector<std::string>{"#d32f2f", "#181818"}));
    EXPECT_EQ(r.stone_colors, (std::vector<std::uint32_t>{0, 1, 0, 1}));
    ASSERT_EQ(r.clusters.size(), 2u);
    EXPECT_EQ(r.clusters[0]["id"], "src-d32f2f");
    EXPECT_EQ(r.clusters[1]["sourceHex"], "#181818");
    EXPECT_EQ(r.detected_regime, "mixed_regime");
    // With no stones, the third argument becomes the only palette entry, and no cluster is
    // reported for it.
    const ColorStageResult none = compact_stone_palette({}, stage, "red", "flat_graphic");
    EXPECT_EQ(none.palette, std::vector<std::string>{"red"});
    EXPECT_TRUE(none.clusters.empty());
}

}  // namespace
}  // namespace corv
