// The validating wrappers of the CV provider, against a stand-in provider whose entries return a
// chosen status or write chosen output, and the reading of native failure texts.

#include "portrait/cv_operations.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/reason.hpp"
#include "portrait/portrait_planes.hpp"

namespace corv {
namespace {

using test::reason;

// What the stand-in entries do on their next call.
struct FakeCvProvider {
    std::int32_t status = 0;
    float fill = 0.0f;           // written to the first output value of float outputs
    // Counts entries reached, which proves that a refused input was stopped by the wrapper and not
    // by the provider.
    std::uint64_t calls = 0;
    std::uint64_t last_count = 0;
};
// The entries are plain function pointers without a context argument, so their settings have to
// live in a global. The fixture resets it.
FakeCvProvider fake_cv;

// Records the point count it was given, so a test can see that the wrapper passed the true length.
// The output is written even when the status is a failure.
int32_t fake_path(const double*, uint64_t count, int32_t, int32_t, uint8_t* out, uint64_t) {
    ++fake_cv.calls;
    fake_cv.last_count = count;
    out[0] = 1;
    return fake_cv.status;
}
int32_t fake_dilate(const uint8_t*, uint64_t, int32_t, uint8_t* out, uint64_t) {
    ++fake_cv.calls;
    out[0] = 1;
    return fake_cv.status;
}
// Writes a single value, so one bad number in a plane of 409600 must be enough for a wrapper to
// refuse the output.
int32_t fake_gaussian(const float*, uint64_t, double, float* out, uint64_t) {
    ++fake_cv.calls;
    out[0] = fake_cv.fill;
    return fake_cv.status;
}
int32_t fake_distance(const uint8_t*, uint64_t, float* out, uint64_t) {
    ++fake_cv.calls;
    out[0] = fake_cv.fill;
    return fake_cv.status;
}
int32_t fake_alpha(const float*, uint64_t, float* out, uint64_t) {
    ++fake_cv.calls;
    out[0] = fake_cv.fill;
    return fake_cv.status;
}

class CvOperations : public ::testing::Test {
protected:
    // A status or fill left by one test would change the outcome of the next.
    void SetUp() override { fake_cv = FakeCvProvider{}; }
};

// Makes n equal points, because these tests depend on the count and the range of x and not on the
// shape.
std::vector<LandmarkPoint> path_of(std::size_t n, double x = 1.0) { return std::vector<LandmarkPoint>(n, {x, 2.0}); }

TEST_F(CvOperations, PathPointsAndCoordinates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<LandmarkPoint> points;
        bool accepted;
    };
    // Both limits are tested from both sides. From 2 to 5000 points are accepted, and coordinates
    // up to 10000 in magnitude with the limit included.
    const Case cases[] = {
        {"1 point", path_of(1), false},
        {"2 points", path_of(2), true},
        {"5,000 points", path_of(5000), true},
        {"5,001 points", path_of(5001), false},
        {"x at 10,000", path_of(3, 10000.0), true},
        {"x at -10,000", path_of(3, -10000.0), true},
        {"x at 10,000.001", path_of(3, 10000.001), false},
        {"x infinite", path_of(3, inf), false},
        {"y NaN", {{1, 1}, {1, nan}}, false},
    };
    for (const Case& c : cases) {
        // Reset for each row, so the expected count is 1 or 0 and does not add up.
        fake_cv.calls = 0;
        const auto r = rasterize_path640(fake_path, c.points, kPathStroke, 3);
        EXPECT_EQ(reason(r), c.accepted ? "" : "Unsupported source-supported path") << c.name;
        EXPECT_EQ(fake_cv.calls, c.accepted ? 1u : 0u) << c.name;
        // The result may be dereferenced just in the accepted rows, as a refusal holds no plane.
        if (c.accepted) {
            EXPECT_EQ(fake_cv.last_count, c.points.size()) << c.name;
            EXPECT_EQ(r->size(), kPortraitPlaneSize);
        }
    }
}

TEST_F(CvOperations, InputDomains) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    FloatPlane plane(kPortraitPlaneSize, 255.0f);
    // Negative zero compares equal to zero and must pass the lower bound.
    plane[1] = -0.0f;
    EXPECT_TRUE(gaussian_blur640(fake_gaussian, plane, 0.5).has_value());
    EXPECT_TRUE(gaussian_blur640(fake_gaussian, plane, 7.0).has_value());
    // The allowed range is 0.5 to 7, ends included. NaN is listed because it makes both range
    // comparisons false, so a test for "too small or too large" would let it through.
    for (const double sigma : {0.49, 7.01, std::nan("")}) {
        EXPECT_EQ(reason(gaussian_blur640(fake_gaussian, plane, sigma)), "Unsupported Gaussian input or sigma") << sigma;
    }
    // One value short of 640 * 640 = 409600.
    EXPECT_EQ(reason(gaussian_blur640(fake_gaussian, FloatPlane(409599, 1.0f), 1.0)), "Unsupported Gaussian input or sigma");
    for (const float bad : {255.5f, -0.001f, nan}) {
        FloatPlane p = plane;
        // The bad value sits in the last element, so a scan that ends early would miss it.
        p[409599] = bad;
        EXPECT_EQ(reason(gaussian_blur640(fake_gaussian, p, 1.0)), "Gaussian values outside validated domain") << bad;
    }

