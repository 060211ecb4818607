// The glyph study on rasters drawn in code: the contract and the grid, the alpha threshold, counters
// of rings and open shapes, the thinning driver against a plain loop of the sub-pass rule, the
// centre-line order, the candidate choice and the sampling of the missing list.

#include "lettering/glyph_study.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "lettering/stroke_masks.hpp"

namespace corv {
namespace {

using nlohmann::json;
using testing::StrokeMask;

// Small masks drawn in code become requests for run_glyph_study, and the results are checked for
// refusals, grid size, counters, candidates and the written JSON. The helpers behind a study, such
// as thin_glyph_mask and order_centerline_nodes, are also called directly on inputs small enough
// to work out by hand or to compare with a plain loop. Each request gets its own cancel flag, so a
// raised flag in one test cannot stop another. Millimetres and pixels mix throughout: on the 20 mm
// frames used here, 3 pixels make 1 mm.
constexpr std::string_view kStudyContract = "Unsupported native glyph study contract";

// Turns a mask into a request, with non-zero bytes as alpha 255 and the rest 0, so no pixel lies
// near the ink threshold. The hole is 2 + 0.2 = 2.2 mm and the gap 0.5 mm; the stone spacing check
// further down repeats these numbers and must change with them.
GlyphStudyRequest study_request(const StrokeMask& mask, double frame_w, double frame_h) {
    GlyphStudyRequest r;
    r.schema = 1;
    r.algorithm = "glyph66-study-v1";
    r.width = mask.width;
    r.height = mask.height;
    for (std::uint8_t b : mask.bytes) r.alpha.push_back(b != 0 ? 255 : 0);
    r.physical.width = frame_w;
    r.physical.height = frame_h;
    r.physical.diameter = 2;
    r.physical.hole_extra = 0.2;
    r.physical.gap = 0.5;
    return r;
}

// A ring ("O") of 60 x 60 pixels over a 20 x 20 mm frame: the raster maps 1:1 onto the grid.
StrokeMask ring_mask() {
    // Centre (30, 30) is 10 mm from the left and top at 3 pixels per mm, and the inner radius of
    // 10 pixels is about 3.33 mm.
    StrokeMask m(60, 60);
    m.ring(30, 30, 10, 18);
    return m;
}

// A new budget for each call, so work spent by one thinning run is not charged to the next.
WorkBudget study_budget() { return WorkBudget(kGlyphStudyBudget, make_cancel_flag(), steady_monotonic_clock()); }

TEST(GlyphStudyContract, RefusalsAndGrids) {
    StrokeMask tiny(2, 2);
    auto accepted = run_glyph_study(study_request(tiny, 10, 10), make_cancel_flag());
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->grid_w, 30u);
    EXPECT_EQ(accepted->grid_h, 30u);

