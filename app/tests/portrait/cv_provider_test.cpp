// The built CV provider library, opened with dlopen as the engine opens it, through the wrappers.

#include <dlfcn.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "common/reason.hpp"
#include "portrait/cv_operations.hpp"
#include "portrait/portrait_planes.hpp"
#include "portrait/test_planes.hpp"

namespace corv {
namespace {

using test::count_set;
using test::reason;

// Opens the library once for the whole suite and shares its entries between the tests. The entries
// point into the library, so they are valid only between set-up and tear-down.
class CvProviderLibrary : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // RTLD_NOW resolves all symbols at once, so an unresolved one fails here and not in the
        // middle of a test. RTLD_LOCAL keeps the library's symbols out of later lookups.
        handle_ = dlopen(CORV_CV_PROVIDER_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        auto entries = resolve_cv_provider_entries([](const char* name) { return dlsym(handle_, name); });
        ASSERT_TRUE(entries.has_value()) << reason(entries);
        cv_ = *entries;
    }
    static void TearDownTestSuite() {
        // The handle is null when opening failed, and tear-down still runs then.
        if (handle_) dlclose(handle_);
        handle_ = nullptr;
    }
    static inline void* handle_ = nullptr;
    static inline CvProviderEntries cv_{};
};

// Row-major index of a pixel, for example (320, 200) at 200 * 640 + 320 = 128320. The casts come
// before the multiplication.
std::size_t cv_at(int x, int y) { return static_cast<std::size_t>(y) * kPortraitSide + static_cast<std::size_t>(x); }

// Checks the blur by properties that hold for any normalised, symmetric kernel, then calls the
// entry directly for its own refusals.
TEST_F(CvProviderLibrary, GaussianKeepsConstantsAndMass) {
    // A flat plane must stay flat up to its borders. Weights that do not sum to 1, or edges that
    // lose weight, would show as a drop below 200.
    const auto constant = gaussian_blur640(cv_.gaussian640, FloatPlane(kPortraitPlaneSize, 200.0f), 7.0);
    ASSERT_TRUE(constant.has_value()) << constant.error();
    for (const float v : *constant) ASSERT_NEAR(v, 200.0f, 1e-4f);

    for (const double sigma : {0.5, 2.0, 6.0}) {
        FloatPlane impulse(kPortraitPlaneSize, 0.0f);
        // The impulse lies far from the borders. The widest kernel here reaches 24 pixels, so no
        // weight is folded back and the total must stay 1.
        impulse[cv_at(320, 200)] = 1.0f;
        const auto blurred = gaussian_blur640(cv_.gaussian640, impulse, sigma);
        ASSERT_TRUE(blurred.has_value());
        // Summed in double, because adding 409600 floats in float could itself exceed the
        // tolerance.
        double total = 0;
        for (const float v : *blurred) total += v;
        EXPECT_NEAR(total, 1.0, 1e-6) << sigma;
        // Mirrored positions must agree to the bit, and the next line asks the same of 3 pixels
        // down and 3 pixels right, which ties the two passes to the same weights.
        EXPECT_EQ((*blurred)[cv_at(321, 200)], (*blurred)[cv_at(319, 200)]) << sigma;
        EXPECT_EQ((*blurred)[cv_at(320, 203)], (*blurred)[cv_at(323, 200)]) << sigma;
    }
    // The provider's own range, beyond the wrapper's.
    const FloatPlane plane(kPortraitPlaneSize, 1.0f);
    FloatPlane out(kPortraitPlaneSize, 0.0f);
    // A sigma of 40 is refused by the wrapper before it reaches the provider, so the provider's
    // own check can be tested just by a direct call.
    EXPECT_EQ(cv_.gaussian640(plane.data(), plane.size(), 40.0, out.data(), out.size()), KV_CV_BAD_PARAMETER);
    EXPECT_EQ(cv_.gaussian640(plane.data(), 409599, 1.0, out.data(), out.size()), KV_CV_BAD_LENGTH);
}

// The blur is the plain two-pass sum to the bit, whatever width its kernels run at: each pixel's
// row taps over the mirrored row, then its column taps over those sums, all in double, and one
// rounding to float. Edge rows and columns reach through the mirror. (On these planes the double
// sums round alike in either tap order, so the order itself is not what this checks.)
TEST_F(CvProviderLibrary, GaussianIsThePlainTwoPassSum) {
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> value(0.0f, 255.0f);
    FloatPlane plane(kPortraitPlaneSize);
    for (float& v : plane) v = value(rng);
    // Reflects about the edge pixel without repeating it: -1 becomes 1 and 640 becomes 638. One
    // reflection is enough as long as the radius is below the side, and here it is at most 24.
    const auto mirror = [](int i) { return i < 0 ? -i : i >= kPortraitSide ? 2 * (kPortraitSide - 1) - i : i; };
    for (const double sigma : {0.5, 1.3, 6.0}) {
        const auto blurred = gaussian_blur640(cv_.gaussian640, plane, sigma);
        ASSERT_TRUE(blurred.has_value()) << blurred.error();
        // The kernel reaches 4 sigma to each side, rounded up: sigma 1.3 gives a radius of 6 and
        // 13 taps, sigma 6 gives 24 and 49.
        const int radius = static_cast<int>(std::ceil(4.0 * sigma));
        const int taps = 2 * radius + 1;
        std::vector<double> weights(static_cast<std::size_t>(taps));
        double total = 0;
        for (int k = 0; k < taps; ++k) {
            const double d = static_cast<double>(k - radius);
            weights[k] = std::exp(-(d * d) / (2.0 * sigma * sigma));
            total += weights[k];
        }
        // Dividing by the sum makes the cut-off weights add up to 1 again.
        for (double& w : weights) w /= total;
        // The sums of the first pass stay in double. Rounding them to float here would round twice
        // and no longer match to the bit.
        std::vector<double> rows(kPortraitPlaneSize);
        for (int y = 0; y < kPortraitSide; ++y) {
            for (int x = 0; x < kPortraitSide; ++x) {
                double sum = 0;
                for (int k = 0; k < taps; ++k)
                    sum += weights[k] * static_cast<double>(plane[cv_at(mirror(x + k - radius), y)]);
                rows[cv_at(x, y)] = sum;
            }
        }
        std::size_t differing = 0;
        for (int y = 0; y < kPortraitSide; ++y) {
            for (int x = 0; x < kPortraitSide; ++x) {
                double sum = 0;
                for (int k = 0; k < taps; ++k) sum += weights[k] * rows[cv_at(x, mirror(y + k - radius))];
                const float expected = static_cast<float>(sum);
                const float got = (*blurred)[cv_at(x, y)];
                // memcmp compares the bits, which also tells negative from positive zero. The
                // counter rises for each differing pixel, but just the first four are printed.
                if (std::memcmp(&expected, &got, sizeof got) != 0 && differing++ < 4)
                    ADD_FAILURE() << "sigma " << sigma << " at (" << x << ", " << y << "): " << got << " for " << expected;
            }
        }
        EXPECT_EQ(differing, 0u) << sigma;
    }
}

TEST_F(CvProviderLibrary, DistancesAreExactlyEuclidean) {
    BytePlane mask(kPortraitPlaneSize, 1);
    // With a single unset pixel the whole field has a closed form, the distance to (100, 400). At
    // (0, 0) that is the root of 10000 + 160000.
    mask[cv_at(100, 400)] = 0;
    const auto field = distance_field640(cv_.distance640, mask);
    ASSERT_TRUE(field.has_value()) << field.error();
    for (int y = 0; y < kPortraitSide; y += 7) {
        for (int x = 0; x < kPortraitSide; x += 5) {
            // The squared distance is a whole number that double holds exactly, so the root
            // rounded to float can be compared for equality.
            const float expected = static_cast<float>(std::sqrt(static_cast<double>((x - 100) * (x - 100) + (y - 400) * (y - 400))));
            ASSERT_EQ((*field)[cv_at(x, y)], expected) << x << "," << y;
        }
    }
    const auto full = distance_field640(cv_.distance640, BytePlane(kPortraitPlaneSize, 1));
    ASSERT_TRUE(full.has_value());
    // Without any unset pixel there is no distance to measure, and the field holds 1000
    // throughout. That is more than any real distance in the frame, whose diagonal is about 903.7.
    for (const float v : *full) ASSERT_EQ(v, 1000.0f);
    const auto empty = distance_field640(cv_.distance640, BytePlane(kPortraitPlaneSize, 0));
    ASSERT_TRUE(empty.has_value());
    for (const float v : *empty) ASSERT_EQ(v, 0.0f);

    // A random mask against every unset pixel of a window around each probe.
    std::mt19937 rng(11);
    BytePlane sparse(kPortraitPlaneSize, 1);
    // Draws may hit the same pixel twice, so the mask holds at most 300 unset pixels and at least
    // one.
    for (int i = 0; i < 300; ++i) sparse[std::uniform_int_distribution<std::size_t>(0, kPortraitPlaneSize - 1)(rng)] = 0;
    const auto d = distance_field640(cv_.distance640, sparse);
    ASSERT_TRUE(d.has_value());
    // The unset pixels are collected once, so that each probe can be compared with all of them.
    std::vector<std::pair<int, int>> unset;
    for (int y = 0; y < kPortraitSide; ++y) {
        for (int x = 0; x < kPortraitSide; ++x) {
            if (!sparse[cv_at(x, y)]) unset.emplace_back(x, y);
        }
    }
    for (int probe = 0; probe < 400; ++probe) {
        const int x = std::uniform_int_distribution<int>(0, 639)(rng);
        const int y = std::uniform_int_distribution<int>(0, 639)(rng);
        // A value of -1 means that nothing was found yet. At least one pixel is unset, so the root
        // below never sees it.
        long best = -1;
        for (const auto& [ux, uy] : unset) {
            const long d2 = static_cast<long>(ux - x) * (ux - x) + static_cast<long>(uy - y) * (uy - y);
            if (best < 0 || d2 < best) best = d2;
        }
        ASSERT_EQ((*d)[cv_at(x, y)], static_cast<float>(std::sqrt(static_cast<double>(best)))) << x << "," << y;
    }
}

// A small shape on an empty frame (the masks the stages give): rows far from it hold nothing, and
// the rows it covers are exact, also at the frame's first and last rows.
TEST_F(CvProviderLibrary, SmallShapesOnAnEmptyFrame) {
    BytePlane mask(kPortraitPlaneSize, 0);
    // Keeps the set pixels as a list, which the dilation check below walks instead of the whole
    // frame.
    std::vector<std::pair<int, int>> set;
    for (int y = 180; y <= 220; ++y) {
        for (int x = 300; x <= 340; ++x) {
            if ((x - 320) * (x - 320) + (y - 200) * (y - 200) <= 400) set.emplace_back(x, y);
        }
    }
    // Single pixels in two corners, in the last row and 60 rows below the disc's centre. The
    // frame's border does not count as unset, so the pixel at (0, 0) has distance 1 to its
    // neighbour and not less.
    for (const auto& p : {std::pair{0, 0}, std::pair{639, 0}, std::pair{5, 639}, std::pair{320, 260}}) set.push_back(p);
    for (const auto& [x, y] : set) mask[cv_at(x, y)] = 1;

    const auto distances = distance_field640(cv_.distance640, mask);
    ASSERT_TRUE(distances.has_value());
    for (int y = 0; y < kPortraitSide; ++y) {
        for (int x = 0; x < kPortraitSide; ++x) {
            long best = -1;
            if (mask[cv_at(x, y)] != 0) {
                // A window of 25 is enough: the deepest pixel is the disc's centre, and its
                // nearest unset pixel is 21 away, at (341, 200) for one.
                for (int v = std::max(y - 25, 0); v <= std::min(y + 25, kPortraitLast); ++v) {
                    for (int u = std::max(x - 25, 0); u <= std::min(x + 25, kPortraitLast); ++u) {
                        if (mask[cv_at(u, v)] != 0) continue;
                        const long d2 = static_cast<long>(u - x) * (u - x) + static_cast<long>(v - y) * (v - y);
                        if (best < 0 || d2 < best) best = d2;
                    }
                }
            } else {
                // An unset pixel is its own nearest unset pixel.
                best = 0;
            }
            ASSERT_EQ((*distances)[cv_at(x, y)], static_cast<float>(std::sqrt(static_cast<double>(best)))) << x << "," << y;
        }
    }

    // Size 0 must give back the mask itself, and 64 is the largest size used, since 65 is refused
    // in the last test. At 64 the grown disc and the single pixel below it merge.
    for (const int size : {0, 3, 20, 64}) {
        const auto grown = dilate_mask640(cv_.dilate640, mask, size);
        ASSERT_TRUE(grown.has_value());
        BytePlane expected(kPortraitPlaneSize, 0);
        for (const auto& [u, v] : set) {
            for (int y = std::max(v - size, 0); y <= std::min(v + size, kPortraitLast); ++y) {
                for (int x = std::max(u - size, 0); x <= std::min(u + size, kPortraitLast); ++x) {
                    // The structuring shape is a disc with its rim included, cut at the frame.
                    if ((u - x) * (u - x) + (v - y) * (v - y) <= size * size) expected[cv_at(x, y)] = 1;
                }
            }
        }
        ASSERT_EQ(*grown, expected) << "size " << size;
    }
}

// Both enlargements are, pixel for pixel and class for class, the bilinear value of the
// pixel-centre-aligned source position clamped to the edge, (1 - fy) * top + fy * bottom in double,
// clamped to 0 ... 1 (a NaN kept) and rounded to float: the alpha from 512 x 512, the six
// probability planes from 256 x 256 into pixels of six classes. The provider's own entries take any
// value, so the sources hold values beyond the unit range and NaNs too, near the edges and inside.
TEST_F(CvProviderLibrary, EnlargementsAreThePerPixelBilinearValue) {
    struct Case {
        int side;
        int classes;
        // Returns the provider's status. The entries are called directly because the alpha wrapper
        // would refuse sources outside 0 to 1.
        std::function<std::int32_t(const std::vector<float>&, std::vector<float>&)> enlarge;
    };
    const Case cases[] = {
        {512, 1, [](const std::vector<float>& in, std::vector<float>& out) {
             return cv_.alpha512_to640(in.data(), in.size(), out.data(), out.size());
         }},
        {256, 6, [](const std::vector<float>& in, std::vector<float>& out) {
             return cv_.prob640(in.data(), in.size(), out.data(), out.size());
         }},
    };
    for (const Case& c : cases) {
        const auto plane = static_cast<std::size_t>(c.side) * static_cast<std::size_t>(c.side);
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> spread(-0.25f, 1.25f);
        // The source stores one whole class plane after the other, so class k starts at k * plane.
        // The output is interleaved, with all classes of a pixel side by side.
        std::vector<float> source(plane * static_cast<std::size_t>(c.classes));
        for (float& v : source) v = spread(rng);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // The NaNs sit at the first sample, the end of the first row, a point inside and the very
        // last sample. With six classes the last one falls into the final class.
        for (const std::size_t at : {std::size_t{0}, std::size_t(c.side - 1), plane / 2 + 37, source.size() - 1})
            source[at] = nan;
        // The fill of 7 can never be an expected value, so an output the provider leaves unwritten
        // is noticed.
        std::vector<float> out(kPortraitPlaneSize * static_cast<std::size_t>(c.classes), 7.0f);
        ASSERT_EQ(c.enlarge(source, out), KV_CV_OK) << c.side;

        struct Tap {
            int lo, hi;
            double frac;
        };
        // Maps an output coordinate to its two source samples and the weight of the second. For
        // side 512, output 1 gives 1.5 * 0.8 - 0.5 = 0.7, so samples 0 and 1 with weight 0.7.
        // Output 0 gives -0.1 and clamps to 0, and output 639 gives 511.1 and clamps to 511.
        const auto tap = [&](int dst) {
            const double last = c.side - 1;
            double s = (static_cast<double>(dst) + 0.5) * c.side / 640.0 - 0.5;
            s = std::min(std::max(s, 0.0), last);
            Tap t{static_cast<int>(std::floor(s)), 0, 0};
            // At the last sample the upper neighbour would lie outside, so it falls back to the
            // same sample.
            t.hi = std::min(t.lo + 1, c.side - 1);
            t.frac = s - t.lo;
            return t;
        };
        for (int y = 0; y < 640; ++y) {
            const Tap ty = tap(y);
            for (int x = 0; x < 640; ++x) {
                const Tap tx = tap(x);
                for (int k = 0; k < c.classes; ++k) {
                    const auto at = [&](int row, int column) {
                        return static_cast<double>(source[static_cast<std::size_t>(k) * plane +
                                                          static_cast<std::size_t>(row * c.side + column)]);
                    };
                    // The products are formed even at weight 0, and 0 times NaN is NaN. A NaN
                    // therefore spreads to pixels that touch it with no weight, and the provider
                    // has to do the same.
                    const double top = (1.0 - tx.frac) * at(ty.lo, tx.lo) + tx.frac * at(ty.lo, tx.hi);
                    const double bottom = (1.0 - tx.frac) * at(ty.hi, tx.lo) + tx.frac * at(ty.hi, tx.hi);
                    const double v = (1.0 - ty.frac) * top + ty.frac * bottom;
                    // A NaN fails both comparisons and reaches the cast, which keeps it.
                    const float expected = v < 0 ? 0.0f : v > 1 ? 1.0f : static_cast<float>(v);
                    const float got = out[cv_at(x, y) * static_cast<std::size_t>(c.classes) + static_cast<std::size_t>(k)];
                    // NaNs are compared by kind, since their bit patterns are not fixed, and all
                    // other values by their bits.
                    if (std::isnan(expected)) ASSERT_TRUE(std::isnan(got)) << c.side << ": " << x << ", " << y << ", " << k;
                    else
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(expected))
                            << c.side << ": " << x << ", " << y << ", " << k;
                }
            }
        }
    }
}