    BytePlane binary(kPortraitPlaneSize, 1);
    binary[5] = 0;
    EXPECT_TRUE(distance_field640(fake_distance, binary).has_value());
    // The distance input has to hold 0 or 1, so 2 is refused, while the dilation below accepts a
    // gray value of 255.
    binary[6] = 2;
    EXPECT_EQ(reason(distance_field640(fake_distance, binary)), "Expected binary640 mask");
    EXPECT_EQ(reason(distance_field640(fake_distance, BytePlane(409599, 0))), "Expected binary640 mask");

    const BytePlane gray(kPortraitPlaneSize, 255);
    EXPECT_TRUE(dilate_mask640(fake_dilate, gray, 3).has_value());
    EXPECT_EQ(reason(dilate_mask640(fake_dilate, BytePlane(409599, 0), 3)), "Expected gray640 mask");

    // 512 * 512 values, the input size of the alpha enlargement.
    std::vector<float> alpha(262144, 1.0f);
    alpha[0] = -0.0f;
    EXPECT_TRUE(resize_subject_alpha(fake_alpha, alpha).has_value());
    // Any value outside 0 ... 1, early in the plane or in its last value.
    for (const float bad : {1.0000001f, -1e-30f, nan, std::numeric_limits<float>::infinity()}) {
        for (const std::size_t at : {std::size_t{7}, std::size_t{262143}}) {
            std::vector<float> refused = alpha;
            refused[at] = bad;
            EXPECT_EQ(reason(resize_subject_alpha(fake_alpha, refused)), "Expected bounded P12 sigmoid512") << bad << " at " << at;
        }
    }
    EXPECT_EQ(reason(resize_subject_alpha(fake_alpha, std::vector<float>(262143, 0.5f))), "Expected bounded P12 sigmoid512");
    // The five accepted calls are two blurs, one distance field, one dilation and one alpha
    // enlargement.
    EXPECT_EQ(fake_cv.calls, 5u);  // no refused input reached the provider
}

