// Seed completion, farthest-point fills, pair repulsion and the seed stages of the next-generation
// filled engine.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exact_rounding.hpp"
#include "common/exact_trig.hpp"
#include "common/field_storage.hpp"
#include "common/physical_fixture.hpp"
#include "filled/field_fill_fields.hpp"
#include "filled/field_fill_orderings.hpp"
#include "filled/field_fill_placement.hpp"
#include "filled/field_fill_point_grid.hpp"
#include "filled/field_fill_repulsion.hpp"
#include "filled/field_fill_seeds.hpp"
#include "filled/row_run_flood.hpp"

namespace corv {
namespace {

PhysicalSettings physical_of(double width, double height) {
    return test::physical(width, height, 2.8, 0.2, 0.5, 100);  // hole 3.0, P 3.51
}

PlacementParams params_of(double width, double height, std::uint64_t W, std::uint64_t H) {
    return placement_params(physical_of(width, height), W, H, 65);
}

double dist2(const SeedPoint& a, const SeedPoint& b) { return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y); }

// The labelling by one flood over a plane of labels the raster's size, as the placement once made
// it: the form the component runs are compared against, and a writer of the kept label planes.
// Per pixel of the mask, its component's label (0 = none), on a kept block that reads as zero and is
// cleared again over the stretch of ink its labelling noted.
using ComponentLabelPlane = std::vector<std::uint32_t, RunClearedAllocator<std::uint32_t>>;

// 4-connected components of the mask, labels 1..n in raster order of their first pixel, with each
// component's pixels whose fill value (f32) is at least t (f32), in flood order.
struct ComponentLabels {
    ComponentLabelPlane labels;                    // per pixel, 0 = none
    std::vector<std::vector<std::uint64_t>> deep;  // per label 0..n (label 0 empty)
};

// The pixels of the mask not yet labelled, claimed by their label (not zero).
struct InkPixels {
    const std::uint8_t* mask;
    std::uint32_t* labels;
    std::uint32_t label;

