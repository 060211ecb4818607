#include "contour/edt_window_nodes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "contour/contour_fixtures.hpp"

namespace corv {
namespace {

using test::blob_mask;
using test::noise_mask;
using test::TestMask;

// Every node read in squares, against the whole window field with the same far value: the two must
// agree everywhere, at the window's edges and corners too.
void expect_every_node_matches(const TestMask& m, std::uint32_t far) {
    const auto nodes = WindowNodeDistances::prepare(m.bytes, m.w, m.h, far, nullptr);
    const auto field = compute_window_distance_field(m.bytes, m.w, m.h, far, nullptr);
    ASSERT_TRUE(nodes && field);
    ASSERT_EQ(nodes->lattice_columns(), field->lattice_columns());
    ASSERT_EQ(nodes->lattice_rows(), field->lattice_rows());
    std::uint64_t wrong = 0;
    for (std::uint64_t i = 0; i + 1 < field->lattice_rows(); ++i) {
        for (std::uint64_t j = 0; j + 1 < field->lattice_columns(); ++j) {
            const auto square = nodes->square_at(i, j);
            wrong += square[0] != field->at(i, j);
            wrong += square[1] != field->at(i, j + 1);
            wrong += square[2] != field->at(i + 1, j);
            wrong += square[3] != field->at(i + 1, j + 1);
        }
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(WindowNodeDistances, EveryNodeMatchesTheWholeWindowField) {
    struct Case {
        const char* name;
        TestMask mask;
        std::uint32_t far;
    };
    std::vector<Case> cases{
        {"one foreground pixel, nothing nearer than far", TestMask{1, 1, {1}}, 3},
        {"one background pixel", TestMask{1, 1, {0}}, 5},
        {"background in one corner", TestMask{2, 2, {0, 1, 1, 1}}, 10},
        {"a single row", TestMask{9, 1, {1, 1, 0, 1, 1, 1, 1, 1, 1}}, 6},
        {"a single column", TestMask{1, 7, {1, 1, 1, 1, 0, 1, 1}}, 4},
        {"far of 1", blob_mask(23, 17, 4), 1},
        {"far taken down to the largest", blob_mask(40, 33, 8), 1'000},
        {"far of 0 taken up to 1", noise_mask(12, 9, 2, 0.8), 0},
    };
    // Blobs as background in a foreground window, as a shape's window is: values grow far from them.
    const auto inverted = [](TestMask m) {
        for (std::uint8_t& b : m.bytes) b = b == 0 ? 1 : 0;
        return m;
    };
    std::mt19937 rng(57);
    for (std::uint32_t seed = 0; seed < 30; ++seed) {
        const std::uint64_t w = 1 + rng() % 70, h = 1 + rng() % 50;
        const std::uint32_t far = 1 + rng() % 200;
        const TestMask m = seed % 3 == 0 ? noise_mask(w, h, seed, 0.9) : blob_mask(w, h, seed, 2);
        cases.push_back({"random", seed % 2 == 0 ? inverted(m) : m, far});
    }
    // Wider than a group of eight on both sides of every node, with the largest far value.
    cases.push_back({"wide, largest far", blob_mask(301, 40, 3, 3), WindowNodeDistances::kMaxFar});
    // One background pixel in a long strip: values run up to far^2 on both sides of 2^15.
    TestMask strip{220, 3, std::vector<std::uint8_t>(660, 1)};
    strip.bytes[221] = 0;
    for (const std::uint32_t far : {181u, 182u}) cases.push_back({"one background pixel in a strip", strip, far});
    // Two background pixels 183 columns apart: squares between them hold values on both sides of 2^15
    // while a ring is still to read, where the largest of them must be taken unsigned.
    TestMask pair{418, 3, std::vector<std::uint8_t>(418 * 3, 1)};
    pair.bytes[1 * 418 + 153] = 0;
    pair.bytes[0 * 418 + 336] = 0;
    cases.push_back({"two background pixels far apart", pair, 203});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.mask.w << "x" << c.mask.h << " far " << c.far);
        expect_every_node_matches(c.mask, c.far);
    }
}

TEST(WindowNodeDistances, EmptyWindowsAndCancel) {
    // No pixel: no background node, so every node is far.
    const auto none = WindowNodeDistances::prepare({}, 3, 0, 7, nullptr);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->square_at(0, 2), (std::array<std::uint32_t, 4>{49, 49, 49, 49}));
    std::atomic<bool> cancel{true};
    const TestMask all{3, 2, std::vector<std::uint8_t>(6, 1)};
    EXPECT_FALSE(WindowNodeDistances::prepare(all.bytes, 3, 2, 4, &cancel));
}

}  // namespace
}  // namespace corv
