/*
 * Checks the colour arithmetic from the bottom up: hex parsing and norms first, then the palette
 * distance, cached coordinates and the fidelity score built on them. Expected scores are
 * recomputed here with scaled_norm, which has its own test. A cache is created for one math
 * profile and keeps its tables and counters between calls, so tests that read the counters depend
 * on the exact order and number of the calls before them.
 */
#include "color/policy_math.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/portable_math.hpp"

namespace {

using corv::ColorMathProfile;
using corv::ColorSpace;

// Channels come back as doubles on the 0 to 255 scale: 9E is 9 * 16 + 14 = 158.
TEST(PolicyHex, AcceptsEitherCaseAndRefusesOtherShapes) {
    for (const char* text : {"#9E9762", "#9e9762"}) {
        const auto rgb = corv::parse_hex_rgb(text);
        ASSERT_TRUE(rgb.has_value()) << text;
        EXPECT_EQ(rgb->r, 158.0);
        EXPECT_EQ(rgb->g, 151.0);
        EXPECT_EQ(rgb->b, 98.0);
    }
    // "#9e97g2" and "#9e976 " have the right length of seven characters, so a length check alone
    // would let them through.
    for (const char* text : {"9e9762", "#9e976", "#9e97622", "#9e97g2", "", "#", "#9e976 "}) {
        const auto rgb = corv::parse_hex_rgb(text);
        ASSERT_FALSE(rgb.has_value()) << text;
        EXPECT_EQ(rgb.error(), "Invalid policy hex");
    }
}

TEST(PolicyNorm, ScalesAndIgnoresNaNInTheMaximum) {
    // Dividing by the largest component would be 0 / 0 here, so all-zero input needs its own path
    // to give 0 and not NaN.
    EXPECT_EQ(corv::scaled_norm(0.0, 0.0), 0.0);
    EXPECT_EQ(corv::scaled_norm(0.0, 0.0, 0.0), 0.0);
    EXPECT_EQ(corv::scaled_norm(3.0, 4.0), 5.0);
    EXPECT_EQ(corv::scaled_norm(-3.0, 4.0), 5.0);
    // Squaring 1e300 directly overflows to infinity; scaled first, the result is about 1.41e300.
    // In the same way the square of 1e-300 would underflow to 0.
    EXPECT_TRUE(std::isfinite(corv::scaled_norm(1e300, 1e300)));
    EXPECT_GT(corv::scaled_norm(1e300, 1e300), 1e300);
    EXPECT_GT(corv::scaled_norm(1e-300, 1e-300), 0.0);
    // NaN may be passed over when the maximum is chosen, but it must still reach the result, or a
    // broken coordinate would look like a valid distance.
    EXPECT_TRUE(std::isnan(corv::scaled_norm(std::nan(""), 1.0)));
}

TEST(PolicyPaletteDistance, HueTermThresholdsAndOppositeHues) {
    // Repeats the whole distance except the hue term, so that subtracting it leaves the hue term
    // alone. For (50, 12, 0) and (50, 0, 8) it is 0.3 * 4 + sqrt(208), about 15.62, and the full
    // distance is 2 more.
    const auto base = [](const corv::CieLab& s, const corv::CieLab& c) {
        const double cs = corv::scaled_norm(s.a, s.b);
        const double cc = corv::scaled_norm(c.a, c.b);
        return (0.2 * std::fabs(s.L - c.L)) +
               ((0.3 * std::fabs(cs - cc)) + corv::scaled_norm(s.L - c.L, s.a - c.a, s.b - c.b));
    };
    struct Case {
        corv::CieLab s;
        corv::CieLab c;
        // The expected hue term. With chromas 12 and 8 the smaller is 8; a right angle gives a
        // quarter of it, 2, and opposite hues give half, 4. Both thresholds are inclusive, and
        // falling just short of either one removes the term entirely.
        double hue;
    };
    const Case cases[] = {
        {{50, 12, 0}, {50, 0, 8}, 2.0},          // both at their thresholds, a right angle apart
        {{50, 11.999999, 0}, {50, 0, 8}, 0.0},   // source just below 12
        {{50, 12, 0}, {50, 0, 7.999999}, 0.0},   // candidate just below 8
        {{50, 12, 0}, {50, -8, 0}, 4.0},         // opposite hues: min chroma times one half
    };
    for (auto profile : {ColorMathProfile::legacy_portable, ColorMathProfile::rounded_portable,
                         ColorMathProfile::rounded_static}) {
        for (const Case& c : cases) {
            EXPECT_DOUBLE_EQ(corv::palette_color_distance(c.s, c.c, profile) - base(c.s, c.c), c.hue)
                << c.s.a << " " << c.c.a;
        }
        // The chroma is about 32.7, above both thresholds, so the hue term is active and must
        // itself come out as exactly 0 for equal colours.
        const corv::CieLab s{61.5, 30.25, -12.5};
        EXPECT_EQ(corv::palette_color_distance(s, s, profile), 0.0);
    }
}

TEST(PolicyCoordinates, MemoisedByExactTextPerSpace) {
    auto cache = corv::new_policy_color_cache(ColorMathProfile::rounded_portable);
    const auto first = corv::lookup_color_coordinates(cache, "#d32f2f", ColorSpace::oklab);
    ASSERT_TRUE(first.has_value());
    const auto again = corv::lookup_color_coordinates(cache, "#d32f2f", ColorSpace::oklab);
    EXPECT_EQ(*first, *again);
    // The second lookup was answered from the table; a count of 2 would mean the text had been
    // converted again.
    EXPECT_EQ(cache.conversions, 1u);
    // Another letter case is another key; the other space is another table.
    const auto upper = corv::lookup_color_coordinates(cache, "#D32F2F", ColorSpace::oklab);
    EXPECT_EQ(*first, *upper);
    ASSERT_TRUE(corv::lookup_color_coordinates(cache, "#d32f2f", ColorSpace::cie_lab).has_value());
    // One conversion for the lower-case Oklab key, one for the upper-case key and one for the CIE
    // Lab table.
    EXPECT_EQ(cache.conversions, 3u);
    EXPECT_EQ(cache.oklab.size(), 2u);
    EXPECT_EQ(cache.cie_lab.size(), 1u);
    // A text that skipped validation is a fault with a sentence, not undefined behaviour.
    EXPECT_EQ(corv::lookup_color_coordinates(cache, "#zzzzzz", ColorSpace::cie_lab).error(), "Invalid policy hex");
}

TEST(PolicyCoordinates, CieLabOfWhiteAndBlack) {
    for (auto profile : {ColorMathProfile::legacy_portable, ColorMathProfile::rounded_portable}) {
        auto cache = corv::new_policy_color_cache(profile);
        const auto white = corv::lookup_color_coordinates(cache, "#ffffff", ColorSpace::cie_lab).value();
        EXPECT_NEAR(white[0], 100.0, 1e-3);
        EXPECT_NEAR(white[1], 0.0, 1e-2);
        EXPECT_NEAR(white[2], 0.0, 1e-2);
        const auto black = corv::lookup_color_coordinates(cache, "#000000", ColorSpace::cie_lab).value();
        // Black has to be exactly zero on all three axes, while white is allowed a small rounding
        // error.
        EXPECT_EQ(black[0], 0.0);
        EXPECT_EQ(black[1], 0.0);
        EXPECT_EQ(black[2], 0.0);
        // Red: strongly positive a, positive b.
        const auto red = corv::lookup_color_coordinates(cache, "#ff0000", ColorSpace::cie_lab).value();
        EXPECT_NEAR(red[0], 53.24, 0.01);
        EXPECT_NEAR(red[1], 80.09, 0.01);
        EXPECT_NEAR(red[2], 67.20, 0.01);
    }
}

TEST(PolicyDescribe, KeysRangesAndGrey) {
    auto cache = corv::new_policy_color_cache(ColorMathProfile::rounded_portable);
    for (const char* text : {"#d32f2f", "#2874cf", "#808080", "#000000"}) {
        const auto d = corv::describe_color_oklab(cache, text);
        ASSERT_TRUE(d.has_value());
        ASSERT_TRUE(d->is_object());
        std::string keys;
        for (auto it = d->begin(); it != d->end(); ++it) keys += it.key() + ",";
        // nlohmann::json keeps object keys sorted by byte value, so capitals come before small
        // letters whatever the order of insertion.
        EXPECT_EQ(keys, "C,L,h,lab,");
        EXPECT_GE((*d)["C"].get<double>(), 0.0);
        // The hue is an angle in radians between -pi and pi, and the range has to hold even for
        // grey and black, where the hue carries no meaning.
        EXPECT_GE((*d)["h"].get<double>(), -3.141592653589793);
        EXPECT_LE((*d)["h"].get<double>(), 3.141592653589793);
        ASSERT_EQ((*d)["lab"].size(), 3u);
        EXPECT_EQ((*d)["lab"][0], (*d)["L"]);
    }
    const auto grey = corv::describe_color_oklab(cache, "#808080").value();
    EXPECT_LT(grey["C"].get<double>(), 1e-6);
}

TEST(PolicyFidelity, SameColourIsTheNeutralTermAlone) {
    for (auto profile : {ColorMathProfile::legacy_portable, ColorMathProfile::rounded_portable}) {
        for (const char* text : {"#d32f2f", "#7f7f7f"}) {
            auto cache = corv::new_policy_color_cache(profile);
            const auto lab = corv::lookup_color_coordinates(cache, text, ColorSpace::oklab).value();
            const double c = corv::scaled_norm(lab[1], lab[2]);
            const double w = corv::portable_exp((-(c / 0.035)) * (c / 0.035));
            // Nothing is left at chroma 0.025 or below, so the grey scores 0. At chroma 0.07 the
            // weight is exp(-4), about 0.0183, and the term is 0.045 * 0.0476, about 0.0021.
            const double neutral = std::max(c - 0.025, 0.0) * (w * 2.6);
            const auto score = corv::fidelity_color_distance(cache, text, text);
            ASSERT_TRUE(score.has_value()) << score.error();
            // The comparison is exact, so the expected value must use portable_exp and the same
            // grouping of factors; regrouping them could change the last bit.
            EXPECT_EQ(*score, neutral) << text;
        }
    }
}

TEST(PolicyFidelity, PairTableIsOrderedAndLegacyNeverUsesExactTrig) {
    for (auto profile : {ColorMathProfile::legacy_portable, ColorMathProfile::rounded_portable}) {
        auto cache = corv::new_policy_color_cache(profile);
        const auto xy = corv::fidelity_color_distance(cache, "#7f7f7f", "#c9a227");
        const auto xy2 = corv::fidelity_color_distance(cache, "#7f7f7f", "#c9a227");
        ASSERT_TRUE(xy.has_value() && xy2.has_value());
        EXPECT_EQ(*xy, *xy2);
        // The repeated pair must come from the table and not be scored again.
        EXPECT_EQ(cache.pair_evaluations, 1u);
        const auto yx = corv::fidelity_color_distance(cache, "#c9a227", "#7f7f7f");
        ASSERT_TRUE(yx.has_value());
        EXPECT_EQ(cache.pair_evaluations, 2u);
        // Three scores needed only two conversions, because both orders of the pair share the
        // cached coordinates.
        EXPECT_EQ(cache.conversions, 2u);
        EXPECT_NE(*xy, *yx);  // the chromatic-source penalty and the weight are one-sided
        if (profile == ColorMathProfile::legacy_portable) {
            EXPECT_EQ(cache.exact_trig_calls, 0u);
        } else {
            // Two calls for the two evaluated pairs.
            EXPECT_EQ(cache.exact_trig_calls, 2u);
        }
    }
}

TEST(PolicyFidelity, ProfilesAgreeClosely) {
    // The profile belongs to the cache, so comparing two profiles takes two caches.
    auto legacy = corv::new_policy_color_cache(ColorMathProfile::legacy_portable);
    auto rounded = corv::new_policy_color_cache(ColorMathProfile::rounded_portable);
    for (const char* out : {"#808080", "#c9a227", "#2874cf", "#f5f5f5"}) {
        const double a = corv::fidelity_color_distance(legacy, "#d32f2f", out).value();
        const double b = corv::fidelity_color_distance(rounded, "#d32f2f", out).value();
        // The profiles compute their trigonometry differently, so agreement is asked for within
        // 1e-9 and not bit for bit.
        EXPECT_NEAR(a, b, 1e-9) << out;
        EXPECT_GT(a, 0.0);
    }
}

}  // namespace