    // The edits capture nothing, which is what lets the lambdas convert to a plain function
    // pointer.
    struct Case {
        const char* what;
        void (*edit)(GlyphStudyRequest&);
    };
    // Each edit is meant to break one rule alone. The 1 x 5 case also resizes alpha to 5 entries,
    // so the length agrees and only the width can be refused. 9.99 and 101 sit just past values
    // that pass or are usual, to pin the limits closely.
    const Case refused[] = {
        {"1 x 5 raster", [](GlyphStudyRequest& r) { r.width = 1; r.height = 5; r.alpha.assign(5, 0); }},
        {"alpha short", [](GlyphStudyRequest& r) { r.alpha.pop_back(); }},
        {"algorithm", [](GlyphStudyRequest& r) { r.algorithm = "glyph66-study-v2"; }},
        {"schema", [](GlyphStudyRequest& r) { r.schema = 2; }},
        {"frame", [](GlyphStudyRequest& r) { r.physical.width = 9.99; }},
        {"density", [](GlyphStudyRequest& r) { r.physical.density = 101; }},
        {"spacing", [](GlyphStudyRequest& r) { r.physical.space_x = std::nan(""); }},
        {"baseline", [](GlyphStudyRequest& r) { r.baseline.push_back({1200.5, 0}); }},
    };
    for (const Case& c : refused) {
        // Built anew for every case, so edits do not add up.
        GlyphStudyRequest r = study_request(StrokeMask(4, 4), 10, 10);
        c.edit(r);
        auto result = run_glyph_study(r, make_cancel_flag());
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), kStudyContract) << c.what;
    }

    struct Grid {
        double w, h;
        std::uint64_t gw, gh;
    };
    // The grid has 3 pixels per mm until the longer side would pass 900, and is then scaled to
    // fit. 10 mm gives 30; 304 mm would give 912, so it is held at 900, and the 300 mm side
    // becomes 300 * 900 / 304 = 888.2, rounded up to 889. For 600 x 10 the scale is 1.5, hence 15
    // rows.
    for (const Grid& g : {Grid{600, 600, 900, 900}, Grid{600, 10, 900, 15}, Grid{304, 304, 900, 900},
                          Grid{304, 300, 900, 889}, Grid{10, 10, 30, 30}}) {
        auto grid = glyph_study_grid(g.w, g.h);
        ASSERT_TRUE(grid) << g.w << " x " << g.h;
        EXPECT_EQ(grid->width, g.gw) << g.w << " x " << g.h;
        EXPECT_EQ(grid->height, g.gh) << g.w << " x " << g.h;
    }
    // The largest grid runs whole.
    auto largest = run_glyph_study(study_request(StrokeMask(2, 2), 600, 600), make_cancel_flag());
    ASSERT_TRUE(largest) << largest.error();
    EXPECT_EQ(largest->grid_w * largest->grid_h, 810'000u);
}

TEST(GlyphStudyContract, CancelAndAlphaThreshold) {
    auto cancel = make_cancel_flag();
    // The flag is raised before the call on a valid request, so the error has to be the cancel
    // message and not the contract one.
    cancel->store(true);
    EXPECT_EQ(run_glyph_study(study_request(ring_mask(), 20, 20), cancel).error(), "Native glyph study cancelled");

    // The two values on either side of the threshold: 127 is background and 128 is ink. All four
    // pixels share the value, so an empty skeleton tells which way the whole raster went.
    for (std::uint8_t alpha : {std::uint8_t{127}, std::uint8_t{128}}) {
        GlyphStudyRequest r = study_request(StrokeMask(2, 2), 10, 10);
        r.alpha.assign(4, alpha);
        auto study = run_glyph_study(r, make_cancel_flag());
        ASSERT_TRUE(study);
        EXPECT_EQ(study->skeleton.empty(), alpha == 127) << int(alpha);
    }
}

TEST(GlyphStudyResult, CountersOfClosedAndOpenShapes) {
    auto o = run_glyph_study(study_request(ring_mask(), 20, 20), make_cancel_flag());
    ASSERT_TRUE(o) << o.error();
    ASSERT_EQ(o->counters.size(), 1u);
    EXPECT_NEAR(o->counters[0].x, 30.0 / 3, 0.5);
    EXPECT_NEAR(o->counters[0].y, 30.0 / 3, 0.5);
    // The true radius is about 3.33 mm; 2.5 leaves room for the pixel steps of the drawn circle.
    EXPECT_GT(o->counters[0].inradius_mm, 2.5);

    StrokeMask c = ring_mask();
    // Cuts the right side of the ring from the centre outwards, 8 rows high. The inner background
    // now joins the outside, so it is no longer enclosed.
    for (std::uint64_t row = 26; row < 34; ++row)
        for (std::uint64_t col = 30; col < 60; ++col) c.bytes[row * 60 + col] = 0;
    auto open = run_glyph_study(study_request(c, 20, 20), make_cancel_flag());
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->counters.empty());

    // Holes of 1, 2 and 3 grid pixels in a solid block: only the last is a counter.
    for (std::uint64_t hole : {1u, 2u, 3u}) {
        StrokeMask block(60, 60);
        block.fill(10, 50, 10, 50);
        // The hole is a run of pixels in row 30 starting at column 30, well inside the block, so
        // its size alone decides the outcome.
        for (std::uint64_t k = 0; k < hole; ++k) block.bytes[30 * 60 + 30 + k] = 0;
        auto study = run_glyph_study(study_request(block, 20, 20), make_cancel_flag());
        ASSERT_TRUE(study);
        EXPECT_EQ(study->counters.size(), hole == 3 ? 1u : 0u) << hole;
    }
}

