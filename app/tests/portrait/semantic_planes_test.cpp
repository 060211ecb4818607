// The semantic class step around the model run: the softmax's exact values, the labelling rules on
// crafted full-size probabilities, and the whole step with the built provider and a stand-in run.

#include "portrait/semantic_planes.hpp"

#include "common/splitmix64.hpp"
#include "portrait/built_cv_provider.hpp"
#include "portrait/deterministic_exp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace corv {
namespace {

constexpr std::size_t kFramePixels = 640 * 640;
constexpr std::size_t kSmall = 256 * 256;

TEST(SemanticPlanes, SoftmaxIsExactForEqualAndDistantLogits) {
    // Logits are interleaved, six classes per pixel, while the probabilities come back as one
    // plane per class, hence the two index forms below. Pixel 0 keeps equal logits and so gets one
    // sixth for each class.
    std::vector<float> logits(kSemanticOutputLength, 2.5F);
    // Pixel 1: class 3 ahead of every other by more than 80.
    for (std::size_t c = 0; c < kSemanticClasses; ++c) logits[1 * kSemanticClasses + c] = c == 3 ? 90.0F : 5.0F;
    const auto planes = semantic_probabilities(logits);
    ASSERT_TRUE(planes.has_value()) << planes.error();
    for (std::size_t c = 0; c < kSemanticClasses; ++c) {
        EXPECT_EQ((*planes)[c * kSmall + 0], 1.0F / 6) << c;
        const float distant = (*planes)[c * kSmall + 1];
        if (c == 3) {
            EXPECT_EQ(distant, 1.0F);
        } else {
            // The gap is 5 - 90 = -85, yet the expected value is the one for -80, so differences
            // are held at -80 and a far class keeps a tiny positive share. Five such shares are
            // too small to move a float sum off 1, which is why class 3 can be compared with
            // exactly 1.
            EXPECT_EQ(distant, softmax_exp(-80.0F));
            EXPECT_GT(distant, 0.0F);
        }
    }
    // Index 77 is class 5 of pixel 12; one bad value refuses the whole set.
    logits[77] = std::numeric_limits<float>::quiet_NaN();
    const auto refused = semantic_probabilities(logits);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Nonfinite semantic logits refused");
}

TEST(SemanticPlanes, LabelsFollowTheConfidenceRules) {
    using Pixel = std::array<float, kSemanticClasses>;
    struct Case {
        const char* name;
        Pixel values;
        std::uint8_t label;
        std::uint8_t confident;
    };
    const float sixth = 1.0F / 6;
    // A pixel is confident when its best value is at least 0.54 and leads the second by at least
    // 0.05. 0.53 over 0.25 has lead enough, 0.28, but misses the first condition. The label is
    // given either way, and in the tie of 0.35 between classes 2 and 4 the lower number wins.
    const Case cases[] = {
        {"equal", {sixth, sixth, sixth, sixth, sixth, sixth}, 0, 0},
        {"best 0.54, second 0.25", {0.25F, 0.54F, 0.21F, 0, 0, 0}, 1, 1},
        {"best 0.53, second 0.25", {0.25F, 0.53F, 0.22F, 0, 0, 0}, 1, 0},
        {"tie keeps the lower class", {0.1F, 0.1F, 0.35F, 0.1F, 0.35F, 0}, 2, 0},
        {"certain", {0, 0, 0, 0, 0, 1.0F}, 5, 1},
    };
    std::vector<float> full(kSemanticFullLength, sixth);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A step of 997 puts the cases in different rows and columns of the 640-wide frame, for
        // instance pixel 1994 at row 3, column 74. The pixels between stay at equal sixths, which
        // is valid input.
        std::ranges::copy(cases[i].values, full.begin() + static_cast<std::ptrdiff_t>((i * 997) * kSemanticClasses));
    }
    const auto planes = label_semantic_pixels(full);
    ASSERT_TRUE(planes.has_value()) << planes.error();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(planes->labels[i * 997], cases[i].label) << cases[i].name;
        EXPECT_EQ(planes->confident[i * 997], cases[i].confident) << cases[i].name;
    }

    // Each row breaks a different condition: the sum is 1.00002, then the sum is 1 but two values
    // lie outside 0 to 1, then a value is not a number.
    const Pixel refused[] = {
        {0.50002F, 0.5F, 0, 0, 0, 0},  // each value in range, the sum is not
        {1.5F, -0.5F, 0, 0, 0, 0},
        {std::numeric_limits<float>::quiet_NaN(), 1.0F, 0, 0, 0, 0},
    };
    for (const Pixel& bad : refused) {
        // The last pixel is tried too, so a scan that ends early cannot pass.
        for (const std::size_t at : {std::size_t{12}, kFramePixels - 1}) {
            std::vector<float> broken(kSemanticFullLength, sixth);
            std::ranges::copy(bad, broken.begin() + static_cast<std::ptrdiff_t>(at * kSemanticClasses));
            const auto result = label_semantic_pixels(broken);
            ASSERT_FALSE(result.has_value()) << bad[0] << " at " << at;
            EXPECT_EQ(result.error(), "Invalid semantic probability normalization");
        }
    }
}

