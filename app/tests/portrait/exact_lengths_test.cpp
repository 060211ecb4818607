// Exact millionths of a millimetre and the exact clearance test.

#include "portrait/exact_lengths.hpp"

#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "common/int128.hpp"
#include "common/reason.hpp"

namespace corv {
namespace {

using test::reason;

// Checks the conversion of millimetres to whole millionths, and the test that hole centres keep
// their distance inside a square frame. Conversion runs with two pairs of refusal messages, and
// calls that name no pair expect the coordinate wording. Clearance runs first on hand-placed
// centres around the exact limit, then against a plain comparison of every pair on random sets.
// All clearance inputs are integer millionths, so a single unit decides the answer.
TEST(ExactLengths, SixDecimalRuleWithEitherSentencePair) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double mm;
        std::int64_t micro;      // when accepted
        int failure;             // 0 accepted, 1 invalid, 2 imprecise
    };
    // The limit of 1000 is inclusive on both sides: -1000 passes, while -1000.000001 is invalid
    // although it has only six decimals. As a double, 0.1 + 0.2 lies slightly above 0.3, so it is
    // refused as imprecise instead of being rounded to 300000.
    const Case cases[] = {
        {2.8, 2800000, 0},   {0.000001, 1, 0},  {-2.5, -2500000, 0}, {1000.0, 1000000000, 0}, {-1000.0, -1000000000, 0},
        {0.0, 0, 0},         {0.0000005, 0, 2}, {2.8000001, 0, 2},  {0.1 + 0.2, 0, 2},
        {1000.5, 0, 1},      {-1000.000001, 0, 1}, {nan, 0, 1},      {inf, 0, 1},
    };
    for (const ExactLengthSentences* sentences : {&kExactCoordinateSentences, &kExactPhysicalValueSentences}) {
        for (const Case& c : cases) {
            const auto r = to_exact_micro(c.mm, *sentences);
            if (c.failure == 0) {
                EXPECT_EQ(r, c.micro) << c.mm;
            } else {
                EXPECT_EQ(reason(r), c.failure == 1 ? sentences->invalid : sentences->imprecise) << c.mm;
            }
        }
    }
    EXPECT_EQ(reason(to_exact_micro(1000.5)), "Invalid physical coordinate");
    EXPECT_EQ(reason(to_exact_micro(0.0000005)), "Physical parameters require exact six-decimal precision");
    EXPECT_EQ(reason(to_exact_micro(nan, kExactPhysicalValueSentences)), "Invalid physical value");
    EXPECT_EQ(reason(to_exact_micro(0.0000005, kExactPhysicalValueSentences)),
              "Unsupported physical precision; nothing rounded");
}

constexpr const char* kClearanceFailure = "Final exact clearance failure; no result released";

TEST(ExactLengths, ClearanceAtExactlyThePitch) {
    const std::int64_t side = 100000000;  // 100 mm
    const std::int64_t hole = 2200000;
    const std::int64_t gap = 400000;
    // This is 2600000. A fifth is 520000, so the diagonal case steps 1560000 in x and 2080000 in
    // y, whose squares add up to 2600000 squared; one unit less in y falls short.
    const std::int64_t pitch = hole + gap;
    struct Case {
        const char* name;
        std::vector<ExactCentre> centres;
        bool passes;
    };
    const Case cases[] = {
        {"exactly a pitch apart", {{1000000, 1000000}, {1000000 + pitch, 1000000}}, true},
        {"one millionth closer", {{1000000, 1000000}, {1000000 + pitch - 1, 1000000}}, false},
        // 3-4-5 triangle scaled to the pitch: exactly a pitch apart on a diagonal, across buckets.
        {"a diagonal pitch", {{0, 0}, {pitch / 5 * 3, pitch / 5 * 4}}, true},
        {"a diagonal one short", {{0, 0}, {pitch / 5 * 3, pitch / 5 * 4 - 1}}, false},
        {"identical centres", {{5000000, 5000000}, {5000000, 5000000}}, false},
        {"on the frame's far corner", {{side, side}, {side - pitch, side}}, true},
        {"no centres", {}, true},
        {"a centre at x = -1", {{-1, 5000000}}, false},
        {"a centre at side + 1", {{5000000, side + 1}}, false},
    };
    for (const Case& c : cases) {
        const auto r = check_exact_clearance(c.centres, side, hole, gap);
        EXPECT_EQ(reason(r), c.passes ? "" : kClearanceFailure) << c.name;
    }
    // An empty list passes above with a positive hole and gap, so these two refusals come from the
    // zero size alone.
    EXPECT_EQ(reason(check_exact_clearance({}, side, 0, gap)), kClearanceFailure);
    EXPECT_EQ(reason(check_exact_clearance({}, side, hole, 0)), kClearanceFailure);
}

TEST(ExactLengths, ClearanceAgreesWithEveryPairOnRandomSets) {
    // The fixed seed repeats the same sets from run to run, so a reported set number can be found
    // again.
    std::mt19937_64 rng(124);
    for (int set = 0; set < 200; ++set) {
        const std::int64_t side = std::uniform_int_distribution<std::int64_t>(1000000, 600000000)(rng);
        const std::int64_t hole = std::uniform_int_distribution<std::int64_t>(1, side / 4 + 1)(rng);
        const std::int64_t gap = std::uniform_int_distribution<std::int64_t>(1, hole)(rng);
        const std::int64_t pitch = hole + gap;
        std::uniform_int_distribution<std::int64_t> coord(0, side);
        std::vector<ExactCentre> centres;
        const int n = std::uniform_int_distribution<int>(0, 60)(rng);
        for (int i = 0; i < n; ++i) {
            // Every third centre is placed near an earlier one, so both answers occur often.
            if (i > 0 && i % 3 == 0) {
                const ExactCentre& o = centres[static_cast<std::size_t>(i / 2)];
                // Of the three possible distances only the full pitch is clear, and capping x at
                // side can only bring the pair closer.
                const std::int64_t d = std::uniform_int_distribution<std::int64_t>(pitch - 2, pitch)(rng);
                centres.push_back({std::min(o.x + d, side), o.y});
            } else {
                centres.push_back({coord(rng), coord(rng)});
            }
        }
        bool clear = true;
        for (std::size_t i = 0; i < centres.size() && clear; ++i) {
            for (std::size_t j = 0; j < i && clear; ++j) {
                // Comparing squared distances as integers needs no square root, so a pair exactly
                // one pitch apart counts as clear without any rounding.
                const i128 dx = static_cast<i128>(centres[i].x) - centres[j].x;
                const i128 dy = static_cast<i128>(centres[i].y) - centres[j].y;
                clear = dx * dx + dy * dy >= static_cast<i128>(pitch) * pitch;
            }
        }
        EXPECT_EQ(check_exact_clearance(centres, side, hole, gap).has_value(), clear) << "set " << set;
    }
}

}  // namespace
}  // namespace corv