    // The labels of j .. j + 7 as four words.
    void label_words(std::uint64_t j, std::uint64_t (&words)[4]) const { std::memcpy(words, labels + j, 32); }
    bool open(std::uint64_t j) const { return mask[j] != 0 && labels[j] == 0; }
    bool all_open(std::uint64_t j) const {
        if (!no_zero_byte(eight_bytes_at(mask + j))) return false;
        std::uint64_t words[4];
        label_words(j, words);
        return (words[0] | words[1] | words[2] | words[3]) == 0;
    }
    // All background, or all labelled.
    bool all_closed(std::uint64_t j) const {
        if (eight_bytes_at(mask + j) == 0) return true;
        std::uint64_t words[4];
        label_words(j, words);
        for (const std::uint64_t w : words) {
            if ((w & 0xFFFF'FFFFULL) == 0 || (w >> 32) == 0) return false;
        }
        return true;
    }
    void claim(std::uint64_t j) const { labels[j] = label; }
    void claim_eight(std::uint64_t j) const { std::fill_n(labels + j, 8, label); }
};

// The labelling, with `deep(label, j)` called for every pixel j the flood takes.
template <class Deep>
ComponentLabels label_components_with(std::span<const std::uint8_t> mask, const PlacementParams& params, Deep deep_pixel) {
    const std::uint64_t W = params.W;
    const std::uint64_t H = params.H;
    const std::uint64_t n = W * H;
    ComponentLabels out;
    out.labels = ComponentLabelPlane(n, RunClearedAllocator<std::uint32_t>(std::make_shared<WrittenRuns>()));
    // Only ink is ever labelled: the stretch from the first ink pixel to the last is noted once.
    {
        std::uint64_t first = 0;
        while (first + 8 <= n && eight_bytes_at(mask.data() + first) == 0) first += 8;
        while (first < n && mask[first] == 0) ++first;
        std::uint64_t end = n;
        while (end >= first + 8 && eight_bytes_at(mask.data() + end - 8) == 0) end -= 8;
        while (end > first && mask[end - 1] == 0) --end;
        if (end > first) out.labels.get_allocator().note_written(first, end - first);
    }
    out.deep.emplace_back();  // label 0
    std::uint32_t* const labels = out.labels.data();
    // The components, and the numbering of their labels by their first pixel in row order, are those
    // of a flood through the four neighbours of each pixel; a component's deep pixels come in another
    // order, which the rescue sorts away.
    std::vector<std::uint64_t> stack;
    std::uint32_t label = 0;
    // Between floods every labelled pixel's whole run of ink along its row is labelled (a flood
    // claims runs whole), so the scan passes background, and the rest of a labelled run within its
    // row, eight pixels at a time.
    const auto eight_bytes = [&](std::uint64_t j) { return eight_bytes_at(mask.data() + j); };
    for (std::uint64_t first = 0; first < n; ++first) {
        if (mask[first] == 0) {
            while (first + 9 <= n && eight_bytes(first + 1) == 0) first += 8;
            continue;
        }
        if (labels[first] != 0) {
            // Within the row only: the next row's ink may be another component.
            const std::uint64_t row_end = first - first % W + W;
            while (first + 9 <= row_end && no_zero_byte(eight_bytes(first + 1))) first += 8;
            continue;
        }
        ++label;
        std::vector<std::uint64_t>& deep = out.deep.emplace_back();
        labels[first] = label;
        stack.assign(1, first);
        InkPixels pixels{mask.data(), labels, label};
        flood_by_row_runs_eightwise(pixels, W, n, stack, [&](std::uint64_t j) { deep_pixel(deep, j); });
    }
    return out;
}

ComponentLabels label_mask_components(std::span<const std::uint8_t> mask, std::span<const float> fill,
                                      const PlacementParams& params) {
    const auto t = static_cast<float>(params.t);
    return label_components_with(mask, params, [&](std::vector<std::uint64_t>& deep, std::uint64_t j) {
        if (fill[j] >= t) deep.push_back(j);
    });
}

struct Shape {
    std::uint64_t W, H;
    std::vector<std::uint8_t> mask;
    Shape(std::uint64_t w, std::uint64_t h) : W(w), H(h), mask(w * h, 0) {}
    void disc(double cx, double cy, double radius, std::uint8_t v) {  // pixel units
        for (std::uint64_t y = 0; y < H; ++y)
            for (std::uint64_t x = 0; x < W; ++x) {
                const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
                if (dx * dx + dy * dy <= radius * radius) mask[y * W + x] = v;
            }
    }
};

// Components join through the four neighbours of a pixel only, whichever way round a shape runs, and
// take their labels in the order of their first pixel by rows. The expected labels are written per
// pixel; '#' pixels with a deep fill value must be listed under their label.
TEST(FieldFillSeeds, ComponentsJoinThroughFourNeighbours) {
    struct Case {
        const char* name;
        std::vector<const char*> rows;
        std::vector<const char*> labels;
    };
    const std::vector<Case> cases = {
        {"arms joined at the foot", {"#..#", "#..#", "####"}, {"1..1", "1..1", "1111"}},
        {"arms joined at the head", {"####", "#..#", "#..#"}, {"1111", "1..1", "1..1"}},
        {"a diagonal does not join", {"#.", ".#"}, {"1.", ".2"}},
        {"a spiral", {"#####", "....#", "###.#", "#...#", "#####"}, {"11111", "....1", "111.1", "1...1", "11111"}},
        {"a comb from below", {"#.#.#", "#.#.#", "#####", "....."}, {"1.1.1", "1.1.1", "11111", "....."}},
        {"islands in row order", {"..#", "#..", "..#"}, {"..1", "2..", "..3"}},
        {"an empty mask", {"...", "..."}, {"...", "..."}},
    };
    for (const Case& c : cases) {
        const std::uint64_t W = std::string(c.rows[0]).size();
        const std::uint64_t H = c.rows.size();
        PlacementParams p = params_of(static_cast<double>(W), static_cast<double>(H), W, H);
        std::vector<std::uint8_t> mask(W * H, 0);
        std::vector<float> fill(W * H, 0.0F);
        for (std::uint64_t y = 0; y < H; ++y)
            for (std::uint64_t x = 0; x < W; ++x)
                if (c.rows[y][x] == '#') {
                    mask[y * W + x] = 255;
                    fill[y * W + x] = (x + y) % 2 == 0 ? static_cast<float>(p.t) : 0.0F;  // every other pixel deep
                }
        const ComponentLabels components = label_mask_components(mask, fill, p);
        const ComponentRuns runs = label_mask_component_runs(mask, p);
        std::uint32_t most = 0;
        std::vector<std::vector<std::uint64_t>> deep(1);
        for (std::uint64_t y = 0; y < H; ++y)
            for (std::uint64_t x = 0; x < W; ++x) {
                const char want = c.labels[y][x];
                const std::uint32_t label = want == '.' ? 0 : static_cast<std::uint32_t>(want - '0');
                EXPECT_EQ(components.labels[y * W + x], label) << c.name << " at " << x << ", " << y;
                EXPECT_EQ(runs.label_at(x, y), label) << c.name << " runs at " << x << ", " << y;
                most = std::max(most, label);
                if (label >= deep.size()) deep.resize(label + 1);
                if (label != 0 && fill[y * W + x] >= static_cast<float>(p.t)) deep[label].push_back(y * W + x);
            }
        deep.resize(most + 1);
        ASSERT_EQ(components.deep.size(), most + 1u) << c.name;
        ASSERT_EQ(runs.labels, most) << c.name;
        const std::vector<std::vector<std::uint64_t>> uncovered =
            uncovered_deep_pixels(runs, std::vector<std::uint8_t>(most + 1, 0), fill, p);
        ASSERT_EQ(uncovered.size(), most + 1u) << c.name;
        for (std::uint32_t label = 0; label <= most; ++label) {
            std::vector<std::uint64_t> got = components.deep[label];
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, deep[label]) << c.name << " label " << label;
            if (label > 0) {
                EXPECT_EQ(uncovered[label], deep[label]) << c.name << " runs' label " << label;
            }
        }
    }
}

std::vector<std::uint32_t> plain_labels(const ComponentLabels& components) {
    return {components.labels.begin(), components.labels.end()};
}

// Label planes of a size that is kept from one placement to the next: after a mask inked to its
// first and last pixel, masks inked elsewhere (one pixel, a band, none) get zero off their ink, and
// a plane still in use is not handed out again.
TEST(FieldFillSeeds, KeptLabelPlanesComeBackClear) {
    constexpr std::uint64_t W = 256;
    constexpr std::uint64_t H = 128;  // a plane of 128 KiB
    const PlacementParams p = params_of(static_cast<double>(W), static_cast<double>(H), W, H);
    const std::vector<std::uint8_t> full(W * H, 255);
    std::vector<std::uint8_t> dot(W * H, 0);
    dot[77 * W + 100] = 255;
    std::vector<std::uint8_t> band(W * H, 0);
    std::fill(band.begin() + 40 * W + 3, band.begin() + 90 * W, 255);
    const std::vector<std::uint8_t> empty(W * H, 0);
    const std::vector<float> fill(W * H, 0.0F);
    for (const std::vector<std::uint8_t>* mask :
         std::initializer_list<const std::vector<std::uint8_t>*>{&dot, &band, &empty, &full}) {
        label_mask_components(full, fill, p);
        const ComponentLabels held = label_mask_components(full, fill, p);
        const ComponentLabels components = label_mask_components(*mask, fill, p);
        for (std::uint64_t i = 0; i < W * H; ++i) {
            ASSERT_EQ(components.labels[i], (*mask)[i] != 0 ? 1U : 0U) << i;
            ASSERT_EQ(held.labels[i], 1U) << i;
        }
    }
}

// Wide masks, where the labelling passes runs eight pixels at a time: the labels are those of a
// plain four-neighbour flood numbered by first pixel in row order, the deep pixels the same sets,
// on random masks of every density and on stripes that end one row and begin the next.
TEST(FieldFillSeeds, WideMasksLabelAsAPlainFlood) {
    std::mt19937_64 gen(23);
    for (int trial = 0; trial < 300; ++trial) {
        const std::uint64_t W = 9 + gen() % 120;
        const std::uint64_t H = 1 + gen() % 40;
        const std::uint64_t n = W * H;
        PlacementParams p = params_of(static_cast<double>(W), static_cast<double>(H), W, H);
        std::vector<std::uint8_t> mask(n, 0);
        std::vector<float> fill(n, 0.0F);
        const std::uint64_t density = gen() % 100;
        for (std::uint64_t i = 0; i < n; ++i) {
            const bool stripe = trial % 3 == 0 && (i / 11) % 3 != 0;  // runs across the row ends
            if (stripe || gen() % 100 < density) mask[i] = 255;
            if (gen() % 2 == 0) fill[i] = static_cast<float>(p.t);
        }
        std::vector<std::uint32_t> want(n, 0);
        std::vector<std::vector<std::uint64_t>> deep(1);
        std::vector<std::uint64_t> queue;
        for (std::uint64_t first = 0; first < n; ++first) {
            if (mask[first] == 0 || want[first] != 0) continue;
            const auto label = static_cast<std::uint32_t>(deep.size());
            deep.emplace_back();
            want[first] = label;
            queue.assign(1, first);
            for (std::size_t k = 0; k < queue.size(); ++k) {
                const std::uint64_t i = queue[k];
                if (fill[i] >= static_cast<float>(p.t)) deep[label].push_back(i);
                const std::uint64_t x = i % W;
                for (const std::uint64_t j : {x > 0 ? i - 1 : n, x + 1 < W ? i + 1 : n, i >= W ? i - W : n,
                                              i + W < n ? i + W : n}) {
                    if (j < n && mask[j] != 0 && want[j] == 0) {
                        want[j] = label;
                        queue.push_back(j);
                    }
                }
            }
            std::sort(deep[label].begin(), deep[label].end());
        }
        const ComponentLabels components = label_mask_components(mask, fill, p);
        ASSERT_EQ(plain_labels(components), want) << "trial " << trial << ", W " << W;
        ASSERT_EQ(components.deep.size(), deep.size()) << "trial " << trial;
        for (std::size_t label = 1; label < deep.size(); ++label) {
            std::vector<std::uint64_t> got = components.deep[label];
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, deep[label]) << "trial " << trial << " label " << label;
        }
        // The runs of ink with their labels name every pixel's label, cut into bands of rows down
        // to one row each, on their own workers and on a kept team with fewer members than bands:
        // components that cross many bands' edges, and parts that meet only in a later band, take
        // the same labels.
        const auto check_runs = [&](const ComponentRuns& runs, std::size_t least_rows) {
            ASSERT_EQ(runs.labels + 1u, deep.size()) << "trial " << trial << ", bands of " << least_rows;
            ASSERT_EQ(runs.row_first.size(), H + 1) << "trial " << trial;
            for (std::uint64_t i = 0; i < n; ++i) {
                ASSERT_EQ(runs.label_at(i % W, i / W), want[i])
                    << "trial " << trial << ", bands of " << least_rows << ", pixel " << i;
            }
        };
        for (const LabelWorkers cut :
             {LabelWorkers{}, LabelWorkers{2, 1}, LabelWorkers{3, 2}, LabelWorkers{8, 1}, LabelWorkers{8, 5}}) {
            check_runs(label_mask_component_runs(mask, p, cut), cut.least_rows);
        }
        run_on_kept_team(3, [&](const ParallelRun& team) {
            check_runs(label_mask_component_runs(mask, p, LabelWorkers{8, 1}, team), 1);
        });
        // The deep pixels of the components left uncovered (every other one, or none when all are
        // covered), in raster order.
        std::vector<std::uint8_t> covered(deep.size(), 1);
        if (trial % 4 != 0)
            for (std::size_t label = 1; label < deep.size(); label += 2) covered[label] = 0;
        const std::vector<std::vector<std::uint64_t>> from_runs =
            uncovered_deep_pixels(label_mask_component_runs(mask, p, LabelWorkers{8, 1}), covered, fill, p);
        ASSERT_EQ(from_runs.size(), deep.size()) << "trial " << trial;
        for (std::size_t label = 1; label < deep.size(); ++label) {
            const std::vector<std::uint64_t> none;
            ASSERT_EQ(from_runs[label], covered[label] != 0 ? none : deep[label])
                << "trial " << trial << " label " << label;
        }
    }
}

// Coverage marked by ranges of the seeds is the one pass's: a component covered by a seed of the
// first range, the last range or a middle one only, and one covered by none.
TEST(FieldFillSeeds, CoverageOnWorkersIsThatOfOnePass) {
    constexpr std::uint64_t W = 200;
    constexpr std::uint64_t H = 100;
    const PlacementParams p = params_of(static_cast<double>(W), static_cast<double>(H), W, H);  // 1 mm pixels
    std::vector<std::uint8_t> mask(W * H, 0);
    for (std::uint64_t y = 0; y < H; ++y)
        for (std::uint64_t x = 0; x < W; ++x)
            if (x % 50 < 40) mask[y * W + x] = 255;  // four upright bars, labels 1 .. 4
    const ComponentRuns components = label_mask_component_runs(mask, p);
    ASSERT_EQ(components.labels, 4u);
    SeedList seeds;
    const auto on_bar = [](std::uint64_t bar, std::uint64_t k) { return SeedPoint{bar * 50.0 + 5.5, 0.5 + k % 100}; };
    seeds.push_back(on_bar(0, 0));
    for (std::uint64_t k = 0; k < 20'000; ++k) seeds.push_back(SeedPoint{45.5, 0.5 + k % 100});  // background
    seeds.insert(seeds.begin() + 9'000, on_bar(2, 7));
    seeds.push_back(on_bar(3, 99));
    const std::vector<std::uint8_t> one = mark_covered_components(components, seeds, p);
    EXPECT_EQ(one, (std::vector<std::uint8_t>{1, 1, 0, 1, 1}));
    for (const std::size_t workers : {2, 3, 8}) {
        EXPECT_EQ(mark_covered_components(components, seeds, p, workers), one) << workers;
    }
    run_on_kept_team(3, [&](const ParallelRun& team) {
        EXPECT_EQ(mark_covered_components(components, seeds, p, 8, team), one);
    });
}

TEST(FieldFillSeeds, IslandGetsItsDeepestPixelsFirst) {
    // 0.1 mm pixels; an island of radius 6 mm and a thin one nowhere as deep as t.
    Shape s(400, 200);
    s.disc(100, 100, 60, 255);
    for (std::uint64_t x = 250; x < 350; ++x) s.mask[100 * 400 + x] = 255;  // one pixel high
    const PlacementParams p = params_of(40, 20, 400, 200);
    auto fields = compute_nextgen_v5_fields(s.mask, 400, 200, p.sx, p.sy, p.r, p.t, nullptr, 1);
    ASSERT_TRUE(fields.has_value());
    const ComponentRuns components = label_mask_component_runs(s.mask, p);
    ASSERT_EQ(components.labels, 2u);
    const std::vector<std::uint8_t> covered = mark_covered_components(components, {}, p);
    const std::vector<std::vector<std::uint64_t>> deep = uncovered_deep_pixels(components, covered, fields->fill(), p);
    ASSERT_EQ(deep.size(), 3u);
    EXPECT_TRUE(deep[0].empty());
    EXPECT_FALSE(deep[1].empty());
    EXPECT_TRUE(deep[2].empty());
    SeedList seeds;
    rescue_uncovered_components(deep, covered, fields->fill(), p, seeds);
    ASSERT_GT(seeds.size(), 3u);
    // The first seed is the deepest pixel (the lowest index among equals).
    float deepest = -1.0F;
    std::uint64_t at = 0;
    for (const std::uint64_t i : deep[1])
        if (fields->fill()[i] > deepest || (fields->fill()[i] == deepest && i < at)) deepest = fields->fill()[i], at = i;
    EXPECT_EQ(seeds[0].x, pixel_centre(p, at % 400, at / 400).x);
    EXPECT_EQ(seeds[0].y, pixel_centre(p, at % 400, at / 400).y);
    for (std::size_t i = 0; i < seeds.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) EXPECT_GE(dist2(seeds[i], seeds[j]), (0.98 * p.P) * (0.98 * p.P));
    // A covered island gets nothing.
    const std::vector<std::uint8_t> all_covered = mark_covered_components(components, seeds, p);
    EXPECT_EQ(all_covered[1], 1u);
    SeedList none;
    rescue_uncovered_components(deep, all_covered, fields->fill(), p, none);
    EXPECT_TRUE(none.empty());
}

TEST(FieldFillSeeds, RidgeCandidateNeedsSixLowerNeighbours) {
    const PlacementParams p = params_of(10, 10, 10, 10);
    std::vector<float> fill(100, 1.0F);
    const std::vector<float> edge(100, 1.0F);
    const std::uint64_t c = 5 * 10 + 5;
    fill[c] = 2.0F;
    fill[c - 11] = fill[c - 10] = 3.0F;  // two higher neighbours: 6 lower
    EXPECT_TRUE(is_ridge_candidate(fill, edge, p, 5, 5));
    fill[c - 9] = 3.0F;  // three higher: 5 lower
    EXPECT_FALSE(is_ridge_candidate(fill, edge, p, 5, 5));
    fill[c - 9] = 2.0001F;  // within +0.0001 counts as lower
    EXPECT_TRUE(is_ridge_candidate(fill, edge, p, 5, 5));
    fill[c - 9] = std::nanf("");  // NaN does not count
    EXPECT_FALSE(is_ridge_candidate(fill, edge, p, 5, 5));
    // Too far from the edge, or not as deep as t.
    fill[c - 9] = 1.0F;
    std::vector<float> far(100, static_cast<float>(1.46 * p.r));
    EXPECT_FALSE(is_ridge_candidate(fill, far, p, 5, 5));
    fill[c] = static_cast<float>(p.t) * 0.99F;
    EXPECT_FALSE(is_ridge_candidate(fill, edge, p, 5, 5));
}

TEST(FieldFillSeeds, WideStrokeGivesNoRidgeSeeds) {
    const PlacementParams p = params_of(20, 20, 100, 100);
    std::vector<float> fill(100 * 100, 5.0F);
    const std::vector<float> edge(100 * 100, static_cast<float>(1.45 * p.r) * 1.01F);
    SeedList seeds;
    add_ridge_seeds(fill, edge, p, seeds);
    EXPECT_TRUE(seeds.empty());
    // The same plateau within 1.45 r of the edge: seeds, spaced 0.96 P.
    const std::vector<float> near(100 * 100, 1.0F);
    add_ridge_seeds(fill, near, p, seeds);
    ASSERT_FALSE(seeds.empty());
    for (std::size_t i = 0; i < seeds.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) EXPECT_GE(dist2(seeds[i], seeds[j]), (0.96 * p.P) * (0.96 * p.P));
}

TEST(FieldFillSeeds, RidgeSeedsAreThoseOfTheSteps) {
    // Fill values on a few levels (so that many pixels have six neighbours no higher) and edge
    // distances on both sides of 1.45 r, over frames whose inner width leaves a whole number of
    // four-pixel groups or not, some with seeds there before: the seeds added must be the steps' own.
    struct Frame {
        std::uint64_t pixels;
        int seeds_before;
    };
    // The largest frame's rows are scanned in ranges on the workers as well; the two smallest with
    // seeds before hold few candidates, which look among the seeds without a grid.
    const Frame frames[] = {{61, 0}, {64, 5}, {100, 20}, {7, 0}, {300, 40}, {150, 600}, {16, 300}, {24, 900}};
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.pixels);
        const PlacementParams p = params_of(100, 100, f.pixels, f.pixels);
        std::mt19937 random(static_cast<unsigned>(f.pixels));
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const std::uint64_t W = f.pixels;
        std::vector<float> fill(W * W), edge(W * W);
        for (std::size_t i = 0; i < fill.size(); ++i) {
            fill[i] = static_cast<float>(p.t * static_cast<double>(random() % 4));
            edge[i] = static_cast<float>(2.9 * p.r * unit(random));
        }
        SeedList before;
        for (int k = 0; k < f.seeds_before; ++k) before.push_back({100.0 * unit(random), 100.0 * unit(random)});

        std::vector<CellValueRecord> records;
        const auto t = static_cast<float>(p.t);
        for (std::uint64_t y = 1; y + 1 < W; ++y) {
            for (std::uint64_t x = 1; x + 1 < W; ++x) {
                const float v = fill[y * W + x];
                if (!(v >= t) || !(edge[y * W + x] <= static_cast<float>(1.45 * p.r))) continue;
                int lower = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if ((dx != 0 || dy != 0) && fill[(y + dy) * W + (x + dx)] <= v + 0.0001F) ++lower;
                if (lower >= 6) records.push_back({v, y * W + x});
            }
        }
        sort_total_order_records(records);
        const PointGrid grid = create_point_grid(1.1 * p.P, p.width, p.height, 0);
        const double limit = (0.96 * p.P) * (0.96 * p.P);
        SeedList expected = before;
        std::vector<SeedPoint> ridge;
        for (const CellValueRecord& r : records) {
            const SeedPoint c = pixel_centre(p, r.index % W, r.index / W);
            if (!inside_frame_band(p, c.x, c.y)) continue;
            const PointGridCell cell = point_grid_cell(grid, c.x, c.y);
            bool clear = true;
            for (const SeedPoint& s : before) {
                const PointGridCell at = point_grid_cell(grid, s.x, s.y);
                const auto apart = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; };
                if (apart(at.cx, cell.cx) <= 1 && apart(at.cy, cell.cy) <= 1 && dist2(c, s) < limit) clear = false;
            }
            for (const SeedPoint& q : ridge)
                if (dist2(c, q) < limit) clear = false;
            if (clear) ridge.push_back(c);
        }
        expected.insert(expected.end(), ridge.begin(), ridge.end());
        // The seeds before as drawn, and in order of height but for the last five (as the lattice's
        // rows and then the islands' seeds come): the same ridge seeds after either.
        SeedList by_height = before;
        std::sort(by_height.begin(), by_height.end() - std::min<std::ptrdiff_t>(5, std::ssize(by_height)),
                  [](const SeedPoint& a, const SeedPoint& b) { return a.y < b.y; });
        SeedList expected_by_height = by_height;
        expected_by_height.insert(expected_by_height.end(), ridge.begin(), ridge.end());

        for (const std::size_t workers : {1, 2, 8}) {
            SCOPED_TRACE(workers);
            for (const auto& [start, want] : {std::pair{&before, &expected}, std::pair{&by_height, &expected_by_height}}) {
                SeedList got = *start;
                add_ridge_seeds(fill, edge, p, got, workers);
                ASSERT_EQ(got.size(), want->size());
                for (std::size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(got[i].x, (*want)[i].x) << i;
                    EXPECT_EQ(got[i].y, (*want)[i].y) << i;
                }
                if (W > 10 && f.seeds_before < 100) {
                    EXPECT_GT(got.size(), before.size() + 3);
                }
            }
        }
        // Many seeds before hold off many candidates.
        if (f.seeds_before >= 100) {
            EXPECT_LT(ridge.size() * 2, records.size());
        }
    }
}