TEST(SemanticPlanes, EveryPixelFollowsTheRules) {
    // Small integer weights make ties and near-boundary gaps common.
    std::vector<float> full(kSemanticFullLength);
    SplitMix64 random(121);
    for (std::size_t p = 0; p < kFramePixels; ++p) {
        float* w = full.data() + p * kSemanticClasses;
        float total = 0.0F;
        for (std::size_t c = 0; c < kSemanticClasses; ++c) total += w[c] = static_cast<float>(random.next() % 4);
        // Six zero weights would make the division below 0 / 0, so one class, picked by the
        // pixel's number, gets the whole weight.
        if (total == 0.0F) w[p % kSemanticClasses] = total = 1.0F;
        for (std::size_t c = 0; c < kSemanticClasses; ++c) w[c] /= total;
    }
    const auto planes = label_semantic_pixels(full);
    ASSERT_TRUE(planes.has_value()) << planes.error();
    std::size_t off = 0;
    for (std::size_t p = 0; p < kFramePixels; ++p) {
        const float* w = full.data() + p * kSemanticClasses;
        // A plain second reckoning of the rules: the strict comparison keeps the lowest class on a
        // tie, and the second value is the largest among the other classes, so on a tie it equals
        // the best. Weights 3 and 2 give 0.6 and 0.4, which is sure; 1 and 1 give 0.5 each, which
        // is not.
        std::size_t best = 0;
        for (std::size_t c = 1; c < kSemanticClasses; ++c) best = w[c] > w[best] ? c : best;
        float second = 0.0F;
        for (std::size_t c = 0; c < kSemanticClasses; ++c) second = c == best ? second : std::max(second, w[c]);
        const bool sure = w[best] >= 0.54F && w[best] - second >= 0.05F;
        // Mismatches are counted and checked once, since an assertion per pixel could print
        // hundreds of thousands of failures.
        if (planes->labels[p] != best || planes->confident[p] != (sure ? 1 : 0)) ++off;
    }
    EXPECT_EQ(off, 0U);
}

// Stand-in for the semantic model: class 1's logit grows with red, the others stay at zero.
std::expected<void, std::string> red_is_class_one(std::span<const float> input, std::span<float> logits) {
    if (input.size() != kSemanticInputLength || logits.size() != kSemanticOutputLength) {
        return std::unexpected(std::string("Invalid bounded tensor length"));
    }
    // Writes class 1 alone, so the zeros of the other classes must already be in the buffer it is
    // handed.
    for (std::size_t p = 0; p < kSmall; ++p) logits[p * kSemanticClasses + 1] = 12.0F * input[p * 3];
    return {};
}

// The two refusals leave their output untouched and return different codes, so the error text
// shows which resize failed.
std::int32_t rgb_refused(const std::uint8_t*, std::uint64_t, std::uint8_t*, std::uint64_t) { return -7; }
std::int32_t prob_refused(const float*, std::uint64_t, float*, std::uint64_t) { return -3; }

