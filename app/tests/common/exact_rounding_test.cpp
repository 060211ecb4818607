#include "common/exact_rounding.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gmpxx.h>
#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/high_precision.hpp"

namespace {

using corv::round_to_4_decimals;

using corv_test::bits;

// The one rounding of the engines' cell strides, gradient pixels and score figures: halves away
// from zero, saturating at both ends, NaN as 0.
TEST(RoundToI64, HalvesAwayFromZeroSaturatedNaNAsZero) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case { double in; std::int64_t out; };
    const Case cases[] = {
        {0.5, 1},           {-0.5, -1},         {1.5, 2},     {-2.5, -3},   {0.49999999999999994, 0},
        {-0.0, 0},          {2.4, 2},           {-2.6, -3},   {std::nan(""), 0},
        {kInf, kMax},       {-kInf, kMin},      {1e300, kMax}, {-1e300, kMin},
        {9223372036854775808.0, kMax},          {-9223372036854775808.0, kMin},
        {4503599627370497.0, 4503599627370497},
    };
    for (const auto& c : cases) EXPECT_EQ(corv::round_to_i64(c.in), c.out) << c.in;
}

// The one 128-bit floor division of the contour and outline grids: toward negative infinity for
// either sign of divisor, the same on its 64-bit path as on the wide one, and no overflow for the
// lowest 64-bit value divided by -1.
TEST(FloorDiv, TowardNegativeInfinityOnBothPaths) {
    using corv::i128;
    constexpr i128 kMin64 = std::numeric_limits<std::int64_t>::min();
    constexpr i128 kWide = static_cast<i128>(1) << 100;
    struct Case { i128 a; i128 b; i128 q; };
    const Case cases[] = {
        {-1, 25000, -1},          {-25000, 25000, -1},      {-25001, 25000, -2}, {0, 25000, 0},
        {7, -2, -4},              {-7, -2, 3},              {6, -3, -2},         {kMin64, -1, -kMin64},
        {kMin64, 1, kMin64},      {-kWide - 1, kWide, -2},  {kWide, -3, -(kWide / 3) - 1},
        {kWide + 1, 1 << 20, (kWide >> 20)},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(corv::floor_div(c.a, c.b) == c.q)
            << static_cast<long double>(c.a) << " / " << static_cast<long double>(c.b);
    }
}

// The cells of a layout's positions by one cell's reciprocal: the quotient floor_divide gives, for
// every sign of coordinate, at the multiples of the cell and beside them (where one step of
// correction decides), at both ends of the 64-bit range, for cells from 1 to the largest.
TEST(CellDivider, QuotientIsFloorDivideAtEveryEdge) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::mt19937_64 draw(0x5eed);
    std::vector<std::int64_t> cells = {1,          2,           3,          7,           10,         25000,
                                       27183,      65535,       65536,      65537,       1 << 29,    (1 << 29) + 1,
                                       0xffffffff, 0x100000000, 0x100000001, kMax / 3,   kMax / 2,   kMax / 2 + 1,
                                       kMax - 1,   kMax};
    for (int i = 0; i < 40; ++i) cells.push_back(static_cast<std::int64_t>(draw() >> (1 + draw() % 63)) | 1);
    for (const std::int64_t cell : cells) {
        const corv::CellDivider divider(cell);
        std::vector<std::int64_t> values = {0, 1, -1, kMax, kMin, kMax - 1, kMin + 1};
        // Multiples of the cell and their neighbours near zero and near both limits.
        for (std::int64_t k = -40; k <= 40; ++k) {
            std::int64_t m = 0;
            if (!__builtin_mul_overflow(k, cell, &m)) {
                for (const std::int64_t d : {-1, 0, 1}) {
                    std::int64_t v = 0;
                    if (!__builtin_add_overflow(m, d, &v)) values.push_back(v);
                }
            }
        }
        for (const std::int64_t end : {kMax, kMin}) {
            const std::int64_t top = end / cell * cell;
            for (std::int64_t k = 0; k < 8; ++k) {
                std::int64_t m = 0;
                if (__builtin_mul_overflow(k, cell, &m)) break;
                for (const std::int64_t d : {-1, 0, 1}) {
                    std::int64_t v = 0;
                    if (!__builtin_sub_overflow(top, end > 0 ? m : -m, &v) && !__builtin_add_overflow(v, d, &v))
                        values.push_back(v);
                }
            }
        }
        for (int i = 0; i < 200; ++i) values.push_back(static_cast<std::int64_t>(draw()) >> (draw() % 64));
        for (const std::int64_t v : values) {
            ASSERT_EQ(divider.floor_of(v), corv::floor_divide(v, cell)) << v << " / " << cell;
        }
    }
}

