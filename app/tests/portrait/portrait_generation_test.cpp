// The generation pipeline after the engine, driven with evidence built here: the faceless and the
// face path, the failures of bad evidence, the cancellation texts at their points, and the stones'
// determinism and exact clearance.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/int128.hpp"
#include "common/reason.hpp"
#include "portrait/built_cv_provider.hpp"
#include "portrait/exact_lengths.hpp"
#include "portrait/face_scene.hpp"
#include "portrait/portrait_generation.hpp"
#include "portrait/synthetic_face.hpp"
#include "portrait/test_planes.hpp"

namespace corv {
namespace {

using test::built_cv_provider;
using test::encoded_landmarks;
using test::evidence_of;
using test::FaceScene;
using test::two_face_scene;
using test::reason;

// Runs generate_portrait_from_evidence on evidence assembled in memory, so the steps after the
// engine can be tested by themselves. Each test builds a photo with matching evidence and passes
// both through run(), which fixes the frame width, hole and gap. Successful runs are repeated and
// compared stone by stone, then the layout is checked in exact integers against the same three
// constants. Failing runs are told apart by their reason text. The photo and the mask must
// describe the same shape, so the disc helpers are used in pairs with one radius.
constexpr double kWidth = 100;
constexpr double kHole = 3.0;
constexpr double kGap = 0.6;

// A bright disc of radius r on a dark ground, and its mask.
std::vector<std::uint8_t> disc_photo(int r) {
    // The ground of 20 lies far below the disc's 140 and more, and the patterns in red and green
    // give the disc varying brightness instead of one flat tone.
    std::vector<std::uint8_t> rgb(640 * 640 * 3, 20);
    for (int y = 0; y < 640; ++y) {
        for (int x = 0; x < 640; ++x) {
            if ((x - 320) * (x - 320) + (y - 320) * (y - 320) > r * r) continue;
            std::uint8_t* p = rgb.data() + pixel_index(x, y) * 3;
            p[0] = static_cast<std::uint8_t>(150 + (x * 3 + y) % 90);
            p[1] = static_cast<std::uint8_t>(140 + (x + 2 * y) % 80);
            p[2] = 200;
        }
    }
    return rgb;
}

BytePlane disc_mask(int r) {
    BytePlane mask(kPortraitPlaneSize, 0);
    for (int y = 0; y < 640; ++y) {
        // The rim belongs to the disc, as in disc_photo, which skips a pixel only when its squared
        // distance exceeds r * r. With a different comparison here the mask would take in ground
        // pixels or lose bright ones.
        for (int x = 0; x < 640; ++x) mask[pixel_index(x, y)] = (x - 320) * (x - 320) + (y - 320) * (y - 320) <= r * r;
    }
    return mask;
}

// Every two centres at least hole + gap apart, checked pair by pair in millionths, and every disc
// inside the frame.
void expect_exact_layout(const std::vector<PortraitStone>& stones) {
    // The pitch is 3,000,000 + 600,000 = 3,600,000 millionths. Comparing squared integers avoids a
    // square root and a tolerance, so a pair that is one millionth too close along a row fails.
    const std::int64_t pitch = *to_exact_micro(kHole) + *to_exact_micro(kGap);
    std::vector<ExactCentre> centres;
    for (const PortraitStone& s : stones) {
        // The frame is square, so kWidth bounds y as well as x. The whole disc has to fit, which
        // keeps centres between 1.5 and 98.5.
        EXPECT_EQ(s.radius, kHole / 2);
        EXPECT_GE(s.x - s.radius, 0.0);
        EXPECT_GE(s.y - s.radius, 0.0);
        EXPECT_LE(s.x + s.radius, kWidth);
        EXPECT_LE(s.y + s.radius, kWidth);
        centres.push_back({*to_exact_micro(s.x), *to_exact_micro(s.y)});
    }
    for (std::size_t i = 0; i < centres.size(); ++i) {
        for (std::size_t j = i + 1; j < centres.size(); ++j) {
            const i128 dx = centres[i].x - centres[j].x, dy = centres[i].y - centres[j].y;
            // A failed ASSERT leaves only this helper, after the first bad pair; the calling test
            // goes on.
            ASSERT_GE(dx * dx + dy * dy, static_cast<i128>(pitch) * pitch) << i << " " << j;
        }
    }
}

// Equality has no tolerance and follows the order of the list: the same stones in another order
// count as different.
bool same_stones(const std::vector<PortraitStone>& a, const std::vector<PortraitStone>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].radius != b[i].radius) return false;
    }
    return true;
}

