// The plane utilities: disc coverage, gathers and conversions, 8-connected components and the
// three-pass box blur, whole or of the rows wanted.

#include "portrait/portrait_planes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace corv {
namespace {

std::size_t plane_at(int x, int y) { return static_cast<std::size_t>(y) * kPortraitSide + static_cast<std::size_t>(x); }

TEST(PortraitPlanes, ZeroedPlaneIsAFullPlaneOfZeros) {
    const FloatPlane p = zeroed_float_plane();
    ASSERT_EQ(p.size(), kPortraitPlaneSize);
    for (const float v : p) ASSERT_EQ(std::bit_cast<std::uint32_t>(v), 0u);
}

TEST(PortraitPlanes, DiscCoverageCountsIntegerPositionsInsideTheDisc) {
    BytePlane mask(kPortraitPlaneSize, 0);
    mask[plane_at(10, 10)] = 1;
    mask[plane_at(11, 10)] = 1;
    mask[plane_at(11, 11)] = 1;  // diagonal: outside the disc of radius 1
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double s, r, cx, cy;
        double expected;
    };
    const Case cases[] = {
        {"entirely left of the frame", 1, 5, -100, 10, 0.0},
        {"radius 0 on a set pixel", 1, 0, 10, 10, 1.0},
        {"radius 0 on an unset pixel", 1, 0, 12, 10, 0.0},
        {"radius 0 between pixels", 1, 0, 10.5, 10, 0.0},
        // (10,10), (9,10), (11,10), (10,9), (10,11): two of five set.
        {"radius 1 takes the 4-neighbours only", 1, 1, 10, 10, 2.0 / 5.0},
        {"the scale applies to radius and centre", 2, 0.5, 5, 5, 2.0 / 5.0},
        {"a NaN centre starts the window at 0", 1, 1, nan, 10, 0.0},
    };
    const MaskRowSpans spans(mask);
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(disc_mask_coverage(c.s, c.r, c.cx, c.cy, mask), c.expected) << c.name;
        EXPECT_DOUBLE_EQ(spans.disc_coverage(c.s, c.r, c.cx, c.cy), c.expected) << c.name;
    }
    // A short mask counts the missing pixels as unset rather than reading past its end.
    const BytePlane short_mask(plane_at(0, 10), 1);
    EXPECT_DOUBLE_EQ(disc_mask_coverage(1, 1, 10, 10, short_mask), 1.0 / 5.0);
    EXPECT_DOUBLE_EQ(MaskRowSpans(short_mask).disc_coverage(1, 1, 10, 10), 1.0 / 5.0);
}

TEST(PortraitPlanes, RowSpansGiveTheCoverageOfEveryDisc) {
    // Sparse features, a set pixel on each edge and corner, and discs around, over and beside them.
    BytePlane mask(kPortraitPlaneSize, 0);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pixel(0, kPortraitLast);
    for (int i = 0; i < 40; ++i) mask[plane_at(pixel(rng), pixel(rng))] = 1;
    for (int y = 300; y < 306; ++y) {
        for (int x = 200; x < 240; ++x) mask[plane_at(x, y)] = 1;
    }
    for (const auto& [x, y] : {std::pair{0, 0}, {kPortraitLast, 0}, {0, kPortraitLast}, {kPortraitLast, kPortraitLast},
                               {320, 0}, {0, 320}, {kPortraitLast, 320}, {320, kPortraitLast}}) {
        mask[plane_at(x, y)] = 1;
    }
    const MaskRowSpans spans(mask);
    std::uniform_real_distribution<double> centre(-3, 603);
    std::uniform_real_distribution<double> radius(0, 4);
    std::size_t covered = 0;
    for (int i = 0; i < 200000; ++i) {
        const double s = 640.0 / 600.0;
        const double r = radius(rng);
        const double cx = centre(rng);
        const double cy = centre(rng);
        const double expected = disc_mask_coverage(s, r, cx, cy, mask);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(spans.disc_coverage(s, r, cx, cy)), std::bit_cast<std::uint64_t>(expected))
            << cx << ", " << cy << " radius " << r;
        if (expected > 0) ++covered;
    }
    EXPECT_GT(covered, 0u);
    // A clear mask covers nothing.
    EXPECT_EQ(MaskRowSpans(BytePlane(kPortraitPlaneSize, 0)).disc_coverage(1, 5, 100, 100), 0.0);
}

