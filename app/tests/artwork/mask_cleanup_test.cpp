/*
 * Checks in-place hole filling, small-component removal and chamfer distance on row-major byte
 * masks, where zero is background and any other value is foreground. Hand-drawn masks with exact
 * results pin the edge rules, the budget ticks and the error texts. Seeded random masks then go
 * through both a routine and a slow reference written here, and the two results must be equal, not
 * merely close. Fill and removal overwrite the vector they are given, so a test copies the mask
 * wherever the original is needed again. Calls that share a PreparationBudget add to one running
 * counter, so an expected count depends on the calls before it.
 */
#include "artwork/mask_cleanup.hpp"

#include <gtest/gtest.h>

#include "artwork/source_fixtures.hpp"

namespace corv {
namespace {

using testing::mask_text;
using testing::text_mask;

// The same numbers in every run: a linear congruential step, its top 24 bits.
struct Lcg {
    // Every call overwrites this, so the number and order of draws fix all later values. One extra
    // draw in a random test changes every mask after it. The unsigned arithmetic wraps modulo
    // 2^32, which the step relies on.
    std::uint32_t seed;
    std::uint32_t operator()() {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    }
};

TEST(MaskCleanup, HoleFillingKeepsBackgroundThatReachesTheBorder) {
    struct Case {
        const char* name;
        testing::TextMask mask;
        std::string filled;
    };
    // Expected strings join the rows with a slash. Background survives only if steps left, right,
    // up or down lead it to the border: in the second case the middle column runs down into the
    // open bottom row and stays, while the ring in the fifth case has no way out and is filled
    // along its whole length.
    const Case cases[] = {
        {"enclosed hole", text_mask({".....", ".###.", ".#.#.", ".###.", "....."}),
         "...../.###./.###./.###./....."},
        {"gap to the border stays open", text_mask({".###.", ".#.#.", ".#.#.", "....."}),
         ".###./.#.#./.#.#./....."},
        {"all background", text_mask({"...", "..."}), ".../..."},
        {"all foreground", text_mask({"###", "###"}), "###/###"},
        {"hole touching only a corner diagonally is enclosed", text_mask({"#####", "#...#", "#.#.#", "#...#", "#####"}),
         "#####/#####/#####/#####/#####"},
        {"single column", text_mask({".", "#", ".", "#"}), "./#/./#"},
    };
    for (const Case& c : cases) {
        auto bytes = c.mask.bytes;
        fill_mask_holes(bytes, c.mask.width, c.mask.height);
        EXPECT_EQ(mask_text(bytes, c.mask.width), c.filled) << c.name;
    }
}

TEST(MaskCleanup, HoleFillingWritesOneForEveryForegroundByte) {
    std::vector<std::uint8_t> bytes{0, 7, 0, 255, 0, 9, 0, 0, 0};  // 3 x 3; the centre hole is open to the edge
    fill_mask_holes(bytes, 3, 3);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 1, 0, 1, 0, 1, 0, 0, 0}));
}

TEST(MaskCleanup, SmallComponentsBelowTheMinimumAreaAreCleared) {
    // A 9-pixel block, a 10-pixel block, two pixels that touch only at a corner and one more speck.
    const auto mask = text_mask({"###.####...#", "###.####..#.", "###.##......", "............", "#..........."});
    struct Case {
        double min_area;
        // Counts components, while the next field counts pixels. The mask holds 9 + 10 + 3 = 22
        // foreground pixels in five components, so a minimum of 10 removes four components and
        // leaves 22 - 9 - 3 = 10 pixels.
        std::size_t removed;
        std::size_t left;
    };
    const Case cases[] = {
        {10, 4, 10},   // the 9-pixel block and the three single pixels go; the 10-pixel block stays
        {9.5, 4, 10},  // compared in floating point
        {2, 3, 19},    // the diagonal pair are two components of one pixel each
        {1, 0, 22},    // 1 or less removes nothing
        {0, 0, 22},
        {11, 5, 0},
    };
    for (const Case& c : cases) {
        auto bytes = mask.bytes;
        EXPECT_EQ(remove_small_mask_components(bytes, mask.width, mask.height, c.min_area), c.removed) << c.min_area;
        EXPECT_EQ(testing::count_set(bytes), c.left) << c.min_area;
    }
}

