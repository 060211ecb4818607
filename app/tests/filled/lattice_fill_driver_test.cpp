/*
 * Drives generate_filled_v3 from request to finished layout. The first tests pin which requests
 * are refused, with which message and in what order, including limits that are met exactly. The
 * later ones check what a successful run reports, that tracing keeps the stone count and the
 * thread count leaves the layout alone, and that layouts pass the precision contract after
 * finalisation. Tests start from base_request and change a few fields, so a different outcome can
 * be traced to those fields.
 */
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "filled/filled_fixtures.hpp"
#include "filled/lattice_fill.hpp"
#include "outline/precision_contract.hpp"

namespace corv {
namespace {

using filled_test::square;
using nlohmann::json;

// A square area that fills its frame. Stones take 2.8 + 0.2 = 3.0 mm, so centres keep 1.5 mm from
// the frame, and at density 100 the pitch is 3.0 + 0.6 = 3.6 mm. Fields not set here keep their
// defaults, which the first row of the request checks expects to be accepted.
FilledRequest base_request(double side = 20.0) {
    FilledRequest r;
    r.contours = {square(0, 0, side)};
    r.width = side;
    r.height = side;
    r.diameter = 2.8;
    r.hole_extra = 0.2;
    r.gap = 0.6;
    r.density = 100;
    return r;
}

// Reduces a run to "ok" or its error text, so that tables can compare it with one string. It runs
// on one thread.
std::string outcome(const FilledRequest& r, std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
    auto result = generate_filled_v3(r, std::move(cancel), 1);
    return result ? "ok" : result.error();
}

// ccw sets the sign of the angle and so the winding; the annulus tests pass an outer ring and a
// hole wound in opposite directions.
PlaneRing circle(double cx, double cy, double radius, bool ccw) {
    PlaneRing ring;
    for (int k = 0; k < 256; ++k) {
        const double a = (ccw ? 1 : -1) * 2 * std::numbers::pi * k / 256;
        ring.push_back({cx + radius * std::cos(a), cy + radius * std::sin(a)});
    }
    return ring;
}

TEST(FilledDriver, RequestChecks) {
    struct Case {
        const char* name;
        std::function<void(FilledRequest&)> change;
        std::string expected;
    };
    const std::string contract = kFilledContractRefused;
    const std::string physical = kFilledPhysicalRefused;
    const std::string spacing = kFilledSpacingRefused;
    // Many limits come as pairs, the last accepted value next to a refused one. The least gap
    // depends on diameter plus holeExtra: for 3 mm 0.51 passes and 0.5 does not, for 6 mm 0.6
    // passes and 0.59 does not. Contour coordinates may lie outside the frame, up to 1200. A plane
    // needs exactly width * height bytes, none above 32.
    const std::vector<Case> cases = {
        {"fill", [](FilledRequest&) {}, "ok"},
        {"silhouette", [](FilledRequest& r) { r.method = "silhouette"; }, "ok"},
        {"outline", [](FilledRequest& r) { r.method = "outline"; }, contract},
        {"Fill", [](FilledRequest& r) { r.method = "Fill"; }, contract},
        {"contract 2", [](FilledRequest& r) { r.contract_version = 2; }, contract},
        {"area tag", [](FilledRequest& r) { r.area = "inherited70j-area-v2"; }, contract},
        {"job 2^53", [](FilledRequest& r) { r.job_id = 9007199254740992ull; }, contract},
        {"job 2^53-1", [](FilledRequest& r) { r.job_id = 9007199254740991ull; }, "ok"},
        {"width 600.5", [](FilledRequest& r) { r.width = 600.5; }, physical},
        {"density 0", [](FilledRequest& r) { r.density = 0; }, physical},
        {"NaN spaceY", [](FilledRequest& r) { r.space_y = std::nan(""); }, physical},
        {"holeExtra 0", [](FilledRequest& r) { r.hole_extra = 0; }, "ok"},
        {"gap 0.5 for 3", [](FilledRequest& r) { r.diameter = 3, r.hole_extra = 0, r.gap = 0.5; }, spacing},
        {"gap 0.51 for 3", [](FilledRequest& r) { r.diameter = 3, r.hole_extra = 0, r.gap = 0.51; }, "ok"},
        {"gap 0.59 for 6", [](FilledRequest& r) { r.diameter = 5.5, r.hole_extra = 0.5, r.gap = 0.59; }, spacing},
        {"gap 0.60 for 6", [](FilledRequest& r) { r.diameter = 5.5, r.hole_extra = 0.5, r.gap = 0.6; }, "ok"},
        {"two-point ring", [](FilledRequest& r) { r.contours.push_back({{1, 1}, {2, 2}}); }, kFilledContoursRefused},
        {"coordinate 1200.5", [](FilledRequest& r) { r.contours[0][1].x = 1200.5; }, kFilledContoursRefused},
        {"coordinate 1200", [](FilledRequest& r) { r.contours[0][1].x = 1200; }, "ok"},
        {"no rings", [](FilledRequest& r) { r.contours.clear(); }, "ok"},
        {"plane 2000 x 2000", [](FilledRequest& r) { r.plane = SourceRegionPlane{std::vector<std::uint8_t>(4000000, 32), 2000, 2000}; }, "ok"},
        {"plane 2001 x 2000", [](FilledRequest& r) { r.plane = SourceRegionPlane{std::vector<std::uint8_t>(4002000, 0), 2001, 2000}; }, kFilledPlaneRefused},
        {"plane byte 33", [](FilledRequest& r) { r.plane = SourceRegionPlane{{0, 33}, 2, 1}; }, kFilledPlaneRefused},
        {"plane byte count", [](FilledRequest& r) { r.plane = SourceRegionPlane{{0, 1, 2}, 2, 1}; }, kFilledPlaneRefused},
        {"plane width 0", [](FilledRequest& r) { r.plane = SourceRegionPlane{{}, 0, 1}; }, kFilledPlaneRefused},
        // Order: the physical settings are judged before the contours and the plane.
        {"first failure wins", [](FilledRequest& r) { r.width = 0, r.contours.push_back({}); }, physical},
    };
    for (const Case& c : cases) {
        // Each case changes a fresh request, so no change carries over into the next one.
        FilledRequest r = base_request();
        c.change(r);
        EXPECT_EQ(outcome(r), c.expected) << c.name;
    }
}

TEST(FilledDriver, CandidateGridLimitIsInclusive) {
    FilledRequest r = base_request();
    // Without rings no stone can be placed, so the accepted run below depends on the size of the
    // grid and not on its filling.
    r.contours.clear();
    r.height = 600;
    r.diameter = 0.5;
    r.hole_extra = 0;
    r.gap = 0.51;
    // Written step by step so that it rounds as the limit does: the test turns on the last bit of
    // the width. Here p is 1.01, and the search below ends near 353 mm.
    const double p = (0.5 + 0.0 + 0.51) / std::sqrt(100.0 / 100.0);
    const double sx = p, sy = (1.7320508075688772 * p) * 0.5;
    // The widest frame whose cell count stays at 240,000, and the next double.
    double width = 240000.0 / (r.height / sy) * sx;
    while ((width / sx) * (r.height / sy) > 240000.0) width = std::nextafter(width, 0.0);
    while ((std::nextafter(width, 1e9) / sx) * (r.height / sy) <= 240000.0) width = std::nextafter(width, 1e9);
    // Beyond 600 mm the check of the physical settings could refuse the frame first, and the grid
    // limit would go untested.
    ASSERT_LE(width, 600.0);
    r.width = width;
    EXPECT_EQ(outcome(r), "ok");
    r.width = std::nextafter(width, 1e9);
    EXPECT_EQ(outcome(r), kFilledGridRefused);
}

TEST(FilledDriver, SeedBudget) {
    FilledRequest r = base_request(600);
    // The pitch is 1.434 + 0.51 = 1.944, which makes about 110,000 grid cells. That is well below
    // 240,000, so the grid check passes and the number of seeds is what stops the run.
    r.diameter = 1.434;
    r.hole_extra = 0;
    r.gap = 0.51;
    EXPECT_EQ(outcome(r), kFilledSeedsExceeded);
}

TEST(FilledDriver, AFrameLowerThanOneStoneHoldsNone) {
    FilledRequest r = base_request();
    // A centre would need y >= 1.5 and y <= 2.9 - 1.5 = 1.4. This is a success with an empty
    // layout, not an error, and the cleanup report still has its fields, filled with zeros.
    r.height = 2.9;  // below 2 r = 3.0
    auto result = generate_filled_v3(r, nullptr, 1);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->points.empty());
    EXPECT_EQ(result->candidate_tests, 0u);
    EXPECT_EQ(result->cleanup["before"]["stoneCount"], 0u);
    EXPECT_EQ(result->cleanup["pocketRepair"]["inserted"], 0u);
}

TEST(FilledDriver, CancelComesAfterTheChecks) {
    // The flag is raised before the call, so the order of the checks alone decides which of the
    // two errors appears.
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    FilledRequest refused = base_request();
    refused.method = "outline";
    EXPECT_EQ(outcome(refused, cancel), kFilledContractRefused);
    EXPECT_EQ(outcome(base_request(), cancel), kFilledCancelled);
}

TEST(FilledDriver, ExtraSpacingSkipsTheGapPassAndNegativeZeroDoesNot) {
    FilledRequest spaced = base_request(40);
    spaced.space_x = 0.1;
    auto a = generate_filled_v3(spaced, nullptr, 1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->repair_added, 0u);
    EXPECT_EQ(a->cleanup["enabled"], false);
    EXPECT_EQ(a->cleanup["pocketRepair"]["enabled"], false);

    FilledRequest zero = base_request(40), negative = base_request(40);
    // -0.0 equals 0.0 but has a different sign bit; a test for extra spacing that looked at the
    // bits would wrongly switch the cleanup off.
    negative.space_x = -0.0;
    negative.space_y = -0.0;
    auto b = generate_filled_v3(zero, nullptr, 1);
    auto c = generate_filled_v3(negative, nullptr, 1);
    ASSERT_TRUE(b && c);
    EXPECT_EQ(c->cleanup["enabled"], true);
    EXPECT_EQ(b->candidate_tests, c->candidate_tests);
    EXPECT_EQ(b->repair_added, c->repair_added);
    ASSERT_EQ(b->points.size(), c->points.size());
}

TEST(FilledDriver, TraceOrderAndResultFields) {
    FilledRequest r = base_request(30);
    auto plain = generate_filled_v3(r, nullptr, 1);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->trace.empty());
    r.trace = true;
    r.job_id = 77;
    auto traced = generate_filled_v3(r, nullptr, 1);
    ASSERT_TRUE(traced);
    std::vector<std::string> names;
    for (const TraceSnapshot& s : traced->trace) names.push_back(s.name);
    // Names and order are both compared, so a snapshot added, dropped or moved in the engine must
    // be changed here too.
    EXPECT_EQ(names, (std::vector<std::string>{"packing-seeds", "before-first-clear", "after-first-clear",
                                               "before-final-clear", "after-final-clear", "uniform-cleanup",
                                               "packed-final"}));
    EXPECT_EQ(traced->trace.back().points.size(), traced->points.size());
    EXPECT_EQ(traced->job_id, 77u);
    EXPECT_EQ(traced->schema, 1u);
    EXPECT_EQ(traced->kernel, "integrated-packed70w-v1");
    EXPECT_GE(traced->relaxations, 77u);
    EXPECT_TRUE(traced->cleanup.contains("pocketRepair"));
    EXPECT_EQ(traced->cleanup["objective"], "consistent relative-neighbor spacing; no coverage objective or pocket insertion");
    EXPECT_GE(traced->native_ms, 0.0);
    // Recording snapshots must not alter the run: the traced layout has as many stones as the
    // plain one.
    ASSERT_EQ(traced->points.size(), plain->points.size());
}

