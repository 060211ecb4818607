/*
 * Checks when proposed stones draw the source warning: a disc that reaches blank mask or leaves
 * the frame warns, unless the stones from before the edit cover that part. An answer has two
 * layers: the outer one holds a refusal of bad input, the inner one either the warning text or
 * nothing. The scene supplies a frame with one inked square, and table cases place discs on,
 * across and outside it. Further tests fix the ink threshold, the behaviour without a mask, the
 * refusals, and how the earlier footprints are collected from a list of changes.
 */
#include "artwork/source_warning.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

namespace corv {
namespace {

// A 100 x 100 mm frame over a 100 x 100 pixel mask: ink (255) in the square [20, 60) x [20, 60) mm.
struct WarningScene {
    // Stored row by row, one byte per pixel; with one pixel per millimetre, a stone's coordinates
    // can be read as column and row.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(100 * 100, 0);
    WarningScene() {
        for (int row = 20; row < 60; ++row) {
            for (int col = 20; col < 60; ++col) bytes[static_cast<std::size_t>(row * 100 + col)] = 255;
        }
    }
    // The view refers to the scene's bytes and doesn't copy them, so the scene must outlive it.
    InkMaskView view() const { return {bytes, 100, 100}; }

    std::expected<std::optional<std::string>, std::string> check(std::vector<SourceFootprint> pre_edit,
                                                                 std::vector<SourceFootprint> proposed,
                                                                 bool with_mask = true,
                                                                 CancelFlag cancel = make_cancel_flag()) const {
        return check_source_warning70z(100, 100, with_mask ? std::optional(view()) : std::nullopt, pre_edit, proposed,
                                       cancel);
    }
};

// An engaged value means a warning and an empty one means none; both are successful answers,
// unlike an error in the outer result.
const std::optional<std::string> kWarns{std::string(kSourceWarningText)};
const std::optional<std::string> kQuiet{};

TEST(SourceWarning, AnswersByInkAndPreEditDiscs) {
    const WarningScene s;
    struct Case {
        const char* name;
        std::vector<SourceFootprint> pre_edit;
        std::vector<SourceFootprint> proposed;
        std::optional<std::string> answer;
    };
    // A blank part is excused when an earlier disc contains it. The disc at 80.5 with radius 2
    // reaches 0.5 + 2 = 2.5 from the old centre, within radius 3; at 82 it reaches 2 + 2 = 4 and
    // warns. The disc at 60 crosses the ink edge up to 62, and the old one at 61 just contains it,
    // since 1 + 2 = 3. The one at 99.5 reaches 101.5, past the 100 mm frame, and the same cover
    // rule applies there.
    const std::vector<Case> cases = {
        {"whole disc on ink", {}, {{40, 40, 7}}, kQuiet},
        {"new stone on blank", {}, {{80, 80, 2}}, kWarns},
        {"blank but inside the stone it replaces", {{80, 80, 3}}, {{80.5, 80, 2}}, kQuiet},
        {"moved farther than the replaced disc", {{80, 80, 3}}, {{82, 80, 2}}, kWarns},
        {"straddles the ink edge", {}, {{60, 40, 2}}, kWarns},
        {"straddles the ink edge, covered", {{61, 40, 3}}, {{60, 40, 2}}, kQuiet},
        {"samples beyond the frame", {}, {{99.5, 50, 2}}, kWarns},
        {"beyond the frame, covered", {{99.5, 50, 2}}, {{99.5, 50, 2}}, kQuiet},
        {"first stone fine, second warns", {}, {{40, 40, 2}, {10, 10, 1}}, kWarns},
        {"no proposed stones", {}, {}, kQuiet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = s.check(c.pre_edit, c.proposed);
        // The outer result is asserted first, because reading the answer of a refused call is
        // undefined behaviour.
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, c.answer);
    }
}

TEST(SourceWarning, InkStartsAbove199AndTheDiscBoundaryCounts) {
    std::vector<std::uint8_t> one{200};
    // A single pixel spans the whole 10 x 10 mm frame, so its value alone decides whether the disc
    // lies on ink.
    const InkMaskView pixel{one, 1, 1};
    auto on = check_source_warning70z(10, 10, pixel, {}, std::vector<SourceFootprint>{{5, 5, 1}}, make_cancel_flag());
    ASSERT_TRUE(on);
    EXPECT_EQ(*on, kQuiet);
    // Changing the vector is enough, as the view already points at it. The pixel stays blank for
    // the last check too, so there only the original disc can keep the answer quiet.
    one[0] = 199;
    auto off = check_source_warning70z(10, 10, pixel, {}, std::vector<SourceFootprint>{{5, 5, 1}}, make_cancel_flag());
    ASSERT_TRUE(off);
    EXPECT_EQ(*off, kWarns);
    // A sample exactly on an original's circle is covered: the proposed disc equals the original.
    auto same = check_source_warning70z(10, 10, pixel, std::vector<SourceFootprint>{{5, 5, 1}},
                                        std::vector<SourceFootprint>{{5, 5, 1}}, make_cancel_flag());
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, kQuiet);
}

TEST(SourceWarning, WithoutMaskNeverWarns) {
    const WarningScene s;
    // The second stone lies far outside the frame at the largest coordinates and radius used here,
    // and is still accepted: points have limits of their own, not tied to the frame.
    auto answer = s.check({}, {{80, 80, 2}, {-1200, 1200, 7}}, false);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, kQuiet);
}

