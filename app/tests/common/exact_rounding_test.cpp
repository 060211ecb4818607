#include "common/exact_rounding.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include <gmpxx.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using corv::round_to_4_decimals;

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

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

// Reference: the exact rational value of x times 10000, rounded half away from zero, then the
// nearest double to N / 10000 (N below 2^53 in these draws, so N/10000.0 is that nearest double).
double reference_round(double x) {
    const mpq_class q = mpq_class(std::fabs(x)) * 10000;
    mpz_class n = q.get_num() / q.get_den();
    const mpq_class frac = q - mpq_class(n);
    if (frac >= mpq_class(1, 2)) n += 1;
    const double g = n.get_d() / 10000.0;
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