TEST(FieldFillSeeds, GapCandidatesOnTheirStride) {
    const PlacementParams p = params_of(20, 20, 100, 100);  // s_min 5: stride round(0.24 * 3.51 * 5) = 4
    const std::vector<std::uint8_t> mask(100 * 100, 1);
    const std::vector<float> fill(100 * 100, 5.0F);
    const auto c = collect_gap_candidates(mask, fill, p);
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c[0].x, pixel_centre(p, 10, 10).x);  // first pixel on the stride (offset 2) inside the band
    EXPECT_DOUBLE_EQ(c[1].x - c[0].x, 4 * p.sx);
}

TEST(FieldFillSeeds, GapCandidatesAreThePixelsOfTheScan) {
    // Random masks and fill values around t, on frames whose stride is one pixel and more, and of
    // widths that leave the band's run a whole number of eight-pixel words or not.
    struct Frame {
        double mm;
        std::uint64_t pixels;
        double ink;  // share of mask pixels set
    };
    const Frame frames[] = {{100, 64, 0.7},  {100, 61, 0.3},  {100, 50, 0.97},
                            {100, 100, 0.5}, {100, 200, 0.6}, {200, 200, 0.6}};
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.pixels);
        const PlacementParams p = params_of(f.mm, f.mm, f.pixels, f.pixels);
        std::mt19937 random(static_cast<unsigned>(f.pixels));
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<std::uint8_t> mask(f.pixels * f.pixels);
        std::vector<float> fill(f.pixels * f.pixels);
        for (std::size_t i = 0; i < mask.size(); ++i) {
            mask[i] = unit(random) < f.ink ? static_cast<std::uint8_t>(1 + random() % 255) : 0;
            fill[i] = static_cast<float>(2.0 * p.t * unit(random));
        }
        // Rows of background, long runs of ink and a row set to the last pixel.
        for (std::uint64_t x = 0; x < f.pixels; ++x) mask[3 * f.pixels + x] = 0;
        for (std::uint64_t x = 0; x < f.pixels; ++x) mask[5 * f.pixels + x] = 1;
        std::int64_t stride = round_to_i64(0.24 * p.P * p.s_min);
        const std::uint64_t step = stride < 1 ? 1 : static_cast<std::uint64_t>(stride);
        std::vector<SeedPoint> expected;
        for (std::uint64_t y = step / 2; y < f.pixels; y += step) {
            for (std::uint64_t x = step / 2; x < f.pixels; x += step) {
                const SeedPoint c = pixel_centre(p, x, y);
                if (mask[y * f.pixels + x] != 0 && fill[y * f.pixels + x] >= p.t && inside_frame_band(p, c.x, c.y))
                    expected.push_back(c);
            }
        }
        // The rows of the last frame (a stride of one pixel, 200 rows) are scanned in ranges on the
        // workers as well.
        for (const std::size_t workers : {1, 3, 8}) {
            SCOPED_TRACE(workers);
            const GapCandidateList got = collect_gap_candidates(mask, fill, p, workers);
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].x, expected[i].x) << i;
                EXPECT_EQ(got[i].y, expected[i].y) << i;
            }
            // The parts the scan's ranges leave, laid end to end in their order.
            const GapCandidateParts parts = collect_gap_candidate_parts(mask, fill, p, workers);
            EXPECT_EQ(parts.size(), expected.size());
            EXPECT_EQ(parts.empty(), expected.empty());
            std::vector<SeedPoint> joined;
            for (const GapCandidateList& part : parts.parts) joined.insert(joined.end(), part.begin(), part.end());
            ASSERT_EQ(joined.size(), expected.size());
            for (std::size_t i = 0; i < joined.size(); ++i) {
                EXPECT_EQ(joined[i].x, expected[i].x) << i;
                EXPECT_EQ(joined[i].y, expected[i].y) << i;
            }
        }
    }
}

