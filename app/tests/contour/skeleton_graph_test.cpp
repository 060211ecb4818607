#include "contour/skeleton_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/scoped_workers.hpp"
#include "contour/contour_fixtures.hpp"
#include "contour/thinning.hpp"

namespace corv {
namespace {

using test::TestMask;

TestMask skeleton_drawn(const std::vector<std::string>& rows) {
    TestMask m{rows[0].size(), rows.size(), {}};
    for (const auto& row : rows)
        for (const char c : row) m.bytes.push_back(c == '#' ? 1 : 0);
    return m;
}

std::vector<SkeletonBranch> traced(const std::vector<std::string>& rows) {
    const TestMask m = skeleton_drawn(rows);
    return trace_skeleton_graph(m.bytes, m.w, m.h);
}

TEST(SkeletonGraph, SmallShapes) {
    // Raster 5 wide: index = 5 y + x.
    struct Case {
        const char* what;
        std::vector<std::string> rows;
        std::vector<SkeletonBranch> expected;
    };
    const Case cases[] = {
        {"nothing", {".....", "....."}, {}},
        {"one pixel", {".....", "..#.."}, {{7}}},
        {"two side by side", {".##..", "....."}, {{1, 2}}},
        {"an L: its corner pixel joins the ends", {".##..", "..#..", "....."}, {{1, 2, 7}}},
        {"a diagonal line", {"#....", ".#...", "..#.."}, {{0, 6, 12}}},
        {"a 2 x 2 block is a loop", {"##...", "##...", "....."}, {{0, 1, 6, 5, 0}}},
        {"a plus sign", {"..#..", ".###.", "..#.."}, {{2, 7}, {6, 7}, {7, 8}, {7, 12}}},
        {"a straight line", {".....", ".####"}, {{6, 7, 8, 9}}},
        {"two separate pixels", {"#...#", "....."}, {{0}, {4}}},
    };
    for (const Case& c : cases) EXPECT_EQ(traced(c.rows), c.expected) << c.what;
    EXPECT_TRUE(trace_skeleton_graph({}, 0, 0).empty());
}

TEST(SkeletonGraph, TeeWithArmsOfFiveThreeAndTwo) {
    // Junction at (5, 3); arms of 5 pixels to the left, 3 to the right, 2 down.
    const std::vector<std::string> rows = {
        "..........",
        "..........",
        "..........",
        "#####.###.",
        ".....#....",
        ".....#....",
        "..........",
    };
    TestMask m = skeleton_drawn(rows);
    m.bytes[3 * 10 + 5] = 1;  // the junction
    const auto branches = trace_skeleton_graph(m.bytes, m.w, m.h);
    ASSERT_EQ(branches.size(), 3u);
    const std::uint64_t j = 35;
    EXPECT_EQ(branches[0], (SkeletonBranch{30, 31, 32, 33, 34, j}));
    EXPECT_EQ(branches[1], (SkeletonBranch{j, 36, 37, 38}));
    EXPECT_EQ(branches[2], (SkeletonBranch{j, 45, 55}));
}

TEST(SkeletonGraph, LoopThroughAJunctionStartsAndEndsThere) {
    const auto branches = traced({".###.", ".#.#.", "####.", "....."});
    // Junction (1, 2) = 11: the loop around (2, 1) and the spur to (0, 2).
    ASSERT_EQ(branches.size(), 2u);
    EXPECT_EQ(branches[0].front(), 11u);
    EXPECT_EQ(branches[0].back(), 11u);
    EXPECT_EQ(branches[1], (SkeletonBranch{10, 11}));
}

// Every link of the graph lies in exactly one branch, and every pixel in some branch.
TEST(SkeletonGraph, BranchesCoverTheGraphOnceOnThinnedMasks) {
    for (std::uint32_t seed = 0; seed < 60; ++seed) {
        const std::uint64_t w = 30 + seed % 17, h = 20 + seed % 13;
        TestMask m = test::blob_mask(w, h, seed, 8);
        for (auto& b : m.bytes) b = b != 0 ? 1 : 0;
        const auto skeleton = thin_mask(m.bytes, w, h, nullptr);
        const auto branches = trace_skeleton_graph(*skeleton, w, h);
        auto set = [&](std::int64_t x, std::int64_t y) {
            return x >= 0 && y >= 0 && x < static_cast<std::int64_t>(w) && y < static_cast<std::int64_t>(h) &&
                   (*skeleton)[static_cast<std::uint64_t>(y) * w + static_cast<std::uint64_t>(x)] != 0;
        };
        std::set<std::pair<std::uint64_t, std::uint64_t>> links;
        std::size_t pixels = 0;
        for (std::uint64_t p = 0; p < w * h; ++p) {
            if (!(*skeleton)[p]) continue;
            ++pixels;
            const auto x = static_cast<std::int64_t>(p % w), y = static_cast<std::int64_t>(p / w);
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dx = -1; dx <= 1; ++dx) {
                    if ((dx == 0 && dy == 0) || !set(x + dx, y + dy)) continue;
                    if (dx != 0 && dy != 0 && (set(x + dx, y) || set(x, y + dy))) continue;
                    const auto q = static_cast<std::uint64_t>((y + dy) * static_cast<std::int64_t>(w) + x + dx);
                    links.insert({std::min(p, q), std::max(p, q)});
                }
        }
        std::multiset<std::pair<std::uint64_t, std::uint64_t>> walked;
        std::set<std::uint64_t> seen;
        for (const auto& b : branches) {
            ASSERT_FALSE(b.empty());
            for (std::size_t i = 0; i < b.size(); ++i) {
                seen.insert(b[i]);
                if (i > 0) walked.insert({std::min(b[i - 1], b[i]), std::max(b[i - 1], b[i])});
            }
        }
        ASSERT_EQ(walked.size(), links.size()) << seed;
        for (const auto& l : links) ASSERT_EQ(walked.count(l), 1u) << seed;
        ASSERT_EQ(seen.size(), pixels) << seed;
        for (std::size_t i = 1; i < branches.size(); ++i) ASSERT_GE(branches[i - 1].size(), branches[i].size());
    }
}

// The thinning left as bits over its box traces to the same branches as the raster it stands for:
// boxes away from the raster's first row and column, touching its last ones, and rows that cross
// 64-bit words at every offset.
TEST(SkeletonGraph, ThinnedBitsTraceAsTheThinnedRaster) {
    for (std::uint32_t seed = 0; seed < 40; ++seed) {
        const std::uint64_t w = 40 + (seed * 37) % 200, h = 30 + (seed * 53) % 120;
        TestMask m = seed % 4 == 0 ? test::noise_mask(w, h, seed, 0.6) : test::blob_mask(w, h, seed, 9);
        if (seed % 3 == 1) {
            for (std::uint64_t y = 0; y < h; ++y)
                for (std::uint64_t x = 0; x < w; ++x)
                    if (x < 1 + seed % 13 || y < 2 + seed % 7) m.bytes[y * w + x] = 0;
        }
        if (seed % 5 == 2) test::paint_disc(m, static_cast<double>(w) - 4, static_cast<double>(h) - 4, 9);
        const auto raster = thin_mask(m.bytes, w, h, nullptr);
        const auto bits = thin_mask_bits(m.bytes, w, h, nullptr);
        ASSERT_TRUE(raster && bits);
        for (std::uint64_t y = 0; y < h; ++y)
            for (std::uint64_t x = 0; x < w; ++x) {
                const bool inside = y >= bits->y0 && y < bits->y0 + bits->height && x >= bits->x0 &&
                                    x < bits->x0 + bits->width;
                const bool set = inside && ((bits->three(y, x) >> 1) & 1u) != 0;
                ASSERT_EQ(set, (*raster)[y * w + x] != 0) << seed << " at " << x << ", " << y;
            }
        ASSERT_EQ(trace_skeleton_graph_of_bits(*bits, w, h), trace_skeleton_graph(*raster, w, h)) << seed;
    }
    // Without foreground: no bits and no branch, or none at all when the cancel flag is set.
    const std::vector<std::uint8_t> empty(12, 0);
    const auto none = thin_mask_bits(empty, 4, 3, nullptr);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->height, 0u);
    EXPECT_TRUE(trace_skeleton_graph_of_bits(*none, 4, 3).empty());
    std::atomic<bool> cancel{true};
    EXPECT_FALSE(thin_mask_bits(empty, 4, 3, &cancel).has_value());
}