TEST(MaskCleanup, ChamferDistanceCountsTheOutsideAsBackground) {
    auto square = text_mask({"#####", "#####", "#####", "#####", "#####"});
    // Each foreground pixel is measured to the nearest background, and the area beyond the frame
    // counts as such. A border pixel is therefore 1 even with no background inside the mask, and
    // the centre of this square is 3. Whole numbers this small are exact in a float, so plain
    // equality is sound.
    auto d = mask_chamfer_distance(square.bytes, 5, 5);
    const std::vector<float> expected{1, 1, 1, 1, 1,  //
                                      1, 2, 2, 2, 1,  //
                                      1, 2, 3, 2, 1,  //
                                      1, 2, 2, 2, 1,  //
                                      1, 1, 1, 1, 1};
    EXPECT_EQ(d, expected);

    // Diagonal steps weigh 1.4142, formed in double precision and stored as a float.
    auto block = text_mask({".......", ".......", "..###..", "..###..", "..###..", ".......", "......."});
    d = mask_chamfer_distance(block.bytes, 7, 7);
    EXPECT_EQ(d[3 * 7 + 3], 2.0f);
    EXPECT_EQ(d[2 * 7 + 2], 1.0f);
    EXPECT_EQ(d[0], 0.0f);

    auto wedge = text_mask({"......", ".#####", ".#####", ".#####", ".#####", ".#####"});
    d = mask_chamfer_distance(wedge.bytes, 6, 6);
    // (3, 3): 3 from the left edge and the top, 3 from the frame below/right; the diagonal to (0, 0)
    // is 3 x 1.4142 = 4.2426 and loses.
    EXPECT_EQ(d[3 * 6 + 3], 3.0f);

    auto column = text_mask({"#", "#", "#", "#", "#"});
    d = mask_chamfer_distance(column.bytes, 1, 5);
    EXPECT_EQ(d, (std::vector<float>{1, 1, 1, 1, 1})) << "one column is one pixel from the outside everywhere";

    auto tall = text_mask({"#", "#", ".", "#", "#", "#"});
    // With a width of 1 every foreground pixel has the outside right beside it, so the background
    // pixel in the middle changes only its own value, to 0.
    d = mask_chamfer_distance(tall.bytes, 1, 6);
    EXPECT_EQ(d, (std::vector<float>{1, 1, 0, 1, 1, 1}));
}

TEST(MaskCleanup, DiagonalCandidateIsRoundedOnceToFloat) {
    auto diag = text_mask({"#######", "#######", "#######", "###.###", "#######", "#######", "#######"});
    auto d = mask_chamfer_distance(diag.bytes, 7, 7);
    EXPECT_EQ(d[2 * 7 + 2], static_cast<float>(1.4142)) << "forward pass, diagonal below-right is the hole";
    EXPECT_EQ(d[4 * 7 + 4], static_cast<float>(1.4142)) << "backward pass";
    // This pixel is directly above the hole, so one straight step of 1 beats any diagonal route.
    EXPECT_EQ(d[2 * 7 + 3], 1.0f);
    EXPECT_EQ(d[1 * 7 + 1], 2.0f) << "two diagonals (2.8284) lose to the border";
    EXPECT_EQ(d[1 * 7 + 3], 2.0f);
}

// Three bytes cannot be a 2 x 2 mask. Each routine has its own way of declining: the fill changes
// nothing, removal reports 0 although no component could reach an area of 5, and the distance
// comes back empty rather than as zeros.
TEST(MaskCleanup, AMaskOfTheWrongSizeIsLeftAlone) {
    std::vector<std::uint8_t> bytes{1, 0, 1};
    fill_mask_holes(bytes, 2, 2);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 0, 1}));
    EXPECT_EQ(remove_small_mask_components(bytes, 2, 2, 5), 0u);
    EXPECT_TRUE(mask_chamfer_distance(bytes, 2, 2).empty());
}