TEST(GlyphStudyResult, EmptyRasterAndEmptyBaseline) {
    auto empty = run_glyph_study(study_request(StrokeMask(40, 40), 20, 20), make_cancel_flag());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->skeleton.empty());
    EXPECT_TRUE(empty->counters.empty());
    // With nothing to cover, every coverage is 1 and all scores are equal; the tie goes to the
    // first candidate, which is why the written method below is the one at index 0.
    EXPECT_EQ(empty->best, 0u);
    ASSERT_EQ(empty->alternatives.size(), 8u);
    for (const GlyphCandidate& c : empty->alternatives) {
        EXPECT_TRUE(c.points.empty()) << c.method;
        EXPECT_EQ(c.metrics.skeleton_coverage, 1);
        EXPECT_EQ(c.metrics.terminal_coverage, 1);
        EXPECT_EQ(c.metrics.ink_coverage, 1);
        EXPECT_EQ(c.metrics.score, empty->alternatives[0].metrics.score);
    }
    const json written = write_glyph_study(*empty);
    EXPECT_EQ(written["method"], "grid-phase-0");
    EXPECT_EQ(written["alternatives"][7]["method"], "centerline-3");
    // Entries under candidates are summaries: they carry a point count, and their metrics leave
    // out the missing list.
    EXPECT_EQ(written["candidates"][0].contains("count"), true);
    EXPECT_EQ(written["candidates"][0]["metrics"].contains("missing"), false);
    EXPECT_EQ(written["maskInfo"]["iterations"], 0);

    auto o = run_glyph_study(study_request(ring_mask(), 20, 20), make_cancel_flag());
    ASSERT_TRUE(o);
    ASSERT_FALSE(o->skeleton.empty());
    // No baseline stones were given, so with a real skeleton the coverage is 0 and every skeleton
    // point counts as missing. This is the opposite of the empty raster, where no stones still
    // means full coverage.
    EXPECT_EQ(o->baseline.skeleton_coverage, 0);
    EXPECT_GT(o->alternatives[o->best].metrics.score, o->baseline.score);
    EXPECT_EQ(o->baseline.missing_samples, o->skeleton.size());
    // Every placed stone sits on ink inside the frame, at least s from every other one.
    const double s = (2.2 + 0.5) + 0.0003;
    // The limit is 2.7003 mm between centres. Squares are compared, and j starts after i so that
    // each pair is checked once; a candidate with fewer than two points passes with no comparison.
    for (const GlyphCandidate& c : o->alternatives) {
        for (std::size_t i = 0; i < c.points.size(); ++i)
            for (std::size_t j = i + 1; j < c.points.size(); ++j) {
                const double dx = c.points[i].x - c.points[j].x;
                const double dy = c.points[i].y - c.points[j].y;
                EXPECT_GE(dx * dx + dy * dy, s * s) << c.method;
            }
    }
}

