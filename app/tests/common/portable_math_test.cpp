/*
 * Holds the portable pow, exp, atan2 and acos to known results in several ways. Golden tables
 * demand equal bits: read_golden turns text into rows of 64-bit patterns and expect_golden feeds
 * the arguments to the function under test. Beyond the tables the C library is the reference, bit
 * for bit for special values and within one unit in the last place for ordinary ones. PowerBounds
 * is checked against portable_pow rather than against the true power. The random arguments come
 * from fixed seeds, so a failing run can be repeated.
 */
#include "common/portable_math.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/high_precision.hpp"

namespace {

using corv_test::bits;
using corv_test::from_bits;
using corv_test::kInf;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each field is the hexadecimal bit pattern of a double, so no decimal conversion can disturb a
// value. A missing file gives no rows, and the caller's minimum then fails too. The checks here
// are EXPECT because ASSERT can be used only in functions that return void.
std::vector<std::vector<std::uint64_t>> read_golden(const std::string& name, std::size_t columns) {
    std::ifstream in(std::string(CORV_TEST_DATA_DIR) + "/color/" + name);
    EXPECT_TRUE(in.good()) << "missing golden table " << name;
    std::vector<std::vector<std::uint64_t>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::vector<std::uint64_t> row;
        std::string field;
        while (fields >> field) row.push_back(std::stoull(field, nullptr, 16));
        EXPECT_EQ(row.size(), columns) << name << ": " << line;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Compares every row's result bit for bit and reports the first few differences.
void expect_golden(const std::string& name, std::size_t arity,
                   const std::function<double(const std::vector<double>&)>& f, std::size_t min_rows) {
    // The last column is the wanted result, after the arity arguments: a pow row has three fields,
    // an exp row two.
    const auto rows = read_golden(name, arity + 1);
    ASSERT_GE(rows.size(), min_rows) << name;
    std::size_t mismatches = 0;
    for (const auto& row : rows) {
        std::vector<double> args;
        for (std::size_t i = 0; i < arity; ++i) args.push_back(from_bits(row[i]));
        const std::uint64_t got = bits(f(args));
        // The && counts only rows that differ. The first five are printed in hexadecimal, the form
        // the table uses, so the row can be searched for; the total is checked after the loop.
        if (got != row[arity] && ++mismatches <= 5) {
            std::ostringstream msg;
            msg << std::hex << name << " args";
            for (std::size_t i = 0; i < arity; ++i) msg << " " << row[i];
            msg << ": got " << got << ", want " << row[arity];
            ADD_FAILURE() << msg.str();
        }
    }
    EXPECT_EQ(mismatches, 0u) << name << " rows: " << rows.size();
}

TEST(PortableMath, PowMatchesGoldenTable) {
    expect_golden("pow_golden.txt", 2, [](const auto& a) { return corv::portable_pow(a[0], a[1]); }, 6000);
}

TEST(PortableMath, ExpMatchesGoldenTable) {
    expect_golden("exp_golden.txt", 1, [](const auto& a) { return corv::portable_exp(a[0]); }, 2000);
}

TEST(PortableMath, Atan2MatchesGoldenTable) {
    // The first column is y and the second x, the argument order of std::atan2.
    expect_golden("atan2_golden.txt", 2, [](const auto& a) { return corv::portable_atan2(a[0], a[1]); }, 2000);
}

TEST(PortableMath, AcosMatchesGoldenTable) {
    expect_golden("acos_golden.txt", 1, [](const auto& a) { return corv::portable_acos(a[0]); }, 2000);
}

TEST(PortableMath, PowSentinels) {
    EXPECT_EQ(bits(corv::portable_pow(0.204534894526531, 2.4)), 0x3f96b4c0380d2deeu);
    EXPECT_EQ(bits(corv::portable_pow(0.6125229997212156, 2.4)), 0x3fd3bc95f9f1ca7eu);
    // The first is the correctly rounded value, the second one unit below it.
    EXPECT_EQ(bits(corv_test::correctly_rounded_pow(0.204534894526531, 2.4)), 0x3f96b4c0380d2deeu);
    // The portable result pinned above ends in 7e and this one in 7f, so swapping in a correctly
    // rounded pow would fail this test.
    EXPECT_EQ(bits(corv_test::correctly_rounded_pow(0.6125229997212156, 2.4)), 0x3fd3bc95f9f1ca7fu);
}

// The bounds hold portable_pow itself wherever a caller may ask, nodes and their neighbours included,
// and stay tight enough to decide nearly every comparison.
TEST(PortableMath, PowerBoundsHoldThePower) {
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Exponents on both sides of 1 are needed, since the power is steepest near base 1 when y is
    // above 1 and near base 0 when y is below 1.
    for (const double y : {1.6, 0.5, 2.4, 7.0}) {
        SCOPED_TRACE(y);
        const corv::PowerBounds bounds(y);
        std::vector<double> bases = {0.0, 1.0, 0x1p-60, 1 - 0x1p-53};
        // The ends need no special case: nextafter(0.0, 0.0) is 0 and nextafter(1.0, 1.0) is 1, so
        // no neighbour leaves the range from 0 to 1.
        for (int k = 0; k <= corv::PowerBounds::kSteps; ++k) {
            const double node = static_cast<double>(k) / corv::PowerBounds::kSteps;
            bases.insert(bases.end(), {node, std::nextafter(node, 0.0), std::nextafter(node, 1.0)});
        }
        for (int i = 0; i < 20'000; ++i) bases.push_back(unit(random));
        for (const double b : bases) {
            if (b < 0 || b > 1) continue;
            const double p = corv::portable_pow(b, y);
            const corv::PowerBounds::Bounds at = bounds.at(b);
            EXPECT_LE(at.low, p) << b;
            EXPECT_GE(at.high, p) << b;
            // Between nodes the power moves by at most y / kSteps (y >= 1) or kSteps^-y (y < 1).
            const double step = 1.0 / corv::PowerBounds::kSteps;
            // For y >= 1 the slope y * b^(y-1) is at most y, which limits the rise over one step
            // to y * step. For y < 1 the largest rise is over the first step, from 0 to step^y.
            // The factor 1.01 leaves one percent for bounds set slightly outside the power.
            EXPECT_LT(at.high - at.low, 1.01 * (y >= 1 ? y * step : std::pow(step, y))) << b;
        }
    }
}

// Outside the tables the special cases follow the C standard's rules; the C library follows them
// too, so it serves as the reference here (results compared as bits, NaN as NaN).
void expect_same_value(double got, double want, const std::string& what) {
    // The sign and payload of a NaN are not compared, only that the result is one. Everything else
    // is compared by bits, so a zero of the wrong sign fails.
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << what << " gave " << got;
    } else {
        EXPECT_EQ(bits(got), bits(want)) << what << " gave " << got << ", want " << want;
    }
}

TEST(PortableMath, PowSpecialCasesFollowTheCStandard) {
    // Odd, even and fractional exponents are mixed because a negative base depends on them:
    // pow(-2, 3) is -8, pow(-2, 2) is 4 and pow(-2, 2.4) is NaN.
    const double values[] = {0.0,  -0.0, 1.0,  -1.0, 0.5,  -0.5,  2.0, -2.0, 3.0, -3.0, 0.4166666666666667,
                             2.4,  -2.4, 1e-310, -1e-310, 1e300, -1e300, 1.0000001, 0.9999999, 1e10,
                             -1e10, 9007199254740993.0, -9007199254740993.0, 1e20, -1e20, kInf, -kInf, kNaN};
    for (const double x : values) {
        for (const double y : values) {
            std::ostringstream what;
            what << "pow(" << x << ", " << y << ")";
            const double want = std::pow(x, y);
            // Finite, non-special results may differ from the C library in the last place.
            if (std::isfinite(want) && want != 0.0 && std::fabs(want) != 1.0 && std::isfinite(x) &&
                std::isfinite(y)) {
                const double got = corv::portable_pow(x, y);
                // For a normal result, |want| * 2^-52 is at least one unit in the last place and
                // less than two, so a neighbouring double passes and the one after it does not.
                // For a result such as 1e-310 the product rounds to 0, and only an exact match
                // passes.
                EXPECT_LE(std::fabs(got - want), std::fabs(want) * 0x1p-52) << what.str();
                continue;
            }
            expect_same_value(corv::portable_pow(x, y), want, what.str());
        }
    }
}

TEST(PortableMath, ExpAtan2AcosSpecialCases) {
    // The large arguments sit around the limits of the range: exp(709.78) is still finite while
    // exp(710) overflows to infinity, and exp(-745.2) is already below half the smallest
    // subnormal, so it rounds to 0.
    for (const double x : {0.0, -0.0, kInf, -kInf, kNaN, -800.0, -745.2, 710.0, 709.78, 1e-300, -1e-300}) {
        const double want = std::exp(x);
        const double got = corv::portable_exp(x);
        if (std::isfinite(want) && want != 0.0) {
            EXPECT_LE(std::fabs(got - want), want * 0x1p-52) << "exp " << x;
        } else {
            expect_same_value(got, want, "exp");
        }
    }
    // Zeros of both signs matter here: atan2(0.0, -1.0) is pi, but atan2(-0.0, -1.0) is -pi.
    const double edges[] = {0.0, -0.0, 1.0, -1.0, 1e300, -1e300, kInf, -kInf, kNaN, 1e-300, -1e-300};
    for (const double y : edges) {
        for (const double x : edges) {
            std::ostringstream what;
            what << "atan2(" << y << ", " << x << ")";
            expect_same_value(corv::portable_atan2(y, x), std::atan2(y, x), what.str());
        }
    }
    // |y/x| beyond 2^60 with x < 0: the correctly rounded pi/2 (the older library form, and so the
    // golden tables' oracle, gives one unit more).
    for (const double x : {-1e-30, -1e-300, -0x1p-1074}) {
        // The smallest ratio here is 0.25 / 1e-30 = 2.5e29, far beyond 2^60 (about 1.15e18). The
        // two patterns differ only in the sign bit.
        EXPECT_EQ(bits(corv::portable_atan2(0.25, x)), 0x3ff921fb54442d18u) << x;
        EXPECT_EQ(bits(corv::portable_atan2(-80.0, x)), 0xbff921fb54442d18u) << x;
    }
    // Arguments outside -1 to 1, even by a single unit, must give NaN as the C library does.
    for (const double x : {1.0, -1.0, 0.0, -0.0, 1.0000000000000002, -1.5, kInf, -kInf, kNaN}) {
        expect_same_value(corv::portable_acos(x), std::acos(x), "acos");
    }
}

// Beyond the tables: over wide ranges the portable functions stay within one unit in the last
// place of the C library's (nearly correctly rounded) results.
TEST(PortableMath, WithinOneUnitOfTheCLibraryOverWideRanges) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> exponent_dist(-40.0, 40.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // A zero or infinite reference has no useful relative tolerance, so those must match bit for
    // bit.
    const auto within_ulp = [](double got, double want) {
        if (want == 0.0 || !std::isfinite(want)) return bits(got) == bits(want);
        return std::fabs(got - want) <= std::fabs(want) * 0x1p-52 && !(std::isnan(got));
    };
    int failures = 0;
    // Stopping after five failures keeps a broken function from printing thousands of messages.
    for (int i = 0; i < 200000 && failures < 5; ++i) {
        // The ranges keep the references finite: x is positive, so any y from -8 to 8 has a real
        // power, of at most about 2^320; t stays within 700 either way, short of overflow near
        // 709.78; v stays in the domain of acos.
        const double x = std::ldexp(1.0 + unit(rng), static_cast<int>(exponent_dist(rng)));
        const double y = (unit(rng) - 0.5) * 16.0;
        const double t = (unit(rng) - 0.5) * 1400.0;
        const double v = (unit(rng) - 0.5) * 2.0;
        const double w = (unit(rng) - 0.5) * std::ldexp(1.0, static_cast<int>(exponent_dist(rng)));
        const bool ok = within_ulp(corv::portable_pow(x, y), std::pow(x, y)) &&
                        within_ulp(corv::portable_exp(t), std::exp(t)) &&
                        within_ulp(corv::portable_atan2(w, v), std::atan2(w, v)) &&
                        within_ulp(corv::portable_acos(v), std::acos(v));
        if (!ok) {
            ++failures;
            ADD_FAILURE() << "x=" << x << " y=" << y << " t=" << t << " v=" << v << " w=" << w;
        }
    }
}

// The expected values are computed here rather than pinned, since the C library may round
// differently from one platform to another. The pow arguments are those where portable_pow lies
// one unit below the correctly rounded power, so a wrapper that called it instead would show
// wherever the C library rounds that case correctly.
TEST(PortableMath, RuntimeFunctionsAreTheCLibrarys) {
    EXPECT_EQ(bits(corv::c_runtime_pow(0.6125229997212156, 2.4)), bits(std::pow(0.6125229997212156, 2.4)));
    EXPECT_EQ(bits(corv::c_runtime_exp(-3.25)), bits(std::exp(-3.25)));
    EXPECT_EQ(bits(corv::c_runtime_atan2(0.2, -0.7)), bits(std::atan2(0.2, -0.7)));
    EXPECT_EQ(bits(corv::c_runtime_acos(0.3)), bits(std::acos(0.3)));
}

}  // namespace