TEST(MaskCleanup, MeteredRoutinesTickAtTheirFixedPoints) {
    // 40 x 40 background with a 3 x 3 speck: the fill's queue holds 1591 border-reached pixels,
    // so it ticks at positions 0 and 1024.
    std::vector<std::uint8_t> bytes(1600, 0);
    for (std::size_t r = 10; r < 13; ++r)
        for (std::size_t c = 10; c < 13; ++c) bytes[r * 40 + c] = 1;
    // The counter starts at 1, so the two ticks of the fill bring it to 3. The calls below
    // continue from there, and reordering or dropping one shifts every later expectation.
    PreparationBudget budget{make_cancel_flag(), 1};
    ASSERT_TRUE(fill_mask_holes(bytes, 40, 40, budget));
    EXPECT_EQ(budget.counter, 3u);
    // Removal scan: before pixels 0 and 1024 (2 ticks) plus one tick for the one component.
    ASSERT_TRUE(remove_small_mask_components(bytes, 40, 40, 10, budget));
    EXPECT_EQ(budget.counter, 6u);
    EXPECT_EQ(testing::count_set(bytes), 0u);
    // Distance: three passes, one tick per row each.
    ASSERT_TRUE(mask_chamfer_distance(bytes, 40, 40, budget));
    // Removal has just cleared the speck, so this mask is all background. The distance still ticks
    // for each of the 40 rows in all three passes, which makes 120.
    EXPECT_EQ(budget.counter, 6u + 120u);
    // A budget with one tick left fails the next routine with the limit sentence...
    budget.counter = kPreparationWorkLimit - 1;
    auto over = mask_chamfer_distance(bytes, 40, 40, budget);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Native preparation work budget exceeded");
    // ...and a raised flag is reported before the limit.
    raise_cancel_flag(budget.cancel);
    auto cancelled = remove_small_mask_components(bytes, 40, 40, 10, budget);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Native preparation cancelled");
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

// Plain breadth-first versions of the two component operations, pixel by pixel, to check the
// run-based routines against on random masks.
void reference_fill(std::vector<std::uint8_t>& m, std::size_t w, std::size_t h) {
    std::vector<std::uint8_t> reached(m.size(), 0);
    std::vector<std::size_t> queue;
    auto push = [&](std::size_t p) {
        // Marking a pixel when it is queued, not when it is visited, keeps it from entering twice.
        // The border loops below offer each corner more than once.
        if (m[p] == 0 && !reached[p]) {
            reached[p] = 1;
            queue.push_back(p);
        }
    };
    for (std::size_t c = 0; c < w; ++c) {
        push(c);
        push((h - 1) * w + c);
    }
    for (std::size_t r = 0; r < h; ++r) {
        push(r * w);
        push(r * w + w - 1);
    }
    // The vector grows during this loop, so it is walked by index and p is a copy; an iterator or
    // reference could dangle after push_back reallocates.
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const std::size_t p = queue[i];
        // The column tests stop a step from wrapping into the neighbouring row: with w = 5, pixel
        // 5 starts row 1, and p - 1 would be the end of row 0.
        if (p % w > 0) push(p - 1);
        if (p % w + 1 < w) push(p + 1);
        if (p >= w) push(p - w);
        if (p + w < m.size()) push(p + w);
    }
    for (std::size_t p = 0; p < m.size(); ++p) {
        // Foreground is never marked as reached, so it is rewritten too, and a byte of 7 becomes 1
        // just like a filled hole.
        if (!reached[p]) m[p] = 1;
    }
}

