/*
 * Checks the functions that turn doubles and integers into text, in two ways. Tables of
 * hand-written cases pin each layout, its limits, its rounding of ties and its treatment of
 * negative zero. Bulk tests then compare large generated sets against an independent reference:
 * std::to_chars and reading back, layouts rebuilt here from the library's digits, or node's
 * String(). DoubleSource supplies the mixed values, from fixed seeds, to the round-trip test and
 * the node test. The memo test at the end holds each caching writer to the text of the plain
 * append function it is paired with.
 */
#include "common/number_text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "common/test_file_support.hpp"

namespace {

using corv::ecmascript_number_text;
using corv::json_double_text;

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal, so a lost sign on zero
// shows up as a failure.
std::uint64_t number_bits(double x) { return std::bit_cast<std::uint64_t>(x); }

struct TextCase {
    double in;
    const char* text;
};

// JSON layout: a plain number always carries a point, so 5 becomes "5.0", and negative zero keeps
// its sign.
TEST(JsonDoubleText, Layouts) {
    // The cases sit on both sides of the switch to an exponent. At the low end 0.00001 is still
    // plain and 0.000001 becomes "1e-6"; at the high end 9999999999999998.0, the last double below
    // 1e16, is plain and 1e16 becomes "1e+16".
    const TextCase cases[] = {
        {5.0, "5.0"},
        {1e16, "1e+16"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {0.0000015, "1.5e-6"},
        {0.000015, "0.000015"},
        {100.0, "100.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1.2345e16, "1.2345e+16"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123.456, "123.456"},
        {12345678.9, "12345678.9"},
        {1.5, "1.5"},
        {-1e100, "-1e+100"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_double_text(c.in), c.text) << c.text;
}

// ECMAScript layout: whole numbers have no point, both zeros give "0", and the plain range is
// wider than in JSON. It runs from 0.000001 up to, but not including, 1e21, so 1e20 is written out
// with all its zeros while 1e-7 takes an exponent.
TEST(EcmascriptNumberText, Layouts) {
    const TextCase cases[] = {
        {5.0, "5"},
        {1e21, "1e+21"},
        {1e20, "100000000000000000000"},
        {123456789012345680000.0, "123456789012345680000"},
        {1.2345678901234568e21, "1.2345678901234568e+21"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0, "0"},
        {-0.0, "0"},
        {9007199254740992.0, "9007199254740992"},
        {0.000001, "0.000001"},
        {0.0000015, "0.0000015"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {-1.5e-7, "-1.5e-7"},
        {12.34, "12.34"},
        {123000.0, "123000"},
        {-1.5, "-1.5"},
        {100.0, "100"},
        {254.0, "254"},
        {0.5, "0.5"},
        {2.85, "2.85"},
        {2.8, "2.8"},
        {123e-20, "1.23e-18"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases) EXPECT_EQ(ecmascript_number_text(c.in), c.text) << c.text;
}

// The append functions must leave what the string already holds, here the "[" and the commas. The
// two integers are the extremes: the largest unsigned value has 20 digits, and the smallest signed
// one has a magnitude that no positive int64_t can hold.
TEST(NumberText, AppendAddsToExistingText) {
    std::string s = "[";
    corv::append_json_double_text(s, 2.5);
    s += ',';
    corv::append_ecmascript_number_text(s, 2.5);
    s += ',';
    corv::append_decimal(s, std::numeric_limits<std::uint64_t>::max());
    s += ',';
    corv::append_decimal(s, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(s, "[2.5,2.5,18446744073709551615,-9223372036854775808");
}

// The exponent belongs to the first digit, as in scientific notation: -0.00125 is -1.25e-3, so the
// digits are "125" and the exponent is -3.
TEST(ShortestDigits, Decomposition) {
    const auto s = corv::shortest_digits(-0.00125);
    EXPECT_TRUE(s.negative);
    // The length comes from count, so the check does not rely on a terminator after the digits.
    EXPECT_EQ(std::string(s.digits.data(), static_cast<std::size_t>(s.count)), "125");
    EXPECT_EQ(s.exponent, -3);
    // Zero has no significant digit of its own, so it is given as the single digit '0' with
    // exponent 0, and the sign of -0.0 survives.
    const auto z = corv::shortest_digits(-0.0);
    EXPECT_TRUE(z.negative);
    EXPECT_EQ(z.count, 1);
    EXPECT_EQ(z.digits[0], '0');
    EXPECT_EQ(z.exponent, 0);
}

// Doubles from several sources: raw bit patterns (mostly 17-digit values over the whole range),
// short decimals (few digits, the layouts' interesting cases), the layout boundaries and their
// neighbours, large integers and subnormals.
class DoubleSource {
public:
    // The seed fixes the engine's sequence, so a failing value turns up again on the next run with
    // the same standard library.
    explicit DoubleSource(std::uint64_t seed) : rng_(seed) {}

    // Every branch yields a finite value, which the callers need: they parse the text back as a
    // number and compare it. Cases 0 and 1 share a branch, so about a third of the draws are raw
    // bit patterns.
    double next() {
        switch (rng_() % 6) {
        case 0:
        case 1: {
            for (;;) {
                // A random pattern can be an infinity or a NaN, when all its exponent bits are
                // set; such a draw is thrown away and repeated.
                const double x = std::bit_cast<double>(rng_());
                if (std::isfinite(x)) return x;
            }
        }
        case 2: {  // a short decimal: 1..17 digits times a power of ten
            const int digits = 1 + static_cast<int>(rng_() % 17);
            // The first digit is 1 to 9, so the number really has the chosen count of digits. At
            // most 17 digits stay below 1e17, which fits in 64 bits.
            std::uint64_t m = 1 + rng_() % 9;
            for (int i = 1; i < digits; ++i) m = m * 10 + rng_() % 10;
            // Gives powers from -30 to 30, so the values fall on both sides of every switch
            // between plain and exponent form.
            const int e = static_cast<int>(rng_() % 61) - 30;
            const std::string text = (rng_() % 2 ? "-" : "") + std::to_string(m) + "e" + std::to_string(e);
            return std::strtod(text.c_str(), nullptr);
        }
        case 3: {  // near the layout boundaries 1e-7..1e-4 and 1e14..1e22, with neighbours
            static constexpr double anchors[] = {1e-7, 1e-6, 1e-5, 1e-4, 1e14, 1e15, 1e16, 1e20, 1e21, 1e22};
            double x = anchors[rng_() % std::size(anchors)];
            // A factor between 0.5 and 2 spreads the values to either side of the anchor instead
            // of only hitting it.
            x *= std::uniform_real_distribution<double>(0.5, 2.0)(rng_);
            // Half the time the value is moved to a multiple of 1e-7, which near the small anchors
            // leaves few digits, such as 0.0000015.
            if (rng_() % 2) x = std::round(x / 1e-7) * 1e-7 + 0.0;
            const int steps = static_cast<int>(rng_() % 5) - 2;
            // Moves by 0 to 2 representable doubles, upwards for positive steps and towards zero
            // for negative ones, to catch values that just miss a short decimal.
            for (int i = 0; i < std::abs(steps); ++i) x = std::nextafter(x, steps > 0 ? INFINITY : 0.0);
            return rng_() % 2 ? -x : x;
        }
        case 4: {  // integers around 2^53 and 64-bit magnitudes
            // The shift is 40 to 64, so the leading power is 2^39 to 2^63 and the shift stays
            // within the 64-bit type. Above 2^53 the conversion to double rounds, which gives
            // large whole numbers with gaps between neighbours.
            const int shift = 40 + static_cast<int>(rng_() % 25);
            const std::uint64_t v = (std::uint64_t{1} << (shift - 1)) + rng_() % (std::uint64_t{1} << 20);
            return static_cast<double>(v);
        }
        default: {  // subnormals and the smallest normals
            // Patterns below 2^53 have an exponent field of 0 or 1, since the field starts at bit
            // 52. That covers zero, the subnormals and the first range of normal numbers, all
            // positive.
            return std::bit_cast<double>(rng_() % (std::uint64_t{1} << 53));
        }
        }
    }

private:
    std::mt19937_64 rng_;
};

// Reads the text with from_chars and also requires that it is consumed to its last character, so
// trailing characters that are no part of the number fail the calling test.
double parse_double(const std::string& text) {
    double x = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), x);
    EXPECT_EQ(r.ptr, text.data() + text.size()) << text;
    return x;
}

// Significant digits of a number text: without sign, point, exponent and the zeros that only
// place the point.
int significant_digits(const std::string& text) {
    std::string d;
    // Without an 'e', find gives npos and substr takes the whole text, so plain and exponent forms
    // go through the same loop.
    for (const char c : text.substr(0, text.find('e'))) {
        if (c >= '0' && c <= '9') d.push_back(c);
    }
    const auto first = d.find_first_not_of('0');
    // A text of zeros only, such as "0.0", counts as one digit.
    if (first == std::string::npos) return 1;
    const auto last = d.find_last_not_of('0');
    // Zeros outside the first and last non-zero digit are dropped: "100.0" gives the digits 1000
    // and the result 1, while "0.00125" gives 000125 and the result 3.
    return static_cast<int>(last - first + 1);
}

// True when some decimal with n significant digits reads back as x. The candidates are the
// correctly rounded n-digit value and its neighbours, which include the closest n-digit values
// on either side of x.
bool some_shorter_text_reads_back(double x, int n) {
    // The caller passes one digit fewer than the shortest text has, so a one-digit value arrives
    // here as 0 and nothing shorter can exist.
    if (n < 1) return false;
    char buf[64];
    // In scientific form the precision counts digits after the point, so n - 1 gives n digits in
    // all. The sign is dropped because it does not affect the digit count.
    const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific, n - 1);
    const std::string sci(buf, r.ptr);
    const auto e = sci.find('e');
    std::string mantissa;
    for (const char c : sci.substr(0, e)) {
        if (c != '.') mantissa.push_back(c);
    }
    // With the point removed the mantissa is a whole number, so the exponent falls by n - 1. For
    // 0.00125 and n = 3 the text 1.25e-03 becomes 125 with exponent -3 - 2 = -5, and 125e-5 is the
    // same value.
    const long long exponent = std::stoll(sci.substr(e + 1)) - (n - 1);
    const long long m = std::stoll(mantissa);
    for (long long cand = m - 1; cand <= m + 1; ++cand) {
        // When the mantissa is 1 the lower neighbour is 0, which is no candidate for a non-zero
        // value.
        if (cand <= 0) continue;
        const std::string t = std::to_string(cand) + "e" + std::to_string(exponent);
        if (std::strtod(t.c_str(), nullptr) == std::fabs(x)) return true;
    }
    return false;
}

// For each generated value, both texts must read back to the same bits, carry as many digits as
// the library's shortest text, have no shorter decimal that reads back, and use the plain or
// exponent form that their range calls for.
TEST(NumberTextProperty, ShortestRoundTripInBothLayouts) {
    DoubleSource source(0x5eed2026);
    int failures = 0;
    // The loop ends early after ten failures, so a broken formatter does not flood the output.
    for (int i = 0; i < 1'000'000 && failures < 10; ++i) {
        const double x = source.next();
        const std::string j = json_double_text(x);
        const std::string s = ecmascript_number_text(x);
        bool ok = true;
        // The JSON text is compared by bits even for zero, because "-0.0" must come back as
        // negative zero.
        ok &= number_bits(parse_double(j)) == number_bits(x);
        // The ECMAScript form writes either zero as "0".
        ok &= x == 0.0 ? s == "0" : number_bits(parse_double(s)) == number_bits(x);

        const auto ref = corv::shortest_digits(x);
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
        const std::string shortest(buf, r.ptr);
        const int n = significant_digits(shortest);
        // Zero is left out of the digit checks: it has no non-zero digit to count, and the search
        // for a shorter text works with positive candidates.
        if (x != 0.0) {
            ok &= significant_digits(j) == n && significant_digits(s) == n && ref.count == n;
            ok &= !some_shorter_text_reads_back(x, n - 1);
        }

        const double a = std::fabs(x);
        // Zero lies below the lower limit but is still written plainly, so it is named separately
        // here and in the ECMAScript condition.
        const bool json_plain = a == 0.0 || (a >= 1e-5 && a < 1e16);
        ok &= (j.find('e') == std::string::npos) == json_plain;
        ok &= !json_plain || j.find('.') != std::string::npos;
        const bool ecma_plain = a == 0.0 || (a >= 1e-6 && a < 1e21);
        ok &= (s.find('e') == std::string::npos) == ecma_plain;
        // For whole numbers from 1 up to 1e21 the ECMAScript text must have no point; outside that
        // range this check passes by itself.
        ok &= !(a >= 1.0 && a < 1e21 && a == std::floor(a)) || s.find('.') == std::string::npos;
        if (!ok) {
            ++failures;
            // The bits are printed in hex so that the exact double can be rebuilt from the failure
            // message.
            ADD_FAILURE() << std::hex << number_bits(x) << std::dec << " json " << j << " ecma " << s << " shortest " << shortest;
        }
    }
    EXPECT_EQ(failures, 0);
}

// The digits and exponent the standard library's shortest scientific text gives.
std::string library_shortest(double x) {
    // Reduces the library's text to the form our_shortest builds, so two strings can be compared:
    // -0.00125 gives "-125 e-3" from both.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string digits;
    const char* p = buf;
    if (*p == '-') ++p;
    for (; p != r.ptr && *p != 'e'; ++p) {
        if (*p != '.') digits.push_back(*p);
    }
    // The first loop stopped at 'e', so the exponent starts one character later. Passing it
    // through stoi removes the plus sign and leading zeros: "+05" becomes "5".
    return (std::signbit(x) ? "-" : "") + digits + " e" + std::to_string(std::stoi(std::string(p + 1, static_cast<const char*>(r.ptr))));
}

std::string our_shortest(double x) {
    const auto s = corv::shortest_digits(x);
    return (s.negative ? "-" : "") + std::string(s.digits.data(), static_cast<std::size_t>(s.count)) + " e" +
           std::to_string(s.exponent);
}

// Values on the millionth grid take their digits from the integer of millionths; those just off
// it, and those too large for it, take the general road. Both must give the library's digits.
TEST(ShortestDigits, MillionthGridAgreesWithTheLibrary) {
    std::mt19937_64 rng(0x6d696c6c);
    // The fixed values stand at whole parts around 1, 10, 1e9, 2^31 and 2^32, where digit counts
    // or integer widths change.
    std::vector<double> values = {1e-6, 2e-6, 5e-7, 9.999999, 10.000001, 0.999999, 1.000001, 999999999.999999,
                                  1000000000.000001, 2147483647.999999, 2147483648.000001, 4294967295.999999,
                                  4294967296.0, 4294967296.000001, 600.0, 0.51, 3.0, 1.5, 0.1, 0.3};
    for (int i = 0; i < 200'000; ++i) {
        // An integer of millionths of 1 to 16 digits, read back as the library reads its text.
        const int digits = 1 + static_cast<int>(rng() % 16);
        std::uint64_t n = 1 + rng() % 9;
        for (int d = 1; d < digits; ++d) n = n * 10 + rng() % 10;
        // Clearing the last three digits gives values with trailing zeros, which must not appear
        // among the shortest digits. An n below 1000 becomes 0, so zero is covered too.
        if (rng() % 3 == 0) n -= n % 1000;
        // The same n reaches a double by three routes. The product with 1e-6 is rounded twice, as
        // 1e-6 itself is not exact, so it can land on a neighbour of the double that strtod gives.
        const std::string text = std::to_string(n) + "e-6";
        values.push_back(std::strtod(text.c_str(), nullptr));
        values.push_back(static_cast<double>(n) / 1e6);
        values.push_back(static_cast<double>(n) * 1e-6);
    }
    std::size_t compared = 0;
    for (const double v : values) {
        // Each value is tried with both signs and with its next double on either side, which is
        // normally off the grid.
        for (const double x : {v, -v, std::nextafter(v, 0.0), std::nextafter(v, INFINITY)}) {
            ASSERT_EQ(our_shortest(x), library_shortest(x)) << std::hex << number_bits(x);
            ++compared;
        }
    }
    // Guards against a loop that silently compares too little: 20 fixed values and 600,000
    // generated ones, four variants each, make 2,400,080 comparisons.
    EXPECT_GT(compared, 800'000u);
}

// The JSON layout built from the library's digits: plain for decimal exponents -5 ... 15 with a
// point always present, else d.ddde(+|-)x.
std::string library_json_text(double x) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const std::string sci(buf, r.ptr);
    const auto e_at = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e_at)) {
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    const int e = std::stoi(sci.substr(e_at + 1));
    const std::string sign = std::signbit(x) ? "-" : "";
    const int n = static_cast<int>(digits.size());
    // Here e is the exponent of the first digit. 1e16 has e = 16 and takes this branch, giving
    // "1e+16"; a lone digit gets no point.
    if (e < -5 || e > 15) {
        return sign + digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "") + "e" + (e < 0 ? "-" : "+") +
               std::to_string(std::abs(e));
    }
    // For 0.000015 the digits are "15" and e is -5, so four zeros follow the point.
    if (e < 0) return sign + "0." + std::string(static_cast<std::size_t>(-e - 1), '0') + digits;
    // The digits end at or before the units place, so zeros fill the gap: 100 has the digit "1"
    // and e = 2, gets two zeros and then ".0".
    if (n <= e + 1) return sign + digits + std::string(static_cast<std::size_t>(e + 1 - n), '0') + ".0";
    // More than e + 1 digits remain here, so the part after the point is never empty: 123.456 with
    // e = 2 is split after three digits.
    return sign + digits.substr(0, static_cast<std::size_t>(e + 1)) + "." + digits.substr(static_cast<std::size_t>(e + 1));
}

// Values on the millionth grid are written straight from their integer of millionths: the same
// text as from the library's digits, and so for their neighbours off the grid.
TEST(NumberText, MillionthGridTextAgreesWithTheLibrary) {
    std::mt19937_64 rng(0x6a736f6e);
    std::vector<double> values = {1e-5, 9e-6, 1e-6, 0.00001, 0.000015, 0.5, 0.51, 1.0, 1.05, 10.0, 600.0, 600.000001,
                                  123.456789, 999999.999999, 1000000.0, 4294967295.999999, 4294967296.0};
    for (int i = 0; i < 200'000; ++i) {
        const int digits = 1 + static_cast<int>(rng() % 16);
        std::uint64_t n = 1 + rng() % 9;
        for (int d = 1; d < digits; ++d) n = n * 10 + rng() % 10;
        if (rng() % 3 == 0) n -= n % 1000;
        values.push_back(std::strtod((std::to_string(n) + "e-6").c_str(), nullptr));
    }
    for (const double v : values) {
        for (const double x : {v, -v, std::nextafter(v, 0.0), std::nextafter(v, INFINITY)}) {
            ASSERT_EQ(json_double_text(x), library_json_text(x)) << std::hex << number_bits(x);
        }
    }
}

// A frame's coordinates lie on its 0.0001 mm grid, mostly below 1000 mm, and take the short whole
// parts; each grid value, its neighbours off the grid and the whole parts' digit counts on both
// sides of every step give the library's text.
TEST(NumberText, FrameGridTextAgreesWithTheLibrary) {
    std::vector<double> values;
    // Every grid step up to 20 is tried; beyond that only each 31st up to 1000, which keeps the
    // run short while still varying the last digits.
    for (std::int64_t k = 0; k <= 200'000; ++k) values.push_back(static_cast<double>(k) / 1e4);
    for (std::int64_t k = 200'001; k <= 10'000'000; k += 31) values.push_back(static_cast<double>(k) / 1e4);
    // Runs through 1, 10 and so on to 1e9, as the next power exceeds the limit. Stepping to either
    // side of each power crosses a change in the digit count, such as 999.9999 to 1000.
    for (double whole = 1; whole <= 4294967296.0; whole *= 10) {
        for (const double step : {1e-6, 1e-5, 1e-4, 0.5, 1.0}) {
            values.push_back(whole - step);
            values.push_back(whole);
            values.push_back(whole + step);
        }
    }
    for (const double v : {9e-6, 1e-5, 1.1e-5, 1e-6, 0.000101, 0.1, 0.100001, 0.999999, 4294967295.999999}) {
        values.push_back(v);
    }
    for (const double v : values) {
        for (const double x : {v, -v, std::nextafter(v, 0.0), std::nextafter(v, INFINITY)}) {
            ASSERT_EQ(json_double_text(x), library_json_text(x)) << std::hex << number_bits(x);
        }
    }
}

// Returns an empty string when the shell cannot be started or finds no node, and the test below
// then skips instead of failing.
std::string find_node() {
    FILE* p = popen("command -v node 2>/dev/null", "r");
    if (p == nullptr) return {};
    char buf[4096];
    std::string path;
    while (std::fgets(buf, sizeof buf, p) != nullptr) path += buf;
    pclose(p);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    return path;
}

TEST(EcmascriptNumberText, AgreesWithNodeString) {
    const std::string node = find_node();
    if (node.empty()) GTEST_SKIP() << "node is not on PATH";

    const corv::test::ScratchTestFolder scratch("corv-number-text");
    const auto dir = scratch.path();
    const auto input = dir / "doubles.txt";
    const auto script = dir / "to_string.js";

    DoubleSource source(0xa11ce);
    std::vector<double> values;
    values.reserve(100'000);
    {
        // The block closes the stream at its end, so all the values have been flushed to the file
        // before node reads it.
        std::ofstream out(input);
        char hex[24];
        for (int i = 0; i < 100'000; ++i) {
            const double x = source.next();
            values.push_back(x);
            // The bits travel as hex, so the comparison does not depend on either side parsing
            // decimals.
            const auto r = std::to_chars(hex, hex + sizeof hex, number_bits(x), 16);
            out.write(hex, r.ptr - hex);
            out.put('\n');
        }
    }
    {
        std::ofstream out(script);
        // The script writes the bits and reads the double through one DataView with the same
        // default byte order, so the machine's own order does not matter. It prints one line per
        // input, in input order, which the comparison below relies on.
        out << "const fs = require('fs');\n"
               "const lines = fs.readFileSync(process.argv[2], 'utf8').split('\\n').filter(l => l.length);\n"
               "const view = new DataView(new ArrayBuffer(8));\n"
               "const out = [];\n"
               "for (const l of lines) { view.setBigUint64(0, BigInt('0x' + l)); out.push(String(view.getFloat64(0))); }\n"
               "process.stdout.write(out.join('\\n') + '\\n');\n";
    }
    const std::string command = "'" + node + "' '" + script.string() + "' '" + input.string() + "'";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[1 << 16];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, got);
    // Output is read to its end before pclose, which waits for node and returns its exit status;
    // anything but 0 fails the test before the lines are compared.
    const int status = pclose(p);
    ASSERT_EQ(status, 0) << "node failed";

    std::size_t pos = 0;
    int mismatches = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto nl = output.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << "node gave " << i << " lines";
        const std::string expected = output.substr(pos, nl - pos);
        pos = nl + 1;
        const std::string ours = ecmascript_number_text(values[i]);
        // The counter rises only on a mismatch, and only the first ten are printed, but later ones
        // are still counted for the final check.
        if (ours != expected && ++mismatches <= 10) {
            ADD_FAILURE() << std::hex << number_bits(values[i]) << std::dec << ": ours " << ours << ", node " << expected;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// Unlike format_fixed4_text below, fixed4_text keeps the sign of negative zero: -0.0 gives
// "-0.0000" here and "0.0000" there.
TEST(Fixed4Text, RoundsHalfAwayFromZeroThenWritesFourDecimals) {
    const std::pair<double, const char*> cases[] = {
        {1.25, "1.2500"},     {3.0, "3.0000"},     {0.00005, "0.0001"}, {-0.00005, "-0.0001"},
        {0.000049, "0.0000"}, {2.99995, "3.0000"}, {-0.0, "-0.0000"},   {1234.5, "1234.5000"},
    };
    for (const auto& [x, text] : cases) EXPECT_EQ(corv::fixed4_text(x), text) << x;
}

TEST(NumberText, FixedFourDecimals) {
    const std::pair<double, const char*> cases[] = {
        {1.25, "1.2500"},     {-0.0, "0.0000"},      {0.0, "0.0000"},   {3, "3.0000"},
        {12.3, "12.3000"},    {-0.005, "-0.0050"},   {0.00005, "0.0001"}, {-0.00005, "-0.0001"},
        {0.00004, "0.0000"},  {-0.00004, "0.0000"},  {1200, "1200.0000"}, {89.75, "89.7500"},
        {12.34565, "12.3456"},  // the double lies just below the decimal half
    };
    for (const auto& [x, text] : cases) EXPECT_EQ(corv::format_fixed4_text(x), text) << x;
}

TEST(NumberText, FixedDecimalsHalfAwayFromZeroOnTheExactValue) {
    // Ties that a double holds exactly move away from zero, so 0.0625 at three places gives 0.063
    // and -2.5 at none gives -3. Negative zero is not below zero, so it is written without a sign,
    // unlike -0.0004.
    const std::tuple<double, int, const char*> cases[] = {
        {3.5, 3, "3.500"},      {0.0625, 3, "0.063"},    {-0.0625, 3, "-0.063"}, {0.0005, 3, "0.001"},
        {1.0005, 3, "1.000"},  // the double lies just below the decimal half
        {0.9995, 3, "1.000"},  // and this one just above
        {-0.0004, 3, "-0.000"}, {-0.0, 3, "0.000"},      {9.9995, 3, "9.999"},   {0.5, 0, "1"},
        {123.456, 1, "123.5"},  {1e-300, 3, "0.000"},    {4.0 / 3.0, 3, "1.333"},
        // A value below zero keeps its sign even when it rounds to zero.
        {0.125, 2, "0.13"},     {1.005, 2, "1.00"},      {3, 2, "3.00"},         {-0.001, 2, "-0.00"},
        {-0.000000001, 8, "-0.00000000"}, {0.000000001, 8, "0.00000000"}, {2.5, 0, "3"}, {-2.5, 0, "-3"},
        // The one-place figures of the lettering fit reasons.
        {2.25, 1, "2.3"},       {0.05, 1, "0.1"},        {0.15, 1, "0.1"},       {-0.04, 1, "-0.0"},
        {7.95, 1, "8.0"},
        // Large values and the widest place counts agree with the full decimal expansion.
        {1e22, 2, "10000000000000000000000.00"}, {-1e23, 1, "-99999999999999991611392.0"},
        {9007199254740993.0, 3, "9007199254740992.000"}, {0.1, 20, "0.10000000000000000555"},
        {1e-20, 20, "0.00000000000000000001"}, {5e-324, 20, "0.00000000000000000000"},
    };
    for (const auto& [x, places, text] : cases) EXPECT_EQ(corv::format_fixed_decimals(x, places), text) << x;
    EXPECT_EQ(corv::format_offset_key(-0.000000001, 0.000000001, 8), "-0.00000000,0.00000000");
    // The key must keep the sign even when the digits are all zeros, or tiny offsets on opposite
    // sides of zero would share one key.
    EXPECT_NE(corv::format_offset_key(-0.000000001, 0, 8), corv::format_offset_key(0.000000001, 0, 8));
    // Any value: the finite ones as above, the others as the page prints them.
    EXPECT_EQ(corv::format_fixed_or_nonfinite(2.25, 1), "2.3");
    EXPECT_EQ(corv::format_fixed_or_nonfinite(-0.04, 2), "-0.04");
    EXPECT_EQ(corv::format_fixed_or_nonfinite(std::numeric_limits<double>::quiet_NaN(), 1), "NaN");
    EXPECT_EQ(corv::format_fixed_or_nonfinite(std::numeric_limits<double>::infinity(), 2), "Infinity");
    EXPECT_EQ(corv::format_fixed_or_nonfinite(-std::numeric_limits<double>::infinity(), 1), "-Infinity");
}

TEST(NumberText, ExactDecimalText) {
    // The coefficient is a whole number in text form and places says how many of its digits follow
    // the point. Short ones are padded ("5" with 7 places gives "0.0000005"), trailing zeros after
    // the point go, and "-0" loses its sign.
    const std::tuple<const char*, std::uint32_t, const char*> cases[] = {
        {"12345", 2, "123.45"}, {"1200000", 6, "1.2"}, {"-5", 3, "-0.005"}, {"0", 6, "0"},
        {"7000000", 6, "7"},    {"-1", 1, "-0.1"},     {"100", 0, "100"},   {"-0", 3, "0"},
        {"9999995", 6, "9.999995"}, {"5", 7, "0.0000005"},
    };
    for (const auto& [coefficient, places, text] : cases)
        EXPECT_EQ(corv::exact_decimal_text(coefficient, places), text) << coefficient << " " << places;
}

}  // namespace

TEST(FormatSvgPoints, EightDecimalsTrimmed) {
    struct Case {
        double mm;
        const char* text;
    };
    // The results are millimetres times 72 / 25.4, so 254 gives 720. Trailing zeros and a bare
    // point are removed, and whatever rounds to zero is written "0" without a sign.
    const Case cases[] = {
        {254, "720"},
        {100, "283.46456693"},
        {1.4, "3.96850394"},
        {0.0001, "0.00028346"},
        {200, "566.92913386"},
        {0, "0"},
        {-0.0, "0"},
        {-1e-12, "0"},            // rounds to -0.00000000
        {-10, "-28.34645669"},
        {25.4, "72"},
        {1e-9, "0"},
        {0.00000176389, "0.000005"},  // 5.00000069e-6 keeps one significant decimal
    };
    for (const Case& c : cases) EXPECT_EQ(corv::format_svg_points(c.mm), c.text) << c.mm;
}

// Cents rounded half up from the exact binary value: a value written as a tie rounds by where its
// double actually lies.
TEST(NumberText, TwoDecimalMoney) {
    // Negative amounts and NaN are written as "0.00". The two largest values have whole parts
    // beyond 32 and 64 bits, so their digits cannot come from an integer of those widths.
    const std::pair<double, const char*> cases[] = {
        {3.0, "3.00"},     {0.5555555555555556, "0.56"}, {0.005, "0.01"},  {0.125, "0.13"},
        {1.005, "1.00"},   {12.345, "12.35"},            {0.0049, "0.00"}, {0.0, "0.00"},
        {-5.0, "0.00"},    {0.015, "0.01"},              {0.625, "0.63"},  {100000.0, "100000.00"},
        {0.999, "1.00"},   {4294967296.5, "4294967296.50"}, {1e20, "100000000000000000000.00"},
        {std::nan(""), "0.00"},
    };
    for (const auto& [x, text] : cases) EXPECT_EQ(corv::format_two_decimals(x), text) << x;
}

// Correctly rounded from the exact binary value; an exact tie goes to the even digit.
TEST(NumberText, HundredthsAndOneDecimalRoundAnExactHalfUpWithoutSign) {
    // The sign is dropped, so -2.5 gives "2.50". The exact tie 0.125 goes up to "0.13".
    const std::pair<double, const char*> hundredths[] = {
        {3, "3.00"}, {2.3, "2.30"}, {2.35, "2.35"}, {0.125, "0.13"}, {0.005, "0.01"}, {3.125, "3.13"},
        {7.02, "7.02"}, {0, "0.00"}, {-2.5, "2.50"}, {1e-9, "0.00"}};
    for (const auto& [x, text] : hundredths) EXPECT_EQ(corv::format_hundredths(x), text) << x;
    // 12.25 is an exact tie and goes up to "12.3"; the double written 12.35 lies just below its
    // tie, so it also gives "12.3".
    const std::pair<double, const char*> tenths[] = {
        {12.25, "12.3"}, {12.35, "12.3"}, {0.15, "0.1"}, {64.99, "65.0"}, {64.9, "64.9"}, {0.05, "0.1"},
        {100, "100.0"}, {-0.25, "0.3"}};
    for (const auto& [x, text] : tenths) EXPECT_EQ(corv::format_one_decimal(x), text) << x;
}

TEST(NumberText, FixedDecimalsTiesToEven) {
    struct Case {
        double x;
        int places;
        const char* text;
    };
    // The even rule shows in pairs: 2.5 gives "2" but 3.5 gives "4", and 0.03125 gives "0.0312"
    // but 0.09375 gives "0.0938". format_fixed_decimals above gives "3" for 2.5, so the two are
    // not interchangeable.
    const Case cases[] = {
        {12.3456, 6, "12.345600"}, {45.6789, 6, "45.678900"}, {12.5, 4, "12.5000"}, {0.03125, 4, "0.0312"},
        {0.09375, 4, "0.0938"},    {2.5, 0, "2"},             {3.5, 0, "4"},        {0.0, 6, "0.000000"},
        {-1.25, 1, "-1.2"},        {1e-7, 6, "0.000000"},     {254.0, 6, "254.000000"},
    };
    for (const Case& c : cases) EXPECT_EQ(corv::fixed_decimal_text(c.x, c.places), c.text) << c.x;
}

TEST(NumberText, PlainDecimal) {
    // This layout has no exponent at any size, so 1e21 is spelled out with all its zeros, and
    // whole numbers get no point. A null text marks the value checked by reading back instead of
    // against a literal.
    const std::pair<double, const char*> cases[] = {
        {10.0, "10"},   {1e-7, "0.0000001"}, {254.0, "254"}, {-3.5, "-3.5"}, {0.1, "0.1"}, {0.0, "0"},
        {1e21, "1000000000000000000000"},    {123.456, "123.456"},         {5e-324, nullptr},
    };
    for (const auto& [x, text] : cases) {
        if (text == nullptr) {
            // The smallest subnormal needs 324 decimals; it still reads back.
            const std::string t = corv::plain_decimal_text(x);
            EXPECT_EQ(std::strtod(t.c_str(), nullptr), x);
            EXPECT_EQ(t.find('e'), std::string::npos);
            continue;
        }
        EXPECT_EQ(corv::plain_decimal_text(x), text) << x;
    }
}

TEST(NumberText, CoordinatesJsonDouble) {
    // Differs from the JSON layout above in two ways: a positive exponent has no plus sign, so
    // 1e16 gives "1e16", and infinities and NaN become "null".
    const std::pair<double, const char*> cases[] = {
        {254.0, "254.0"},   {0.0001, "0.0001"}, {1e-6, "1e-6"},   {1e16, "1e16"},       {0.0, "0.0"},
        {-0.0, "-0.0"},     {1.25e-7, "1.25e-7"}, {1234.5, "1234.5"}, {0.00001, "0.00001"},
        {9999999999999998.0, "9999999999999998.0"}, {-2.5e17, "-2.5e17"}, {1e300, "1e300"},
        {std::numeric_limits<double>::infinity(), "null"}, {std::nan(""), "null"},
    };
    for (const auto& [x, text] : cases) EXPECT_EQ(corv::coordinates_json_double_text(x), text) << x;
}

namespace {

// A memo gives its writer's text: for values it holds, for values that push others out of their
// slots (far more values than slots), for texts longer than a slot and for zeros of both signs;
// written in place too (write_text_of, a second memo of its own), within the room it is given,
// where a short text follows a longer one out of the same slot.
template <class Memo>
void expect_memo_gives_the_writers_text(void (*append)(std::string&, double), const char* what) {
    std::vector<double> values = {0.0, -0.0, 0.1 + 0.2, 1e300, -1e300, 5e-324, 1e-7, 254.0, 1.1, 2.85};
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> spread(-700, 700);
    for (int i = 0; i < 5000; ++i) values.push_back(spread(random));
    for (int i = 0; i < 5000; ++i) values.push_back(std::round(spread(random) * 100) / 100);
    // Each of the two ways of asking gets a memo of its own, so a slot filled by one cannot hide a
    // fault in the other.
    Memo memo;
    Memo in_place;
    char scratch[Memo::kRoom];
    // The bytes behind the permitted room are filled with '#' and must still be '#' after each
    // call, which catches a write past kRoom.
    constexpr std::size_t kGuard = 8;
    char out[Memo::kRoom + kGuard];
    // The second pass starts with memos already filled by the first, so its lookups meet slots
    // left by other values.
    for (int pass = 0; pass < 2; ++pass) {
        // The third value in the inner list comes from a distant index. There are 10,010 values
        // and 7919 shares no factor with that count, so each pass reaches every index once in this
        // scattered order as well.
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Every value twice in a row as well, the second time from its slot.
            for (const double x : {values[i], values[i], values[(i * 7919) % values.size()]}) {
                std::string expected;
                append(expected, x);
                ASSERT_EQ(std::string(memo.text_of(x, scratch)), expected) << what << " " << x;
                // Refilling the buffer before each call removes the previous text, so a correct
                // result cannot be left over from an earlier write.
                std::memset(out, '#', sizeof out);
                const std::size_t n = in_place.write_text_of(x, out);
                ASSERT_EQ(std::string(out, n), expected) << what << " " << x;
                ASSERT_EQ(std::string(out + Memo::kRoom, kGuard), std::string(kGuard, '#')) << what << " " << x;
            }
        }
    }
}

// Each memo type is paired with the append function whose text it must reproduce; a wrong pairing
// would compare two different layouts.
TEST(DoubleTextMemo, GivesTheWritersText) {
    expect_memo_gives_the_writers_text<corv::JsonDoubleTextMemo>(corv::append_json_double_text, "json");
    expect_memo_gives_the_writers_text<corv::CoordinatesDoubleTextMemo>(corv::append_coordinates_json_double_text,
                                                                       "coordinates");
    expect_memo_gives_the_writers_text<corv::PlainDecimalTextMemo>(corv::append_plain_decimal_text, "plain");
    expect_memo_gives_the_writers_text<corv::SvgPointsTextMemo>(corv::append_svg_points, "points");
}

}  // namespace
