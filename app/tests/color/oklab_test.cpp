/*
 * Checks the conversion between sRGB and Oklab down to the last bit, along with the colour texts,
 * the byte table, the vector form and the nearest-colour search. The power function and the cube
 * root are the parts that vary: a profile chooses both, and the `_with` forms take the power
 * function as an argument, so a test can supply one with known results. One fixture colour is
 * pinned as bit patterns, and the faster routes are then compared with the plain conversion
 * instead of with stored numbers. Random inputs come from fixed seeds, so a failure repeats on the
 * next run.
 */
#include "color/oklab.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "color/cube_root.hpp"
#include "color/oklab_lanes.hpp"
#include "common/high_precision.hpp"
#include "common/portable_math.hpp"

namespace {

using corv::ColorMathProfile;
using corv::Oklab;
using corv::Rgb;
using corv_test::bits;
using corv_test::from_bits;

// Fractional channels, so the byte table cannot serve this colour and the power function has to
// run. Rounded to bytes they are 158, 151 and 98, which is the "#9e9762" expected below.
constexpr Rgb kFixture = {157.896, 150.759, 97.994};
constexpr std::uint64_t kFixtureL = 0x3fe56846ee8aa4b7u;
constexpr std::uint64_t kPortableA = 0xbf8d7d9c761697c0u;
// Differs from the portable value by 0x80, that is 128 units in the last place, while L and b are
// the same for both. Only a shows which power function was used.
constexpr std::uint64_t kStaticA = 0xbf8d7d9c76169740u;
constexpr std::uint64_t kFixtureB = 0x3fb21e9816edb7b4u;

// A C runtime whose pow is correctly rounded everywhere.
double correctly_rounded_runtime_pow(double x, double y) { return corv_test::correctly_rounded_pow(x, y); }

// Compares bit patterns, not values: 0.0 and -0.0 count as different, and a deviation of one unit
// in the last place fails.
void expect_bits(Oklab got, std::uint64_t L, std::uint64_t a, std::uint64_t b) {
    EXPECT_EQ(bits(got.L), L);
    EXPECT_EQ(bits(got.a), a);
    EXPECT_EQ(bits(got.b), b);
}

// Confirms that the decimal literals were read as the intended doubles. If this fails, the pinned
// results below say nothing about the conversion.
TEST(Oklab, FixtureInputBitsAreTheDecimalOnes) {
    EXPECT_EQ(bits(kFixture.r), 0x4063bcac083126e9u);
    EXPECT_EQ(bits(kFixture.g), 0x4062d849ba5e353fu);
    EXPECT_EQ(bits(kFixture.b), 0x40587f9db22d0e56u);
}

TEST(Oklab, PortableFixtureUnderBothCubeRoots) {
    for (const auto profile : {ColorMathProfile::legacy_portable, ColorMathProfile::rounded_portable}) {
        const Oklab lab = corv::srgb_to_oklab(kFixture, profile);
        expect_bits(lab, kFixtureL, kPortableA, kFixtureB);
        EXPECT_EQ(corv::oklab_to_hex(lab, profile), "#9e9762");
        EXPECT_EQ(corv::oklab_to_hex_portable(lab), "#9e9762");
    }
    // The flag selects the cube root, true for the rounded one. For this colour both roots lead to
    // the same bits, so these lines cannot tell them apart.
    expect_bits(corv::srgb_to_oklab_portable(kFixture, true), kFixtureL, kPortableA, kFixtureB);
    expect_bits(corv::srgb_to_oklab_portable(kFixture, false), kFixtureL, kPortableA, kFixtureB);
}

TEST(Oklab, StaticFixtureWithACorrectlyRoundedRuntimePow) {
    const Oklab lab = corv::srgb_to_oklab_with(kFixture, &correctly_rounded_runtime_pow, true);
    expect_bits(lab, kFixtureL, kStaticA, kFixtureB);
    EXPECT_EQ(corv::oklab_to_hex_with(lab, &correctly_rounded_runtime_pow), "#9e9762");
    // The same from the pinned linear cone values.
    const Oklab from_cones = corv::oklab_from_cone_roots(corv::cbrt_rounded(0.31241989853864205),
                                                       corv::cbrt_rounded(0.295381206642507),
                                                       corv::cbrt_rounded(0.19396099871428277));
    expect_bits(from_cones, kFixtureL, kStaticA, kFixtureB);
}

// The C runtime's power function may differ between platforms, so no bits are pinned here. The
// profile is compared with the explicit call instead, which shows that each static profile uses
// that function together with its own cube root.
TEST(Oklab, StaticFormsUseTheCRuntimePow) {
    const Oklab via_profile = corv::srgb_to_oklab(kFixture, ColorMathProfile::rounded_static);
    const Oklab via_pow = corv::srgb_to_oklab_with(kFixture, &corv::c_runtime_pow, true);
    expect_bits(via_profile, bits(via_pow.L), bits(via_pow.a), bits(via_pow.b));
    const Oklab legacy = corv::srgb_to_oklab(kFixture, ColorMathProfile::legacy_static);
    const Oklab legacy_via_pow = corv::srgb_to_oklab_with(kFixture, &corv::c_runtime_pow, false);
    expect_bits(legacy, bits(legacy_via_pow.L), bits(legacy_via_pow.a), bits(legacy_via_pow.b));
    const Oklab lab = {0.62, 0.11, -0.07};
    EXPECT_EQ(corv::oklab_to_hex(lab, ColorMathProfile::rounded_static), corv::oklab_to_hex_with(lab, &corv::c_runtime_pow));
    EXPECT_EQ(corv::oklab_to_hex(lab, ColorMathProfile::legacy_static), corv::oklab_to_hex_static(lab));
}

TEST(Oklab, LinearTablePinnedEntries) {
    const auto& t = corv::LINEAR_SRGB_TABLE;
    EXPECT_EQ(bits(t[0]), bits(0.0));
    EXPECT_EQ(t[255], 1.0);
    // Entries 0 to 10 lie on the linear segment of the curve and need no power function; 10/255 is
    // about 0.039 and 11/255 about 0.043, with the bend in between.
    for (int i = 0; i <= 10; ++i) EXPECT_EQ(bits(t[i]), bits((i / 255.0) / 12.92)) << i;
    EXPECT_EQ(bits(t[41]), 0x3f96b4c0380d2defu);
    // Ties the literal used as the base of entry 41 in the next test to the formula that produces
    // it.
    EXPECT_EQ((41 / 255.0 + 0.055) / 1.055, 0.204534894526531);
}

TEST(Oklab, LinearTablePowerEntriesAreCorrectlyRounded) {
    for (int i = 11; i < 256; ++i) {
        if (i == 41) continue;  // pinned one unit above, checked above
        const double base = (i / 255.0 + 0.055) / 1.055;
        const double want = corv_test::correctly_rounded_pow(base, 2.4);
        // The reference returns NaN when it cannot decide the rounding. Stopping here keeps that
        // apart from a wrong table entry.
        ASSERT_FALSE(std::isnan(want)) << "reference undecided at " << i;
        EXPECT_EQ(bits(corv::LINEAR_SRGB_TABLE[i]), bits(want)) << i;
    }
    // Adding one to the bits of a positive double gives the next larger double, so entry 41 must
    // be exactly one unit above the correctly rounded power.
    EXPECT_EQ(from_bits(bits(corv_test::correctly_rounded_pow(0.204534894526531, 2.4)) + 1), corv::LINEAR_SRGB_TABLE[41]);
}

// A runtime pow that returns the table's values at the decoding bases of integer channels.
double table_pow(double x, double y) {
    EXPECT_EQ(y, 2.4);
    for (int i = 0; i < 256; ++i) {
        if ((i / 255.0 + 0.055) / 1.055 == x) return corv::LINEAR_SRGB_TABLE[i];
    }
    ADD_FAILURE() << "not a decoding base: " << x;
    return std::numeric_limits<double>::quiet_NaN();
}

TEST(Oklab, FromRgbBytesEqualsTheStaticRoundedConversionOfTheTable) {
    std::mt19937 rng(3);
    for (int n = 0; n < 3000; ++n) {
        // The cast keeps the low eight bits of the draw, so every byte value can occur.
        const auto r = static_cast<std::uint8_t>(rng());
        const auto g = static_cast<std::uint8_t>(rng());
        const auto b = static_cast<std::uint8_t>(rng());
        const Oklab want = corv::srgb_to_oklab_with({double(r), double(g), double(b)}, &table_pow, true);
        expect_bits(corv::oklab_from_rgb_bytes(r, g, b), bits(want.L), bits(want.a), bits(want.b));
    }
    // Greys at the places where the table changes its rule: both ends, the two sides of the linear
    // segment's limit, and the pinned entry 41.
    for (const int v : {0, 10, 11, 41, 255}) {
        const auto c = static_cast<std::uint8_t>(v);
        const Oklab want = corv::srgb_to_oklab_with({double(v), double(v), double(v)}, &table_pow, true);
        expect_bits(corv::oklab_from_rgb_bytes(c, c, c), bits(want.L), bits(want.a), bits(want.b));
    }
}

TEST(Oklab, ColourTextsOfExtremesAndNaN) {
    struct Case {
        Oklab lab;
        const char* text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN channel is encoded as 0.0 * 1.055 - 0.055, which is negative and clamps to byte 0;
    // that is why the NaN rows give black and not some arbitrary colour.
    const Case cases[] = {
        {{1.0, 0.0, 0.0}, "#ffffff"},
        {{0.0, 0.0, 0.0}, "#000000"},
        {{5.0, 0.0, 0.0}, "#ffffff"},
        {{-3.0, 0.0, 0.0}, "#000000"},
        {{0.6, 2.0, 2.0}, "#ff0000"},  // far outside the gamut: clamped per channel
        {{0.6, 0.0, 2.0}, "#ffff00"},
        {{0.6, 0.5, -0.5}, "#ff00ff"},
        {{3.0, 3.0, 3.0}, "#ff0000"},
        {{nan, 0.0, 0.0}, "#000000"},     // NaN reaches every channel
        {{0.5, nan, 0.0}, "#000000"},
        {{0.5, 0.0, nan}, "#000000"},
    };
    for (const auto& c : cases) {
        for (const auto profile : {ColorMathProfile::rounded_portable, ColorMathProfile::rounded_static}) {
            EXPECT_EQ(corv::oklab_to_hex(c.lab, profile), c.text) << c.lab.L << " " << c.lab.a << " " << c.lab.b;
        }
    }
}

TEST(Oklab, ColourTextIsSevenLowerCaseBytesAndRoundTripsBytes) {
    std::mt19937 rng(9);
    for (int n = 0; n < 2000; ++n) {
        const int r = static_cast<int>(rng() % 256), g = static_cast<int>(rng() % 256), b = static_cast<int>(rng() % 256);
        const Oklab lab = corv::srgb_to_oklab_portable({double(r), double(g), double(b)}, true);
        const std::string text = corv::oklab_to_hex_portable(lab);
        ASSERT_EQ(text.size(), 7u);
        // Room for the number sign, six digits and the terminating zero.
        char want[8];
        std::snprintf(want, sizeof want, "#%02x%02x%02x", r, g, b);
        EXPECT_EQ(text, want);
    }
}

TEST(Oklab, ChannelEncodingBoundaries) {
    // The linear segment includes its end point.
    EXPECT_EQ(bits(corv::srgb_encode_channel(0.0031308, &corv::portable_pow)), bits(0.0031308 * 12.92));
    EXPECT_EQ(bits(corv::srgb_encode_channel(0.5, &corv::portable_pow)),
              bits(corv::portable_pow(0.5, 0.4166666666666667) * 1.055 - 0.055));
    // The power term counts as zero for NaN, so the result is the finite value -0.055. The byte
    // conversion then needs no NaN from here, though it must still accept one, as the table below
    // shows.
    EXPECT_EQ(bits(corv::srgb_encode_channel(std::numeric_limits<double>::quiet_NaN(), &corv::portable_pow)),
              bits(0.0 * 1.055 - 0.055));
    EXPECT_EQ(bits(0.4166666666666667), 0x3fdaaaaaaaaaaaabu);

    struct Case {
        double encoded;
        int byte;
    };
    // Halves round up: 127.5 gives 128, 0.5 gives 1 and 254.5 gives 255, whereas rounding to even
    // would turn the last two into 0 and 254. Values beyond either end are clamped, and NaN
    // becomes 0.
    const Case cases[] = {
        {127.5 / 255.0, 128},  {0.0, 0},   {1.0, 255},  {1.5, 255},  {-0.2, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0}, {0.5 / 255.0, 1}, {0.49 / 255.0, 0}, {254.5 / 255.0, 255},
    };
    for (const auto& c : cases) EXPECT_EQ(corv::srgb_channel_byte(c.encoded), c.byte) << c.encoded;
}

TEST(Oklab, DecodingLinearSegmentAndNaN) {
    // 10/255 is inside the linear segment, 11/255 beyond it.
    EXPECT_EQ(bits(corv::linear_from_srgb_channel(10.0, ColorMathProfile::rounded_portable)), bits((10 / 255.0) / 12.92));
    EXPECT_EQ(bits(corv::linear_from_srgb_channel(11.0, ColorMathProfile::rounded_portable)),
              bits(corv::portable_pow((11 / 255.0 + 0.055) / 1.055, 2.4)));
    EXPECT_EQ(bits(corv::linear_from_srgb_channel(150.759, ColorMathProfile::legacy_portable)), 0x3fd3bc95f9f1ca7eu);
    EXPECT_TRUE(std::isnan(corv::linear_from_srgb_channel(std::numeric_limits<double>::quiet_NaN(),
                                                        ColorMathProfile::rounded_portable)));
    // One NaN channel is enough to make all three results NaN, because each cone value mixes red,
    // green and blue.
    const Oklab lab = corv::srgb_to_oklab_portable({std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0}, true);
    EXPECT_TRUE(std::isnan(lab.L) && std::isnan(lab.a) && std::isnan(lab.b));
    // Values outside 0..255 are converted without complaint.
    const Oklab bright = corv::srgb_to_oklab_portable({300.0, -20.0, 255.0}, true);
    EXPECT_TRUE(std::isfinite(bright.L));
}

}  // namespace

namespace {

// The byte-channel halves that the footprint sampling uses must give the bits of the whole
// conversion, under every profile, and the packed inverse the text's bytes.
TEST(Oklab, ByteHalvesAndPackedInverseAgreeWithTheWholeConversion) {
    std::mt19937 rng(7);
    for (const auto profile : {ColorMathProfile::legacy_static, ColorMathProfile::rounded_static,
                               ColorMathProfile::legacy_portable, ColorMathProfile::rounded_portable}) {
        // Built once for each profile, because the decoded values depend on the profile's power
        // function.
        const std::array<double, 256> linear = corv::linear_channel_table(profile);
        for (int i = 0; i < 3000; ++i) {
            // The first eight colours are black or white with one channel flipped: i = 0 gives
            // 0000ff, i = 1 gives ff00ff, i = 2 gives ff0000, and so on through the six saturated
            // corners, with the first two repeated. The rest are random 24-bit values.
            const std::uint32_t rgb = i < 8 ? (i & 1 ? 0xffffffu : 0u) ^ (0x0000ffu << (8 * (i % 3))) : rng() & 0xffffffu;
            const std::uint32_t r = rgb >> 16, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
            const Oklab whole = corv::srgb_to_oklab({double(r), double(g), double(b)}, profile);
            const Oklab halves = corv::oklab_from_linear_channels(linear[r], linear[g], linear[b], profile);
            ASSERT_EQ(bits(halves.L), bits(whole.L)) << std::hex << rgb;
            ASSERT_EQ(bits(halves.a), bits(whole.a)) << std::hex << rgb;
            ASSERT_EQ(bits(halves.b), bits(whole.b)) << std::hex << rgb;
            const std::uint32_t packed = corv::oklab_to_rgb24(whole, profile);
            ASSERT_EQ(corv::rgb24_hex(packed), corv::oklab_to_hex(whole, profile));
        }
    }
    // Each byte here is below 16, so a missing leading zero would show.
    EXPECT_EQ(corv::rgb24_hex(0x0a0b0cu), "#0a0b0c");
    EXPECT_EQ(corv::rgb24_hex(0xffffffu), "#ffffff");
}

// Kept out of line so that the vector code stays in this one function, which the test calls only
// after checking that the processor supports it.
[[gnu::noinline, CORV_LANES_TARGET]] Oklab oklab_in_lanes(double r, double g, double b) {
    // The aligned store needs a 32-byte boundary and would fault without it. The first three lanes
    // hold L, a and b; the fourth is ignored.
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, corv::oklab_lanes_from_linear(r, g, b));
    return {lanes[0], lanes[1], lanes[2]};
}

// The lane form must give the scalar conversion's bits for decoded bytes under both decodings:
// every red and green with blues at the ends and the middle of the range (black among them, whose
// cone values are zero and leave the lanes' fast path).
TEST(Oklab, LaneConversionEqualsTheScalarOne) {
    if (!corv::has_root_lanes()) GTEST_SKIP() << "no AVX2 with FMA here";
    // Only the two rounded profiles appear, since the scalar side is called with the rounded cube
    // root.
    for (const auto profile : {ColorMathProfile::rounded_static, ColorMathProfile::rounded_portable}) {
        const std::array<double, 256> linear = corv::linear_channel_table(profile);
        int failures = 0;
        for (int r = 0; r < 256; ++r)
            for (int g = 0; g < 256; ++g)
                for (const int b : {0, 1, 2, 63, 127, 128, 200, 254, 255}) {
                    const Oklab want = corv::oklab_from_linear(linear[r], linear[g], linear[b], true);
                    const Oklab got = oklab_in_lanes(linear[r], linear[g], linear[b]);
                    // The counter sits behind the comparison, so it rises only on a mismatch. All
                    // mismatches are counted but just the first five are printed, which keeps the
                    // output short over 589,824 colours per profile.
                    if ((bits(got.L) != bits(want.L) || bits(got.a) != bits(want.a) || bits(got.b) != bits(want.b)) &&
                        ++failures <= 5)
                        ADD_FAILURE() << "profile " << int(corv::color_math_profile_index(profile)) << " colour " << r << ", " << g
                                      << ", " << b;
                }
        EXPECT_EQ(failures, 0);
    }
}

// Both searches keep the first of equally near rows and let a later row win only when strictly
// nearer; the one over records reads each row's colour through the given member.
TEST(Oklab, NearestColourKeepsTheFirstOfEquallyNearRows) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<Oklab> rows;
        Oklab to;
        std::size_t nearest;
    };
    // In the tie row 0.4 and 0.6 are, as doubles, exactly equally far from 0.5, so the order of
    // the rows alone decides. A NaN distance is never less than another and nothing is less than
    // it: a NaN first row therefore stays the answer, and a later one is passed over.
    const std::vector<Case> cases = {
        {"one row", {{0.5, 0, 0}}, {0.1, 0.1, 0.1}, 0},
        {"nearest last", {{0.9, 0, 0}, {0.6, 0, 0}, {0.5, 0, 0.01}}, {0.5, 0, 0}, 2},
        {"a tie goes to the earlier row", {{0.9, 0, 0}, {0.4, 0, 0}, {0.6, 0, 0}}, {0.5, 0, 0}, 1},
        {"the same colour twice", {{0.2, 0.1, 0}, {0.5, 0, 0}, {0.5, 0, 0}}, {0.5, 0, 0}, 1},
        {"nearer by b alone", {{0.5, 0, 0.2}, {0.5, 0, -0.1}}, {0.5, 0, 0}, 1},
        {"a first row at a NaN distance stays", {{kNaN, 0, 0}, {0.5, 0, 0}}, {0.5, 0, 0}, 0},
        {"a later row at a NaN distance never wins", {{0.7, 0, 0}, {kNaN, 0, 0}, {0.6, 0, 0}}, {0.5, 0, 0}, 2},
    };
    // The tag comes before the colour, so a search that read records as if they were bare colours
    // would compare the wrong numbers.
    struct Record {
        int tag;
        Oklab lab;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(corv::nearest_oklab(c.rows, c.to), c.nearest);
        std::vector<Record> records;
        for (const Oklab& lab : c.rows) records.push_back({7, lab});
        EXPECT_EQ(corv::nearest_oklab(std::span<const Record>(records), c.to,
                                      [](const Record& r) -> const Oklab& { return r.lab; }),
                  c.nearest);
    }
}

}  // namespace