// The graph built with the box's rows cut into parts, each part listing and then linking the nodes of
// its own rows: links up, down and diagonally across every part edge (a staircase one pixel wide,
// crossing strokes, thinned noise and blobs), boxes away from the raster's first and last rows, parts
// of one row and more parts than rows. The rounds run forwards and backwards on this thread, then on a
// team: the branches must be the one-thread graph's.
TEST(SkeletonGraph, GraphBuiltInPartsIsTheOneThreadGraph) {
    struct Case {
        const char* what;
        TestMask mask;
    };
    std::vector<Case> cases;
    {
        TestMask m = test::empty_mask(70, 60);
        for (std::uint64_t k = 0; k < 50; ++k) m.bytes[(5 + k) * 70 + 8 + k] = 1;
        for (std::uint64_t k = 0; k < 40; ++k) m.bytes[(10 + k) * 70 + 60 - k] = 1;
        cases.push_back({"diagonal lines", m});
    }
    {
        TestMask m = test::empty_mask(90, 80);
        for (int k = 0; k <= 200; ++k) {
            const double f = k / 200.0;
            test::paint_disc(m, 5 + 80 * f, 6 + 66 * f, 3);
            test::paint_disc(m, 84 - 76 * f, 3 + 70 * f, 2);
        }
        cases.push_back({"crossing strokes", m});
    }
    cases.push_back({"noise", test::noise_mask(83, 71, 3, 0.6)});
    cases.push_back({"blobs", test::blob_mask(150, 120, 7, 9)});
    {
        TestMask m = test::empty_mask(40, 30);
        test::paint_rect(m, 3, 14, 36, 16);  // two rows of skeleton box at most
        cases.push_back({"short box", m});
    }
    for (const Case& c : cases) {
        const TestMask& m = c.mask;
        const auto bits = thin_mask_bits(m.bytes, m.w, m.h, nullptr);
        ASSERT_TRUE(bits) << c.what;
        const auto serial = trace_skeleton_graph_of_bits(*bits, m.w, m.h);
        ASSERT_FALSE(serial.empty()) << c.what;
        for (const std::size_t parts : {2, 3, 5, 8, 200}) {
            for (const TeamRound* round : {&test::kForwards, &test::kBackwards}) {
                const std::string what = std::string(c.what) + ", " + std::to_string(parts) + " parts" +
                                         (round == &test::kBackwards ? ", backwards" : "");
                EXPECT_EQ(trace_skeleton_graph_of_bits(*bits, m.w, m.h, *round, parts), serial) << what;
            }
        }
    }
    const TestMask& blobs = cases[3].mask;
    const auto bits = thin_mask_bits(blobs.bytes, blobs.w, blobs.h, nullptr);
    run_scoped_team(4, [&](const TeamRound& round, const TeamRound&) {
        EXPECT_EQ(trace_skeleton_graph_of_bits(*bits, blobs.w, blobs.h, round, 4),
                  trace_skeleton_graph_of_bits(*bits, blobs.w, blobs.h));
    });
}

}  // namespace
}  // namespace corv