// First checks that a failing status becomes the right sentence, then that status 0 with unusable
// output is refused as well. The spacing before the number differs between the sentences and is
// compared exactly.
TEST_F(CvOperations, ProviderStatusesAndOutputChecks) {
    const FloatPlane plane(kPortraitPlaneSize, 1.0f);
    const BytePlane mask(kPortraitPlaneSize, 1);
    const std::vector<float> alpha(262144, 0.5f);
    fake_cv.status = -7;
    EXPECT_EQ(reason(gaussian_blur640(fake_gaussian, plane, 1.0)), "Native Gaussian refused: -7");
    EXPECT_EQ(reason(distance_field640(fake_distance, mask)), "Native distance refused: -7");
    EXPECT_EQ(reason(dilate_mask640(fake_dilate, mask, 3)), "Native dilation refused:-7");
    EXPECT_EQ(reason(rasterize_path640(fake_path, path_of(2), kPathFill, 1)), "Native rasterization refused:-7");
    EXPECT_EQ(reason(resize_subject_alpha(fake_alpha, alpha)), "Native P12 alpha resize refused");
    // A positive status is a refusal too, not just a negative one.
    fake_cv.status = 12;
    EXPECT_EQ(reason(gaussian_blur640(fake_gaussian, plane, 1.0)), "Native Gaussian refused: 12");

    fake_cv.status = 0;
    struct Case {
        float written;
        const char* gaussian;
        const char* distance;
        const char* alpha;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The outputs have different domains. A value of -1 passes the blur but cannot be a distance
    // or an alpha, 1.5 is too large just for alpha, and negative zero passes all three. A refusal
    // of bad output reports the provider's status, which is 0 here.
    const Case cases[] = {
        {nan, "Native Gaussian refused: 0", "Native distance refused: 0", "Native P12 alpha resize refused"},
        {inf, "Native Gaussian refused: 0", "Native distance refused: 0", "Native P12 alpha resize refused"},
        {-1.0f, "", "Native distance refused: 0", "Native P12 alpha resize refused"},
        {-0.0f, "", "", ""},
        {1.5f, "", "", "Native P12 alpha resize refused"},
        {1.0f, "", "", ""},
    };
    for (const Case& c : cases) {
        fake_cv.fill = c.written;
        EXPECT_EQ(reason(gaussian_blur640(fake_gaussian, plane, 1.0)), c.gaussian) << c.written;
        EXPECT_EQ(reason(distance_field640(fake_distance, mask)), c.distance) << c.written;
        EXPECT_EQ(reason(resize_subject_alpha(fake_alpha, alpha)), c.alpha) << c.written;
    }
    // The byte outputs are handed back as written.
    const auto dilated = dilate_mask640(fake_dilate, mask, 3);
    ASSERT_TRUE(dilated.has_value());
    EXPECT_EQ((*dilated)[0], 1);
    EXPECT_EQ((*dilated)[1], 0);
}

TEST_F(CvOperations, EntriesAreFoundByName) {
    // The rgb256 and prob640 names borrow functions of other signatures. That works because the
    // test looks them up and never calls them.
    const std::map<std::string, void*> exports = {
        {"kv_cv_gaussian640", reinterpret_cast<void*>(&fake_gaussian)},
        {"kv_cv_distance640", reinterpret_cast<void*>(&fake_distance)},
        {"kv_cv_alpha512_to640", reinterpret_cast<void*>(&fake_alpha)},
        {"kv_cv_rgb256", reinterpret_cast<void*>(&fake_dilate)},
        {"kv_cv_prob640", reinterpret_cast<void*>(&fake_gaussian)},
        {"kv_cv_path640", reinterpret_cast<void*>(&fake_path)},
        {"kv_cv_dilate640", reinterpret_cast<void*>(&fake_dilate)},
    };
    const auto all = resolve_cv_provider_entries([&](const char* name) -> void* {
        const auto it = exports.find(name);
        return it == exports.end() ? nullptr : it->second;
    });
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->path640, &fake_path);
    EXPECT_EQ(all->alpha512_to640, &fake_alpha);
    // Hides one name per pass, so a resolver that forgets to check one of the seven fails here
    // under that name.
    for (const auto& [missing, unused] : exports) {
        const auto r = resolve_cv_provider_entries([&](const char* name) -> void* {
            // The at call throws for an unknown name, so the resolver may not ask for anything
            // outside this table.
            return std::string(name) == missing ? nullptr : exports.at(name);
        });
        EXPECT_EQ(reason(r), "Native CV ABI missing") << missing;
    }
}

TEST(NativeErrorText, StopsAtTheFirstZeroAndReplacesInvalidSequences) {
    struct Case {
        std::string buffer;
        std::string text;
    };
    // Explicit lengths keep the embedded zeros in the buffers. The first is 29 characters of text,
    // a zero and 4 more. The split literals stop a hex escape from swallowing the letter after it,
    // and the cut three-byte sequence in the last row gives one replacement character, not two.
    const Case cases[] = {
        {std::string("Invalid bounded tensor length\0junk", 34), "Invalid bounded tensor length"},
        {std::string("no terminator"), "no terminator"},
        {std::string("\0", 1), ""},
        {std::string("caf\xC3\xA9 ok\0", 9), "caf\xC3\xA9 ok"},
        {std::string("a\xFF" "b\xC3" "c", 5), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"},
        {std::string("\xE2\x82", 2), "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) EXPECT_EQ(native_error_text(c.buffer), c.text) << c.buffer;
}

}  // namespace
}  // namespace corv