TEST(FieldFillSeeds, FirstFillTakesTheLaterOfEqualCandidatesAndKeepsExactSpacing) {
    const PlacementParams p = params_of(100, 100, 100, 100);
    const std::vector<SeedPoint> candidates = {{20, 20}, {80, 80}};
    SeedList seeds;
    farthest_point_fill_first(candidates, p, seeds);
    ASSERT_EQ(seeds.size(), 2u);
    EXPECT_EQ(seeds[0].x, 80.0);
    EXPECT_EQ(seeds[1].x, 20.0);

    // A candidate exactly 0.88 P from the nearest seed is still taken; one a hair closer is not.
    const double spacing = 0.88 * p.P;
    SeedList one = {{0.0, 10.0}};
    farthest_point_fill_first(std::vector<SeedPoint>{{spacing, 10.0}}, p, one);
    EXPECT_EQ(one.size(), 2u);
    SeedList closer = {{0.0, 10.0}};
    farthest_point_fill_first(std::vector<SeedPoint>{{std::nextafter(spacing, 0.0), 10.0}}, p, closer);
    EXPECT_EQ(closer.size(), 1u);
}

// The fill as the steps say it: each candidate's distance is the nearest seed of the 5 x 5 cells
// around its own, the active candidates those at least the spacing away, and every addition takes
// the farthest one (the later on equal distance) and lowers the rest.
SeedList reference_farthest_fill(std::span<const SeedPoint> candidates, const PlacementParams& p, SeedList seeds,
                                 double spacing, int steps) {
    const PointGrid grid = create_point_grid(1.1 * p.P, p.width, p.height, seeds.size());
    const double limit = spacing * spacing;
    std::vector<double> distance(candidates.size(), 1e18);
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        const PointGridCell cell = point_grid_cell(grid, candidates[c].x, candidates[c].y);
        for (const SeedPoint& s : seeds) {
            const PointGridCell at = point_grid_cell(grid, s.x, s.y);
            const auto apart = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; };
            if (apart(at.cx, cell.cx) <= 2 && apart(at.cy, cell.cy) <= 2)
                distance[c] = std::min(distance[c], dist2(candidates[c], s));
        }
    }
    std::vector<std::size_t> active;
    for (std::size_t c = 0; c < candidates.size(); ++c)
        if (distance[c] >= limit) active.push_back(c);
    for (int step = 0; step < steps && !active.empty(); ++step) {
        std::size_t best = active.front();
        for (const std::size_t c : active)
            if (distance[c] >= distance[best]) best = c;
        const SeedPoint chosen = candidates[best];
        seeds.push_back(chosen);
        std::vector<std::size_t> kept;
        for (const std::size_t c : active) {
            distance[c] = std::min(distance[c], dist2(candidates[c], chosen));
            if (distance[c] >= limit) kept.push_back(c);
        }
        active = kept;
    }
    return seeds;
}