// The defaults describe the plainest run: no lift, an empty cancel query and the mask-only
// interpretation. Tests name just what they vary.
std::expected<PortraitEngineResult, std::string> run(const EngineHandles& e, std::span<const std::uint8_t> rgb,
                                                     SubjectKind kind, std::uint8_t lift = 0,
                                                     const PortraitCancelQuery& cancelled = {},
                                                     PortraitInterpretation interpretation =
                                                         PortraitInterpretation::MaskOnlyV1) {
    return generate_portrait_from_evidence(e, built_cv_provider(), rgb, interpretation, kind, kWidth, kHole, kGap,
                                           lift, cancelled);
}

TEST(PortraitGeneration, FacelessPathPlacesExactStonesDeterministically) {
    const std::vector<std::uint8_t> rgb = disc_photo(200);
    // Four zero bytes of landmarks are valid evidence of no face, unlike the three bytes refused
    // further down. With no face the semantic planes may be empty.
    const EngineHandles e = evidence_of(disc_mask(200), {0, 0, 0, 0}, {}, 0);
    for (const std::uint8_t lift : {std::uint8_t{0}, std::uint8_t{60}}) {
        const auto first = run(e, rgb, SubjectKind::Other, lift);
        ASSERT_TRUE(first.has_value()) << reason(first);
        EXPECT_FALSE(first->stones.empty());
        EXPECT_EQ(first->face_applies, 0u);
        EXPECT_EQ(first->face_count, 0u);
        // The mask must come back unchanged in the result, whatever the lift.
        EXPECT_EQ(first->foreground, disc_mask(200));
        const auto second = run(e, rgb, SubjectKind::Other, lift);
        ASSERT_TRUE(second.has_value());
        EXPECT_TRUE(same_stones(first->stones, second->stones));
        expect_exact_layout(first->stones);
    }
}

TEST(PortraitGeneration, TwoFacesTakeTheFacePath) {
    const FaceScene s = two_face_scene();
    const EngineHandles e = evidence_of(s.foreground, s.landmarks, s.semantic, 1);
    for (const auto interpretation : {PortraitInterpretation::MaskOnlyV1, PortraitInterpretation::MaskInterfaceV1}) {
        const auto first = run(e, s.rgb, SubjectKind::People, 40, {}, interpretation);
        ASSERT_TRUE(first.has_value()) << reason(first);
        EXPECT_FALSE(first->stones.empty());
        // face_applies only tells that the face path was taken, so it is 1 for two faces;
        // face_count holds their number.
        EXPECT_EQ(first->face_applies, 1u);
        EXPECT_EQ(first->face_count, 2u);
        const auto second = run(e, s.rgb, SubjectKind::People, 40, {}, interpretation);
        ASSERT_TRUE(second.has_value());
        EXPECT_TRUE(same_stones(first->stones, second->stones));
        expect_exact_layout(first->stones);
    }
}

