// A layout the filled engine generates, assessed by Smart Repair against the source it prepares from
// the same mask: the smoothed outline rounds the square's corners inward past the corner stones, yet
// an untouched generation is no boundary problem, while stones off the design still are.

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/physical_fixture.hpp"
#include "filled/field_fill_core.hpp"
#include "filled/field_fill_fields.hpp"
#include "filled/field_fill_model.hpp"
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

TEST(GeneratedLayoutRepair, GeneratedSquareHasNoBoundaryProblems) {
    const std::vector<std::uint8_t> mask = square_mask();
    const std::vector<json> stones = generated_stones(mask);
    ASSERT_GT(stones.size(), 1000u);

    const json options = {{"width", 254}, {"height", 254}, {"diameter", 2.8}, {"holeExtra", 0.2},
                          {"gap", 0.6},   {"density", 100}, {"detail", kDetail}};
    const json layers = json::array({{{"color", "#1e28a0"}}});
    const CancelFlag cancel = make_cancel_flag();
    const auto source = prepare_smart_repair_source(kSide, kSide, mask, std::nullopt, options,
                                                    layers.get_ref<const json::array_t&>(), json(), cancel);
    ASSERT_TRUE(source) << source.error();
    const auto settings = read_smart_repair_settings(options, *source, cancel);
    ASSERT_TRUE(settings) << settings.error();

    const auto boundary = [&](const std::vector<json>& layout) {
        const auto reply = assess_repair_layout(layout, *settings, json::object());
        EXPECT_TRUE(reply) << reply.error();
        return reply ? (*reply)["boundary"] : json();
    };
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

}  // namespace
}  // namespace corv
