/*
 * Checks the packet that joins the precision contract's results for a stone list with quick
 * overlap and frame counts, then the quick checks on their own, and last the compact text of two
 * inspection members. Small builders turn bare numbers into accepted requests, and a test then
 * alters one member to reach a refusal. A packet request passes through the precision contract as
 * well as the diagnostics, so which refusal sentence comes back tells which of them answered.
 * Distances are chosen just either side of a limit, so a small change of tolerance shows up as a
 * changed count.
 */
#include "quality/validation_packet.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/physical_fixture.hpp"
#include "common/reason.hpp"
#include "outline/precision_contract.hpp"
#include "quality/layout_check_fields.hpp"
#include "quality/layout_diagnostics.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

using test::physical;

// Hole 3.0 mm (2.8 + 0.2) with a gap of 0.4, which is below the physical minimum: the required
// physical distance is 3.51 mm, not 3.4. Stones 3.4 mm apart therefore separate the two rules.
const PhysicalSettings kOptions = physical(100, 100, 2.8, 0.2, 0.4, 100);

// Paths and the enabled flag keep their defaults here, because the packet refuses a request that
// sets either one.
PrecisionRequest request_of(const json& stones, const PhysicalSettings& o = kOptions) {
    PrecisionRequest r;
    r.schema = 1;
    r.algorithm = std::string(kPrecisionAlgorithm);
    r.points = make_shared_json(stones);
    r.options = o;
    return r;
}

// Wraps after 250 stones, so stone 250 starts the next line at x = 5. At step 3.4 even 50,001
// stones stay below 852 mm in x and at 690 mm in y, within the 1200 mm coordinate limit, which
// leaves the count as the only ground for refusal.
json row(std::size_t n, double step, double y = 10) {
    json stones = json::array();
    for (std::size_t i = 0; i < n; ++i) stones.push_back({{"x", 5 + step * static_cast<double>(i % 250)},
                                                          {"y", y + step * static_cast<double>(i / 250)}});
    return stones;
}

DiagnosticsRequest diagnostics_of(std::vector<PlanePoint> points, double width, double height, double diameter,
                                  double hole_extra, double gap, double density) {
    json p = {{"width", width},       {"height", height}, {"diameter", diameter},
              {"holeExtra", hole_extra}, {"gap", gap},       {"density", density}};
    return {std::string(kLayoutDiagnosticsContract), std::move(points), std::make_shared<const json>(std::move(p))};
}

TEST(ValidationPacket, Members) {
    const json stones = json::array({{{"x", 10}, {"y", 10}, {"locked", true}}, {{"x", 13.4}, {"y", 10}}});
    auto packet = build_layout_diagnostics70w(request_of(stones), make_cancel_flag());
    ASSERT_TRUE(packet) << packet.error();
    EXPECT_EQ(packet->at("schema"), 1);
    EXPECT_EQ(packet->at("algorithm"), "validation-packet70w-v1");
    // The three contract members are compared with separate runs on the same stones, so this pins
    // that the packet carries those results unchanged, whatever they contain. Normal and mirror
    // differ only in the flag.
    EXPECT_EQ(packet->at("exact"), *run_precision_operation(request_of(stones), "inspect", false, make_cancel_flag()));
    EXPECT_EQ(packet->at("normal"),
              *run_precision_operation(request_of(stones), "serialize", false, make_cancel_flag()));
    EXPECT_EQ(packet->at("mirror"), *run_precision_operation(request_of(stones), "serialize", true, make_cancel_flag()));
    // 3.4 mm apart: clear under the legacy 3.1 mm, an overlap under the physical 3.51 mm.
    EXPECT_EQ(packet->at("diagnostics"),
              json::parse(R"({"legacy":{"outside":0,"overlaps":0},"physical":{"outside":0,"overlaps":1}})"));

    auto empty = build_layout_diagnostics70w(request_of(json::array()), make_cancel_flag());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->at("diagnostics"),
              json::parse(R"({"legacy":{"outside":0,"overlaps":0},"physical":{"outside":0,"overlaps":0}})"));
}