// The 640 -> 256 shrink is the area average of each output pixel's footprint of 2.5 x 2.5 source
// pixels, rounded half up and at most 255, every byte: on noise, on extremes side by side and on
// a frame of values one below and one above a step.
TEST_F(CvProviderLibrary, RgbShrinkIsTheFootprintAverage) {
    // Each frame has 640 * 640 * 3 = 1228800 bytes.
    std::vector<std::vector<std::uint8_t>> frames(3, std::vector<std::uint8_t>(1228800));
    std::mt19937 rng(3);
    for (auto& byte : frames[0]) byte = static_cast<std::uint8_t>(rng() >> 24);
    // The parity of column, row and channel together makes a checkerboard of 0 and 255 that is
    // inverted from one channel to the next.
    for (std::size_t i = 0; i < frames[1].size(); ++i) frames[1][i] = ((i / 3 + i / 1920 + i % 3) % 2 == 0) ? 255 : 0;
    for (std::size_t i = 0; i < frames[2].size(); ++i) frames[2][i] = static_cast<std::uint8_t>(i % 7 < 3 ? 127 : 128);
    // Length that source pixel s shares with output pixel o on one axis. Output 1 spans 2.5 to 5,
    // so sources 2, 3 and 4 count 0.5, 1 and 1, and a pixel outside the span counts 0.
    const auto overlap = [](int o, int s) {
        const double lo = 2.5 * o;
        return std::max(0.0, std::min(lo + 2.5, s + 1.0) - std::max(lo, static_cast<double>(s)));
    };
    for (std::size_t f = 0; f < frames.size(); ++f) {
        std::vector<std::uint8_t> small(196608, 0);
        ASSERT_EQ(cv_.rgb256(frames[f].data(), frames[f].size(), small.data(), small.size()), 0);
        for (int oy = 0; oy < 256; ++oy) {
            for (int ox = 0; ox < 256; ++ox) {
                for (int c = 0; c < 3; ++c) {
                    double sum = 0;
                    // The integer division gives the first source row touched, and three rows
                    // always cover 2.5. Output 1 reads rows 2 to 4 and output 255 reads rows 637
                    // to 639.
                    for (int sy = oy * 5 / 2; sy <= std::min(639, oy * 5 / 2 + 2); ++sy)
                        for (int sx = ox * 5 / 2; sx <= std::min(639, ox * 5 / 2 + 2); ++sx)
                            sum += overlap(oy, sy) * overlap(ox, sx) * frames[f][static_cast<std::size_t>((sy * 640 + sx) * 3 + c)];
                    // The footprint's area is 2.5 * 2.5 = 6.25. The weights are multiples of 0.25,
                    // so the sum is exact in double and a half really rounds up.
                    const double expected = std::min(255.0, std::floor(sum / 6.25 + 0.5));
                    ASSERT_EQ(small[static_cast<std::size_t>((oy * 256 + ox) * 3 + c)], expected)
                        << "frame " << f << ": " << ox << ", " << oy << ", " << c;
                }
            }
        }
    }
}