TEST(FieldFillSeeds, FillsOverTheCandidateGridAddWhatTheStepsAdd) {
    // Seeds on rows about a pitch apart, with gaps the fills must find, over the candidates of a
    // full mask; the fills' shortcuts (seeds that answer for runs of candidates, the seed after them
    // in the list, the rows before) must leave the same seeds in the same order as the plain steps.
    const PlacementParams p = params_of(100, 100, 200, 200);
    struct Layout {
        const char* name;
        double pitch;     // in P
        double jitter;    // in P
        int gaps;         // seeds left out at random
        bool shuffled;    // the seed list out of the lattice's row order
    };
    const Layout layouts[] = {
        {"lattice with gaps", 1.0, 0.0, 12, false},
        {"jittered lattice", 1.0, 0.2, 30, false},
        {"jittered lattice in no order", 1.0, 0.2, 30, true},
        {"sparse rows", 1.7, 0.1, 0, false},
        {"no seeds", 0.0, 0.0, 0, false},
    };
    const std::vector<std::uint8_t> mask(200 * 200, 1);
    const std::vector<float> fill(200 * 200, 50.0F);
    const GapCandidateList candidates = collect_gap_candidates(mask, fill, p);
    ASSERT_GT(candidates.size(), 1000u);
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        std::mt19937 random(7);
        std::uniform_real_distribution<double> shake(-layout.jitter * p.P, layout.jitter * p.P);
        SeedList seeds;
        if (layout.pitch > 0) {
            const double a = layout.pitch * p.P;
            for (int row = 0; row * a * 0.866 < 100.0; ++row)
                for (int col = 0; col * a < 100.0; ++col)
                    seeds.push_back({(col + 0.5 * (row % 2)) * a + shake(random), row * a * 0.866 + shake(random)});
            for (int g = 0; g < layout.gaps && !seeds.empty(); ++g)
                seeds.erase(seeds.begin() + static_cast<std::ptrdiff_t>(random() % seeds.size()));
            if (layout.shuffled) std::shuffle(seeds.begin(), seeds.end(), random);
        }
        const SeedList first_expected = reference_farthest_fill(candidates, p, seeds, 0.88 * p.P, 800);
        const SeedList second_expected = reference_farthest_fill(candidates, p, seeds, 1.006 * p.P, 600);
        // The candidates' first distances cut over workers, each range from a fresh start: ranges
        // that begin mid-row, inside a gap or on the first seed's own candidates; the seeds filed by
        // the first range that needs them, or on all the workers before; filed into storage that
        // holds a filing of other points, on the fills' grid and on a finer one.
        FiledPoints same_grid;
        FiledPoints finer_grid;
        const SeedList others = {{3.0, 4.0}, {50.0, 50.0}, {51.0, 50.5}, {97.0, 2.0}, {20.0, 80.0}};
        file_points(point_grid_cells_only(1.1 * p.P, p.width, p.height), others, same_grid);
        file_points(point_grid_cells_only(0.3 * p.P, p.width, p.height), others, finer_grid);
        const FillWorkers cuts[] = {{1, 16'384},
                                    {2, 1},
                                    {3, 997},
                                    {8, 64},
                                    {3, 997, 1},
                                    {8, 64, 1},
                                    {1, 16'384, 2'048, &same_grid},
                                    {3, 997, 1, &same_grid},
                                    {8, 64, 1, &finer_grid},
                                    {3, 997, 2'048, &finer_grid}};
        for (const FillWorkers& workers : cuts) {
            SCOPED_TRACE(workers.count);
            SeedList first = seeds;
            farthest_point_fill_first(candidates, p, first, workers);
            ASSERT_EQ(first.size(), first_expected.size());
            for (std::size_t i = 0; i < first.size(); ++i) {
                EXPECT_EQ(first[i].x, first_expected[i].x) << i;
                EXPECT_EQ(first[i].y, first_expected[i].y) << i;
            }
            SeedList second = seeds;
            farthest_point_fill_second(candidates, fill, p, second, workers);
            ASSERT_EQ(second.size(), second_expected.size());
            for (std::size_t i = 0; i < second.size(); ++i) {
                EXPECT_EQ(second[i].x, second_expected[i].x) << i;
                EXPECT_EQ(second[i].y, second_expected[i].y) << i;
            }
            if (layout.gaps > 0) {
                EXPECT_GT(first.size(), seeds.size());
            }
        }
        // The same candidates in parts: cut mid-row, with empty parts at either end and inside, a
        // part of one candidate, and the parts worked over ranges that cross them.
        const std::size_t n = candidates.size();
        const std::vector<std::size_t> cuts_at[] = {
            {0, n},
            {0, 0, n / 3, n / 3, n / 3 + 1, n - 7, n, n},
            {0, 1, 2, n / 2 + 5, n},
        };
        for (const std::vector<std::size_t>& at : cuts_at) {
            GapCandidateParts parts;
            for (std::size_t k = 0; k + 1 < at.size(); ++k) {
                parts.parts.emplace_back(candidates.begin() + static_cast<std::ptrdiff_t>(at[k]),
                                         candidates.begin() + static_cast<std::ptrdiff_t>(at[k + 1]));
            }
            for (const FillWorkers& workers : {FillWorkers{1, 16'384}, FillWorkers{3, 997}}) {
                SCOPED_TRACE(testing::Message() << at.size() - 1 << " parts, " << workers.count << " workers");
                SeedList first = seeds;
                farthest_point_fill_first(parts, p, first, workers);
                ASSERT_EQ(first.size(), first_expected.size());
                for (std::size_t i = 0; i < first.size(); ++i) {
                    EXPECT_EQ(first[i].x, first_expected[i].x) << i;
                    EXPECT_EQ(first[i].y, first_expected[i].y) << i;
                }
                SeedList second = seeds;
                farthest_point_fill_second(parts, fill, p, second, workers);
                ASSERT_EQ(second.size(), second_expected.size());
                for (std::size_t i = 0; i < second.size(); ++i) {
                    EXPECT_EQ(second[i].x, second_expected[i].x) << i;
                    EXPECT_EQ(second[i].y, second_expected[i].y) << i;
                }
            }
        }
    }
}

TEST(FieldFillSeeds, SecondFillMirrorsForSymmetricDesigns) {
    PlacementParams p = params_of(100, 100, 100, 100);
    const std::vector<float> fill(100 * 100, 50.0F);
    SeedList plain;
    farthest_point_fill_second(std::vector<SeedPoint>{{20, 50}}, fill, p, plain);
    EXPECT_EQ(plain.size(), 1u);
    apply_mirror_symmetry(p, true);
    SeedList mirrored;
    farthest_point_fill_second(std::vector<SeedPoint>{{20, 50}}, fill, p, mirrored);
    ASSERT_EQ(mirrored.size(), 2u);
    EXPECT_EQ(mirrored[1].x, 80.0);
    SeedList near_axis;
    farthest_point_fill_second(std::vector<SeedPoint>{{50.0 - 0.5 * p.P, 50}}, fill, p, near_axis);
    EXPECT_EQ(near_axis.size(), 1u);
    // A mirror too close to an existing seed is not added.
    SeedList blocked = {{80.0, 50.0 + p.P}};
    farthest_point_fill_second(std::vector<SeedPoint>{{20, 50}}, fill, p, blocked);
    EXPECT_EQ(blocked.size(), 2u);
}

// --- Repulsion ---

TEST(FieldFillRepulsion, GoldenAngleDirection) {
    for (const double k : {1.0, 7.0, 3.0e4}) {
        const SeedPoint u = golden_angle_direction(k);
        EXPECT_NEAR(u.x, std::cos(k * kGoldenAngleRadians), 1e-15 * std::max(1.0, k));
        EXPECT_NEAR(u.y, std::sin(k * kGoldenAngleRadians), 1e-15 * std::max(1.0, k));
    }
    // Within the exact functions' own domain the reduction changes nothing.
    for (int k = 1; k <= 7; ++k) {
        const double theta = k * kGoldenAngleRadians;
        EXPECT_EQ(golden_angle_direction(k).x, *exact_cos(theta)) << k;
        EXPECT_EQ(golden_angle_direction(k).y, *exact_sin(theta)) << k;
    }
    EXPECT_EQ(golden_angle_direction(0.0).x, 1.0);
    EXPECT_EQ(golden_angle_direction(0.0).y, 0.0);
}

TEST(FieldFillRepulsion, CoincidentSeedsSeparateAlongTheGoldenAngle) {
    const PlacementParams p = params_of(100, 100, 100, 100);
    const std::vector<float> fill(100 * 100, 50.0F);
    SeedList seeds = {{10, 10}, {50, 50}, {50, 50}};  // i = 1, j = 2
    auto r = repel_seed_pairs(seeds, fill, p, nullptr);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->passes, 2u);
    const SeedPoint u = golden_angle_direction(3.0);
    const double h = 0.51 * (1.003 * p.P);
    EXPECT_EQ(seeds[1].x, 50.0 + h * u.x);
    EXPECT_EQ(seeds[1].y, 50.0 + h * u.y);
    EXPECT_EQ(seeds[2].x, 50.0 - h * u.x);
    EXPECT_EQ(seeds[0].x, 10.0);
}

TEST(FieldFillRepulsion, PairsAtTargetDistanceEndAfterPassZero) {
    const PlacementParams p = params_of(100, 100, 100, 100);
    const std::vector<float> fill(100 * 100, 50.0F);
    const double s = 1.003 * p.P;
    double x2 = 40.0 + s;
    while ((x2 - 40.0) * (x2 - 40.0) < s * s) x2 = std::nextafter(x2, 100.0);
    SeedList seeds = {{40, 50}, {x2, 50}};
    auto r = repel_seed_pairs(seeds, fill, p, nullptr);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->passes, 1u);
    EXPECT_EQ(seeds[1].x, x2);
}

// Fill 100 left of x = 50 mm and -100 right of it, 0.1 mm pixels.
std::vector<float> half_plane_fill() {
    std::vector<float> fill(1000 * 1000, 100.0F);
    for (std::uint64_t y = 0; y < 1000; ++y)
        for (std::uint64_t x = 500; x < 1000; ++x) fill[y * 1000 + x] = -100.0F;
    return fill;
}

TEST(FieldFillRepulsion, SeedAgainstTheEdgeMakesItsPartnerMoveAlone) {
    const PlacementParams p = params_of(100, 100, 1000, 1000);
    const auto fill = half_plane_fill();
    const double x1 = 49.9 - 0.9 * p.P;
    SeedList seeds = {{49.9, 50.0}, {x1, 50.0}};
    ASSERT_TRUE(repel_seed_pairs(seeds, fill, p, nullptr).has_value());
    const double o = 1.003 * p.P - (49.9 - x1);
    EXPECT_EQ(seeds[0].x, 49.9);
    EXPECT_EQ(seeds[1].x, x1 - 1.02 * o * 1.0);
}

TEST(FieldFillRepulsion, SlideAlongTheEdge) {
    const PlacementParams p = params_of(100, 100, 100, 100);
    // Fill falls to the right: the inward normal is (-1, 0).
    std::vector<float> fill(100 * 100);
    for (std::uint64_t y = 0; y < 100; ++y)
        for (std::uint64_t x = 0; x < 100; ++x) fill[y * 100 + x] = static_cast<float>(60.0 - (x + 0.5));
    const double h = 0.5;
    auto straight = slide_seed_along_edge(fill, p, 40.5, 50.5, 1.0, 0.0, h);
    ASSERT_TRUE(straight.has_value());
    EXPECT_EQ(straight->x, 40.5 - 0.12 * h);
    EXPECT_EQ(straight->y, 50.5);
    // A push with a tangential part moves along the edge too.
    auto slanted = slide_seed_along_edge(fill, p, 40.5, 50.5, 0.6, 0.8, h);
    ASSERT_TRUE(slanted.has_value());
    EXPECT_NE(slanted->y, 50.5);
    // Flat field: no normal, the clamped position itself, valid or not.
    const std::vector<float> flat(100 * 100, 50.0F);
    auto stays = slide_seed_along_edge(flat, p, 40.5, 50.5, 1.0, 0.0, h);
    ASSERT_TRUE(stays.has_value());
    EXPECT_EQ(stays->x, 40.5);
    const std::vector<float> low(100 * 100, 0.0F);
    EXPECT_FALSE(slide_seed_along_edge(low, p, 40.5, 50.5, 1.0, 0.0, h).has_value());
}

// The pair repulsion as its steps say: every seed's neighbours above it in the 3 x 3 cells, sorted,
// each pair tested with the positions as they stand.
RepulsionReport plain_repulsion(SeedList& seeds, std::span<const float> fill, const PlacementParams& params) {
    RepulsionReport report;
    const double s = 1.003 * params.P;
    const auto band = [&](double x, double y) {
        return SeedPoint{std::min(params.width - params.r, std::max(params.r, x)),
                         std::min(params.height - params.r, std::max(params.r, y))};
    };
    const auto valid = [&](const SeedPoint& q) { return sample_raster_bilinear(fill, params, q.x, q.y) >= params.t; };
    const auto slide = [&](SeedPoint& q, double ux, double uy, double h) {
        if (auto slid = slide_seed_along_edge(fill, params, q.x, q.y, ux, uy, h)) q = *slid;
    };
    PointGrid grid = create_point_grid(1.2 * params.P, params.width, params.height, seeds.size());
    for (std::uint64_t pass = 0; pass < kRepulsionMaxPasses; ++pass) {
        report.passes = pass + 1;
        fill_point_grid(grid, seeds);
        double m = 0.0;
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            const PointGridCell cell = point_grid_cell(grid, seeds[i].x, seeds[i].y);
            std::vector<std::uint32_t> near;
            for (std::uint64_t cy = cell.cy == 0 ? 0 : cell.cy - 1; cy <= std::min(cell.cy + 1, grid.rows - 1); ++cy) {
                for (std::uint64_t cx = cell.cx == 0 ? 0 : cell.cx - 1; cx <= std::min(cell.cx + 1, grid.columns - 1);
                     ++cx) {
                    for (std::uint32_t j = grid.head[cx + cy * grid.columns]; j != kPointGridNone; j = grid.next[j]) {
                        if (j > i) near.push_back(j);
                    }
                }
            }
            std::sort(near.begin(), near.end());
            for (const std::uint32_t j : near) {
                SeedPoint& a = seeds[i];
                SeedPoint& b = seeds[j];
                const double d2 = dist2(a, b);
                if (!(d2 < s * s)) continue;
                const double dist = std::sqrt(d2);
                const SeedPoint u = dist < 1e-8 ? golden_angle_direction(static_cast<double>(i + j))
                                                : SeedPoint{(a.x - b.x) / dist, (a.y - b.y) / dist};
                const double o = s - dist;
                const double h = 0.51 * o;
                const SeedPoint ca = band(a.x + h * u.x, a.y + h * u.y);
                const SeedPoint cb = band(b.x - h * u.x, b.y - h * u.y);
                if (valid(ca) && valid(cb)) {
                    a = ca;
                    b = cb;
                } else if (valid(ca)) {
                    const SeedPoint fa = band(a.x + 1.02 * o * u.x, a.y + 1.02 * o * u.y);
                    if (valid(fa)) {
                        a = fa;
                    } else {
                        a = ca;
                        slide(b, -u.x, -u.y, h);
                    }
                } else if (valid(cb)) {
                    const SeedPoint fb = band(b.x - 1.02 * o * u.x, b.y - 1.02 * o * u.y);
                    if (valid(fb)) {
                        b = fb;
                    } else {
                        b = cb;
                        slide(a, u.x, u.y, h);
                    }
                } else {
                    slide(a, u.x, u.y, h);
                    slide(b, -u.x, -u.y, h);
                }
                m = std::max(m, o);
            }
        }
        if (m < 0.0002 * params.P) break;
    }
    return report;
}

// Layouts where most seeds have no partner too close while a few are pushed into one by an earlier
// pair of the same pass: loose lattices with crowded spots, coincident seeds, and an edge to slide on.
TEST(FieldFillRepulsion, MovesSeedsAsThePlainSteps) {
    const PlacementParams p = params_of(100, 100, 1000, 1000);
    const std::vector<float> flat(1000 * 1000, 100.0F);
    const std::vector<float> edge = half_plane_fill();
    const struct {
        const char* name;
        double spacing;   // lattice pitch in P
        double jitter;    // uniform jitter in P
        double crowded;   // share of seeds moved next to their neighbour
        bool with_edge;
    } cases[] = {
        {"loose lattice, none close", 1.05, 0.0, 0.0, false},
        {"loose lattice, a few crowded", 1.05, 0.01, 0.05, false},
        {"tight lattice, chains of pushes", 1.0, 0.004, 0.2, false},
        {"crowded against an edge", 1.02, 0.02, 0.3, true},
    };
    const auto moves_as_plain = [&](const char* name, const SeedList& seeds, std::span<const float> fill) {
        SeedList expected = seeds;
        const RepulsionReport plain = plain_repulsion(expected, fill, p);
        // The start's answers (and the seeds' cells) asked on one worker, on eight in ranges of 64
        // seeds, and on a kept team of three for those eight ranges.
        const std::pair<bool, RepulsionWorkers> cuts[] = {
            {false, RepulsionWorkers{}}, {false, RepulsionWorkers{8, 64}}, {true, RepulsionWorkers{8, 64}}};
        for (const auto& [on_team, workers] : cuts) {
            SeedList repelled = seeds;
            std::expected<RepulsionReport, std::string> r;
            if (on_team) {
                run_on_kept_team(3, [&](const ParallelRun& team) {
                    r = repel_seed_pairs(repelled, fill, p, nullptr, workers, team);
                });
            } else {
                r = repel_seed_pairs(repelled, fill, p, nullptr, workers);
            }
            ASSERT_TRUE(r.has_value()) << name;
            EXPECT_EQ(r->passes, plain.passes) << name;
            ASSERT_EQ(repelled.size(), expected.size());
            for (std::size_t i = 0; i < repelled.size(); ++i) {
                ASSERT_EQ(repelled[i].x, expected[i].x) << name << " seed " << i << ", " << workers.count << " workers";
                ASSERT_EQ(repelled[i].y, expected[i].y) << name << " seed " << i << ", " << workers.count << " workers";
            }
        }
    };
    for (const auto& c : cases) {
        std::mt19937_64 random(7);
        std::uniform_real_distribution<double> unit(-1.0, 1.0), share(0.0, 1.0);
        SeedList seeds;
        const double step = c.spacing * p.P;
        bool odd = false;
        for (double y = 5.0; y < 95.0; y += step * 0.8660254037844386, odd = !odd) {
            for (double x = odd ? 5.0 + step / 2 : 5.0; x < 95.0; x += step) {
                seeds.push_back({x + c.jitter * p.P * unit(random), y + c.jitter * p.P * unit(random)});
                if (share(random) < c.crowded) seeds.push_back({x + 0.3 * p.P * unit(random), y});
                if (share(random) < c.crowded / 10) seeds.push_back(seeds.back());
            }
        }
        moves_as_plain(c.name, seeds, c.with_edge ? std::span<const float>(edge) : std::span<const float>(flat));
    }
    // A seed with no partner too close as the pass begins, whose later partner in a neighbouring cell
    // (right, below, below left, below right) is then pushed into it by an earlier pair: the seed's
    // pairs are asked again.
    const double cell = 1.2 * p.P;
    const double side = std::floor(50.0 / cell) * cell;  // a side of a cell of the repulsion's grid
    const struct {
        const char* name;
        double dx, dy;  // from the seed to its partner, and on to the partner's earlier pair
    } pushed[] = {{"from the right", 1, 0}, {"from below", 0, 1}, {"from below left", -0.7071, 0.7071},
                  {"from below right", 0.7071, 0.7071}};
    for (const auto& c : pushed) {
        // The seed just inside its cell's side that faces the partner, the partner 1.1 P away in the
        // next cell, the partner's earlier pair 0.5 P beyond it.
        const auto near_side = [&](double d) { return side + (d > 0 ? -0.05 : d < 0 ? 0.05 : 0.5) * p.P; };
        const SeedPoint seed{near_side(c.dx), near_side(c.dy)};
        const SeedPoint partner{seed.x + 1.1 * p.P * c.dx, seed.y + 1.1 * p.P * c.dy};
        const SeedPoint earlier{partner.x + 0.5 * p.P * c.dx, partner.y + 0.5 * p.P * c.dy};
        moves_as_plain(c.name, SeedList{earlier, seed, partner}, flat);
    }
}

TEST(FieldFillRepulsion, CancelSeenAtPassZero) {
    const PlacementParams p = params_of(100, 100, 100, 100);
    const std::vector<float> fill(100 * 100, 50.0F);
    SeedList seeds = {{50, 50}, {50, 50}};
    auto r = repel_seed_pairs(seeds, fill, p, std::make_shared<std::atomic<bool>>(true));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kNextGenCancelled);
    EXPECT_EQ(seeds[0].x, 50.0);
}