TEST(ValidationPacket, RefusesWhatItDoesNotCover) {
    EXPECT_TRUE(build_layout_diagnostics70w(request_of(row(50'000, 3.4)), make_cancel_flag()));
    const std::string refused = "Unsupported read-only validation packet";
    EXPECT_EQ(reason(build_layout_diagnostics70w(request_of(row(50'001, 3.4)), make_cancel_flag())), refused);
    PrecisionRequest with_paths = request_of(row(2, 3.4));
    // An empty list of paths is still a list: its presence is refused, not its content.
    with_paths.paths = std::vector<std::vector<PrecisionPathPoint>>{};
    EXPECT_EQ(reason(build_layout_diagnostics70w(with_paths, make_cancel_flag())), refused);
    PrecisionRequest enabled = request_of(row(2, 3.4));
    enabled.enabled = true;
    EXPECT_EQ(reason(build_layout_diagnostics70w(enabled, make_cancel_flag())), refused);

    // The precision contract's own sentences come through.
    EXPECT_EQ(reason(build_layout_diagnostics70w(request_of(json::array({{{"x", 1}}})), make_cancel_flag())),
              "Invalid finite finalization coordinate y");
    // The diagnostics refuse a width of 600.01 too, in other words; the contract's sentence is the
    // one that must reach the caller.
    EXPECT_EQ(reason(build_layout_diagnostics70w(request_of(row(2, 3.4), physical(600.01, 100, 2.8, 0.2, 0.4, 100)),
                                                 make_cancel_flag())),
              "Unsupported native physical settings");
    // Density 100.5 is the contract's, but not the quick checks'.
    EXPECT_EQ(reason(build_layout_diagnostics70w(request_of(row(2, 3.4), physical(100, 100, 2.8, 0.2, 0.4, 100.5)),
                                                 make_cancel_flag())),
              "Unsupported finite layout diagnostic settings");
    // The flag is raised before the call, and the answer is the finalization sentence, not the one
    // the diagnostics give when cancelled.
    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    EXPECT_EQ(reason(build_layout_diagnostics70w(request_of(row(2, 3.4)), cancel)), "Native finalization cancelled");
}

TEST(LayoutDiagnostics, RequiredDistances) {
    // Two stones exactly at a distance d: overlapping when d < required - 0.0002.
    auto overlaps = [](double d, double diameter, double extra, double gap, double density) {
        // The result is read without a check, so settings passed to this helper must lie in the
        // accepted ranges.
        auto r = run_layout_diagnostics(diagnostics_of({{50, 50}, {50 + d, 50}}, 200, 200, diameter, extra, gap, density),
                                        make_cancel_flag());
        return std::make_pair(r->legacy.overlaps, r->physical.overlaps);
    };
    using P = std::pair<std::uint64_t, std::uint64_t>;
    // Hole 2.9, gap 0.6: legacy 3.0, physical 3.5.
    EXPECT_EQ(overlaps(2.9997, 2.8, 0.1, 0.6, 100), (P{1, 1}));
    // The legacy limit is 3.0 - 0.0002 = 2.9998, so 2.9999 clears it while still far below the
    // physical limit of 3.4998.
    EXPECT_EQ(overlaps(2.9999, 2.8, 0.1, 0.6, 100), (P{0, 1}));
    EXPECT_EQ(overlaps(3.4997, 2.8, 0.1, 0.6, 100), (P{0, 1}));
    EXPECT_EQ(overlaps(3.4999, 2.8, 0.1, 0.6, 100), (P{0, 0}));
    // Hole 6.0, gap 0.5: the minimum gap is 0.6, not 0.61.
    EXPECT_EQ(overlaps(6.5997, 5.5, 0.5, 0.5, 100).second, 1u);
    // A minimum gap of 0.61 would put the limit at 6.6098 and count this pair; the requested 0.5
    // would have let the pair above through.
    EXPECT_EQ(overlaps(6.5999, 5.5, 0.5, 0.5, 100).second, 0u);
    // Density 25 doubles the physical distance: 7.0.
    EXPECT_EQ(overlaps(6.9997, 2.8, 0.1, 0.6, 25).second, 1u);
    // A quarter of the density needs twice the spacing: 3.5 x 2 = 7.0, with the limit at 6.9998.
    EXPECT_EQ(overlaps(6.9999, 2.8, 0.1, 0.6, 25).second, 0u);
}

TEST(LayoutDiagnostics, CountsEachStoneOnceAndTheFrame) {
    const std::vector<PlanePoint> three = {{10, 10}, {11, 10}, {12, 10}};
    // All three pairs are closer than 3 mm, yet the count is 2: it is neither the number of pairs
    // nor the number of stones involved.
    auto c = count_layout_conflicts(three, 100, 100, 1, 3, 3, 0.001, make_cancel_flag());
    EXPECT_EQ(c->overlaps, 2u);
    // This distance sits on the limit itself; the comparison is strict, so it is no overlap.
    const std::vector<PlanePoint> apart = {{10, 10}, {10 + (3 - 0.0002), 10}};
    EXPECT_EQ(count_layout_conflicts(apart, 100, 100, 1, 3, 3, 0.001, make_cancel_flag())->overlaps, 0u);

    // Legacy, hole 2.9: radius 1.45 with a tolerance of 0.001.
    auto outside = [](double x, double y) {
        return run_layout_diagnostics(diagnostics_of({{x, y}}, 100, 100, 2.8, 0.1, 0.6, 100), make_cancel_flag())
            ->legacy.outside;
    };
    // The near edge allows 1.45 - 0.001 = 1.449, and the far edge 100 - 1.449 = 98.551; both
    // limits still count as inside.
    EXPECT_EQ(outside(1.449, 50), 0u);
    EXPECT_EQ(outside(1.4489, 50), 1u);
    EXPECT_EQ(outside(50, 98.551), 0u);
    EXPECT_EQ(outside(50, 98.5511), 1u);

    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    EXPECT_EQ(reason(count_layout_conflicts(three, 100, 100, 1, 3, 3, 0.001, cancel)),
              "Native layout diagnostics cancelled");
    // With no stones the raised flag goes unreported and the count is simply zero.
    EXPECT_EQ(count_layout_conflicts({}, 100, 100, 1, 3, 3, 0.001, cancel)->overlaps, 0u);
}

TEST(LayoutDiagnostics, Refusals) {
    struct Case {
        const char* what;
        DiagnosticsRequest request;
        std::string expected;
    };
    const std::string unsupported = "Unsupported finite layout diagnostic settings";
    // Each label names the value under test; hole 0.7 is the sum 0.6 + 0.1. Too many points is
    // refused as a breach of the contract, not as a bad setting.
    std::vector<Case> cases = {
        {"width 600", diagnostics_of({}, 600, 10, 2.8, 0.1, 0.6, 100), ""},
        {"width 600.01", diagnostics_of({}, 600.01, 100, 2.8, 0.1, 0.6, 100), unsupported},
        {"density 100.5", diagnostics_of({}, 100, 100, 2.8, 0.1, 0.6, 100.5), unsupported},
        {"hole 0.7", diagnostics_of({}, 100, 100, 0.6, 0.1, 0.6, 100), unsupported},
        {"gap 0.05", diagnostics_of({}, 100, 100, 2.8, 0.1, 0.05, 100), unsupported},
        {"x -1200.5", diagnostics_of({{-1200.5, 10}}, 100, 100, 2.8, 0.1, 0.6, 100), unsupported},
        {"too many", diagnostics_of(std::vector<PlanePoint>(50'001), 100, 100, 2.8, 0.1, 0.6, 100),
         "Unsupported layout diagnostics contract"},
    };
    DiagnosticsRequest missing = diagnostics_of({}, 100, 100, 2.8, 0.1, 0.6, 100);
    // The settings are shared and const, so the change is made on a copy that then replaces the
    // pointer.
    json without = *missing.physical;
    without["gap"] = nullptr;
    missing.physical = std::make_shared<const json>(without);
    cases.push_back({"gap null", missing, "Unsupported layout diagnostic field: gap"});
    DiagnosticsRequest contract = diagnostics_of({}, 100, 100, 2.8, 0.1, 0.6, 100);
    contract.contract = "layout-diagnostics70w-v2";
    cases.push_back({"contract", contract, "Unsupported layout diagnostics contract"});
    for (const Case& c : cases)
        EXPECT_EQ(reason(run_layout_diagnostics(c.request, make_cancel_flag())), c.expected) << c.what;
}

TEST(LayoutDiagnostics, PointsAreRecordsOfTwoNumbers) {
    // The second record lists y first and the first carries an extra member: coordinates are found
    // by name, and other members do not matter.
    const json stones = json::array({{{"x", 1}, {"y", 2.5}, {"locked", true}}, {{"y", 1}, {"x", -3}}});
    auto points = read_diagnostic_points(stones_of(stones));
    ASSERT_TRUE(points) << points.error();
    EXPECT_EQ((*points)[1].x, -3);
    EXPECT_FALSE(read_diagnostic_points(stones_of(json::array({{{"x", 1}}}))));
    // A number written as text is refused, not converted.
    EXPECT_FALSE(read_diagnostic_points(stones_of(json::array({{{"x", "1"}, {"y", 1}}}))));
}

TEST(InspectionFields, CompactMembers) {
    std::string out = "{";
    // One writer serves all four calls, so the commas between members are tested too; the braces
    // are added by hand. Names repeat on purpose, which is why the text is compared as it stands:
    // parsing would merge the repeated members.
    JsonMemberWriter w{out};
    const std::vector<std::pair<std::size_t, std::size_t>> pairs = {{0, 3}, {2, 5}};
    write_collisions_field(w, pairs);
    write_out_of_bounds_field(w, {});
    const std::vector<std::size_t> indices = {7, 12};
    write_out_of_bounds_field(w, indices);
    write_collisions_field(w, {});
    out += "}";
    EXPECT_EQ(out, R"({"collisions":[[0,3],[2,5]],"out_of_bounds":[],"out_of_bounds":[7,12],"collisions":[]})");
}

}  // namespace
}  // namespace corv