TEST(PortraitPlanes, GathersAndConversions) {
    const std::vector<float> plane = {0.5f, 1.5f, 2.5f, 3.5f};
    const std::vector<std::uint8_t> longer_mask = {1, 0, 7, 1, 1, 1};
    EXPECT_EQ(gather_masked_values(plane, longer_mask), (std::vector<float>{0.5f, 2.5f, 3.5f}));
    EXPECT_TRUE(gather_masked_values(plane, std::vector<std::uint8_t>(4, 0)).empty());

    const std::vector<std::uint32_t> indices = {3, 0, 3};
    EXPECT_EQ(gather_values(plane, indices), (std::vector<float>{3.5f, 0.5f, 3.5f}));
    EXPECT_EQ(gather_region_values(plane, PixelRegion{{2, 1}}), (std::vector<float>{2.5f, 1.5f}));

    EXPECT_TRUE(bytes_to_floats({}).empty());
    EXPECT_EQ(bytes_to_floats(std::vector<std::uint8_t>{0, 128, 255}), (std::vector<float>{0.0f, 128.0f, 255.0f}));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(threshold_half(std::vector<float>{0.4999999f, 0.5f, nan, 1.0f, -0.5f}),
              (std::vector<std::uint8_t>{0, 1, 0, 1, 0}));
}

TEST(PortraitPlanes, ComponentsAreEightConnectedAndPoppedInPushOrder) {
    BytePlane mask(kPortraitPlaneSize, 0);
    // The block (4..6, 4..6) without its upper-left pixel, a pixel touching it only at a corner,
    // and the frame's last pixel on its own.
    for (int y = 4; y <= 6; ++y) {
        for (int x = 4; x <= 6; ++x) mask[plane_at(x, y)] = 1;
    }
    mask[plane_at(4, 4)] = 0;
    mask[plane_at(7, 7)] = 1;
    mask[plane_at(639, 639)] = 1;
    const auto components = mask_components640(mask);
    ASSERT_EQ(components.size(), 2u);
    // The seed (5,4) pushes right, lower-left, down, lower-right; the last pushed is popped first.
    const int order[][2] = {{5, 4}, {6, 5}, {6, 6}, {7, 7}, {5, 6}, {4, 6}, {5, 5}, {4, 5}, {6, 4}};
    PixelIndices expected;
    for (const auto& p : order) expected.push_back(static_cast<std::uint32_t>(plane_at(p[0], p[1])));
    EXPECT_EQ(components[0], expected);
    EXPECT_EQ(components[1], (PixelIndices{static_cast<std::uint32_t>(kPortraitPlaneSize - 1)}));

    // Bytes beyond the plane are not read; a short mask has only its own pixels.
    BytePlane longer(kPortraitPlaneSize + 10, 1);
    std::fill(longer.begin(), longer.begin() + static_cast<std::ptrdiff_t>(kPortraitPlaneSize), 0);
    EXPECT_TRUE(mask_components640(longer).empty());
    EXPECT_EQ(mask_components640(BytePlane{0, 1, 1}), (std::vector<PixelIndices>{{1, 2}}));
    EXPECT_TRUE(mask_components640({}).empty());
}

