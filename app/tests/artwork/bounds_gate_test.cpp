/*
 * Pins down the checks and small helpers around a bounds analysis: request validation,
 * cancellation, the elapsed-time stamp and the step that collects background pixels. Validation
 * looks at the contract first, then the size, then the mode, and gives back the pixel count on
 * success. The helpers keep no state of their own here: the cancel flag, the visited marks and the
 * stack belong to the caller and are passed in.
 */
#include "artwork/bounds_gate.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

namespace corv {
namespace {

constexpr const char* kContract = "Unsupported native bounds contract";
constexpr const char* kSize =
    "Bounds review supports imported sources up to2.56 million pixels. Use the existing manual framing controls for "
    "larger saved sources.";
constexpr const char* kMode = "Choose transparent margins or simple white paper first.";

// Fills in the accepted schema and algorithm, so a test spoils only the field it is about.
BoundsRequest gate_request(std::uint64_t w, std::uint64_t h, std::string mode = "alpha") {
    return BoundsRequest{1, "bounds70h-analysis-v1", w, h, std::move(mode)};
}

TEST(BoundsGate, RequestChecksInOrder) {
    // 1600 x 1600 is exactly 2,560,000, so the limit itself is still accepted.
    EXPECT_EQ(*check_bounds_request(gate_request(1600, 1600)), 2'560'000U);
    EXPECT_EQ(*check_bounds_request(gate_request(1, 1, "white")), 1U);
    struct Case {
        BoundsRequest r;
        const char* sentence;
    };
    BoundsRequest wrong_schema = gate_request(10, 10);
    wrong_schema.schema = 2;
    BoundsRequest wrong_algorithm = gate_request(5000, 5000);  // the contract is reported before the size
    wrong_algorithm.algorithm = "bounds70h-analysis-v2";
    // Contract, size and mode are all wrong; the contract sentence is the one expected.
    BoundsRequest bad_both = gate_request(0, 0, "Alpha");
    bad_both.algorithm = "";
    // 1601 x 1600 is 2,561,600, just over the limit. 2^32 x 2^32 would wrap to 0 in 64 bits, so
    // the size test can't rely on a plain product. 3000 x 3000 with "Alpha" shows that size is
    // reported before mode.
    const std::vector<Case> cases = {
        {gate_request(1601, 1600), kSize},
        {gate_request(0, 100), kSize},
        {gate_request(100, 0), kSize},
        {gate_request(std::uint64_t{1} << 32, std::uint64_t{1} << 32), kSize},  // overflows 64 bits
        {gate_request(0xFFFFFFFFFFFFFFFFULL, 2), kSize},
        {gate_request(2, 2, "Alpha"), kMode},
        {gate_request(3000, 3000, "Alpha"), kSize},
        {wrong_schema, kContract},
        {wrong_algorithm, kContract},
        {bad_both, kContract},
    };
    for (const Case& c : cases) {
        auto r = check_bounds_request(c.r);
        // ASSERT leaves the test here on an unexpected success, since error() must not be read
        // from a result that holds a value.
        ASSERT_FALSE(r) << c.r.width << "x" << c.r.height;
        EXPECT_EQ(r.error(), c.sentence);
    }
}

TEST(BoundsGate, CancelChecks) {
    CancelFlag flag = make_cancel_flag();
    EXPECT_TRUE(check_bounds_analysis_cancel(flag));
    EXPECT_TRUE(check_import_advisory_cancel(flag));
    // One raised flag stops both kinds of work, but each check answers with its own sentence.
    raise_cancel_flag(flag);
    EXPECT_EQ(check_bounds_analysis_cancel(flag).error(), "Native bounds analysis cancelled");
    EXPECT_EQ(check_import_advisory_cancel(flag).error(), "Native import advisory cancelled");
}

TEST(BoundsGate, ElapsedStamp) {
    // Fixed time points make the result exact: 1500 ms plus 250 ns is 1500.00025 ms, so fractions
    // of a millisecond must survive. The old text value is replaced and the other keys stay.
    const auto start = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
    nlohmann::json result{{"elapsedMS", "old"}, {"width", 3}};
    result = stamp_elapsed_ms(result, start, start + std::chrono::milliseconds(1500) + std::chrono::nanoseconds(250));
    EXPECT_DOUBLE_EQ(result.at("elapsedMS").get<double>(), 1500.00025);
    EXPECT_TRUE(result.at("elapsedMS").is_number_float());
    EXPECT_EQ(result.at("width"), 3);
    // An end before the start gives 0, not a negative time.
    result = stamp_elapsed_ms(result, start, start - std::chrono::seconds(1));
    EXPECT_EQ(result.at("elapsedMS").get<double>(), 0.0);
    // Without an end time the result depends on the real clock, so only its lower bound can be
    // checked.
    const auto fresh = stamp_elapsed_ms(nlohmann::json::object(), std::chrono::steady_clock::now());
    EXPECT_GE(fresh.at("elapsedMS").get<double>(), 0.0);
}

TEST(BoundsGate, BackgroundVisit) {
    // Seed colour 10, 20, 30 packed as R + 256 G + 65536 B; only the low 24 bits count.
    const std::uint32_t seed = 10 + 256 * 20 + 65536 * 30 + (0x7FU << 24);
    const std::vector<std::uint8_t> pixels = {
        10, 20, 30, 255,  // background
        10, 20, 30, 254,  // not opaque
        11, 20, 30, 255,  // one unit off in red
        10, 21, 30, 255,  // green
        10, 20, 29, 255,  // blue
        10, 20, 30, 255,  // background, already marked below
    };
    std::vector<std::uint8_t> visited(6, 0);
    // Pixel 5 has the right colour but is already marked, so it must not be pushed again.
    visited[5] = 1;
    std::vector<std::size_t> stack;
    for (std::size_t p = 0; p < 6; ++p) visit_background_pixel(p, pixels, visited, seed, stack);
    visit_background_pixel(0, pixels, visited, seed, stack);  // twice: pushed once
    EXPECT_EQ(stack, std::vector<std::size_t>{0});
    // The mark is set together with the push. Rejected pixels 1 to 4 keep 0, and 5 keeps the mark
    // it came with.
    EXPECT_EQ(visited, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace corv
