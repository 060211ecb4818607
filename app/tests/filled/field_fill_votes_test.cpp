/*
 * Checks the steps that give a stone centre its palette colour, from the stencil, pixel rounding
 * and size bounds up to the vote itself. Most raster tests share one path: label() takes a raster
 * through pixel planes, image statistics, colour labels and detail regions, and vote_stone_colors
 * then reads those results for a list of centres. Labels are indexes into the colour list, so
 * label() and the vote must be given the same list. The cancel test calls the stages directly,
 * because label() passes no flag.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "filled/field_fill_votes.hpp"
#include "filled/srgb_oklab.hpp"
#include "field_fill_color_fixtures.hpp"

namespace corv {
namespace {

using color_test::RgbaRaster;

TEST(StoneStencil, RadiusOneHasFiveInnerEntries) {
    const std::vector<StencilEntry> s = build_stone_stencil(1.0);
    ASSERT_EQ(s.size(), 5u);
    // Entries come row by row, smallest dy first and then smallest dx, which puts the centre at
    // index 2. The four neighbours weigh exp(-0.5), the value of a Gaussian of sigma 1 at distance
    // 1.
    const std::int64_t order[5][2] = {{0, -1}, {-1, 0}, {0, 0}, {1, 0}, {0, 1}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(s[i].dx, order[i][0]);
        EXPECT_EQ(s[i].dy, order[i][1]);
        EXPECT_TRUE(s[i].inner);
        EXPECT_EQ(s[i].weight, i == 2 ? 1.0 : std::exp(-0.5));
    }
    // r = 4: sigma 2.6, inner to 1.8, reach 4.35.
    const std::vector<StencilEntry> big = build_stone_stencil(4.0);
    // 61 pixel offsets have a squared length up to 4.35 * 4.35 = 18.9; the 9 with one up to 1.8 *
    // 1.8 = 3.24 form the 3 x 3 block round the centre.
    std::size_t inner = 0;
    for (const StencilEntry& e : big) inner += e.inner ? 1 : 0;
    EXPECT_EQ(big.size(), 61u);
    EXPECT_EQ(inner, 9u);
    // A NaN or infinite radius gives a single entry, neither an empty stencil nor an endless one.
    EXPECT_EQ(build_stone_stencil(std::nan("")).size(), 1u);
    EXPECT_EQ(build_stone_stencil(INFINITY).size(), 1u);
}

TEST(CentrePixel, RoundsAndClampsToTheRaster) {
    EXPECT_EQ(centre_pixel(1.0, 10.0, 50), 10u);   // 9.5 rounds away from zero
    EXPECT_EQ(centre_pixel(0.94, 10.0, 50), 9u);   // 8.9
    // The position is mm * scale - 0.5: here -30.5 is raised to 0, and below 69.5 is lowered to
    // 49, the last index of 50. NaN gives 0.
    EXPECT_EQ(centre_pixel(-3.0, 10.0, 50), 0u);
    EXPECT_EQ(centre_pixel(7.0, 10.0, 50), 49u);
    EXPECT_EQ(centre_pixel(std::nan(""), 10.0, 50), 0u);
}

TEST(DetailRegions, SizeBounds) {
    // 100,000 pixels give 0.0004 and 0.045 of their number. For 1,000 pixels the lower share would
    // be 0.4, so the floor of 12 applies.
    EXPECT_EQ(detail_region_bounds(100000).smallest, 40.0);
    EXPECT_EQ(detail_region_bounds(100000).largest, 4500.0);
    EXPECT_EQ(detail_region_bounds(1000).smallest, 12.0);
    EXPECT_EQ(detail_region_bounds(1000).largest, 45.0);
}

std::vector<StageColor> votes_stage_colors(std::initializer_list<color_test::Rgb8> rgbs) {
    std::vector<StageColor> out;
    for (const color_test::Rgb8& c : rgbs) {
        const Oklab lab = palette_rgb_to_oklab(c.r, c.g, c.b);
        out.push_back(StageColor{lab, oklab_color_text(lab), ClusterReport{}});
    }
    return out;
}

struct Labelled {
    PixelPlanes planes;
    ImageStatistics stats;
    ColorLabelPlane labels;
    DetailRegionPlane regions;
};

// The stages run in this order because each reads the planes made before it. Results are
// dereferenced unchecked, so pass only input that the stages accept.
Labelled label(const RgbaRaster& r, const std::vector<StageColor>& colors) {
    Labelled out;
    out.planes = *build_pixel_planes(r.rgba, r.mask, r.w, r.h, 2, nullptr);
    out.stats = classify_image_regime(out.planes, r.mask);
    out.labels = *label_pixels_by_color(out.planes, r.mask, colors, nullptr);
    out.regions = *find_detail_regions(out.labels, out.planes, out.stats.mask_pixels, nullptr);
    return out;
}

// A face of 200 x 200 gray pixels with a darker eye of the given size at (95, 97).
RgbaRaster face(std::size_t eye_w, std::size_t eye_h) {
    RgbaRaster r(200, 200);
    r.fill_all(color_test::kGray).fill(95, 97, 95 + eye_w, 97 + eye_h, color_test::kDark);
    return r;
}

TEST(DetailRegions, AnEyeBecomesARegionAndItsStonesTakeItsColour) {
    const std::vector<StageColor> colors = votes_stage_colors({color_test::kGray, color_test::kDark});
    const Labelled l = label(face(10, 6), colors);
    EXPECT_EQ(l.labels[0], 0);
    // Index 98 * 200 + 96 is column 96 of row 98, inside the eye, which covers columns 95 to 104
    // and rows 97 to 102.
    EXPECT_EQ(l.labels[98 * 200 + 96], 1);
    EXPECT_EQ(l.regions[98 * 200 + 96], 1);
    EXPECT_EQ(l.regions[0], 0);
    std::size_t region_pixels = 0;
    for (const std::int32_t v : l.regions) region_pixels += v == 1 ? 1 : 0;
    EXPECT_EQ(region_pixels, 60u);

    // One pixel per mm; r = 8 covers far more face than eye, yet the inner pixels are mostly eye.
    const VoteInputs in{l.labels, l.regions, colors, l.stats.flat_fraction, l.stats.global_flat, 8.0, 1.0, 1.0};
    // 100.5 mm becomes pixel 100, inside the eye; 30.5 mm becomes pixel 30, with gray all round,
    // hence the full confidence expected below.
    const std::vector<SeedPoint> centres = {{100.5, 100.5}, {30.5, 30.5}};
    const StoneVotes v = vote_stone_colors(centres, l.planes, in);
    ASSERT_EQ(v.evidence.size(), 2u);
    EXPECT_EQ(v.evidence[0].px, 100u);
    EXPECT_EQ(v.evidence[0].py, 100u);
    EXPECT_TRUE(v.evidence[0].region_stone);
    EXPECT_EQ(v.evidence[0].color, 1u);
    EXPECT_FALSE(v.evidence[1].region_stone);
    EXPECT_EQ(v.evidence[1].color, 0u);
    EXPECT_EQ(v.evidence[1].confidence, 1.0);
    EXPECT_TRUE(v.evidence[1].flat);
}

TEST(DetailRegions, SmallOrFaintComponentsAreNoRegions) {
    const std::vector<StageColor> colors = votes_stage_colors({color_test::kGray, color_test::kDark});
    // 11 pixels are below the smallest region of 12 (here 16).
    const Labelled small = label(face(11, 1), colors);
    for (const std::int32_t v : small.regions) ASSERT_EQ(v, 0);
    // Too close in colour: 0.14 is the least distance.
    const std::vector<StageColor> near = votes_stage_colors({color_test::kGray, {112, 112, 112}});
    RgbaRaster r(200, 200);
    // Same place and size as the eye that does become a region, so the colour distance alone
    // decides here.
    r.fill_all(color_test::kGray).fill(95, 97, 105, 103, {112, 112, 112});
    const Labelled faint = label(r, near);
    for (const std::int32_t v : faint.regions) ASSERT_EQ(v, 0);
}

TEST(DetailRegions, CancelPolledAtTheFirstPixel) {
    const std::vector<StageColor> colors = votes_stage_colors({color_test::kGray, color_test::kDark});
    const RgbaRaster r = face(10, 6);
    const PixelPlanes p = *build_pixel_planes(r.rgba, r.mask, r.w, r.h, 1, nullptr);
    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    const auto labels = label_pixels_by_color(p, r.mask, colors, cancel);
    ASSERT_FALSE(labels.has_value());
    EXPECT_EQ(labels.error(), "Native NextGen V4 generation cancelled");
    // Labelled without a flag, so that the error below can come only from find_detail_regions
    // itself.
    const ColorLabelPlane plain = *label_pixels_by_color(p, r.mask, colors, nullptr);
    EXPECT_EQ(find_detail_regions(plain, p, 40000, cancel).error(), "Native NextGen V4 generation cancelled");
}

TEST(VoteStoneColors, EdgesOfTheDesignAndCentresOutsideIt) {
    RgbaRaster r(40, 40);
    r.fill(0, 0, 20, 40, color_test::kRed).fill(20, 0, 40, 40, color_test::kBlue).clear_mask(30, 0, 40, 40);
    const std::vector<StageColor> colors = votes_stage_colors({color_test::kRed, color_test::kBlue});
    const Labelled l = label(r, colors);
    const VoteInputs in{l.labels, l.regions, colors, l.stats.flat_fraction, l.stats.global_flat, 2.0, 1.0, 1.0};
    // In turn: well inside red, inside blue, outside the raster (clamped to column 0, row 39), and
    // at column 35, where the mask is cleared from column 30 on.
    const std::vector<SeedPoint> centres = {{10.5, 10.5}, {25.5, 20.5}, {-4.0, 50.0}, {35.5, 5.5}};
    const StoneVotes v = vote_stone_colors(centres, l.planes, in);
    EXPECT_EQ(v.evidence[0].color, 0u);
    EXPECT_EQ(v.evidence[1].color, 1u);
    EXPECT_EQ(v.evidence[2].px, 0u);
    EXPECT_EQ(v.evidence[2].py, 39u);
    EXPECT_EQ(v.evidence[2].color, 0u);
    // Over no mask pixel at all: the centre's label, or colour 0.
    EXPECT_EQ(v.evidence[3].color, 0u);
    EXPECT_EQ(v.evidence[3].probabilities[0], 1.0);
    double sum = 0;
    for (const double p : v.evidence[1].probabilities) sum += p;
    EXPECT_NEAR(sum, 1.0, 1e-12);
}

}  // namespace
}  // namespace corv