// Runs the enlargements on the kind of input the stages produce, values from 0 to 1 and six
// classes that sum to 1, and adds hand-computed pixels of the shrink.
TEST_F(CvProviderLibrary, EnlargementsStayInRangeAndNormalised) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> alpha(262144);
    for (float& v : alpha) v = unit(rng);
    alpha[0] = 1.0f;
    alpha[1] = 0.0f;
    const auto enlarged = resize_subject_alpha(cv_.alpha512_to640, alpha);
    ASSERT_TRUE(enlarged.has_value()) << enlarged.error();
    // The corner pixel's source position clamps to the corner sample.
    EXPECT_EQ((*enlarged)[0], 1.0f);

    std::vector<float> planes(393216);
    for (std::size_t p = 0; p < 65536; ++p) {
        float w[6];
        float s = 0;
        // Draws the weight and adds it to the sum in one step. The division below then makes the
        // six classes of each source pixel sum to 1.
        for (float& v : w) s += (v = unit(rng) * unit(rng));
        for (int c = 0; c < 6; ++c) planes[static_cast<std::size_t>(c) * 65536 + p] = w[c] / s;
    }
    // Six values for each of the 409600 output pixels.
    std::vector<float> full(2457600, 0.0f);
    ASSERT_EQ(cv_.prob640(planes.data(), planes.size(), full.data(), full.size()), 0);
    for (std::size_t p = 0; p < kPortraitPlaneSize; ++p) {
        // Bilinear weights sum to 1 and are the same for all six classes, so the classes must
        // still sum to 1. The tolerance covers the rounding to float.
        float s = 0;
        for (int c = 0; c < 6; ++c) {
            const float v = full[p * 6 + static_cast<std::size_t>(c)];
            ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
            s += v;
        }
        ASSERT_NEAR(s, 1.0f, 1e-5f) << p;
    }

    std::vector<std::uint8_t> frame(1228800);
    // The left half is 10 and the right half 250, with the step exactly at column 320. The three
    // lines after it change just the red of the first three pixels of row 0.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>((i / 3) % 640 < 320 ? 10 : 250);
    frame[0] = 0;
    frame[3] = 0;
    frame[6] = 1;
    std::vector<std::uint8_t> small(196608, 0);
    ASSERT_EQ(cv_.rgb256(frame.data(), frame.size(), small.data(), small.size()), 0);
    // Red of (0, 0): rows 0, 1 (weight 1) and 2 (0.5); row 0 holds 0, 0, 1 and rows 1, 2 hold 10s:
    // (0 + 0 + 0.5 + 2.5 * 10 + 1.25 * 10) / 6.25 = 6.08 -> 6.
    EXPECT_EQ(small[0], 6);
    // Green was not touched at those pixels, so its average stays 10.
    EXPECT_EQ(small[1], 10);
    EXPECT_EQ(small[3 * 255], 250);
    // Output 128 spans source columns 320 ... 322.5, all 250; output 127 spans 317.5 ... 320.
    EXPECT_EQ(small[3 * (100 * 256 + 128)], 250);
    // The footprint ends exactly at column 320 and must take nothing from the bright side.
    EXPECT_EQ(small[3 * (100 * 256 + 127)], 10);
}