// Each case spoils one part of otherwise usable evidence, so the reason shows which check stopped
// the run. An empty foreground gives two different texts, depending on whether a face sends it
// down the face path.
TEST(PortraitGeneration, RefusesBadEvidence) {
    const FaceScene s = two_face_scene();
    const BytePlane empty(kPortraitPlaneSize, 0);
    std::vector<std::uint8_t> label6 = s.semantic;
    // Six classes are numbered 0 to 5, so 6 is the first label out of range.
    label6[1000] = 6;
    std::vector<std::uint8_t> confident2 = s.semantic;
    // The semantic bytes hold one plane of labels followed by one plane of confident flags; the
    // offset of a full plane reaches the second.
    confident2[kPortraitPlaneSize + 1000] = 2;
    std::vector<std::uint8_t> short_semantic(s.semantic.begin(), s.semantic.end() - 1);
    // One face whose landmarks all rest on one point marks no feature pixels.
    const std::vector<std::uint8_t> point_face =
        encoded_landmarks({FaceLandmarks(kFaceLandmarkCount, LandmarkPoint{320, 320})});
    struct Case {
        const char* name;
        EngineHandles evidence;
        std::string expected;
    };
    const Case cases[] = {
        {"landmarks of 3 bytes", evidence_of(s.foreground, {0, 0, 0}, s.semantic, 1), "Malformed source face evidence"},
        {"semantic one byte short", evidence_of(s.foreground, s.landmarks, short_semantic, 1),
         "Expected pinned six-class role evidence"},
        {"a label of 6", evidence_of(s.foreground, s.landmarks, label6, 1), "Expected pinned six-class role evidence"},
        {"a confident byte of 2", evidence_of(s.foreground, s.landmarks, confident2, 1),
         "Expected pinned six-class role evidence"},
        {"empty foreground with a face", evidence_of(empty, point_face, s.semantic, 1),
         "Invalid source brightness region"},
        {"empty foreground without a face", evidence_of(empty, {0, 0, 0, 0}, {}, 1),
         "Insufficient foreground support; refuse hallucinated subject"},
    };
    for (const Case& c : cases) EXPECT_EQ(reason(run(c.evidence, s.rgb, SubjectKind::People)), c.expected) << c.name;

    EXPECT_EQ(reason(run(evidence_of(s.foreground, {0, 0, 0, 0}, {}, 1), std::span(s.rgb).first(100),
                         SubjectKind::People)),
              "Expected fixed 640x640 RGB8");
    EXPECT_EQ(reason(run(evidence_of(s.foreground, {0, 0, 0, 0}, {}, 1), s.rgb, SubjectKind::People, 101)),
              "Shadow Lift must be in 0..=100, got 101");
    // Before any work: the engine is never asked for files that do not exist.
    EXPECT_EQ(reason(generate_portrait_nextgen({}, {}, PortraitInterpretation::MaskOnlyV1, SubjectKind::Other, kWidth,
                                               kHole, kGap, 101, {})),
              "Shadow Lift must be in 0..=100, got 101");
}

// A faceless run asks the query four times. Answering true at call k must stop it there, and the
// last call, just before the result is handed over, has its own text.
TEST(PortraitGeneration, CancellationTextAtEachPoint) {
    const std::vector<std::uint8_t> rgb = disc_photo(200);
    const EngineHandles e = evidence_of(disc_mask(200), {0, 0, 0, 0}, {}, 0);
    const char* expected[] = {"Portrait job cancelled", "Portrait job cancelled", "Portrait job cancelled",
                              "Portrait job cancelled before result release"};
    for (int k = 1; k <= 4; ++k) {
        int calls = 0;
        const auto result = run(e, rgb, SubjectKind::Other, 0, [&] { return ++calls >= k; });
        EXPECT_EQ(reason(result), expected[k - 1]) << "true at call " << k;
        // An exact count also shows that the query is not asked again after it has said true.
        EXPECT_EQ(calls, k);
    }
    int calls = 0;
    // True from the fifth call on changes nothing, so no fifth question is asked in a run that
    // completes.
    EXPECT_TRUE(run(e, rgb, SubjectKind::Other, 0, [&] { return ++calls > 4; }).has_value());
}

}  // namespace
}  // namespace corv