TEST(GlyphStudyResult, CandidateChoiceAndMissingSampling) {
    auto candidates = [](std::vector<double> scores) {
        std::vector<GlyphCandidate> out;
        for (double s : scores) {
            CandidateMetrics m;
            m.score = s;
            out.push_back({"m", {}, m});
        }
        return out;
    };
    // A later candidate must lead by more than a small tolerance to win: 5e-10 is not enough, 2e-9
    // is. Among equal leaders the first is kept, so the two 0.6 scores give index 2.
    EXPECT_EQ(choose_glyph_candidate(candidates({0.5, 0.5 + 5e-10})), 0u);
    EXPECT_EQ(choose_glyph_candidate(candidates({0.5, 0.5 + 5e-10, 0.5 + 2e-9})), 2u);
    EXPECT_EQ(choose_glyph_candidate(candidates({0.5, 0.4, 0.6, 0.6})), 2u);

    struct Case {
        std::size_t uncovered, listed, step;
    };
    // At most 80 indices are listed, with a step of uncovered / 80 rounded down and at least 1.
    // 400 gives 0, 5, ... 395; 100 gives step 1 and so just the first 80.
    for (const Case& c : {Case{400, 80, 5}, Case{100, 80, 1}, Case{79, 79, 1}, Case{0, 0, 1}}) {
        const auto picked = sample_missing_points(c.uncovered);
        ASSERT_EQ(picked.size(), c.listed) << c.uncovered;
        for (std::size_t i = 0; i < picked.size(); ++i) EXPECT_EQ(picked[i], i * c.step);
    }
}

// The sub-pass rule written out plainly: B in 2..6, A = 1 and the two products of the sub-pass.
std::vector<std::uint8_t> reference_thinning(std::vector<std::uint8_t> img, std::uint64_t w, std::uint64_t h,
                                             std::uint32_t& iterations, bool& limited) {
    iterations = 0;
    limited = false;
    while (true) {
        std::uint64_t cleared = 0;
        for (int sub = 0; sub < 2; ++sub) {
            // Pixels are marked first and cleared after the scan, so every decision in a sub-pass
            // reads the same image. Clearing at once would make the result depend on scan order.
            std::vector<std::uint64_t> marked;
            // The border is never visited, which keeps all eight neighbours in range. Writing r +
            // 1 < h avoids the unsigned wrap that h - 1 would have at 0.
            for (std::uint64_t r = 1; r + 1 < h; ++r)
                for (std::uint64_t c = 1; c + 1 < w; ++c) {
                    if (img[r * w + c] == 0) continue;
                    auto at = [&](int dr, int dc) { return int(img[(r + dr) * w + (c + dc)]); };
                    // Clockwise from north; the transition count and the indices of north, east,
                    // south and west rely on this order.
                    const int n[8] = {at(-1, 0), at(-1, 1), at(0, 1), at(1, 1), at(1, 0), at(1, -1), at(0, -1), at(-1, -1)};
                    int b = 0;
                    int a = 0;
                    for (int k = 0; k < 8; ++k) {
                        b += n[k];
                        // Counts steps from background to ink around the closed ring. Ink at
                        // north, north-east and east gives b = 3 and a = 1, so the pixel may go;
                        // ink at north and south only gives a = 2, so the pixel stays as a link
                        // between two parts.
                        a += (n[k] == 0 && n[(k + 1) % 8] == 1) ? 1 : 0;
                    }
                    const int north = n[0], east = n[2], south = n[4], west = n[6];
                    // The first sub-pass needs east or south empty, or both north and west; the
                    // second mirrors this. Taking opposite sides in turn keeps a two-pixel line
                    // from vanishing in one step.
                    const bool products = sub == 0 ? (north * east * south == 0 && east * south * west == 0)
                                                   : (north * east * west == 0 && north * south * west == 0);
                    if (b >= 2 && b <= 6 && a == 1 && products) marked.push_back(r * w + c);
                }
            for (auto m : marked) img[m] = 0;
            cleared += marked.size();
        }
        // A pass that clears nothing is not counted, so iterations is the number of passes that
        // changed the image.
        if (cleared == 0) return img;
        if (++iterations >= 128) {
            limited = true;
            return img;
        }
    }
}

