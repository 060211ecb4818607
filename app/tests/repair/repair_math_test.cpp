/*
 * Checks exact_repair_sin_cos bit for bit against pinned constants, the separate exact_sin and
 * exact_cos, and MPFR. The caller owns the RepairTrigCache, which is keyed by the bit pattern of
 * the angle, so each test chooses whether results carry over between calls. A last test covers the
 * source that stands for no image.
 */
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <mpfr.h>

#include "common/exact_trig.hpp"
#include "common/json.hpp"
#include "common/reason.hpp"
#include "repair/repair_math.hpp"

namespace corv {
namespace {

using test::reason;

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal, and it builds the same
// keys as the cache uses.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

TEST(RepairTrig, PinnedValues) {
    RepairTrigCache cache;
    // The cosine near pi/2 is 6.1e-17 and not 0 because the nearest double lies slightly below
    // pi/2; the expected values belong to the double, not to the ideal angle.
    const struct {
        double x;
        double sine;
        double cosine;
    } cases[] = {
        {0.0, 0.0, 1.0},
        {-0.0, -0.0, 1.0},
        {1e-9, 1e-9, 1.0},
        {1.5707963267948966, 1.0, 6.123233995736766e-17},
        {-0.7853981633974483, -0.7071067811865475, 0.7071067811865476},
        {3.141592653589793, 1.2246467991473532e-16, -1.0},
        {-4.71238898038469, 1.0, -1.8369701987210297e-16},
    };
    for (const auto& c : cases) {
        const auto got = exact_repair_sin_cos(cache, c.x);
        ASSERT_TRUE(got) << c.x;
        EXPECT_EQ(bits(c.sine), bits(got->first)) << c.x;
        EXPECT_EQ(bits(c.cosine), bits(got->second)) << c.x;
    }
    // +0 and -0 are separate keys.
    EXPECT_TRUE(cache.pairs.contains(bits(0.0)));
    EXPECT_TRUE(cache.pairs.contains(bits(-0.0)));
}

TEST(RepairTrig, DomainAndFailuresAreNotCached) {
    RepairTrigCache cache;
    const std::string domain = "Unsupported Smart Repair angle;no math substitution";
    EXPECT_TRUE(exact_repair_sin_cos(cache, kMaxRepairAngle));
    EXPECT_TRUE(exact_repair_sin_cos(cache, -kMaxRepairAngle));
    // The very next double above the limit must already fail, while the limit itself passes, so
    // the range is inclusive at both ends.
    const double beyond = std::nextafter(kMaxRepairAngle, std::numeric_limits<double>::infinity());
    for (const double x : {beyond, -beyond, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(domain, reason(exact_repair_sin_cos(cache, x))) << x;
    }
    // Two entries are the two boundary angles; the five rejected inputs left nothing behind.
    EXPECT_EQ(2u, cache.pairs.size());
}

TEST(RepairTrig, RepeatsComeFromTheCacheWhichEmptiesWhole) {
    RepairTrigCache cache;
    // A planted pair shows that a repeat is never computed again.
    cache.pairs[bits(0.5)] = {7.0, 8.0};
    EXPECT_EQ(7.0, exact_repair_sin_cos(cache, 0.5)->first);
    cache.pairs.clear();
    // Every multiple of 1e-12 is a new key, so the cache fills exactly to its limit without being
    // emptied on the way.
    for (std::size_t i = 0; i < kRepairTrigCacheLimit; ++i) {
        ASSERT_TRUE(exact_repair_sin_cos(cache, 1e-12 * static_cast<double>(i + 1)));
    }
    EXPECT_EQ(kRepairTrigCacheLimit, cache.pairs.size());
    // One angle past the limit drops all earlier pairs and then stores itself, which leaves a size
    // of 1.
    ASSERT_TRUE(exact_repair_sin_cos(cache, 2.0));
    EXPECT_EQ(1u, cache.pairs.size());
    EXPECT_TRUE(cache.pairs.contains(bits(2.0)));
}

// The reduced evaluation agrees bit for bit with the unreduced series of the colour policies.
TEST(RepairTrig, MatchesUnreducedExactSeries) {
    std::mt19937_64 random(84);
    std::uniform_real_distribution<double> angle(-kExactTrigDomain, kExactTrigDomain);
    for (int n = 0; n < 10000; ++n) {
        // A fresh cache per round forces each pair to be computed.
        RepairTrigCache cache;
        const double x = angle(random);
        const auto pair = exact_repair_sin_cos(cache, x);
        const auto sine = exact_sin(x);
        const auto cosine = exact_cos(x);
        ASSERT_TRUE(pair && sine && cosine) << x;
        ASSERT_EQ(bits(*sine), bits(pair->first)) << x;
        ASSERT_EQ(bits(*cosine), bits(pair->second)) << x;
    }
}

// Correctly rounded over the whole domain, against MPFR.
TEST(RepairTrig, MatchesCorrectlyRoundedReference) {
    std::mt19937_64 random(8484);
    std::uniform_real_distribution<double> angle(-kMaxRepairAngle, kMaxRepairAngle);
    mpfr_t x, s, c;
    // 53 bits is the precision of a double, so MPFR rounds once, straight to the expected value.
    // The typed null pointer ends the variadic list.
    mpfr_inits2(53, x, s, c, static_cast<mpfr_ptr>(nullptr));
    RepairTrigCache cache;
    for (int n = 0; n < 10000; ++n) {
        const double a = angle(random);
        mpfr_set_d(x, a, MPFR_RNDN);
        mpfr_sin_cos(s, c, x, MPFR_RNDN);
        const auto pair = exact_repair_sin_cos(cache, a);
        ASSERT_TRUE(pair) << a;
        ASSERT_EQ(bits(mpfr_get_d(s, MPFR_RNDN)), bits(pair->first)) << a;
        ASSERT_EQ(bits(mpfr_get_d(c, MPFR_RNDN)), bits(pair->second)) << a;
    }
    mpfr_clears(x, s, c, static_cast<mpfr_ptr>(nullptr));
}

TEST(RepairSource, ModelWithoutImage) {
    const SmartRepairSource source = empty_smart_repair_source();
    ASSERT_NE(nullptr, source.model);
    // The model pointer is set and holds JSON null, whereas the label plane is itself a null
    // pointer.
    EXPECT_TRUE(source.model->is_null());
    EXPECT_EQ(nullptr, source.label_plane);
}

}  // namespace
}  // namespace corv