TEST(RoundTo4Decimals, SpecifiedExamples) {
    struct Case { double in; double out; };
    const Case cases[] = {
        {0.00005, 0.0001},     {-0.00005, -0.0001}, {0.00035, 0.0003},   {2.00025, 2.0002},
        {3.00005, 3.0},        {123.45675, 123.4567}, {0.00015, 0.0001}, {0.12345, 0.1235},
        {1.00005, 1.0001},     {0.99995, 1.0},      {9.99995, 10.0},     {0.00004999, 0.0},
        {254.0, 254.0},        {4503599627370497.0, 4503599627370497.0}, {1e20, 1e20},
        {3.4e34, 3.4e34},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bits(round_to_4_decimals(c.in)), bits(c.out)) << c.in;
    }
}

TEST(RoundTo4Decimals, SignsZerosAndNonFinite) {
    EXPECT_EQ(bits(round_to_4_decimals(-0.00001)), bits(-0.0));
    EXPECT_EQ(bits(round_to_4_decimals(5e-324)), bits(0.0));
    EXPECT_EQ(bits(round_to_4_decimals(-5e-324)), bits(-0.0));
    EXPECT_EQ(bits(round_to_4_decimals(-0.0)), bits(-0.0));
    EXPECT_EQ(bits(round_to_4_decimals(0.0)), bits(0.0));
    const double nan_payload = std::bit_cast<double>(std::uint64_t{0x7ff8000000012345});
    EXPECT_EQ(bits(round_to_4_decimals(nan_payload)), bits(nan_payload));
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(round_to_4_decimals(inf), inf);
    EXPECT_EQ(round_to_4_decimals(-inf), -inf);
}

// The double nearest to n >= 0, ties to even (mpz's get_d truncates).
double nearest_double(const mpz_class& n) {
    const std::size_t bits_n = mpz_sizeinbase(n.get_mpz_t(), 2);
    if (bits_n <= 53) return n.get_d();
    const mp_bitcnt_t drop = bits_n - 53;
    mpz_class top = n >> drop;
    const mpz_class rest = n - (top << drop);
    const mpz_class half = mpz_class(1) << (drop - 1);
    if (rest > half || (rest == half && mpz_odd_p(top.get_mpz_t()))) top += 1;
    return std::ldexp(top.get_d(), static_cast<int>(drop));
}

// Reference: the exact rational value of x times 10000, rounded half away from zero, then the
// nearest double to that count divided by 10000.0. A count of 2^128 or more (outside the
// rounding's domain) leaves x as it is.
double reference_round(double x) {
    const mpq_class q = mpq_class(std::fabs(x)) * 10000;
    mpz_class n = q.get_num() / q.get_den();
    const mpq_class frac = q - mpq_class(n);
    if (frac >= mpq_class(1, 2)) n += 1;
    if (n >= (mpz_class(1) << 128)) return x;
    const double g = nearest_double(n) / 10000.0;
    return std::signbit(x) ? -g : g;
}