// --- The seed stages in order ---

TEST(FieldFillSeedStages, DegenerateInputsGiveNoSeeds) {
    const struct {
        std::uint64_t W, H;
        double width, height;
    } cases[] = {{2, 50, 50, 50}, {50, 1, 50, 50}, {50, 50, 2.9, 50}, {50, 50, 50, 2.9}, {0, 0, 50, 50}};
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> mask(c.W * c.H, 1);
        const std::vector<float> fill(c.W * c.H, 10.0F);
        const PlacementFields fields{mask, fill, fill, nullptr, nullptr};
        auto r = run_seed_stages_nextgen_v5(fields, c.W, c.H, physical_of(c.width, c.height), 65, nullptr,
                                            std::chrono::steady_clock::now(), 1);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->degenerate);
        EXPECT_TRUE(r->seeds.empty());
    }
}

TEST(FieldFillSeedStages, ShortFieldIsAnInternalError) {
    const std::vector<std::uint8_t> mask(100, 1);
    const std::vector<float> fill(99, 10.0F);
    const PlacementFields fields{mask, fill, fill, nullptr, nullptr};
    auto r = run_seed_stages_nextgen_v5(fields, 10, 10, physical_of(50, 50), 65, nullptr,
                                        std::chrono::steady_clock::now(), 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kNextGenFieldSizeFault);
}