TEST(GlyphThinning, MatchesThePlainRuleAndStopsAt128Passes) {
    std::mt19937 rng(99);
    for (int trial = 0; trial < 12; ++trial) {
        const std::uint64_t w = 20 + rng() % 40;
        const std::uint64_t h = 20 + rng() % 40;
        std::vector<std::uint8_t> mask(w * h, 0);
        // Ink density rises from 55 to 88 percent over the trials, and the border stays empty. The
        // fixed seed gives the same masks on each run.
        for (std::uint64_t r = 1; r + 1 < h; ++r)
            for (std::uint64_t c = 1; c + 1 < w; ++c) mask[r * w + c] = (rng() % 100) < 55u + static_cast<unsigned>(trial) * 3 ? 1 : 0;
        std::uint32_t iterations = 0;
        bool limited = false;
        const auto expected = reference_thinning(mask, w, h, iterations, limited);
        auto budget = study_budget();
        auto thinned = thin_glyph_mask(mask, w, h, budget);
        ASSERT_TRUE(thinned);
        EXPECT_EQ(thinned->pixels, expected) << trial;
        EXPECT_EQ(thinned->iterations, iterations) << trial;
        EXPECT_FALSE(thinned->limit_reached);
    }
    // A solid square wider than 260 pixels still thins after 128 passes.
    StrokeMask square(300, 300);
    // About 280 pixels a side, losing roughly one from each side per pass, would need some 140
    // passes, more than the limit of 128.
    square.fill(10, 290, 10, 290);
    auto budget = study_budget();
    auto thinned = thin_glyph_mask(square.bytes, 300, 300, budget);
    ASSERT_TRUE(thinned);
    EXPECT_EQ(thinned->iterations, 128u);
    EXPECT_TRUE(thinned->limit_reached);
}

TEST(GlyphStudyOrder, CentrelineNodesByClassSweepAndOtherCoordinate) {
    // The fourth number sets the class: 0 and 1 share the first, 4 comes next and 2 last. The
    // sweep only orders nodes within a class, so (0, 5) stays last even in phase 1, where its y
    // would put it first.
    const std::vector<SkeletonPoint> nodes = {{1, 1, 0, 1}, {4, 3, 0, 0}, {2, 2, 0, 4}, {0, 5, 0, 2}};
    struct Case {
        std::uint32_t phase;
        std::vector<std::pair<double, double>> order;
    };
    const std::vector<std::pair<double, double>> y_up = {{1, 1}, {4, 3}, {2, 2}, {0, 5}};
    const std::vector<std::pair<double, double>> y_down = {{4, 3}, {1, 1}, {2, 2}, {0, 5}};
    // Phases 0 and 1 sweep y up and down, 2 and 3 sweep x. The nodes are chosen so that both
    // sweeps agree, x 1 before 4 as y 1 before 3, which lets two lists serve four phases.
    for (const Case& c : {Case{0, y_up}, Case{1, y_down}, Case{2, y_up}, Case{3, y_down}}) {
        const auto ordered = order_centerline_nodes(nodes, c.phase);
        ASSERT_EQ(ordered.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(ordered[i].x, c.order[i].first) << c.phase << " " << i;
            EXPECT_EQ(ordered[i].y, c.order[i].second) << c.phase << " " << i;
        }
    }
    // Stroke ends of equal y go left to right in phases 0 and 1; of equal x top to bottom in 2 and 3.
    const std::vector<SkeletonPoint> ends = {{5, 2, 0, 1}, {3, 2, 0, 1}};
    // The tie-break ascends even when the sweep descends. The larger value is given first, so
    // merely keeping the input order would fail.
    for (std::uint32_t phase : {0u, 1u}) EXPECT_EQ(order_centerline_nodes(ends, phase)[0].x, 3) << phase;
    const std::vector<SkeletonPoint> column = {{2, 5, 0, 1}, {2, 3, 0, 1}};
    for (std::uint32_t phase : {2u, 3u}) EXPECT_EQ(order_centerline_nodes(column, phase)[0].y, 3) << phase;
    // The skeleton itself keeps its order.
    EXPECT_EQ(nodes[0].x, 1);
}

}  // namespace
}  // namespace corv