TEST(RoundTo4Decimals, AgreesWithExactRationalReference) {
    std::mt19937_64 rng(20261216);
    std::uniform_real_distribution<double> mm(-2000.0, 2000.0);
    std::uniform_int_distribution<int> scale(-12, 10);
    int mismatches = 0;
    for (int i = 0; i < 1'000'000; ++i) {
        const double x = mm(rng) * std::ldexp(1.0, scale(rng));
        if (bits(round_to_4_decimals(x)) != bits(reference_round(x))) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(RoundTo4Decimals, TiesAndTheirNeighbours) {
    int mismatches = 0;
    for (std::int64_t k = -400000; k <= 400000; ++k) {
        const double tie = static_cast<double>(k) / 20000.0;
        for (double x : {std::nextafter(tie, -1e300), tie, std::nextafter(tie, 1e300)}) {
            if (bits(round_to_4_decimals(x)) != bits(reference_round(x))) ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// Whole numbers up to the largest doubles: within the domain the count is exact, beyond it (and
// where the count's shift would reach 128 bits) the value comes back unchanged.
TEST(RoundTo4Decimals, LargeWholeNumbersAndTheDomainBoundary) {
    const double max = std::numeric_limits<double>::max();
    // The largest double whose count of 0.0001 units fits 128 bits, and the next one up.
    double last_inside = std::ldexp(1.0, 128) / 10000.0;
    while (mpq_class(last_inside) * 10000 >= mpq_class(mpz_class(1) << 128)) last_inside = std::nextafter(last_inside, 0.0);
    while (mpq_class(std::nextafter(last_inside, max)) * 10000 < mpq_class(mpz_class(1) << 128)) {
        last_inside = std::nextafter(last_inside, max);
    }
    const double first_outside = std::nextafter(last_inside, max);
    const double cases[] = {max,
                            std::nextafter(max, 0.0),
                            std::ldexp(1.0, 1023),
                            last_inside,
                            first_outside,
                            std::ldexp(1.0, 52 + 127),                    // shift of 127 bits
                            std::ldexp(1.0, 52 + 128),                    // shift of 128 bits
                            std::ldexp(1.0, 52 + 62),                     // the last shift some counts survive
                            std::ldexp(std::ldexp(1.0, 53) - 1.0, 62),    // ... and one they do not
                            std::ldexp(1.0, 52 + 63),
                            std::ldexp(1.0, 52),
                            std::ldexp(1.0, 53) - 1.0};
    for (const double c : cases) {
        for (const double x : {c, -c}) {
            EXPECT_EQ(bits(round_to_4_decimals(x)), bits(reference_round(x))) << x;
        }
    }
    EXPECT_EQ(bits(round_to_4_decimals(max)), bits(max));
    EXPECT_EQ(bits(round_to_4_decimals(-max)), bits(-max));
    EXPECT_EQ(bits(round_to_4_decimals(first_outside)), bits(first_outside));
    EXPECT_EQ(bits(round_to_4_decimals(-first_outside)), bits(-first_outside));

    // Every binary exponent of a whole number, with the smallest, largest and some drawn
    // significands, both signs.
    std::mt19937_64 rng(20261217);
    int mismatches = 0;
    for (int e = 1075; e <= 2046; ++e) {
        std::uint64_t fractions[6] = {0, (std::uint64_t{1} << 52) - 1, rng(), rng(), rng(), rng()};
        for (std::uint64_t f : fractions) {
            f &= (std::uint64_t{1} << 52) - 1;
            const double x = std::bit_cast<double>((static_cast<std::uint64_t>(e) << 52) | f);
            for (const double y : {x, -x}) {
                if (bits(round_to_4_decimals(y)) != bits(reference_round(y))) ++mismatches;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// The quick grid test must agree with the exact rule everywhere, most of all just beside a
// four-decimal value (one ulp either way) and at the edge of its quick range.
TEST(ExactRounding, GridTestAgreesWithTheExactRule) {
    using corv::on_4_decimal_grid;
    using corv::round_to_4_decimals;
    std::vector<double> values = {0.0,  -0.0, 1.0,  0.0001, 0.00005, 0.00015, 1.2345, 1.23456, 99999999.9999,
                                  1e8,  1e8 + 0.0001, 12345678.12345, std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::max()};
    std::mt19937_64 rng(20261218);
    for (int i = 0; i < 20000; ++i) {
        // Decimals with up to six places over the ranges layouts use and beyond the quick range.
        const double scale = i % 3 == 0 ? 1e4 : (i % 3 == 1 ? 1e5 : 1e6);
        const double v = static_cast<double>(rng() % 20'000'000'000'000ULL) / scale;
        values.push_back(v);
        values.push_back(std::nextafter(v, 0.0));
        values.push_back(std::nextafter(v, 1e300));
        values.push_back(std::bit_cast<double>(rng()));
    }
    int mismatches = 0;
    for (const double v : values) {
        for (const double x : {v, -v}) {
            const double r = round_to_4_decimals(x);
            if (on_4_decimal_grid(x) != (r == x)) ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_TRUE(on_4_decimal_grid(1.2345));
    EXPECT_FALSE(on_4_decimal_grid(1.23456));
    EXPECT_FALSE(on_4_decimal_grid(std::nextafter(0.0001, 1.0)));
}

// The unit count skips the library's rounding call where the whole part is exact; it must give
// std::round's value bit for bit everywhere: halves both ways, signed zeros, the edge of 2^52 and
// beyond it, non-finite values, and random bit patterns.
TEST(ExactRounding, ProductToUnitsIsTheProductRoundedHalfAwayFromZero) {
    std::vector<double> values = {0.0,         0.00004,      0.00005,      0.00015,     1.23455,
                                  2.5,         450359962737.0495, 450359962737.0496, 450359962737.05,
                                  1e300,       std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::infinity(), std::numeric_limits<double>::max()};
    std::mt19937_64 rng(20261218);
    for (int i = 0; i < 20000; ++i) {
        const double half = (static_cast<double>(rng() % 2'000'000'000) + 0.5) / 10000.0;
        values.push_back(half);
        values.push_back(std::nextafter(half, 0.0));
        values.push_back(std::nextafter(half, 1e300));
        values.push_back(std::bit_cast<double>(rng()));
    }
    int mismatches = 0;
    for (const double v : values) {
        for (const double x : {v, -v}) {
            if (bits(corv::round_product_to_units(x)) != bits(std::round(x * 10000.0))) ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_TRUE(std::isnan(corv::round_product_to_units(std::numeric_limits<double>::quiet_NaN())));
}

// Bit for bit std::floor's answer, the sign of zero, both ends of the fast range and the values past it included.
TEST(ExactRounding, FloorInLineIsTheLibrarysFloor) {
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {0.0,    -0.0,   0.25,   -0.25,  1.0,         -1.0,        2.5,       -2.5,
                             1e-310, -1e-310, 0x1p52 - 0.5, 0x1p52, 0x1p52 + 1, 0x1p63, -0x1p63, 1e300,
                             -1e300, inf,    -inf,   std::numeric_limits<double>::quiet_NaN(), 123456.9999999999};
    for (const double v : values) {
        const double got = corv::floor_in_line(v);
        const double want = std::floor(v);
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got)) << v;
        } else {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << v;
        }
    }
}

TEST(JsonTruthy, TableOfValues) {
    using nlohmann::json;
    EXPECT_FALSE(corv::json_truthy(nullptr));
    const json falsy[] = {json(nullptr), json(false), json(0), json(0u), json(0.0), json(-0.0), json("")};
    for (const auto& v : falsy) EXPECT_FALSE(corv::json_truthy(&v)) << v.dump();
    const json truthy[] = {json(true), json(1), json(-1), json(1e-300), json("0"),  json("false"),
                           json(" "),  json::array(), json::object()};
    for (const auto& v : truthy) EXPECT_TRUE(corv::json_truthy(&v)) << v.dump();
}

}  // namespace
