// The exact-decimal SVG inspection: the decimal reader's rules in their order, the frame and pair
// tests at their exact boundaries, the capped findings, the reply text, and the 128-bit fast path
// against the big-integer one.

#include "export/svg_decimal_check.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"

namespace corv {
namespace {

using test::reason;

// A refused row holds the reader's message and a null mantissa; an accepted row holds an integer
// and a scale, with value = mantissa / 10^scale.
TEST(SvgDecimal, Reader) {
    struct Case {
        const char* text;
        const char* mantissa;  // nullptr: refused with `failure`
        std::uint32_t scale;
        const char* failure;
    };
    // The zeros plus the final 1 make exactly 24 decimals in the first text and 25 in the second,
    // one on each side of the precision limit.
    const std::string digits24 = "0." + std::string(23, '0') + "1";
    const std::string digits25 = "0." + std::string(24, '0') + "1";
    const std::string long81(81, '1');
    // The exponent moves the scale: "-1.25e1" is -125 at scale 2, less 1, giving -125 at scale 1.
    // When the scale would drop below zero the mantissa grows instead, so "1.5e2" becomes 150 at
    // scale 0. Trailing zeros stay, as in 12340 at scale 3. "1e-100" has an accepted exponent and
    // fails later, on precision, while "1e101" fails on the exponent itself.
    const Case cases[] = {
        {"1.5e2", "150", 0, ""},
        {"1.5e-30", nullptr, 0, "SVG precision exceeds 24 decimal places; no rounding was applied"},
        {"1e5e3", nullptr, 0, "Invalid decimal SVG coordinate"},
        {"1..5", nullptr, 0, "Invalid decimal SVG coordinate"},
        {long81.c_str(), nullptr, 0, "Invalid decimal SVG coordinate"},
        {"1e", nullptr, 0, "Invalid decimal exponent"},
        {"1e+", nullptr, 0, "Invalid decimal exponent"},
        {"1ex", nullptr, 0, "Invalid decimal exponent"},
        {"1e99999999999", nullptr, 0, "Invalid decimal exponent"},
        {"1e101", nullptr, 0, "Unsupported decimal exponent"},
        {"1e-100", nullptr, 0, "SVG precision exceeds 24 decimal places; no rounding was applied"},
        {"1E3", "1000", 0, ""},
        {digits24.c_str(), "1", 24, ""},
        {digits25.c_str(), nullptr, 0, "SVG precision exceeds 24 decimal places; no rounding was applied"},
        {"-0", "0", 0, ""},
        {".5", "5", 1, ""},
        {"5.", "5", 0, ""},
        {"+12.340", "12340", 3, ""},
        {"-1.25e1", "-125", 1, ""},
        {"", nullptr, 0, "Invalid decimal SVG coordinate"},
        {".", nullptr, 0, "Invalid decimal SVG coordinate"},
        {"-", nullptr, 0, "Invalid decimal SVG coordinate"},
        {"1 ", nullptr, 0, "Invalid decimal SVG coordinate"},
        {"\xC2\xB5", nullptr, 0, "Invalid decimal SVG coordinate"},
        {"0x10", nullptr, 0, "Invalid decimal SVG coordinate"},
    };
    for (const Case& c : cases) {
        auto d = parse_svg_decimal(c.text);
        // A refused row has no value to dereference, so the loop must move on before the checks
        // below.
        if (c.mantissa == nullptr) {
            EXPECT_EQ(reason(d), c.failure) << c.text;
            continue;
        }
        ASSERT_TRUE(d) << c.text << ": " << reason(d);
        EXPECT_EQ(d->mantissa.get_str(), c.mantissa) << c.text;
        EXPECT_EQ(d->scale, c.scale) << c.text;
    }
    // Sixty digits are the longest run accepted; an empty reason stands for success.
    EXPECT_EQ(reason(parse_svg_decimal(std::string(60, '9'))), "");
    EXPECT_EQ(reason(parse_svg_decimal(std::string(61, '9'))), "Invalid decimal SVG coordinate");
}

// Beware the order: density comes before gap in the parameters, but the request's braces take gap
// before density. Both are strings, so swapping them would still compile.
SvgDecimalRequest svg_frame(std::vector<SvgDecimalStone> stones, std::string density = "100", std::string gap = "0") {
    return {"100", "100", std::move(gap), std::move(density), std::move(stones)};
}

TEST(SvgDecimal, ExactComparisons) {
    // The most precise input sets the common scale: the gap's three decimals outrank the height's
    // two. The circle touches the left, right and top edges exactly, as 5 - 5 = 0 and 5 + 5 = 10,
    // and that still passes.
    auto mixed = inspect_svg_decimal_r19({"10", "10.25", "0.001", "100", {{"5", "5", "5"}}});
    ASSERT_TRUE(mixed) << reason(mixed);
    EXPECT_EQ(mixed->exact_decimal_places, 3u);
    EXPECT_TRUE(mixed->pass);

    // x - r = 0 is inside; one unit of 10^-P further is outside.
    auto touching = inspect_svg_decimal_r19(svg_frame({{"1.5", "50", "1.5"}, {"1.499", "80", "1.5"}}));
    ASSERT_TRUE(touching) << reason(touching);
    EXPECT_FALSE(touching->pass);
    // Findings name stones by zero-based position. The second stone reaches 1.499 - 1.5 = -0.001,
    // and the two are 30 apart in y, so no collision blurs the result.
    EXPECT_EQ(touching->out_of_bounds, (std::vector<std::size_t>{1}));
    EXPECT_EQ(touching->exact_decimal_places, 3u);

    // Exactly r1 + r2 + gap apart passes at density 100, fails at 50, passes closer at 200.
    const std::vector<SvgDecimalStone> pair = {{"10", "10", "1.25"}, {"13.1", "10", "1.25"}};
    for (const auto& [density, pass] : std::vector<std::pair<std::string, bool>>{{"100", true}, {"50", false}}) {
        auto r = inspect_svg_decimal_r19(svg_frame(pair, density, "0.6"));
        ASSERT_TRUE(r) << reason(r);
        EXPECT_EQ(r->pass, pass) << density;
        // The count stays 1 whether the pair passes or fails, so it tells how many pairs were
        // compared, not how many collided.
        EXPECT_EQ(r->pairs, 1u);
    }
    // Now the distance is 3.0999, short by 0.0001, and the pair is reported with the lower index
    // first.
    auto closer = inspect_svg_decimal_r19(svg_frame({{"10", "10", "1.25"}, {"13.0999", "10", "1.25"}}, "100", "0.6"));
    ASSERT_TRUE(closer) << reason(closer);
    EXPECT_FALSE(closer->pass);
    EXPECT_EQ(closer->collisions, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}}));

    auto none = inspect_svg_decimal_r19(svg_frame({}));
    ASSERT_TRUE(none) << reason(none);
    EXPECT_TRUE(none->pass);
    EXPECT_EQ(none->checked, 0u);
    EXPECT_EQ(none->pairs, 0u);
}

