// Landmark buffers, landmark curves and the request kinds.

#include "portrait/face_landmarks.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "common/reason.hpp"
#include "portrait/request_kinds.hpp"

namespace corv {
namespace {

using test::reason;

// Shifting writes the lowest byte first on any host: 478, or 0x1DE, becomes DE 01 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The bits are copied, not converted, so NaN and infinities reach the parser intact.
void put_f32(std::vector<std::uint8_t>& out, float v) { put_u32(out, std::bit_cast<std::uint32_t>(v)); }

// A buffer of faces whose landmark i is (x0 + i / 1000, 0.5, z) unless `patch` changes it.
std::vector<std::uint8_t> landmark_buffer(std::uint32_t faces, float x0 = 0.25f, std::uint32_t count = 478,
                                          std::size_t bad_index = SIZE_MAX, float bad_x = 0) {
    std::vector<std::uint8_t> out;
    put_u32(out, faces);
    for (std::uint32_t f = 0; f < faces; ++f) {
        put_u32(out, count);
        // The loop writes 478 points whatever `count` says. A count of 477 thus leaves the length
        // right, and only the check of the count can refuse the buffer.
        for (std::size_t i = 0; i < 478; ++i) {
            put_f32(out, i == bad_index ? bad_x : x0 + static_cast<float>(i) / 1000.0f);
            put_f32(out, 0.5f);
            put_f32(out, -3.0f);
        }
    }
    return out;
}

TEST(FaceLandmarks, BuffersAreCheckedBeforeAnyPointIsRead) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::uint8_t> two_short = landmark_buffer(0);
    // A face takes 4 + 478 * 12 = 5740 bytes, so 5744 bytes hold the header and one face, while a
    // count of 2 calls for 11484.
    two_short[0] = 2;
    two_short.resize(5744);
    std::vector<std::uint8_t> huge_count = {0xFF, 0xFF, 0xFF, 0xFF};
    // The body has room for one face, although the header claims 4294967295 of them.
    huge_count.resize(4 + 5740, 0);
    std::vector<std::uint8_t> extra_bytes = landmark_buffer(1);
    extra_bytes.push_back(0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> buffer;
        const char* failure;
    };
    // The coordinate cases place the bad x at the first landmark, the last and one between, so a
    // check that leaves out either end is noticed. NaN needs its own case because ordered
    // comparisons with it are false.
    const Case cases[] = {
        {"fewer than four bytes", {0, 0, 0}, "Unexpected multi-face landmark payload"},
        {"count 2 with 5,744 bytes", two_short, "Unexpected multi-face landmark payload"},
        {"a count whose length would wrap 32 bits", huge_count, "Unexpected multi-face landmark payload"},
        {"a byte beyond the last face", extra_bytes, "Unexpected multi-face landmark payload"},
        {"477 landmarks", landmark_buffer(1, 0.25f, 477), "Expected 478 landmarks per face"},
        {"x of 10.000001", landmark_buffer(1, 0.25f, 478, 7, 10.000001f), "Unsupported landmark coordinate"},
        {"x of NaN", landmark_buffer(2, 0.25f, 478, 477, nan), "Unsupported landmark coordinate"},
        {"x of -infinity", landmark_buffer(1, 0.25f, 478, 0, -std::numeric_limits<float>::infinity()),
         "Unsupported landmark coordinate"},
    };
    for (const Case& c : cases) EXPECT_EQ(reason(parse_face_landmarks(c.buffer)), c.failure) << c.name;

