#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "outline/ring_coverage.hpp"
#include "outline_fixtures.hpp"

namespace corv {
namespace {

TEST(RingCoverage, SampleCountIsClampedTo32And1024) {
    // A 10 mm ring (2.5 square): samples at the middles of 32 equal arcs.
    const Ring small = test::rect(0, 0, 2.5, 2.5);
    // A stone covering only the bottom edge's samples near x = 0.
    const std::vector<OutlinePoint> corner = {{0, -10}};
    EXPECT_EQ(ring_coverage_share_within(small, corner, 10.0), 0.0);
    const std::vector<OutlinePoint> centre = {{1.25, 1.25}};
    EXPECT_EQ(ring_coverage_share_within(small, centre, 2), 1.0);
    // Radius 2 asks for ceil(10 / 0.5) = 20 samples, raised to 32 (step 0.3125): a stone at the
    // origin covers the six samples nearest it on the bottom edge and six on the left edge (with 20
    // samples it would be 8 of 20).
    const std::vector<OutlinePoint> origin = {{0, 0}};
    EXPECT_EQ(ring_coverage_share_within(small, origin, 2), 12.0 / 32.0);
    // A 1000 mm ring at radius 0.78: 1024 samples (step 0.9765625); a stone covering one sample
    // exactly at the radius.
    const Ring big = test::rect(0, 0, 250, 250);
    const std::vector<OutlinePoint> one = {{2.44140625, 0.78}};  // sample 2, clear of the left edge's samples
    EXPECT_EQ(ring_coverage_share_within(big, one, 0.78), 1.0 / 1024.0);
}

TEST(RingCoverage, DegenerateInputsGiveZero) {
    const Ring r = test::rect(0, 0, 10, 10);
    const std::vector<OutlinePoint> s = {{5, 5}};
    EXPECT_EQ(ring_coverage_share_within(r, {}, 10), 0.0);
    EXPECT_EQ(ring_coverage_share_within(r, s, 0), 0.0);
    EXPECT_EQ(ring_coverage_share_within(r, s, -1), 0.0);
    EXPECT_EQ(ring_coverage_share_within(Ring{{1, 1}}, s, 10), 0.0);
    EXPECT_EQ(ring_coverage_share_within(Ring{{1, 1}, {1, 1}}, s, 10), 0.0);
}

TEST(MaskComponents, EightConnectedRowMajorNumbering) {
    // 5 x 3:
    //   1 . . 1 .
    //   . 1 . . .
    //   . . . 1 1
    const std::vector<std::uint8_t> mask = {1, 0, 0, 1, 0, 0, 9, 0, 0, 0, 0, 0, 0, 1, 1};
    const MaskComponentLabels l = label_mask_components(mask, 5, 3, 50, 30);
    const std::vector<std::uint32_t> expected = {1, 0, 0, 2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 3};
    EXPECT_EQ(l.labels, expected);
    EXPECT_EQ(l.pixelWidthMm, 10.0);
    EXPECT_EQ(l.pixelHeightMm, 10.0);
    EXPECT_EQ(l.mask.data(), mask.data());

    // A component that snakes back up gets one number, found from its first pixel.
    const std::vector<std::uint8_t> snake = {1, 0, 1, 1, 0, 1, 1, 1, 1};
    EXPECT_EQ(label_mask_components(snake, 3, 3, 3, 3).labels, (std::vector<std::uint32_t>{1, 0, 1, 1, 0, 1, 1, 1, 1}));
}

TEST(MaskComponents, UniformMasksAndPixelSizes) {
    const std::vector<std::uint8_t> none(12, 0);
    const std::vector<std::uint8_t> all(12, 1);
    EXPECT_EQ(label_mask_components(none, 4, 3, 40, 30).labels, std::vector<std::uint32_t>(12, 0));
    const MaskComponentLabels l = label_mask_components(all, 4, 3, 40, 30);
    EXPECT_EQ(l.labels, std::vector<std::uint32_t>(12, 1));
    EXPECT_EQ(l.pixelWidthMm, 10.0);
    EXPECT_EQ(l.pixelHeightMm, 10.0);
    // A mask shorter than its size is read as background where it ends.
    const std::vector<std::uint8_t> short_mask = {1, 1, 0, 1};
    EXPECT_EQ(label_mask_components(short_mask, 4, 3, 40, 30).labels,
              (std::vector<std::uint32_t>{1, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
    const MaskComponentLabels e = label_mask_components({}, 0, 0, 40, 30);
    EXPECT_TRUE(e.labels.empty());
    EXPECT_EQ(e.pixelWidthMm, 40.0);
}

}  // namespace
}  // namespace corv