std::size_t reference_remove(std::vector<std::uint8_t>& m, std::size_t w, double min_area) {
    // A component has at least one pixel, so a minimum of 1 or less can remove nothing.
    if (m.empty() || min_area <= 1) return 0;
    std::vector<std::uint8_t> seen(m.size(), 0);
    std::size_t removed = 0;
    for (std::size_t s = 0; s < m.size(); ++s) {
        if (m[s] == 0 || seen[s]) continue;
        std::vector<std::size_t> queue{s};
        seen[s] = 1;
        for (std::size_t i = 0; i < queue.size(); ++i) {
            const std::size_t p = queue[i];
            auto push = [&](std::size_t q) {
                if (m[q] != 0 && !seen[q]) {
                    seen[q] = 1;
                    queue.push_back(q);
                }
            };
            if (p % w > 0) push(p - 1);
            if (p % w + 1 < w) push(p + 1);
            if (p >= w) push(p - w);
            if (p + w < m.size()) push(p + w);
        }
        // Each pixel is queued once, so the queue length is the area and the queue lists exactly
        // what to clear. The comparison is strict: 10 pixels survive a minimum of 10. Clearing
        // during the outer scan is harmless, since these pixels are already marked as seen.
        if (min_area > static_cast<double>(queue.size())) {
            for (std::size_t p : queue) m[p] = 0;
            ++removed;
        }
    }
    return removed;
}