TEST(SvgDecimal, FailuresAndCaps) {
    // The first stone lies outside the frame, yet the zero radius of the second decides the
    // answer: bad input gives an error, not a list of findings.
    EXPECT_EQ(reason(inspect_svg_decimal_r19(svg_frame({{"-5", "5", "1"}, {"5", "5", "0"}}))),
              "SVG circles require positive physical radii");
    EXPECT_EQ(reason(inspect_svg_decimal_r19(svg_frame({{"5", "5", "1"}}, "0"))), "Unsupported exact SVG physical settings");
    EXPECT_EQ(reason(inspect_svg_decimal_r19(svg_frame({{"5", "5", "1"}}, "1000.1"))),
              "Unsupported exact SVG physical settings");
    EXPECT_EQ(reason(inspect_svg_decimal_r19({"100000.1", "1", "0", "100", {}})), "Unsupported exact SVG physical settings");
    // The last argument is the gap here, so 100.001 is refused as a setting although the density
    // is fine.
    EXPECT_EQ(reason(inspect_svg_decimal_r19(svg_frame({{"5", "5", "1"}}, "100", "100.001"))),
              "Unsupported exact SVG physical settings");
    EXPECT_EQ(reason(inspect_svg_decimal_r19(svg_frame({{"5", "5", "1"}, {"5", "1e", "1"}}))), "Invalid decimal exponent");
    // One stone over the limit. Without this refusal, the identical stones would form about 1.25
    // billion overlapping pairs.
    EXPECT_EQ(reason(inspect_svg_decimal_r19(svg_frame(std::vector<SvgDecimalStone>(50'001, {"5", "5", "1"})))),
              "At most 50,000 circles per exact SVG check");

    // 70 overlapping pairs: every one counts against the result, 64 are listed.
    std::vector<SvgDecimalStone> stones;
    // Partners are 0.5 apart, less than 0.4 + 0.4, so they collide. Neighbouring rows are 1 apart
    // and stay clear, which leaves exactly 70 collisions.
    for (int i = 0; i < 70; ++i) {
        const std::string y = std::to_string(2 + i);
        stones.push_back({"10", y, "0.4"});
        stones.push_back({"10.5", y, "0.4"});
    }
    auto capped = inspect_svg_decimal_r19(svg_frame(stones));
    ASSERT_TRUE(capped) << reason(capped);
    EXPECT_FALSE(capped->pass);
    EXPECT_EQ(capped->collisions.size(), 64u);
    EXPECT_EQ(capped->collisions.front(), (std::pair<std::size_t, std::size_t>{0, 1}));
}

TEST(SvgDecimal, ReplyText) {
    // Stone 0 ends at 99.5 + 1 = 100.5, past the width of 100. Stones 1 and 2 are 1 apart but need
    // 2. Three stones could form three pairs, yet one is counted, so distant ones are left out.
    auto r = inspect_svg_decimal_r19(svg_frame({{"99.5", "5", "1"}, {"10", "10", "1"}, {"11", "10", "1"}}));
    ASSERT_TRUE(r) << reason(r);
    EXPECT_EQ(write_svg_decimal_inspection(*r),
              R"({"pass":false,"checked":3,"out_of_bounds":[0],"collisions":[[1,2]],"pairs":1,"exact_decimal_places":1})");
    EXPECT_EQ(write_svg_decimal_inspection(SvgDecimalInspection{}),
              R"({"pass":true,"checked":0,"out_of_bounds":[],"collisions":[],"pairs":0,"exact_decimal_places":0})");
}

TEST(SvgDecimal, RequestReader) {
    nlohmann::json v = {{"width", "10"}, {"height", "10"}, {"gap", "0"}, {"density", "100"},
                        {"stones", nlohmann::json::array({{{"x", "1"}, {"y", "1"}, {"r", "1"}}})}};
    EXPECT_EQ(reason(read_svg_decimal_request(v)), "");
    // Sizes must arrive as strings; a JSON number such as 10.1 would already have been rounded to
    // a double.
    v["width"] = 10;
    EXPECT_NE(reason(read_svg_decimal_request(v)), "");
    // The width is put back so that the extra field is the one fault left.
    v["width"] = "10";
    v["stones"][0]["z"] = "1";
    EXPECT_NE(reason(read_svg_decimal_request(v)).find("unknown field `z`"), std::string::npos);
}

// The 128-bit path answers exactly what the big-integer path answers.
TEST(SvgDecimal, FastPathAgreesWithBigIntegers) {
    // The seed is fixed and the engine's sequence is set by the standard, so a failing round can
    // be repeated.
    std::mt19937_64 random(17);
    for (int round = 0; round < 20; ++round) {
        const int places = static_cast<int>(random() % 8);
        auto text = [&](double lo, double hi) {
            const double v = lo + (hi - lo) * (static_cast<double>(random() % 1'000'000) / 1e6);
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.*f", places, v);
            return std::string(buf);
        };
        // Braces evaluate left to right, so each draw lands in the same field with every compiler.
        SvgDecimalRequest request{text(50, 120), text(50, 120), text(0, 1), text(40, 300), {}};
        for (int i = 0; i < 400; ++i) request.stones.push_back({text(-1, 121), text(-1, 121), text(0.2, 2)});
        auto automatic = inspect_svg_decimal_r19(request);
        auto big = inspect_svg_decimal_r19(request, InspectionArithmetic::big_integers);
        ASSERT_EQ(reason(automatic), reason(big));
        // Refusals are expected: with no decimals, a radius of 0.3 prints as "0" and both paths
        // must reject it with the same reason.
        if (!automatic) continue;
        EXPECT_EQ(write_svg_decimal_inspection(*automatic), write_svg_decimal_inspection(*big)) << round;
    }
}

}  // namespace
}  // namespace corv