    // Four zero bytes are a complete buffer with a count of zero: a valid answer with no faces,
    // not a failure.
    const auto none = parse_face_landmarks(std::vector<std::uint8_t>(4, 0));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST(FaceLandmarks, PointsAreRoundedToEightDecimalsThenScaledToPixels) {
    // An x of exactly 10 is still accepted and becomes 10 * 639 = 6390, while the next float above
    // it is refused in the test before.
    const auto faces = parse_face_landmarks(landmark_buffer(2, 0.25f, 478, 3, 10.0f));
    ASSERT_TRUE(faces.has_value()) << faces.error();
    ASSERT_EQ(faces->size(), 2u);
    ASSERT_EQ((*faces)[1].size(), 478u);
    EXPECT_EQ((*faces)[0][3].x, 6390.0);
    // 0.25 and 0.5 are exact in binary and unchanged by the rounding, so exact equality is fair
    // here.
    EXPECT_EQ((*faces)[0][0].x, 0.25 * 639.0);
    EXPECT_EQ((*faces)[1][0].y, 0.5 * 639.0);
    // 0.25f + 0.001f as a double, rounded to 1e-8 half to even before scaling.
    const double x1 = static_cast<double>(0.25f + 1.0f / 1000.0f);
    // The float sum is about 0.250999987, which rounds to 0.25099999 and scales to about
    // 160.388994. Scaling before rounding would give a different last part.
    EXPECT_EQ((*faces)[0][1].x, std::nearbyint(x1 * 1e8) / 1e8 * 639.0);
}

TEST(FaceLandmarks, CurvesSampleTenPointsPerSegment) {
    std::vector<LandmarkPoint> marks;
    // x equals the index, so a sample at a control point tells which landmark it came from; y
    // zigzags to keep the points off a straight line.
    for (int i = 0; i < 478; ++i) marks.push_back({static_cast<double>(i), static_cast<double>(2 * i % 7)});
    const std::vector<int> open5 = {10, 11, 12, 13, 14};
    const auto open = smooth_landmark_contour(marks, open5, false);
    // Four segments give ten samples each, and an open curve adds its end point: 4 * 10 + 1 = 41.
    ASSERT_EQ(open.size(), 41u);
    EXPECT_EQ(open.front().x, marks[10].x);
    EXPECT_EQ(open.back().x, marks[14].x);
    EXPECT_EQ(open.back().y, marks[14].y);

    std::vector<int> ring16;
    for (int i = 0; i < 16; ++i) ring16.push_back(100 + i);
    const auto closed = smooth_landmark_contour(marks, ring16, true);
    // A ring of 16 points has 16 segments, counting the one back to the start, and adds no end
    // point: 160 samples.
    ASSERT_EQ(closed.size(), 160u);
    EXPECT_EQ(closed.front().x, marks[100].x);
    // The last sample lies on the closing segment, short of the first point.
    EXPECT_LT(closed.back().x, marks[100].x + 15.0);
    EXPECT_NE(closed.back().x, closed.front().x);

    // Collinear, evenly spaced points give the line itself: the sample at t = k / 10 of a segment
    // sits k / 10 of the way along (the Catmull-Rom curve of a uniform line is the line).
    const std::vector<LandmarkPoint> line = {{0, 0}, {10, 0}, {20, 0}, {30, 0}};
    const std::vector<int> all = {0, 1, 2, 3};
    const auto along = smooth_landmark_contour(line, all, false);
    // Samples 10 to 19 belong to the middle segment, the only one with a real neighbour on both
    // sides; along[13].x is 13. The end segments lack an outer neighbour and are not held to this
    // rule.
    for (std::size_t k = 10; k < 20; ++k) EXPECT_NEAR(along[k].x, static_cast<double>(k), 1e-12) << k;

    // An index outside the landmarks gives no curve rather than reading past them.
    const std::vector<int> bad = {1, 478};
    EXPECT_TRUE(smooth_landmark_contour(marks, bad, false).empty());
}

TEST(PortraitRequestKinds, TextsAreComparedByteForByte) {
    EXPECT_EQ(parse_subject_kind("people"), SubjectKind::People);
    EXPECT_EQ(parse_subject_kind("other"), SubjectKind::Other);
    // These texts would pass a comparison that ignores case, trims spaces or accepts a prefix, and
    // an empty text must not fall back to a default kind.
    for (const char* text : {"People", " people", "people ", "", "OTHER", "others"}) {
        EXPECT_EQ(reason(parse_subject_kind(text)), "Choose People or Other subjects explicitly") << text;
    }
    EXPECT_EQ(parse_portrait_interpretation("p06-p10-p12-mask-only-v1"), PortraitInterpretation::MaskOnlyV1);
    EXPECT_EQ(parse_portrait_interpretation("p06-ms01-p12-mask-interface-v1"), PortraitInterpretation::MaskInterfaceV1);
    // The first text differs only in its last character, so an unknown version is refused instead
    // of being read as the nearest known one.
    for (const char* text : {"p06-p10-p12-mask-only-v2", "p06-p10-p12-mask-only-v1 ", ""}) {
        EXPECT_EQ(reason(parse_portrait_interpretation(text)), "Unknown versioned portrait interpretation") << text;
    }
}

}  // namespace
}  // namespace corv