// Coordinates are compared exactly, without a tolerance: how the work is shared among threads must
// not even change the rounding or the order of the stones.
TEST(FilledDriver, ThreadCountsGiveTheSameLayout) {
    FilledRequest r = base_request(100);
    r.contours = {circle(50, 50, 45, true), circle(50, 50, 20, false)};
    auto one = generate_filled_v3(r, nullptr, 1);
    auto two = generate_filled_v3(r, nullptr, 2);
    auto eight = generate_filled_v3(r, nullptr, 8);
    ASSERT_TRUE(one && two && eight);
    // The sizes are asserted first because the loop uses one index for all three layouts.
    ASSERT_EQ(one->points.size(), eight->points.size());
    ASSERT_EQ(one->points.size(), two->points.size());
    for (std::size_t i = 0; i < one->points.size(); ++i) {
        EXPECT_EQ(one->points[i].x, eight->points[i].x);
        EXPECT_EQ(one->points[i].y, eight->points[i].y);
        EXPECT_EQ(one->points[i].x, two->points[i].x);
        EXPECT_EQ(one->points[i].y, two->points[i].y);
    }
    EXPECT_EQ(one->cleanup["after"], eight->cleanup["after"]);
}

// The layout the engine hands on passes the exact precision contract after its finalisation.
TEST(FilledDriver, EndToEndThroughFinalizeAndInspect) {
    struct Shape {
        const char* name;
        std::vector<PlaneRing> rings;
    };
    const std::vector<Shape> shapes = {
        {"square", {square(0, 0, 100)}},
        {"annulus", {circle(50, 50, 45, true), circle(50, 50, 20, false)}},
    };
    for (const Shape& shape : shapes) {
        FilledRequest r = base_request(100);
        r.contours = shape.rings;
        auto layout = generate_filled_v3(r, nullptr);
        ASSERT_TRUE(layout) << shape.name << ": " << layout.error();
        ASSERT_GT(layout->points.size(), 200u) << shape.name;
        // Built anew from the same rings at the pitch of 3.6, so the check does not rest on a
        // region taken from the engine.
        const FillRegion region = build_fill_region(shape.rings, 3.6, 100, 100);
        json points = json::array();
        for (const PlanePoint& p : layout->points) {
            // 1.5 is the radius of a stone with its holeExtra, and 98.5 is the frame's 100 less
            // that radius.
            EXPECT_TRUE(1.5 <= p.x && p.x <= 98.5 && 1.5 <= p.y && p.y <= 98.5) << shape.name;
            EXPECT_TRUE(region_contains(region, p.x, p.y)) << shape.name << " " << p.x << "," << p.y;
            points.push_back({{"x", p.x}, {"y", p.y}});
        }
        PrecisionRequest request;
        request.schema = 1;
        request.algorithm = std::string(kPrecisionAlgorithm);
        request.points = make_shared_json(points);
        // These options repeat the values of base_request(100). The contract judges the points by
        // them, so a change there must be made here as well.
        request.options.width = 100;
        request.options.height = 100;
        request.options.diameter = 2.8;
        request.options.hole_extra = 0.2;
        request.options.gap = 0.6;
        request.options.density = 100;
        request.enabled = true;
        request.max_movement_mm = 0.001;
        auto finalized = run_precision_operation(request, "finalize", false, make_cancel_flag());
        ASSERT_TRUE(finalized) << shape.name << ": " << finalized.error();
        // Inspection has to see the finalised points; without this line it would judge the layout
        // as the engine left it.
        request.points = make_shared_json(finalized->at("points"));
        auto inspected = run_precision_operation(request, "inspect", false, make_cancel_flag());
        ASSERT_TRUE(inspected) << shape.name << ": " << inspected.error();
        EXPECT_EQ((*inspected)["pass"], true) << shape.name << ": " << inspected->dump();
    }
}

}  // namespace
}  // namespace corv
