#include "color/cube_root.hpp"
#include "color/cube_root_lanes.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include <gmpxx.h>
#include <gtest/gtest.h>

#include "common/high_precision.hpp"

namespace {

using corv_test::bits;
using corv_test::from_bits;
using corv_test::kInf;

mpq_class exact(double v) { return mpq_class(v); }  // mpq holds a double exactly

mpq_class cube(const mpq_class& v) { return v * v * v; }

double next_up(double v) { return from_bits(bits(v) + 1); }
double next_down(double v) { return from_bits(bits(v) - 1); }

// For positive finite x: r is the correctly rounded cube root exactly when x lies strictly between
// the cubes of the midpoints to r's two neighbours.
bool is_correctly_rounded_root(double r, double x) {
    const mpq_class below = (exact(next_down(r)) + exact(r)) / 2;
    const mpq_class above = (exact(r) + exact(next_up(r))) / 2;
    const mpq_class target = exact(x);
    return cube(below) < target && target < cube(above);
}

// |r - cbrt(x)| < one unit in the last place of r.
bool is_within_one_unit(double r, double x) {
    const mpq_class target = exact(x);
    return cube(exact(next_down(r))) < target && target < cube(exact(next_up(r)));
}

std::vector<double> sample_inputs() {
    std::vector<double> xs = {1.0, 8.0, 27.0, 0.001, 0.125, 2.0, 3.0, 10.0, 1e-300, 1e300,
                              std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                              std::numeric_limits<double>::denorm_min(), 4.9e-320, 2.2250738585072009e-308,
                              0.31241989853864205, 0.295381206642507, 0.19396099871428277,
                              // Roots within about 2^-30 units of the rounding edge from the plain
                              // root's side, where only the exact comparison can decide (found by search).
                              0x1.18338e841e7acp-3, 0x1.2d24391a0e6c6p-1, 0x1.46623323156bp-1, 0x1.5b13d6d60e87cp-5,
                              0x1.5b5cc9c321fc1p-1, 0x1.9d917f293b154p-2, 0x1.9e7a4bd384a65p-1, 0x1.c2c0dda549cc8p-1,
                              0x1.fdc2def09a1f9p-1};
    std::mt19937_64 rng(12);
    // Random bit patterns over the whole positive finite range, subnormals included.
    std::uniform_int_distribution<std::uint64_t> any(1, 0x7fefffffffffffffu);
    for (int i = 0; i < 20000; ++i) xs.push_back(from_bits(any(rng)));
    // The colour range, densely.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 20000; ++i) xs.push_back(unit(rng));
    // Exact cubes of binary64 values with few significant bits, and their neighbours.
    for (int i = 0; i < 2000; ++i) {
        const double root = std::ldexp(static_cast<double>(rng() % (1u << 17) + 1), static_cast<int>(rng() % 200) - 100);
        const double c = root * root * root;
        xs.insert(xs.end(), {c, next_up(c), next_down(c)});
    }
    // Next to the cubes of midpoints between neighbouring roots, where the rounding decides.
    for (int i = 0; i < 4000; ++i) {
        const double root = i < 2000 ? unit(rng) : from_bits(0x2b00000000000000u + any(rng) % 0x2a00000000000000u);
        const mpq_class mid = (exact(root) + exact(next_up(root))) / 2;
        const double c = cube(mid).get_d();
        xs.insert(xs.end(), {c, next_up(c), next_down(c)});
    }
    return xs;
}

TEST(CubeRoot, RoundedIsCorrectlyRoundedAndLegacyWithinOneUnit) {
    int failures = 0;
    for (const double x : sample_inputs()) {
        const double rounded = corv::cbrt_rounded(x);
        const double legacy = corv::cbrt_legacy(x);
        const double bracketed = corv::cbrt_rounded_by_bracket(x);
        if (!is_correctly_rounded_root(rounded, x) || !is_within_one_unit(legacy, x) ||
            !is_correctly_rounded_root(bracketed, x)) {
            if (++failures <= 5) ADD_FAILURE() << std::hexfloat << "x=" << x << " rounded=" << rounded << " legacy=" << legacy;
        }
        // Negative inputs mirror positive ones bit for bit.
        if (bits(corv::cbrt_rounded(-x)) != bits(-rounded) || bits(corv::cbrt_legacy(-x)) != bits(-legacy)) {
            if (++failures <= 5) ADD_FAILURE() << std::hexfloat << "sign of x=" << x;
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(CubeRoot, ThreeAtOnceAreEachTheRoundedRoot) {
    // Neighbouring samples side by side, with their negatives, zeros, infinities and NaN mixed in,
    // so that every lane meets both the common range and the values outside it.
    std::vector<double> xs = sample_inputs();
    xs.insert(xs.end(), {0.0, -0.0, kInf, -kInf, std::numeric_limits<double>::quiet_NaN(), 0x1p-601, 0x1p601});
    int failures = 0;
    for (std::size_t i = 0; i + 2 < xs.size(); ++i) {
        const double a = xs[i], b = i % 3 == 0 ? -xs[i + 1] : xs[i + 1], c = xs[i + 2];
        const std::array<double, 3> each = corv::cbrt_rounded_each(a, b, c);
        const std::array<double, 3> one = {corv::cbrt_rounded(a), corv::cbrt_rounded(b), corv::cbrt_rounded(c)};
        for (int k = 0; k < 3; ++k) {
            const bool both_nan = std::isnan(each[k]) && std::isnan(one[k]);
            if (!both_nan && bits(each[k]) != bits(one[k]) && ++failures <= 5)
                ADD_FAILURE() << std::hexfloat << "lane " << k << " of " << a << ", " << b << ", " << c;
        }
    }
    EXPECT_EQ(failures, 0);
}

[[gnu::noinline, CORV_LANES_TARGET]] void roots_in_four_lanes(const double* x, double* out) {
    _mm256_storeu_pd(out, corv::cbrt_rounded_lanes(_mm256_loadu_pd(x)));
}

[[gnu::noinline, CORV_WIDE_LANES_TARGET]] void roots_in_eight_lanes(const double* x, double* out) {
    _mm512_storeu_pd(out, corv::cbrt_rounded_wide(_mm512_loadu_pd(x)));
}

TEST(CubeRoot, EveryLaneIsTheRoundedRoot) {
    struct Width {
        const char* name;
        std::size_t lanes;
        bool supported;
        void (*roots)(const double*, double*);
    };
    const Width widths[] = {
        {"four lanes (AVX2 with FMA)", 4, corv::has_root_lanes(), roots_in_four_lanes},
        {"eight lanes (AVX-512)", 8, corv::has_wide_root_lanes(), roots_in_eight_lanes},
    };
    // Neighbouring samples a register at a time, so that a lane the fast decision cannot settle
    // (next to a rounding edge, a power-of-two plain root, a value outside the common range) sits
    // beside lanes it settles; the values outside the range are mixed in.
    std::vector<double> xs = sample_inputs();
    xs.insert(xs.end(), {0.0, 0.3, -0.0, 0.7, kInf, -kInf, std::numeric_limits<double>::quiet_NaN(), 0x1p-601, 0x1p601,
                         -0.5, 0x1p-600, 0x1p600, 1.0, 0.125});
    for (const Width& w : widths) {
        if (!w.supported) {
            std::printf("skipped: no %s here\n", w.name);
            continue;
        }
        int failures = 0;
        std::array<double, 8> lanes{};
        for (std::size_t i = 0; i + w.lanes <= xs.size(); ++i) {
            w.roots(xs.data() + i, lanes.data());
            for (std::size_t k = 0; k < w.lanes; ++k) {
                const double one = corv::cbrt_rounded(xs[i + k]);
                const bool both_nan = std::isnan(lanes[k]) && std::isnan(one);
                if (!both_nan && bits(lanes[k]) != bits(one) && ++failures <= 5)
                    ADD_FAILURE() << w.name << std::hexfloat << ": lane " << k << " of " << xs[i + k];
            }
        }
        EXPECT_EQ(failures, 0) << w.name;
    }
}

TEST(CubeRoot, TheTwoRootsDifferByOneUnitWhereThePlainRootIsNotCorrectlyRounded) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> colour_range(0.001, 1.0);
    int differing = 0;
    constexpr int kSamples = 100000;
    for (int i = 0; i < kSamples; ++i) {
        const double x = colour_range(rng);
        const double rounded = corv::cbrt_rounded(x);
        const double legacy = corv::cbrt_legacy(x);
        if (rounded != legacy) {
            ++differing;
            ASSERT_TRUE(legacy == next_up(rounded) || legacy == next_down(rounded)) << std::hexfloat << x;
        }
    }
    // Roughly one input in twelve.
    EXPECT_GT(differing, kSamples / 20);
    EXPECT_LT(differing, kSamples / 8);
}

TEST(CubeRoot, ZerosInfinitiesAndNaN) {
    for (const auto f : {&corv::cbrt_rounded, &corv::cbrt_legacy, &corv::cbrt_rounded_by_bracket}) {
        EXPECT_EQ(bits(f(0.0)), bits(0.0));
        EXPECT_EQ(bits(f(-0.0)), bits(-0.0));
        EXPECT_EQ(f(kInf), kInf);
        EXPECT_EQ(f(-kInf), -kInf);
        EXPECT_TRUE(std::isnan(f(std::numeric_limits<double>::quiet_NaN())));
        EXPECT_EQ(f(-27.0), -3.0);
        EXPECT_EQ(f(0.125), 0.5);
    }
}

}  // namespace
