/*
 * Drives the contour solver from small synthetic label planes up to complete JSON results,
 * checking exact numbers where the input is simple and general layout rules where it is not.
 * Helpers paint a plane, derive its mask and wrap both in a request. The tests then enter the
 * pipeline at different depths: lattice arithmetic, frame mapping, the research adapter, the
 * result writer and the driver. Lengths inside the solver are integers of 0.0001 mm, while
 * requests and results speak millimetres. Paint first, then call finish(), then build the request;
 * a plane changed later needs its mask rebuilt unless the mismatch is what the test wants.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/ordered_json_writer.hpp"
#include "contour/disc_tests.hpp"
#include "contour/frame_mapping.hpp"
#include "contour/research_adapter.hpp"
#include "contour/solver_driver.hpp"

namespace corv {
namespace {

// A label plane and its mask, owned by the test; the request lends them.
struct Plane {
    // Labels are stored row by row, so pixel (x, y) is labels[y * w + x]. Label 0 is background
    // and other values name regions. The mask stays empty until finish() runs, and it does not
    // follow later edits to labels.
    std::uint64_t w = 0;
    std::uint64_t h = 0;
    std::vector<std::uint8_t> labels;
    std::vector<std::uint8_t> mask;
    Plane(std::uint64_t w_, std::uint64_t h_) : w(w_), h(h_), labels(w_ * h_, 0) {}
    void finish() { mask = to_binary_mask(labels); }
};

// Pixels whose centre lies inside the polygon (even-odd rule), in pixel coordinates.
void fill_polygon(Plane& p, const std::vector<std::pair<double, double>>& poly, std::uint8_t label) {
    // A ray test at the pixel centre: an edge counts when its ends lie on different sides of cy
    // and it crosses to the right of cx, and an odd count means inside. Painting label 0 erases,
    // which is how holes are cut into earlier shapes.
    for (std::uint64_t y = 0; y < p.h; ++y) {
        const double cy = static_cast<double>(y) + 0.5;
        for (std::uint64_t x = 0; x < p.w; ++x) {
            const double cx = static_cast<double>(x) + 0.5;
            bool inside = false;
            // Starting j at the last vertex includes the closing edge. An empty polygon is
            // harmless: size() - 1 wraps around, but the loop body never runs.
            for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
                const auto [xi, yi] = poly[i];
                const auto [xj, yj] = poly[j];
                // The first comparison skips horizontal edges, so yj - yi cannot be zero in the
                // division. For the edge (42, 10) to (10, 90) at cy = 50.5 the crossing is -32 *
                // 40.5 / 80 + 42 = 25.8, so pixel 25 with centre 25.5 flips and pixel 26 does not.
                if ((yi > cy) != (yj > cy) && cx < (xj - xi) * (cy - yi) / (yj - yi) + xi) inside = !inside;
            }
            if (inside) p.labels[y * p.w + x] = label;
        }
    }
}

// x1 and y1 are exclusive, so the painted area is (x1 - x0) * (y1 - y0) pixels. Nothing is
// clipped: callers must keep the rectangle inside the plane.
void fill_rect(Plane& p, std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1, std::uint8_t label) {
    for (std::uint64_t y = y0; y < y1; ++y)
        for (std::uint64_t x = x0; x < x1; ++x) p.labels[y * p.w + x] = label;
}

// The outline is drawn on a 100 by 100 design grid and scaled by s, so side 200 doubles each
// coordinate. The counter is erased after the body is filled, and the mask is taken last so that
// it shows the hole.
Plane letter_a(std::uint64_t side) {
    Plane p(side, side);
    const double s = static_cast<double>(side) / 100;
    fill_polygon(p, {{10 * s, 90 * s}, {42 * s, 10 * s}, {58 * s, 10 * s}, {90 * s, 90 * s}, {72 * s, 90 * s},
                     {64 * s, 68 * s}, {36 * s, 68 * s}, {28 * s, 90 * s}},
                 1);
    // The counter of the A.
    fill_polygon(p, {{42 * s, 54 * s}, {50 * s, 30 * s}, {58 * s, 54 * s}}, 0);
    p.finish();
    return p;
}

// An elliptical ring with label 2, so a plane need not contain label 1.
Plane letter_o(std::uint64_t side) {
    Plane p(side, side);
    const double c = static_cast<double>(side) / 2;
    for (std::uint64_t y = 0; y < side; ++y)
        for (std::uint64_t x = 0; x < side; ++x) {
            const double dx = (static_cast<double>(x) + 0.5 - c) / (0.42 * static_cast<double>(side));
            const double dy = (static_cast<double>(y) + 0.5 - c) / (0.46 * static_cast<double>(side));
            // r is the squared distance in units of the half axes, so the bound 0.36 puts the
            // inner ellipse at 0.6 of the outer one. For side 200 the outer half width is 84
            // pixels and the inner one 50.4.
            const double r = dx * dx + dy * dy;
            if (r <= 1 && r >= 0.36) p.labels[y * side + x] = 2;
        }
    p.finish();
    return p;
}

Plane letter_h(std::uint64_t side) {
    Plane p(side, side);
    // Integer division: side should be a multiple of 100. Side 150 gives s = 1 and an H in the
    // upper left 100 by 100 pixels, and a side below 100 gives an empty plane.
    const std::uint64_t s = side / 100;
    fill_rect(p, 15 * s, 10 * s, 35 * s, 90 * s, 1);
    fill_rect(p, 65 * s, 10 * s, 85 * s, 90 * s, 1);
    // The bar starts and ends exactly where the stems do, at 35 and 65, so the three rectangles
    // join into one region without overlap.
    fill_rect(p, 35 * s, 42 * s, 65 * s, 58 * s, 1);
    p.finish();
    return p;
}

// Gives each pixel the label of its nearest seed point. With at least one seed no background
// remains, so regions touch one another directly, unlike in the letters.
Plane voronoi(std::uint64_t side, int seeds, std::uint32_t seed) {
    Plane p(side, side);
    std::mt19937 rng(seed);
    // The standard fixes the mt19937 sequence but not how the distribution turns it into doubles,
    // so the points may differ between standard libraries. Tests on this plane therefore compare
    // runs with each other and check general rules instead of stored coordinates.
    std::uniform_real_distribution<double> at(0.1 * static_cast<double>(side), 0.9 * static_cast<double>(side));
    std::vector<std::pair<double, double>> points;
    for (int i = 0; i < seeds; ++i) points.emplace_back(at(rng), at(rng));
    for (std::uint64_t y = 0; y < side; ++y)
        for (std::uint64_t x = 0; x < side; ++x) {
            double best = 1e300;
            std::uint8_t label = 0;
            for (int i = 0; i < seeds; ++i) {
                const double dx = static_cast<double>(x) + 0.5 - points[static_cast<std::size_t>(i)].first;
                const double dy = static_cast<double>(y) + 0.5 - points[static_cast<std::size_t>(i)].second;
                // The strict comparison leaves a tie with the lower seed index, which keeps the
                // labelling deterministic.
                if (dx * dx + dy * dy < best) {
                    best = dx * dx + dy * dy;
                    // Labels start at 1 because 0 means background, and the 8-bit type limits this
                    // helper to 255 seeds.
                    label = static_cast<std::uint8_t>(i + 1);
                }
            }
            p.labels[y * side + x] = label;
        }
    p.finish();
    return p;
}

// SS6 with a 2.2 mm hole: r = 11000, P = 28001.
ContourRequest request_for(const Plane& p, double frame_w_mm, double frame_h_mm) {
    // A baseline that the adapter accepts when the frame gives square pixels. Refusal tests change
    // a few fields of it, so the error they see comes from that change.
    ContourRequest q;
    q.contract = "contour-generation70w-v1";
    q.sizeName = "SS6";
    q.mask = p.mask;
    q.labels = p.labels;
    q.palette = {"#7655c5"};
    q.rasterWidth = p.w;
    q.rasterHeight = p.h;
    q.frameWidthMm = frame_w_mm;
    q.frameHeightMm = frame_h_mm;
    q.diameter = 2.0;
    q.holeExtra = 0.2;
    q.gap = 0.6;
    q.density = 100;
    q.frameKind = 1;
    return q;
}

std::string text_of(const nlohmann::json& value) {
    // A rendering failure is recorded without stopping the test, and the empty string returned
    // then lets the caller's own comparison run.
    const auto t = render_ordered_json_value(value, nullptr);
    EXPECT_TRUE(t.has_value());
    return t.value_or("");
}

// The result with the timing fields masked.
nlohmann::json masked(nlohmann::json result) {
    result["geometryMetrics"]["nativeKernelMs"] = 0;
    // The contains() check matters because operator[] on a non-const object inserts a missing key.
    // Without it, results from the square road would gain a rasterMapping entry that they never
    // had.
    if (result["geometryMetrics"].contains("rasterMapping")) result["geometryMetrics"]["rasterMapping"]["ms"] = 0;
    return result;
}

TEST(RasterLattice, TheWorkedExamples) {
    // The pitch divides both sides here: 3,000,000 / 4000 = 750 and 2,000,000 / 4000 = 500.
    EXPECT_EQ(choose_raster_lattice(3'000'000, 2'000'000, 800), (RasterLattice{750, 500, 4000}));
    EXPECT_EQ(choose_raster_lattice(3'000'000, 2'000'000, 1000), (RasterLattice{960, 640, 3125}));
    // The last argument is not a hard cap on the lattice: the long side gets 600 cells although
    // 500 was asked for, and the short side gets 10.
    EXPECT_EQ(choose_raster_lattice(100'000, 6'000'000, 500), (RasterLattice{10, 600, 10'000}));
    // When nothing divides evenly, cell counts round down and a strip stays uncovered: 499 * 2470
    // = 1,232,530, which leaves 2037 units of the width.
    EXPECT_EQ(choose_raster_lattice(1'234'567, 1'000'000, 500), (RasterLattice{499, 404, 2470}));
    // Source rows are 3,000,000 / 800 = 3750 units high. Lattice rows 0 to 3 start at 0, 4000,
    // 8000 and 12,000 units and so fall in source rows 0 to 3.
    EXPECT_EQ(resample_raster_rows(0, 4, 4000, 3'000'000, 800), (std::vector<std::uint64_t>{0, 1, 2, 3}));
    const std::vector<std::uint8_t> bytes{0, 1, 7, 0, 255};
    EXPECT_EQ(to_binary_mask(bytes), (std::vector<std::uint8_t>{0, 1, 1, 0, 1}));
}

TEST(FrameMapping, FrameAndRasterChecksComeFirst) {
    Plane empty(20, 20);
    empty.finish();
    struct Case {
        double w_mm;
        std::uint64_t raster;
        const char* failure;  // null: accepted
    };
    // The precision check allows for floating-point noise: 100.00000000001 mm is about 1e-7 units
    // off a whole number and passes, while 100.0000000001 mm is about 1e-6 off and is refused. NaN
    // must fail the range check as well. The rows 9.99999 and 9 with raster 1001 each break two
    // rules, which pins the order: range before precision, and range before raster size.
    const Case cases[] = {
        {10, 20, nullptr},
        {600, 20, nullptr},
        {9.99999, 20, "Contour frame must be between 10 and 600 mm."},
        {600.00001, 20, "Contour frame must be between 10 and 600 mm."},
        {NAN, 20, "Contour frame must be between 10 and 600 mm."},
        {100.00004, 20, "Contour frame must use cutting precision of 0.0001 mm."},
        {100.00000000001, 20, nullptr},
        {100.0000000001, 20, "Contour frame must use cutting precision of 0.0001 mm."},
        {100, 1001, "Contour requires a prepared raster up to 1000 pixels per side."},
        {9, 1001, "Contour frame must be between 10 and 600 mm."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w_mm);
        ContourRequest q = request_for(empty, c.w_mm, c.w_mm);
        q.rasterWidth = c.raster;
        q.rasterHeight = c.raster;
        // The oversized cases carry no pixel data, so their refusal has to come from the
        // dimensions and not from the labels.
        if (c.raster != 20) q.mask = q.labels = {};
        const auto result = map_contour_raster_frame(q, nullptr);
        if (c.failure == nullptr) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ((*result)["stones"].size(), 0u);
            // An accepted request with square pixels skips the lattice, and the missing
            // rasterMapping key is the sign of that.
            EXPECT_FALSE((*result)["geometryMetrics"].contains("rasterMapping"));
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.failure);
        }
    }
}

TEST(FrameMapping, NonSquareRastersGoThroughTheLattice) {
    Plane p(800, 600);
    fill_rect(p, 100, 100, 700, 500, 3);
    p.finish();
    const auto result = map_contour_raster_frame(request_for(p, 300, 200), nullptr);
    ASSERT_TRUE(result.has_value()) << result.error();
    // w and h report the raster of the request, while rasterMapping reports the lattice that was
    // solved. Source pixels are 0.375 by 0.333 mm, hence the resampling to square cells of 0.4 mm.
    EXPECT_EQ((*result)["w"], 800);
    EXPECT_EQ((*result)["h"], 600);
    const nlohmann::json& mapping = (*result)["geometryMetrics"]["rasterMapping"];
    EXPECT_EQ(mapping["width"], 750);
    EXPECT_EQ(mapping["height"], 500);
    EXPECT_EQ(mapping["pitchMm"], 0.4);
    EXPECT_EQ(mapping["rightInsetMm"], 0.0);
    EXPECT_EQ(mapping["bottomInsetMm"], 0.0);
    EXPECT_GT((*result)["stones"].size(), 100u);
    // Stones stay inside the foreground rectangle (100 .. 700 source columns of 0.375 mm).
    for (const auto& s : (*result)["stones"]) {
        EXPECT_GE(s["x"].get<double>(), 37.5);
        EXPECT_LE(s["x"].get<double>(), 262.5);
    }

    // A lattice frame below 10 mm is refused by the adapter.
    Plane small(500, 400);
    small.finish();
    // The frame itself passes the 10 mm minimum, but whole cells can cover less than it. With a
    // pitch of 247 units, for example, 404 rows cover 99,788 units, or 9.9788 mm.
    const auto refused = map_contour_raster_frame(request_for(small, 12.3457, 10), nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "NextGen research adapter: only bounded frames up to 1000 pixels");
}

TEST(FrameMapping, LabelChecksAndCancellationOnBothRoads) {
    Plane p(40, 30);
    fill_rect(p, 5, 5, 30, 25, 1);
    p.finish();
    p.mask[0] = 2;
    // A 40 by 20 mm frame on 40 by 30 pixels takes the lattice road, and 40 by 30 mm takes the
    // square one. Here the mask holds a value other than 0 and 1.
    EXPECT_EQ(map_contour_raster_frame(request_for(p, 40, 20), nullptr).error(), "Invalid prepared Contour labels.");
    p.finish();
    // The mask was rebuilt just before this edit, so pixel 0 now has a label but no mask bit. The
    // two planes must agree, not merely be well formed one by one.
    p.labels[0] = 3;
    EXPECT_EQ(map_contour_raster_frame(request_for(p, 40, 20), nullptr).error(), "Invalid prepared Contour labels.");
    p.labels[0] = 0;
    std::atomic<bool> cancel{true};
    // The planes agree again at this point, so cancellation is the one remaining reason to fail.
    // The message tells which road met the flag.
    EXPECT_EQ(map_contour_raster_frame(request_for(p, 40, 20), &cancel).error(), "Contour raster mapping cancelled.");
    EXPECT_EQ(map_contour_raster_frame(request_for(p, 40, 30), &cancel).error(),
              "NextGen research adapter: cancelled before generation");
    // On the square road the labels are the adapter's to check.
    p.mask[0] = 2;
    EXPECT_EQ(map_contour_raster_frame(request_for(p, 40, 30), nullptr).error(),
              "NextGen research adapter: native label plane must partition all foreground");
}

TEST(ResearchAdapter, AcceptsTheSupportedProfilesAndDerivesRadiusAndPitch) {
    Plane p(10, 10);
    p.finish();
    struct Case {
        const char* size;
        double diameter, extra, gap, density;
        std::int64_t r, pitch;
    };
    // The radius is half of diameter plus extra. The pitch is hole plus gap, divided by the square
    // root of density / 100 and rounded up: for a 3.0 hole at density 50, 36,000 * 1.41421 =
    // 50,911.7 becomes 50,912.
    const Case accepted[] = {
        {"SS10", 2.8, 0.2, 0.6, 100, 15000, 36000},  // hole 3.0, the lowest pitch
        {"SS6", 2.0, 0.2, 0.6, 100, 11000, 28001},   // (0.6 + 2.2) * 10000 is just over 28000
        {"SS12", 3.1, 0.2, 0.6, 100, 16500, 39000},
        {"SS10", 2.8, 0.2, 0.6, 50, 15000, 50912},
        {"SS10", 2.8, 0.2, 0.6, 10, 15000, 113842},
        {"SS34", 2.8, 0.2, 0.6, 100, 15000, 36000},  // any name with the 3.0 hole
    };
    for (const Case& c : accepted) {
        SCOPED_TRACE(c.size);
        ContourRequest q = request_for(p, 10, 10);
        q.sizeName = c.size;
        q.diameter = c.diameter;
        q.holeExtra = c.extra;
        q.gap = c.gap;
        q.density = c.density;
        const auto plan = plan_contour_request(q);
        ASSERT_TRUE(plan.has_value()) << plan.error();
        EXPECT_EQ(plan->hole_radius, c.r);
        EXPECT_EQ(plan->pitch, c.pitch);
    }
    ContourRequest density50 = request_for(p, 10, 10);
    density50.sizeName = "SS10";
    density50.diameter = 2.8;
    density50.density = 50;
    const auto result = run_nextgen_research_adapter(density50, nullptr);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*result)["geometryMetrics"]["requiredSpacing"], 5.0912);
}

TEST(ResearchAdapter, RefusesWithItsDetails) {
    Plane p(10, 10);
    p.finish();
    using Edit = std::function<void(ContourRequest&)>;
    // A familiar hole size is not enough: 1.9 + 0.3 gives the same 2.2 mm hole as the baseline SS6
    // but is refused. The pitch case asks for 6.4 + 0.2 + 10 = 16.6 mm at density 10, about 52.5
    // mm after scaling. Empty labels are refused even though the mask has no foreground.
    const std::pair<Edit, const char*> cases[] = {
        {[](ContourRequest& q) { q.sizeName = "SS12", q.diameter = 3.1, q.holeExtra = 0.3; },
         "unsupported cutting hole profile"},
        {[](ContourRequest& q) { q.diameter = 1.9, q.holeExtra = 0.3; }, "unsupported cutting hole profile"},
        {[](ContourRequest& q) { q.sizeName = "SS34", q.diameter = 2.9, q.holeExtra = 0.2; },
         "unsupported cutting hole profile"},
        {[](ContourRequest& q) { q.gap = 0.59; }, "unsupported physical, single-color edge or spacing policy"},
        {[](ContourRequest& q) { q.density = 9.99; }, "unsupported physical, single-color edge or spacing policy"},
        {[](ContourRequest& q) { q.density = 100.5; }, "unsupported physical, single-color edge or spacing policy"},
        {[](ContourRequest& q) { q.spaceX = 0.1; }, "unsupported physical, single-color edge or spacing policy"},
        {[](ContourRequest& q) { q.optionalPairs.emplace(); }, "unsupported physical, single-color edge or spacing policy"},
        {[](ContourRequest& q) { q.sizeName = "SS30", q.diameter = 6.4, q.gap = 10, q.density = 10; },
         "unsupported pitch"},
        {[](ContourRequest& q) { q.frameWidthMm = 10.00004; }, "anisotropic pixels require a separate exact geometry solver"},
        {[](ContourRequest& q) { q.frameWidthMm = 12; }, "anisotropic pixels require a separate exact geometry solver"},
        {[](ContourRequest& q) { q.frameKind = 2; }, "only bounded frames up to 1000 pixels"},
        {[](ContourRequest& q) { q.labels = {}; }, "native label plane must partition all foreground"},
    };
    for (const auto& [edit, detail] : cases) {
        SCOPED_TRACE(detail);
        ContourRequest q = request_for(p, 10, 10);
        edit(q);
        const auto result = run_nextgen_research_adapter(q, nullptr);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), std::string("NextGen research adapter: ") + detail);
    }
    std::atomic<bool> cancel{true};
    EXPECT_EQ(run_nextgen_research_adapter(request_for(p, 10, 10), &cancel).error(),
              "NextGen research adapter: cancelled before generation");
}

TEST(ResearchAdapter, ResultChecksCountsAndKeyOrder) {
    Plane p(10, 10);
    p.finish();
    const ContourRequest q = request_for(p, 10, 10);
    const ContourAdapterPlan plan{100'000, 100'000, 16'500, 39'001};
    const auto now = std::chrono::steady_clock::now();
    ContourSolveOutput out;
    ResearchStone s;
    // One unit less than the hole radius of 16,500, so the hole would cross the left edge of the
    // frame.
    s.x = 16'499;
    s.y = 50'000;
    out.stones = {s};
    EXPECT_EQ(write_contour_result(q, plan, out, nullptr, now).error(),
              "NextGen research adapter: rectangle geometry exceeded original frame");
    // x = 16,500 and y = 100,000 - 16,500 touch the frame edges exactly, which is allowed. All
    // these stones share one position, so the writer leaves spacing unchecked and this test
    // exercises just the bounds and the count. The limit itself is accepted; one stone more is
    // refused.
    out.stones.assign(kContourStoneLimit, ResearchStone{16'500, 83'500, 0, 0, 0, 0, 0, ChainKind::closed_ring});
    const auto full = write_contour_result(q, plan, out, nullptr, now);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ((*full)["stones"].size(), kContourStoneLimit);
    out.stones.push_back(out.stones.back());
    EXPECT_EQ(write_contour_result(q, plan, out, nullptr, now).error(),
              "NextGen research adapter: stone count exceeds editor limit");
    std::atomic<bool> cancel{true};
    EXPECT_EQ(write_contour_result(q, plan, ContourSolveOutput{}, &cancel, now).error(),
              "NextGen research adapter: cancelled after generation");

    // Three chain kinds, with ring and row values that differ so that swapped fields would show in
    // the text. The first stone is counted as perimeter and the other two as region.
    out.stones = {ResearchStone{20'000, 30'000, 2, 0, 1, 3, 0, ChainKind::closed_ring},
                  ResearchStone{25'000, 30'000, 7, -1, 1, 3, 0, ChainKind::medial},
                  ResearchStone{30'000, 30'000, 1, -2, 1, 3, 0, ChainKind::repair}};
    const auto written = write_contour_result(q, plan, out, nullptr, now);
    ASSERT_TRUE(written.has_value());
    // Comparing rendered text pins the key order and number format along with the values: 20,000
    // units print as 2, 25,000 as 2.5 and the pitch of 39,001 as 3.9001.
    EXPECT_EQ(text_of(masked(*written)),
              R"({"geometryMetrics":{"certifiedSkippedRegions":0,"interiorCount":0,"mode":"contour","nativeKernelMs":0,)"
              R"("perimeterCount":1,"regionCount":2,"requiredSpacing":3.9001,"researchAlgorithm":"gm06-v5-final-native-rect-v1"},)"
              R"("h":10,"outlineWarning":"","palette":["#7655c5"],"stones":[)"
              R"({"color":0,"placementRole":"perimeter","researchChainKind":"closed_ring","researchRegion":3,"researchRing":2,"researchRow":0,"x":2,"y":3},)"
              R"({"color":0,"placementRole":"region","researchChainKind":"medial","researchRegion":3,"researchRing":7,"researchRow":-1,"x":2.5,"y":3},)"
              R"({"color":0,"placementRole":"region","researchChainKind":"repair","researchRegion":3,"researchRing":1,"researchRow":-2,"x":3,"y":3}],"w":10})");
    // Skipped regions do not make the result fail; the caller learns of them through the warning
    // text.
    out.skipped = 2;
    EXPECT_EQ((*write_contour_result(q, plan, out, nullptr, now))["outlineWarning"],
              "Some source regions cannot fit fully contained cutting holes under the research policy.");
}

// No two stones closer than the pitch, every hole inside the frame, every stone but the recovery
// stones with its disc on its region.
void expect_sound_layout(const Plane& p, const ContourFrame& f, const std::vector<ResearchStone>& stones) {
    // Distances are compared squared and in integers, so no rounding can hide a stone that is one
    // unit too close. A distance equal to the pitch is accepted.
    const i128 p_sq = static_cast<i128>(f.pitch) * f.pitch;
    for (std::size_t i = 0; i < stones.size(); ++i) {
        const ResearchStone& s = stones[i];
        EXPECT_GE(s.x, f.hole_radius);
        EXPECT_LE(s.x, f.frame_w - f.hole_radius);
        EXPECT_GE(s.y, f.hole_radius);
        EXPECT_LE(s.y, f.frame_h - f.hole_radius);
        // The plane is reduced to the stone's own region first, so a disc that reaches into a
        // neighbouring region fails even though those pixels are foreground too.
        if (s.row != -5) {
            std::vector<std::uint8_t> region(p.labels.size());
            for (std::size_t k = 0; k < region.size(); ++k) region[k] = p.labels[k] == s.region ? 1 : 0;
            EXPECT_TRUE(disc_fits_exact(region, p.w, p.h, f.frame_w, f.frame_h, s.x, s.y, f.hole_radius)) << i;
        }
        for (std::size_t j = i + 1; j < stones.size(); ++j) {
            EXPECT_GE(squared_distance({s.x, s.y}, {stones[j].x, stones[j].y}), p_sq) << i << " " << j;
        }
    }
}

TEST(ContourDriver, EmptyPlaneAndCancelBefore) {
    Plane p(30, 30);
    p.finish();
    const ContourFrame f{30, 30, 300'000, 300'000, 11'000, 28'001};
    const auto out = solve_gm06_er02_c2_using(p.labels, f, nullptr, 4);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->stones.empty());
    EXPECT_EQ(out->skipped, 0u);
    std::atomic<bool> cancel{true};
    // The flag is reported here even for a plane with nothing to solve.
    EXPECT_EQ(solve_gm06_er02_c2_using(p.labels, f, &cancel, 4).error(),
              "NextGen research adapter: cancelled before generation");
    // Inside the driver the flag is first met by the region analyses: the run ends with nothing.
    Plane ink(30, 30);
    fill_rect(ink, 5, 5, 25, 25, 1);
    ink.finish();
    for (const unsigned budget : {1u, 8u}) {
        // The driver has two layers of result: the outer one carries errors, and an empty inner
        // one means the run was cancelled. Callers must test both before using the stones.
        const auto inside = solve_contour_nextgen(ink.labels, f, built_in_solver_profile(), &cancel, budget);
        ASSERT_TRUE(inside.has_value());
        EXPECT_FALSE(inside->has_value());
    }
}

TEST(ContourDriver, RegionBatchesStayWithinTheWorkerBudget) {
    // The plan is regions at a time, then workers for each. Their product must not exceed the
    // budget: three regions on 8 workers get 8 / 3 = 2 each, which uses 6. Passing false as the
    // last argument keeps regions sequential with the full budget.
    EXPECT_EQ(plan_region_batches(1, 8, true), (RegionBatchPlan{1, 8}));    // one region: sequential, full budget
    EXPECT_EQ(plan_region_batches(3, 8, true), (RegionBatchPlan{3, 2}));
    EXPECT_EQ(plan_region_batches(12, 8, true), (RegionBatchPlan{8, 1}));   // batches of 8 and 4
    EXPECT_EQ(plan_region_batches(5, 1, true), (RegionBatchPlan{1, 1}));
    EXPECT_EQ(plan_region_batches(5, 8, false), (RegionBatchPlan{1, 8}));
    EXPECT_EQ(plan_region_batches(2, 3, true), (RegionBatchPlan{2, 1}));
}

TEST(ContourDriver, RegionsInAscendingPixelCountThenLabel) {
    Plane p(60, 60);
    // Label 5 is painted before label 2 with the same area, so neither painting order nor label
    // order alone gives the expected 9, 2, 5, 1. The rectangles do not overlap, which keeps the
    // pixel counts exact.
    fill_rect(p, 0, 0, 20, 20, 5);    // 400 pixels
    fill_rect(p, 30, 0, 50, 20, 2);   // 400 pixels
    fill_rect(p, 0, 30, 60, 60, 1);   // 1800 pixels
    fill_rect(p, 30, 22, 40, 28, 9);  // 60 pixels
    p.finish();
    const ContourFrame f{60, 60, 600'000, 600'000, 11'000, 28'001};
    // Larger budgets may finish regions in a different order; the returned list must not depend on
    // that.
    for (const unsigned budget : {1u, 2u, 8u}) {
        const auto regions = analyse_regions(p.labels, f, built_in_solver_profile(), budget, nullptr);
        ASSERT_TRUE(regions.has_value() && regions->has_value());
        std::vector<int> order;
        for (const auto& r : **regions) order.push_back(r.region);
        EXPECT_EQ(order, (std::vector<int>{9, 2, 5, 1})) << budget;
    }
    std::atomic<bool> cancel{true};
    const auto cancelled = analyse_regions(p.labels, f, built_in_solver_profile(), 8, &cancel);
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_FALSE(cancelled->has_value());
}

struct EndToEnd {
    const char* name;
    Plane plane;
    double frame_mm;
};

TEST(ContourDriver, EndToEndLayoutsAreSoundAndRepeatForEveryBudget) {
    std::vector<EndToEnd> cases;
    cases.push_back({"A", letter_a(200), 80});
    cases.push_back({"O", letter_o(200), 80});
    cases.push_back({"H", letter_h(200), 80});
    cases.push_back({"voronoi", voronoi(200, 12, 3), 100});
    for (const EndToEnd& c : cases) {
        SCOPED_TRACE(c.name);
        const ContourRequest q = request_for(c.plane, c.frame_mm, c.frame_mm);
        const auto one = run_nextgen_research_adapter_using(q, nullptr, 1);
        ASSERT_TRUE(one.has_value()) << one.error();
        const std::string reference = text_of(masked(*one));
        // Budget 8 runs twice to catch results that vary between runs of the same budget, not just
        // between budgets.
        for (const unsigned budget : {2u, 8u, 8u}) {
            const auto again = run_nextgen_research_adapter_using(q, nullptr, budget);
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(text_of(masked(*again)), reference) << budget;
        }
        const auto plan = plan_contour_request(q);
        // The frame comes from the same plan the adapter uses, so this direct driver call solves
        // the same problem and its stone count can be compared with the JSON below.
        const ContourFrame f{c.plane.w, c.plane.h, plan->frame_w, plan->frame_h, plan->hole_radius, plan->pitch};
        const auto out = solve_gm06_er02_c2_using(c.plane.labels, f, nullptr, 2);
        ASSERT_TRUE(out.has_value());
        EXPECT_GT(out->stones.size(), 20u);
        expect_sound_layout(c.plane, f, out->stones);
        EXPECT_EQ((*one)["stones"].size(), out->stones.size());
        EXPECT_EQ((*one)["geometryMetrics"]["certifiedSkippedRegions"], 0);
        EXPECT_EQ((*one)["outlineWarning"], "");
        // Stage order: recovery stones (row -5) come last, gap-fill stones (row -2) just before them.
        int last_rank = 0;
        for (const ResearchStone& s : out->stones) {
            // Ranks may stay equal or rise but never fall. Rows 0, -1, -2, -2, -5 pass; -5
            // followed by -2 fails, and so does an ordinary row after either of them.
            const int rank = s.row == -5 ? 3 : (s.row == -2 ? 2 : 0);
            if (rank != 0) {
                EXPECT_GE(rank, last_rank);
                last_rank = rank;
            } else {
                EXPECT_EQ(last_rank, 0);
            }
        }
    }
}

TEST(ContourDriver, ANonSquareRasterTakesTheLatticeRoadEndToEnd) {
    Plane p(300, 200);
    fill_polygon(p, {{30, 20}, {270, 40}, {250, 180}, {50, 170}}, 4);
    // Cuts a rectangular hole into the quadrilateral, so the resampled region has an inner
    // boundary as well.
    fill_rect(p, 120, 80, 180, 120, 0);
    p.finish();
    // Pixels measure 90 / 300 = 0.3 mm by 50 / 200 = 0.25 mm, so the square road cannot take this
    // request.
    const ContourRequest q = request_for(p, 90, 50);
    const auto first = map_contour_raster_frame(q, nullptr);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ((*first)["w"], 300);
    EXPECT_TRUE((*first)["geometryMetrics"].contains("rasterMapping"));
    EXPECT_GT((*first)["stones"].size(), 20u);
    const auto second = map_contour_raster_frame(q, nullptr);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(text_of(masked(*second)), text_of(masked(*first)));
    const double pitch = (*first)["geometryMetrics"]["requiredSpacing"].get<double>();
    const auto& stones = (*first)["stones"];
    for (std::size_t i = 0; i < stones.size(); ++i) {
        for (std::size_t j = i + 1; j < stones.size(); ++j) {
            const double dx = stones[i]["x"].get<double>() - stones[j]["x"].get<double>();
            const double dy = stones[i]["y"].get<double>() - stones[j]["y"].get<double>();
            // Coordinates and spacing have passed through millimetre doubles, so the tiny relative
            // slack absorbs rounding for stones that sit exactly one pitch apart.
            EXPECT_GE(dx * dx + dy * dy, pitch * pitch * (1 - 1e-9));
        }
    }
}

}  // namespace
}  // namespace corv