TEST(SourceWarning, RefusalsInOrder) {
    const WarningScene s;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // One footprint more than the 128 that are accepted further down.
    const std::vector<SourceFootprint> many(129, {40, 40, 1});
    const std::vector<SourceFootprint> fine{{40, 40, 7}};
    auto refuse = [&](double fw, double fh, std::optional<InkMaskView> mask, std::span<const SourceFootprint> pre,
                      std::span<const SourceFootprint> proposed, bool cancelled = false) {
        CancelFlag flag = make_cancel_flag();
        if (cancelled) raise_cancel_flag(flag);
        auto r = check_source_warning70z(fw, fh, mask, pre, proposed, flag);
        // A warning counts as "ok" here as well; the helper only separates answers from refusals.
        return r ? std::string("ok") : r.error();
    };
    const std::string contract = "Unsupported source-warning contract";
    const std::string point = "Unsupported source-warning point";
    EXPECT_EQ(refuse(0, 100, s.view(), {}, fine), contract);
    EXPECT_EQ(refuse(100, 600.0001, s.view(), {}, fine), contract);
    EXPECT_EQ(refuse(100, std::numeric_limits<double>::infinity(), s.view(), {}, fine), contract);
    EXPECT_EQ(refuse(600, 600, s.view(), {}, fine), "ok");
    EXPECT_EQ(refuse(100, 100, s.view(), many, fine), contract);
    EXPECT_EQ(refuse(100, 100, s.view(), std::span(many).first(128), fine), "ok");
    // Each bad footprint is tried both as a proposed stone and as an earlier one, since both lists
    // must pass the same point check. Radius 7 passes in the good stone, 7.5 does not.
    for (SourceFootprint bad : {SourceFootprint{40, 40, 7.5}, SourceFootprint{40, 40, 0}, SourceFootprint{1200.5, 0, 1},
                                SourceFootprint{nan, 0, 1}, SourceFootprint{0, 0, -1}}) {
        const std::vector<SourceFootprint> one{bad};
        EXPECT_EQ(refuse(100, 100, s.view(), {}, one), point);
        EXPECT_EQ(refuse(100, 100, s.view(), one, fine), point);
        EXPECT_EQ(refuse(100, 100, std::nullopt, {}, one, true), point) << "points are checked before cancellation";
    }
    EXPECT_EQ(refuse(100, 100, std::nullopt, {}, fine, true), "Source warning cancelled");
    std::vector<std::uint8_t> bytes(10);
    // The sides multiply to 2 to the power 64, which would wrap to 0, so overflow is reported
    // apart from a wrong length.
    EXPECT_EQ(refuse(100, 100, InkMaskView{bytes, std::uint64_t{1} << 32, std::uint64_t{1} << 32}, {}, fine),
              "Source mask dimension overflow");
    EXPECT_EQ(refuse(100, 100, InkMaskView{bytes, 3, 3}, {}, fine), "Unsupported source-warning mask");
    EXPECT_EQ(refuse(100, 100, InkMaskView{{}, 0, 5}, {}, fine), "Unsupported source-warning mask");
    EXPECT_EQ(refuse(100, 100, InkMaskView{bytes, 5, 2}, {}, fine), "ok");
}

TEST(SourceWarning, CollectsPreEditFootprintsInChangeOrder) {
    const std::unordered_map<std::uint64_t, SourceFootprint> originals{{3, {1, 1, 1}}, {5, {2, 2, 2}}};
    // Negative entries yield no footprint and need no original. The result follows this list and
    // not the map: 5 with radius 2 comes before 3 with radius 1.
    const std::vector<std::int64_t> changes{5, -1, 3, -7};
    auto footprints = collect_pre_edit_footprints(changes, originals);
    ASSERT_TRUE(footprints);
    ASSERT_EQ(footprints->size(), 2u);
    EXPECT_EQ((*footprints)[0].radius, 2);
    EXPECT_EQ((*footprints)[1].radius, 1);
    // One unknown id fails the whole call, even though 3 was found before it.
    const std::vector<std::int64_t> missing{3, 4};
    EXPECT_EQ(collect_pre_edit_footprints(missing, originals).error(), kMissingFootprintText);
}

}  // namespace
}  // namespace corv