TEST(MaskCleanup, RunBasedComponentsAgreeWithAPixelSearch) {
    Lcg next{99};
    for (int round = 0; round < 400; ++round) {
        const std::size_t w = 1 + next() % 40;
        const std::size_t h = 1 + next() % 40;
        const unsigned density = 20 + next() % 60;  // percent foreground
        std::vector<std::uint8_t> mask(w * h);
        // Foreground takes any value from 1 to 255, so a routine that tests for 1 instead of
        // non-zero fails here. It also shows that removal keeps the surviving bytes as they were,
        // while the fill turns them into 1.
        for (auto& b : mask) b = next() % 100 < density ? static_cast<std::uint8_t>(1 + next() % 255) : 0;

        auto filled = mask;
        auto expected_fill = mask;
        fill_mask_holes(filled, w, h);
        reference_fill(expected_fill, w, h);
        ASSERT_EQ(filled, expected_fill) << "round " << round << " " << w << "x" << h;

        // Ranges from 1.0 to 12.9 in steps of 0.1, which covers fractional minimums and the case
        // where nothing is removed.
        const double min_area = 1 + (next() % 120) / 10.0;
        auto cleaned = mask;
        auto expected_clean = mask;
        const std::size_t removed = remove_small_mask_components(cleaned, w, h, min_area);
        ASSERT_EQ(removed, reference_remove(expected_clean, w, min_area)) << "round " << round;
        ASSERT_EQ(cleaned, expected_clean) << "round " << round;
    }
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

// The distance as written down: every candidate in double precision, one pixel at a time.
std::vector<float> reference_chamfer(const std::vector<std::uint8_t>& m, std::size_t w, std::size_t h) {
    std::vector<float> d(m.size());
    for (std::size_t r = 0; r < h; ++r)
        for (std::size_t c = 0; c < w; ++c)
            d[r * w + c] = m[r * w + c] ? static_cast<float>(std::min({c + 1, r + 1, w - c, h - r, w + h})) : 0.0f;
    // Lowers one pixel to a neighbour's distance plus the step weight, if that is shorter. The
    // offsets are signed so that -1 can be tested before indexing. Neighbours beyond the frame are
    // skipped because the starting values already include the distance to the outside. Background
    // stays 0, as every candidate is at least 1.
    auto relax = [&](std::size_t r, std::size_t c, std::ptrdiff_t dr, std::ptrdiff_t dc, double weight) {
        const std::ptrdiff_t rr = static_cast<std::ptrdiff_t>(r) + dr, cc = static_cast<std::ptrdiff_t>(c) + dc;
        if (rr < 0 || cc < 0 || rr >= static_cast<std::ptrdiff_t>(h) || cc >= static_cast<std::ptrdiff_t>(w)) return;
        const double candidate = static_cast<double>(d[static_cast<std::size_t>(rr) * w + static_cast<std::size_t>(cc)]) + weight;
        float& self = d[r * w + c];
        // Rounds to float after every candidate, so later steps build on the rounded value.
        // Keeping doubles until the end could change the last bit and break the exact comparison.
        self = static_cast<float>(std::min(static_cast<double>(self), candidate));
    };
    // Works in place: the neighbours to the left and above are already updated when a pixel reads
    // them, so a short distance travels right and down in a single sweep. The reverse sweep below
    // does the same for the right and lower neighbours, starting from these results.
    for (std::size_t r = 0; r < h; ++r)
        for (std::size_t c = 0; c < w; ++c) {
            relax(r, c, 0, -1, 1);
            relax(r, c, -1, 0, 1);
            relax(r, c, -1, -1, 1.4142);
            relax(r, c, -1, 1, 1.4142);
        }
    // The test reads the index before the decrement, so row 0 is still visited and the unsigned
    // counter never wraps inside the body.
    for (std::size_t r = h; r-- > 0;)
        for (std::size_t c = w; c-- > 0;) {
            relax(r, c, 0, 1, 1);
            relax(r, c, 1, 0, 1);
            relax(r, c, 1, -1, 1.4142);
            relax(r, c, 1, 1, 1.4142);
        }
    return d;
}

TEST(MaskCleanup, ChamferDistanceAgreesWithTheDoublePrecisionDefinition) {
    Lcg next{7};
    for (int round = 0; round < 300; ++round) {
        const std::size_t w = 1 + next() % 90;
        const std::size_t h = 1 + next() % 60;
        const unsigned density = 50 + next() % 50;  // mostly foreground: long in-row improvements
        std::vector<std::uint8_t> mask(w * h);
        for (auto& b : mask) b = next() % 100 < density ? 1 : 0;
        ASSERT_EQ(mask_chamfer_distance(mask, w, h), reference_chamfer(mask, w, h)) << w << "x" << h;
    }
}

TEST(MaskCleanup, RemovalHandsOnTheRunsOfWhatItKeeps) {
    Lcg next{11};
    for (int round = 0; round < 100; ++round) {
        const std::size_t w = 1 + next() % 140;
        const std::size_t h = 1 + next() % 30;
        std::vector<std::uint8_t> mask(w * h);
        for (auto& b : mask) b = next() % 100 < 45 ? 1 : 0;
        PreparationBudget budget{make_cancel_flag(), 1};
        ForegroundRuns kept;
        const double area = round % 5 == 0 ? 1.0 : 6.0;  // 1: nothing removed, no runs found
        ASSERT_TRUE(remove_small_mask_components(mask, w, h, area, budget, &kept));
        if (area <= 1) {
            EXPECT_TRUE(kept.row_runs.empty());
            continue;
        }
        // Rebuilds the runs from the mask after removal. Each run is a start column and an end
        // column one past its last pixel, and row_runs holds the length of runs before each row
        // and after the last. Rows "##.#" and "...." give runs 0, 2, 3, 4 and row_runs 0, 4, 4.
        ForegroundRuns scanned;
        scanned.row_runs.push_back(0);
        for (std::size_t r = 0; r < h; ++r) {
            for (std::size_t c = 0; c < w; ++c) {
                // Only the first pixel of a run passes: background is skipped, and so is a pixel
                // whose left neighbour is set.
                if (mask[r * w + c] == 0 || (c > 0 && mask[r * w + c - 1] != 0)) continue;
                std::size_t e = c;
                while (e < w && mask[r * w + e] != 0) ++e;
                scanned.runs.push_back(c);
                scanned.runs.push_back(e);
            }
            scanned.row_runs.push_back(scanned.runs.size());
        }
        EXPECT_EQ(kept.runs, scanned.runs) << w << " x " << h;
        EXPECT_EQ(kept.row_runs, scanned.row_runs) << w << " x " << h;
    }
}

}  // namespace
}  // namespace corv