struct Design {
    Shape shape{300, 240};
    PlacementParams params;
    NextGenFields fields;
    Design() {
        // 0.2 mm pixels over 60 x 48 mm: a ring, an island and a thin bar.
        shape.disc(110, 120, 95, 255);
        shape.disc(110, 120, 30, 0);
        shape.disc(250, 60, 14, 255);
        for (std::uint64_t y = 190; y < 198; ++y)
            for (std::uint64_t x = 215; x < 290; ++x) shape.mask[y * 300 + x] = 255;
        params = placement_params(physical_of(60, 48), 300, 240, 65);
        auto f = compute_nextgen_v5_fields(shape.mask, 300, 240, params.sx, params.sy, params.r, params.t, nullptr, 1);
        EXPECT_TRUE(f.has_value());
        if (f) fields = std::move(*f);
    }
    PlacementFields view() const {
        return {shape.mask, fields.fill(), fields.edge, fields.hole ? &*fields.hole : nullptr,
                fields.wide ? &*fields.wide : nullptr};
    }
};

TEST(FieldFillSeedStages, RunInOrderAndDoNotDependOnTheWorkerCount) {
    const Design d;
    ASSERT_TRUE(d.fields.hole.has_value());
    auto one = run_seed_stages_nextgen_v5(d.view(), 300, 240, physical_of(60, 48), 65, nullptr,
                                          std::chrono::steady_clock::now(), 1);
    auto eight = run_seed_stages_nextgen_v5(d.view(), 300, 240, physical_of(60, 48), 65, nullptr,
                                            std::chrono::steady_clock::now(), 8);
    ASSERT_TRUE(one.has_value());
    ASSERT_TRUE(eight.has_value());
    EXPECT_FALSE(one->degenerate);
    ASSERT_GT(one->seeds.size(), 50u);
    ASSERT_EQ(one->seeds.size(), eight->seeds.size());
    for (std::size_t i = 0; i < one->seeds.size(); ++i) {
        ASSERT_EQ(one->seeds[i].x, eight->seeds[i].x);
        ASSERT_EQ(one->seeds[i].y, eight->seeds[i].y);
        ASSERT_TRUE(std::isfinite(one->seeds[i].x));
    }
    EXPECT_FALSE(one->gap_candidates.empty());
    EXPECT_GE(one->seed_ms, 0.0);
    // The island (x about 50 mm, y about 12 mm) received seeds.
    bool island = false;
    for (const SeedPoint& s : one->seeds) island = island || (std::fabs(s.x - 50.0) < 3.0 && std::fabs(s.y - 12.0) < 3.0);
    EXPECT_TRUE(island);
}

TEST(FieldFillSeedStages, CancelledAfterTheLattice) {
    const Design d;
    auto r = run_seed_stages_nextgen_v5(d.view(), 300, 240, physical_of(60, 48), 65,
                                        std::make_shared<std::atomic<bool>>(true), std::chrono::steady_clock::now(), 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kNextGenCancelled);
}

}  // namespace
}  // namespace corv