// Stand-in enlargements that write crafted full-size values: pixel 0 best exactly 0.54 with 0.25
// second, pixel 1 best 0.53, pixel 2 a tie, every other pixel certain of class 4; the spoiled one
// also makes the last pixel sum to 1.00002.
void craft_full(float* full) {
    const float rows[3][kSemanticClasses] = {{0.25F, 0.54F, 0.21F, 0, 0, 0},
                                             {0.25F, 0.53F, 0.22F, 0, 0, 0},
                                             {0.1F, 0.1F, 0.35F, 0.1F, 0.35F, 0}};
    for (std::size_t p = 0; p < kFramePixels; ++p) {
        for (std::size_t c = 0; c < kSemanticClasses; ++c) {
            full[p * kSemanticClasses + c] = p < 3 ? rows[p][c] : (c == 4 ? 1.0F : 0.0F);
        }
    }
}
std::int32_t prob_crafted(const float*, std::uint64_t, float* full, std::uint64_t) {
    craft_full(full);
    return 0;
}
std::int32_t prob_crafted_spoiled(const float*, std::uint64_t, float* full, std::uint64_t) {
    craft_full(full);
    float* last = full + (kFramePixels - 1) * kSemanticClasses;
    // This pixel held 1 in class 4; it becomes 0.5 there and 0.50002 in class 0, a sum that must
    // be refused.
    last[0] = 0.50002F;
    last[4] = 0.5F;
    return 0;
}

TEST(SemanticPlanes, WholeStepLabelsWhatTheEnlargementGives) {
    const auto& provider = test::built_cv_provider();
    const std::vector<std::uint8_t> grey(kFramePixels * 3, 128);
    // The crafted enlargement ignores its input, so the labels depend on its values alone; the
    // reduction and the model run only have to succeed.
    const auto planes = compute_semantic_planes(red_is_class_one, provider.rgb256, prob_crafted, grey);
    ASSERT_TRUE(planes.has_value()) << planes.error();
    const std::uint8_t labels[] = {1, 1, 2, 4};
    const std::uint8_t sure[] = {1, 0, 0, 1};
    for (std::size_t p = 0; p < 4; ++p) {
        EXPECT_EQ(planes->labels[p], labels[p]) << p;
        EXPECT_EQ(planes->confident[p], sure[p]) << p;
    }
    EXPECT_EQ(std::ranges::count(planes->labels, 4), static_cast<std::ptrdiff_t>(kFramePixels - 3));
    const auto spoiled = compute_semantic_planes(red_is_class_one, provider.rgb256, prob_crafted_spoiled, grey);
    ASSERT_FALSE(spoiled.has_value());
    EXPECT_EQ(spoiled.error(), "Invalid semantic probability normalization");
}

TEST(SemanticPlanes, WholeStepWithTheProvider) {
    const auto& provider = test::built_cv_provider();
    std::vector<std::uint8_t> red(kFramePixels * 3, 0);
    // Pure red throughout: a resize of one flat colour stays flat, so the whole frame must come
    // out as class 1 and confident.
    for (std::size_t p = 0; p < kFramePixels; ++p) red[p * 3] = 255;

    const auto planes = compute_semantic_planes(red_is_class_one, provider.rgb256, provider.prob640, red);
    ASSERT_TRUE(planes.has_value()) << planes.error();
    EXPECT_TRUE(std::ranges::all_of(planes->labels, [](std::uint8_t v) { return v == 1; }));
    EXPECT_TRUE(std::ranges::all_of(planes->confident, [](std::uint8_t v) { return v == 1; }));

    struct Case {
        SemanticRun run;
        kv_cv_rgb256_fn rgb;
        kv_cv_prob640_fn prob;
        std::string expected;
    };
    // One stage fails in each case and the other two work. A native refusal becomes a sentence
    // ending in its code, while the model run's own error comes through word for word.
    const Case cases[] = {
        {red_is_class_one, rgb_refused, provider.prob640, "Native RGB resize refused:-7"},
        {red_is_class_one, provider.rgb256, prob_refused, "Native probability resize refused:-3"},
        {[](std::span<const float>, std::span<float>) -> std::expected<void, std::string> {
             return std::unexpected(std::string("Unexpected output shape"));
         },
         provider.rgb256, provider.prob640, "Unexpected output shape"},
    };
    for (const Case& c : cases) {
        const auto result = compute_semantic_planes(c.run, c.rgb, c.prob, red);
        ASSERT_FALSE(result.has_value()) << c.expected;
        EXPECT_EQ(result.error(), c.expected);
    }
}

}  // namespace
}  // namespace corv