TEST_F(CvProviderLibrary, PathsAndDilation) {
    const std::vector<LandmarkPoint> square = {{10, 10}, {20, 10}, {20, 20}, {10, 20}};
    const auto filled = rasterize_path640(cv_.path640, square, kPathFill, 1);
    ASSERT_TRUE(filled.has_value()) << filled.error();
    // The fill includes the outline: columns and rows 10 to 20 give 11 * 11 = 121 pixels.
    EXPECT_EQ(count_set(*filled), 121u);
    EXPECT_EQ((*filled)[cv_at(10, 10)], 1);
    EXPECT_EQ((*filled)[cv_at(20, 20)], 1);
    EXPECT_EQ((*filled)[cv_at(21, 15)], 0);

    // A stroke of width 3 along row 50 from x = 10 to 30: rows 49 ... 51, plus round ends that reach
    // one pixel beyond each end (the end pixel's diagonal neighbours lie within 1.5).
    const std::vector<LandmarkPoint> row = {{10, 50}, {30, 50}};
    const auto stroke = rasterize_path640(cv_.path640, row, kPathStroke, 3);
    ASSERT_TRUE(stroke.has_value());
    EXPECT_EQ(count_set(*stroke), 3u * 21u + 6u);
    EXPECT_EQ((*stroke)[cv_at(9, 49)], 1);
    EXPECT_EQ((*stroke)[cv_at(8, 50)], 0);
    EXPECT_EQ((*stroke)[cv_at(20, 52)], 0);

    // A polygon reaching far outside the frame fills the frame's part of it.
    const std::vector<LandmarkPoint> big = {{-10000, -10000}, {10000, -10000}, {10000, 10000}, {-10000, 10000}};
    const auto everything = rasterize_path640(cv_.path640, big, kPathFill, 1);
    ASSERT_TRUE(everything.has_value());
    EXPECT_EQ(count_set(*everything), kPortraitPlaneSize);
    // An unknown mode is the provider's refusal.
    EXPECT_EQ(reason(rasterize_path640(cv_.path640, square, 2, 1)), "Native rasterization refused:-2");

    BytePlane one(kPortraitPlaneSize, 0);
    // A set pixel of 255 counts the same as one of 1 in the dilation's input.
    one[cv_at(300, 300)] = 255;
    const auto dilated = dilate_mask640(cv_.dilate640, one, 3);
    ASSERT_TRUE(dilated.has_value());
    // A disc of radius 3 holds the 29 offsets whose squares sum to at most 9. That takes in (3, 0)
    // with 9 and (2, 2) with 8, and leaves out (3, 1) with 10.
    EXPECT_EQ(count_set(*dilated), 29u);
    EXPECT_EQ((*dilated)[cv_at(303, 300)], 1);
    EXPECT_EQ((*dilated)[cv_at(302, 302)], 1);
    EXPECT_EQ((*dilated)[cv_at(303, 301)], 0);
    const auto same = dilate_mask640(cv_.dilate640, one, 0);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(count_set(*same), 1u);
    // Even at size 0 the output is binary: the input value 255 comes back as 1.
    EXPECT_EQ((*same)[cv_at(300, 300)], 1);
    // The wrapper passes the size on, and the refusal carries the provider's own status.
    EXPECT_EQ(reason(dilate_mask640(cv_.dilate640, one, 65)), "Native dilation refused:-2");
}

}  // namespace
}  // namespace corv