TEST(PortraitPlanes, BoxBlurKeepsItsEdgeRuleAndFixedCost) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(0.0f, 255.0f);
    FloatPlane noise(kPortraitPlaneSize);
    for (float& v : noise) v = value(rng);
    EXPECT_EQ(box_blur3_640(noise, 0), noise);

    const FloatPlane constant(kPortraitPlaneSize, 0.25f);
    for (const float v : box_blur3_640(constant, 26)) ASSERT_NEAR(v, 0.25f, 1e-6f);

    // An impulse spreads as the third power of a three-wide box along each axis.
    FloatPlane impulse(kPortraitPlaneSize, 0.0f);
    impulse[plane_at(320, 320)] = 1.0f;
    const FloatPlane blurred = box_blur3_640(impulse, 1);
    const double per_axis[7] = {1, 3, 6, 7, 6, 3, 1};
    for (int dy = -4; dy <= 4; ++dy) {
        for (int dx = -4; dx <= 4; ++dx) {
            const bool inside = std::abs(dx) <= 3 && std::abs(dy) <= 3;
            const double expected = inside ? per_axis[dx + 3] * per_axis[dy + 3] / (27.0 * 27.0) : 0.0;
            EXPECT_NEAR(blurred[plane_at(320 + dx, 320 + dy)], expected, 1e-7) << dx << "," << dy;
        }
    }

    // Near the edge the first window weighs v[0] r + 1 times. A plane constant down its columns
    // leaves only the horizontal passes at work: three running means (r = 2) of the row 9, 0, 0, ...
    // with the end value repeated, worked out here in double.
    FloatPlane row_edge(kPortraitPlaneSize, 0.0f);
    for (int y = 0; y < kPortraitSide; ++y) row_edge[plane_at(0, y)] = 9.0f;
    const FloatPlane edge = box_blur3_640(row_edge, 2);
    std::vector<double> line(40, 0.0);
    line[0] = 9;
    for (int round = 0; round < 3; ++round) {
        std::vector<double> next(40, 0.0);
        for (int k = 0; k < 30; ++k) {
            for (int i = k - 2; i <= k + 2; ++i) next[k] += line[static_cast<std::size_t>(std::max(i, 0))];
            next[k] /= 5.0;
        }
        line = next;
    }
    EXPECT_NEAR(line[0], (3 * (3 * 27.0 / 5 + 18.0 / 5 + 9.0 / 5) / 5 + 81.0 / 25 + 54.0 / 25) / 5, 1e-12);
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(edge[plane_at(k, 300)], line[static_cast<std::size_t>(k)], 2e-5) << k;

    // A plane of another size and a radius outside the frame come back unchanged.
    const FloatPlane odd = {1.0f, 2.0f};
    EXPECT_EQ(box_blur3_640(odd, 3), odd);
    EXPECT_EQ(box_blur3_640(noise, 640), noise);
}

TEST(PortraitPlanes, BoxBlurOfTheWantedRowsIsTheFullBlurBitForBit) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-40.0f, 255.0f);
    struct Case {
        int zero_rows;  // leading rows of +0
        int r;
        int last;
        bool negative_zero;  // one row of -0 just below the +0 rows
    };
    const Case cases[] = {
        {0, 4, 639, false},   {0, 4, 0, false},    {150, 4, 212, false}, {150, 4, 149, false},
        {150, 26, 300, false}, {5, 4, 30, false},  {13, 4, 639, true},   {639, 1, 639, false},
        {640, 4, 639, false}, {200, 1, 100, false}, {40, 26, 41, false},  {300, 639, 400, false},
    };
    for (const Case& c : cases) {
        FloatPlane plane(kPortraitPlaneSize);
        for (float& v : plane) v = value(rng);
        const std::size_t zero_end = pixel_index(0, 0) + static_cast<std::size_t>(c.zero_rows) * kPortraitSide;
        std::fill(plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(zero_end), 0.0f);
        if (c.negative_zero && c.zero_rows < kPortraitSide) {
            std::fill_n(plane.begin() + static_cast<std::ptrdiff_t>(zero_end), kPortraitSide, -0.0f);
        }
        const FloatPlane full = box_blur3_640(plane, c.r);
        const FloatPlane rows = box_blur3_640_rows(plane, c.r, c.last);
        ASSERT_EQ(rows.size(), kPortraitPlaneSize);
        for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
            const bool wanted = i < pixel_index(0, c.last) + kPortraitSide;
            const std::uint32_t expected = wanted ? std::bit_cast<std::uint32_t>(full[i]) : 0u;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(rows[i]), expected)
                << c.zero_rows << " zero rows, r " << c.r << ", last " << c.last << ", pixel " << i;
        }
    }
}

}  // namespace
}  // namespace corv
