// Layouts the generators lay on one mask, assessed by Smart Repair against the source it prepares from
// the same mask. Filled: the smoothed outline rounds the square's corners inward past the corner
// stones, yet an untouched generation is no boundary problem, while stones off the design still are.
// Contour rows start deeper than the traced line and pass too. Outline: the engine's stone line runs
// shallower than the traced line at the default detail, so an outline layout is held to the ink.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/physical_fixture.hpp"
#include "contour/frame_mapping.hpp"
#include "filled/field_fill_core.hpp"
#include "filled/field_fill_fields.hpp"
#include "filled/field_fill_model.hpp"
#include "outline/outline_entry.hpp"
#include "repair/layout_assessment.hpp"
#include "repair/smart_repair_settings.hpp"
#include "repair/smart_repair_source.hpp"

namespace corv {
namespace {

using nlohmann::json;

// A 254 mm frame of 1000 pixels holding a 500-pixel square from (63.5, 63.5) mm.
constexpr std::uint64_t kSide = 1000;
constexpr double kDetail = 65;

std::vector<std::uint8_t> square_mask() {
    std::vector<std::uint8_t> mask(kSide * kSide, 0);
    for (std::uint64_t y = 250; y < 750; ++y) {
        for (std::uint64_t x = 250; x < 750; ++x) mask[y * kSide + x] = 1;
    }
    return mask;
}

std::vector<json> generated_stones(const std::vector<std::uint8_t>& mask) {
    const PhysicalSettings physical = test::physical(254, 254, 2.8, 0.2, 0.6, 100);
    const PlacementParams params = placement_params(physical, kSide, kSide, kDetail);
    const auto fields =
        compute_nextgen_v5_fields(mask, kSide, kSide, params.sx, params.sy, params.r, params.t, nullptr, 1);
    EXPECT_TRUE(fields);
    if (!fields) return {};
    const PlacementFields view{mask, fields->fill(), fields->edge, nullptr, nullptr};
    const auto placed = place_nextgen_v5(view, kSide, kSide, physical, kDetail, nullptr, 1);
    EXPECT_TRUE(placed);
    std::vector<json> stones;
    if (placed) {
        for (const auto& p : placed->points) stones.push_back(json{{"x", p.x}, {"y", p.y}});
    }
    return stones;
}

// Smart Repair's settings for a source traced from `mask` at `detail`, for a layout laid in `mode`.
SmartRepairSettings repair_settings(const std::vector<std::uint8_t>& mask, double detail,
                                    const char* mode = "fill") {
    const json options = {{"width", 254}, {"height", 254}, {"diameter", 2.8}, {"holeExtra", 0.2},
                          {"gap", 0.6},   {"density", 100}, {"detail", detail}, {"mode", mode}};
    const json layers = json::array({{{"color", "#1e28a0"}}});
    const CancelFlag cancel = make_cancel_flag();
    const auto source = prepare_smart_repair_source(kSide, kSide, mask, std::nullopt, options,
                                                    layers.get_ref<const json::array_t&>(), json(), cancel);
    EXPECT_TRUE(source) << source.error();
    auto settings = read_smart_repair_settings(options, source ? *source : empty_smart_repair_source(), cancel);
    EXPECT_TRUE(settings) << settings.error();
    return settings ? std::move(*settings) : SmartRepairSettings{};
}

json boundary_findings(const std::vector<json>& layout, const SmartRepairSettings& settings) {
    const auto reply = assess_repair_layout(layout, settings, json::object());
    EXPECT_TRUE(reply) << reply.error();
    return reply ? (*reply)["boundary"] : json();
}

// How far the stones lie inside the square's ink edge: the least and the largest depth.
std::pair<double, double> depth_inside_square(const std::vector<json>& stones) {
    double least = std::numeric_limits<double>::infinity();
    double most = -least;
    for (const json& s : stones) {
        const double x = s["x"].get<double>();
        const double y = s["y"].get<double>();
        const double depth = std::min({x - 63.5, 190.5 - x, y - 63.5, 190.5 - y});
        least = std::min(least, depth);
        most = std::max(most, depth);
    }
    return {least, most};
}

TEST(GeneratedLayoutRepair, GeneratedSquareHasNoBoundaryProblems) {
    const std::vector<std::uint8_t> mask = square_mask();
    const std::vector<json> stones = generated_stones(mask);
    ASSERT_GT(stones.size(), 1000u);

    const SmartRepairSettings settings = repair_settings(mask, kDetail);
    const auto boundary = [&](const std::vector<json>& layout) { return boundary_findings(layout, settings); };
    EXPECT_EQ(json::array(), boundary(stones));

    // Off the design: beside an edge, in the corner outside the traced level, and past the corner.
    const struct {
        double x;
        double y;
    } outside[] = {{63.8, 120.0}, {64.3, 64.3}, {62.0, 62.0}, {190.2, 189.0}};
    for (const auto& p : outside) {
        std::vector<json> layout = stones;
        layout.push_back(json{{"x", p.x}, {"y", p.y}});
        const json id = static_cast<std::uint64_t>(stones.size());
        EXPECT_EQ(json::array({{{"id", id}, {"kind", "source boundary"}}}), boundary(layout)) << p.x << ", " << p.y;
    }

    // A stone a little larger than the settings' size needs clearance inside the outline: the traced
    // interior vouches for the corner centre alone, not for room past the smoothed corner.
    std::size_t corner = 0;
    std::size_t middle = 0;
    const auto sum = [&](std::size_t i) { return stones[i]["x"].get<double>() + stones[i]["y"].get<double>(); };
    const auto from_middle = [&](std::size_t i) {
        return std::abs(stones[i]["x"].get<double>() - 127.0) + std::abs(stones[i]["y"].get<double>() - 127.0);
    };
    for (std::size_t i = 1; i < stones.size(); ++i) {
        if (sum(i) < sum(corner)) corner = i;
        if (from_middle(i) < from_middle(middle)) middle = i;
    }
    for (const std::size_t i : {corner, middle}) {
        std::vector<json> layout = stones;
        layout[i]["holeDiameter"] = 3.02;
        const json expected = i == corner ? json::array({{{"id", i}, {"kind", "source boundary"}}}) : json::array();
        EXPECT_EQ(expected, boundary(layout)) << stones[i];
    }
}

// A coarse source whose design fills its raster, assessed in a wider frame: the traced level lies
// below the edge pixels' distance, and a centre past the source's frame is off the design.
TEST(GeneratedLayoutRepair, CentrePastTheSourceFrameIsOffTheDesign) {
    constexpr std::uint64_t kCoarse = 100;
    const std::vector<std::uint8_t> mask(kCoarse * kCoarse, 1);
    const json prepared = {{"width", 254}, {"height", 254}, {"diameter", 2.8}, {"holeExtra", 0.2},
                           {"gap", 0.6},   {"density", 100}, {"detail", kDetail}};
    const json layers = json::array({{{"color", "#1e28a0"}}});
    const CancelFlag cancel = make_cancel_flag();
    const auto source = prepare_smart_repair_source(kCoarse, kCoarse, mask, std::nullopt, prepared,
                                                    layers.get_ref<const json::array_t&>(), json(), cancel);
    ASSERT_TRUE(source) << source.error();
    json wider = prepared;
    wider["width"] = 300;
    const auto settings = read_smart_repair_settings(wider, *source, cancel);
    ASSERT_TRUE(settings) << settings.error();
    const std::vector<json> layout = {json{{"x", 127.0}, {"y", 127.0}}, json{{"x", 280.0}, {"y", 127.0}}};
    const auto reply = assess_repair_layout(layout, *settings, json::object());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(json::array({{{"id", 1}, {"kind", "source boundary"}}}), (*reply)["boundary"]);
}

// The contour engine's outermost row runs a hole radius and 0.08 mm inside the ink, deeper than the
// traced line at any detail.
TEST(GeneratedLayoutRepair, GeneratedContourRowsHaveNoBoundaryProblems) {
    const std::vector<std::uint8_t> mask = square_mask();
    const ContourRequest request{.contract = "contour-generation70w-v1", .sizeName = "SS10", .mask = mask,
                                 .labels = mask, .palette = {"#7655c5"}, .optionalPairs = std::nullopt,
                                 .rasterWidth = kSide, .rasterHeight = kSide, .frameWidthMm = 254,
                                 .frameHeightMm = 254, .diameter = 2.8, .holeExtra = 0.2, .gap = 0.6,
                                 .density = 100, .spaceX = 0, .spaceY = 0, .detail = kDetail, .frameKind = 1};
    const auto generated = map_contour_raster_frame(request, nullptr);
    ASSERT_TRUE(generated) << generated.error();
    std::vector<json> stones;
    for (const json& s : (*generated)["stones"]) stones.push_back(json{{"x", s["x"]}, {"y", s["y"]}});
    ASSERT_GT(stones.size(), 300u);
    EXPECT_NEAR(depth_inside_square(stones).first, 1.58, 0.0001);
    for (const double detail : {0.0, kDetail, 100.0}) {
        EXPECT_EQ(json::array(), boundary_findings(stones, repair_settings(mask, detail))) << detail;
    }
}

// A disc of radius 200 pixels round the frame's centre with a hole of radius `hole` pixels.
std::vector<std::uint8_t> ring_mask(double hole) {
    std::vector<std::uint8_t> mask(kSide * kSide, 0);
    for (std::uint64_t y = 0; y < kSide; ++y) {
        for (std::uint64_t x = 0; x < kSide; ++x) {
            const double r = std::hypot(static_cast<double>(x) + 0.5 - 500.0, static_cast<double>(y) + 0.5 - 500.0);
            mask[y * kSide + x] = r <= 200.0 && r >= hole ? 1 : 0;
        }
    }
    return mask;
}

// A bar of `thickness` pixels across the frame's middle third.
std::vector<std::uint8_t> bar_mask(std::uint64_t thickness) {
    std::vector<std::uint8_t> mask(kSide * kSide, 0);
    for (std::uint64_t y = 500; y < 500 + thickness; ++y) {
        for (std::uint64_t x = 300; x < 700; ++x) mask[y * kSide + x] = 1;
    }
    return mask;
}

std::vector<json> generated_outline(const std::vector<std::uint8_t>& mask) {
    const OutlineContract contract{.mask = mask, .width = kSide, .height = kSide, .widthMm = 254, .heightMm = 254,
                                   .diameter = 2.8, .holeExtra = 0.2, .gap = 0.6, .density = 100,
                                   .cancel = make_cancel_flag()};
    OutlineEngineHooks hooks = shipped_outline_hooks();
    std::ostringstream progress;
    hooks.progress = &progress;
    const auto generated = run_outline_v265(contract, hooks);
    EXPECT_TRUE(generated) << generated.error();
    std::vector<json> stones;
    if (!generated) return stones;
    for (const json& ring : (*generated)["finalStoneRingsFixed4"]) {
        for (const json& p : ring) stones.push_back(json{{"x", p[0]}, {"y", p[1]}});
    }
    return stones;
}

// The outline engine lays its stones where the distance field reaches 0.29 hole diameters, half a
// pixel less inside the ink; the repair's traced line lies 0.15 + 0.35 x detail / 100 hole diameters
// deep, below those stones from about detail 40 on. An outline layout is judged against the
// engine's own line, so an untouched one passes at every detail; the same stones judged as a
// filled layout do not.
TEST(GeneratedLayoutRepair, GeneratedOutlineHasNoBoundaryProblems) {
    const std::vector<std::uint8_t> mask = square_mask();
    const std::vector<json> stones = generated_outline(mask);
    ASSERT_GT(stones.size(), 100u);
    const auto [least, most] = depth_inside_square(stones);
    const double pixel = 254.0 / kSide;
    EXPECT_NEAR(least, 0.29 * 3.0 - pixel / 2, 0.001);
    EXPECT_LT(most, 1.0);

    for (const double detail : {0.0, 40.0, kDetail, 100.0}) {
        EXPECT_EQ(json::array(), boundary_findings(stones, repair_settings(mask, detail, "outline"))) << detail;
    }
    const json as_filled = boundary_findings(stones, repair_settings(mask, kDetail, "fill"));
    ASSERT_EQ(stones.size(), as_filled.size());
    for (const json& f : as_filled) EXPECT_EQ("source boundary", f["kind"]) << f;
}

// Where the outline engine lays stones off its inner line: round outlines, outer and inner, whose
// stones fall short of it between pixels, and a stroke thinner than two inner levels, which it
// widens. An untouched layout still passes.
TEST(GeneratedLayoutRepair, GeneratedCurvedAndThinOutlinesHaveNoBoundaryProblems) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> mask;
    } designs[] = {{"disc", ring_mask(0)}, {"ring", ring_mask(80)}, {"thin bar", bar_mask(5)}};
    for (const auto& design : designs) {
        const std::vector<json> stones = generated_outline(design.mask);
        ASSERT_GT(stones.size(), 20u) << design.name;
        for (const double detail : {0.0, kDetail, 100.0}) {
            EXPECT_EQ(json::array(), boundary_findings(stones, repair_settings(design.mask, detail, "outline")))
                << design.name << ", " << detail;
        }
    }
}

// An outline layout's stones are held to the ink itself: a centre past the ink's edge is a finding,
// one on the ink short of the engine's line is not.
TEST(GeneratedLayoutRepair, OutlineStoneOffTheInkIsAFinding) {
    const std::vector<std::uint8_t> mask = square_mask();
    const std::vector<json> stones = generated_outline(mask);
    ASSERT_GT(stones.size(), 100u);
    const SmartRepairSettings settings = repair_settings(mask, kDetail, "outline");
    const struct {
        double x;
        double y;
        bool finding;
    } added[] = {{62.0, 127.0, true},  {63.49, 127.0, true},  {127.0, 190.51, true}, {63.4, 63.4, true},
                 {63.6, 127.0, false}, {127.0, 190.4, false}, {63.6, 63.6, false}};
    for (const auto& p : added) {
        std::vector<json> layout = stones;
        layout.push_back(json{{"x", p.x}, {"y", p.y}});
        const json id = static_cast<std::uint64_t>(stones.size());
        const json expected = p.finding ? json::array({{{"id", id}, {"kind", "source boundary"}}}) : json::array();
        EXPECT_EQ(expected, boundary_findings(layout, settings)) << p.x << ", " << p.y;
    }
}

}  // namespace
}  // namespace corv
