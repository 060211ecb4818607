/*
 * Tests how repair options and a source become one settings record, and how that record then
 * decides where a stone may lie. Reading fills in defaults, checks ranges, derives the pitch and
 * refuses paths or label planes that are malformed or too large, with a fixed text for each kind
 * of failure. The later tests build such settings and ask about the frame, the outline, colours,
 * region votes and spacing. A place that is not allowed is a successful false, while unreadable
 * input is an error. Where a case breaks two rules at once, the expected text also fixes which
 * check comes first.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/reason.hpp"
#include "repair/repair_rules.hpp"
#include "repair/source_context.hpp"
#include "repair/repair_fixture.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;
using test::repair_settings;
using test::repair_source;
using test::repair_stone;
using test::square_path;

// Gives the failure text, or an empty string when the settings are accepted, so accepted and
// refused input can be compared in the same way.
std::string settings_reason(const json& options, const SmartRepairSource& source = empty_smart_repair_source()) {
    return reason(read_smart_repair_settings(options, source, make_cancel_flag()));
}

TEST(SmartRepairSettings, DefaultsAndDerivedValues) {
    const auto settings = check_repair_settings(json::object(), make_cancel_flag());
    ASSERT_TRUE(settings);
    EXPECT_EQ(203.2, settings->width);
    EXPECT_EQ(203.2, settings->height);
    EXPECT_EQ(100.0, settings->density);
    EXPECT_EQ(0.9, settings->gap);
    EXPECT_EQ(65.0, settings->detail);
    // The hole is the diameter plus the extra, 2.8 + 0.2 = 3.0 mm, so its radius is 1.5.
    EXPECT_EQ(1.5, settings->standard_hole_radius);
    // Two radii and the gap give 1.5 + 1.5 + 0.9 = 3.9 at density 100.
    EXPECT_DOUBLE_EQ(3.9, settings->pitch);
    EXPECT_EQ(nullptr, settings->paths);
    // The defaults are written back into the options as floating-point numbers, so code that reads
    // the options directly finds them. The detail value is the exception: it has its field but
    // does not appear in the options.
    for (const char* key : {"width", "height", "diameter", "holeExtra", "density", "gap"}) {
        EXPECT_TRUE(settings->options.at(key).is_number_float()) << key;
    }
    EXPECT_EQ(2.8, settings->options.at("diameter").get<double>());
    EXPECT_EQ(0.2, settings->options.at("holeExtra").get<double>());
    EXPECT_FALSE(settings->options.contains("detail"));
    // A stone without a hole diameter of its own falls back to the options, which works here
    // because the defaults were written back into them.
    EXPECT_EQ(1.5, *repair_hole_radius(json::object(), settings->options));

    const auto half = check_repair_settings(json{{"density", 50}, {"white", "keep"}}, make_cancel_flag());
    ASSERT_TRUE(half);
    // Half the density means twice the area per stone, so the pitch grows by the square root of
    // two: 3.9 / sqrt(0.5) = 5.5154.
    EXPECT_NEAR(5.5154, half->pitch, 0.00005);
    // An option that has no range check is carried along unchanged.
    EXPECT_EQ("keep", half->options.at("white"));
}

TEST(SmartRepairSettings, EffectiveGapAndRanges) {
    // A gap that is too small is raised and not refused: a hole of 8.5 + 0.3 = 8.8 turns 0.5 into
    // 0.88, a hole of 14 turns 0 into 1.4, and the 3.0 hole turns both 0.3 and -1 into 0.51. A gap
    // of 12 is refused. A string or null does not fall back to the default, the upper width of 600
    // is itself allowed, and options that are not an object count as empty.
    const struct {
        json options;
        double gap;
        // Empty when the options are accepted. When they are refused, the gap of the row is not
        // looked at.
        std::string failure;
    } cases[] = {
        {{{"diameter", 2.8}, {"holeExtra", 0.2}, {"gap", 0.3}}, 0.51, ""},
        {{{"diameter", 8.5}, {"holeExtra", 0.3}, {"gap", 0.5}}, 0.88, ""},
        {{{"diameter", 12}, {"holeExtra", 2}, {"gap", 0}}, 1.4, ""},
        {{{"gap", -1}}, 0.51, ""},
        {{{"gap", 12}}, 0.0, "Unsupported Smart Repair setting: gap"},
        {{{"width", "300"}}, 0.0, "Unsupported Smart Repair setting: width"},
        {{{"width", nullptr}}, 0.0, "Unsupported Smart Repair setting: width"},
        {{{"width", 600.01}}, 0.0, "Unsupported Smart Repair setting: width"},
        {{{"width", 600}}, 0.9, ""},
        {{{"height", 9.99}}, 0.0, "Unsupported Smart Repair setting: height"},
        {{{"density", 9}}, 0.0, "Unsupported Smart Repair setting: density"},
        {{{"holeExtra", 2.5}}, 0.0, "Unsupported Smart Repair setting: holeExtra"},
        {{{"diameter", 0.7}}, 0.0, "Unsupported Smart Repair setting: diameter"},
        // Ranges are checked before detail is read.
        {{{"width", 5}, {"detail", "x"}}, 0.0, "Unsupported Smart Repair setting: width"},
        {{{"detail", "x"}}, 0.0, "Unsupported Smart Repair setting: detail"},
        {json("not an object"), 0.9, ""},
    };
    for (const auto& c : cases) {
        const auto settings = check_repair_settings(c.options, make_cancel_flag());
        EXPECT_EQ(c.failure, reason(settings)) << c.options.dump();
        if (settings) {
            EXPECT_EQ(c.gap, settings->gap) << c.options.dump();
        }
    }
}

TEST(SmartRepairSettings, SourcePathsAndLabelPlane) {
    // A path of two points is reported under the budget text, while a path that is not an array
    // has a text of its own.
    EXPECT_EQ("Smart Repair source path budget exceeded",
              settings_reason(json::object(), repair_source({{"paths", {json::array({repair_stone(0, 0), repair_stone(1, 1)})}}})));
    EXPECT_EQ("Unsupported Smart Repair path", settings_reason(json::object(), repair_source({{"paths", {json::object()}}})));
    // The path has enough entries, but the last one lacks y, so the failure comes from reading the
    // point.
    EXPECT_EQ("Unsupported Smart Repair finite point contract",
              settings_reason(json::object(), repair_source({{"paths", {json::array({repair_stone(0, 0), repair_stone(1, 1), json{{"x", 1}}})}}})));
    json many = {{"paths", json::array()}};
    // Each of these squares is a valid path by itself, so it is their number that is refused.
    for (int i = 0; i < 4097; ++i) many["paths"].push_back(square_path(0, 0, 1, 1));
    EXPECT_EQ("Smart Repair source path budget exceeded", settings_reason(json::object(), repair_source(many)));
    // An empty list is not a failure; such a source has no outline.
    EXPECT_EQ("", settings_reason(json::object(), repair_source({{"paths", json::array()}})));

    const auto with_paths = check_repair_settings(json::object(), make_cancel_flag());
    ASSERT_TRUE(with_paths);
    const SmartRepairSettings outlined = repair_settings(json::object(), repair_source({{"paths", {square_path(10, 10, 50, 50)}}}));
    ASSERT_NE(nullptr, outlined.paths);
    // The segments are indexed with the pitch as their radius, so the index belongs to one pitch
    // and cannot be reused for another.
    EXPECT_EQ(outlined.pitch, outlined.paths->segments.radius);

    // Width and height come in as JSON values so that tests can pass fractions, negative numbers
    // and huge integers. Both identity lists get the same length, which a valid plane needs.
    const auto plane_model = [](json w, json h, std::size_t ids) {
        json model = {{"w", std::move(w)}, {"h", std::move(h)}, {"sourceIds", json::array()}, {"layerForGroup", json::array()}};
        for (std::size_t i = 0; i < ids; ++i) {
            model["sourceIds"].push_back(i);
            model["layerForGroup"].push_back(i);
        }
        return model;
    };
    // 2000 x 2001 is 4,002,000 cells, over the limit of 4,000,000 that the next case meets
    // exactly. The plane holds a single byte, so the text also shows that the budget is checked
    // before the byte count.
    EXPECT_EQ("Smart Repair source map budget exceeded",
              settings_reason(json::object(), repair_source(plane_model(2000, 2001, 1), std::vector<std::uint8_t>(1), true)));
    EXPECT_EQ("", settings_reason(json::object(),
                                  repair_source(plane_model(2000, 2000, 1), std::vector<std::uint8_t>(4000000), true)));
    // A plane without width is refused under the same text as one that is too large.
    EXPECT_EQ("Smart Repair source map budget exceeded",
              settings_reason(json::object(), repair_source(plane_model(0, 10, 1), {}, true)));
    // The product is 2 to the power of 66, which wraps to 0 in 64 bits and would then match the
    // empty plane. The size has to be judged without relying on the wrapped product.
    EXPECT_EQ("Smart Repair source map budget exceeded",
              settings_reason(json::object(), repair_source(plane_model(std::uint64_t{1} << 33, std::uint64_t{1} << 33, 1),
                                                            {}, true)));
    // The value 100.0 is whole but stored as a floating-point number, and the size has to be an
    // integer in the JSON itself.
    EXPECT_EQ("Unsupported source width",
              settings_reason(json::object(), repair_source(plane_model(100.0, 10, 1), std::vector<std::uint8_t>(1000), true)));
    EXPECT_EQ("Unsupported source height",
              settings_reason(json::object(), repair_source(plane_model(100, -10, 1), std::vector<std::uint8_t>(1000), true)));
    // A 10 x 10 plane needs 100 bytes, and one byte less is refused, so later lookups by row and
    // column stay inside the data.
    EXPECT_EQ("Unsupported source-region transport",
              settings_reason(json::object(), repair_source(plane_model(10, 10, 1), std::vector<std::uint8_t>(99), true)));
    // A label is a single byte and cannot tell 257 regions apart. An empty identity list is
    // refused with the same text, since a label would have nothing to refer to.
    EXPECT_EQ("Unsupported source-region identities",
              settings_reason(json::object(), repair_source(plane_model(10, 10, 257), std::vector<std::uint8_t>(100), true)));
    EXPECT_EQ("Unsupported source-region identities",
              settings_reason(json::object(), repair_source(plane_model(10, 10, 0), std::vector<std::uint8_t>(100), true)));
    // Adds a third layer entry for two source identities. The lists are read by the same region
    // index, so they must be equally long.
    json uneven = plane_model(10, 10, 2);
    uneven["layerForGroup"].push_back(5);
    EXPECT_EQ("Unsupported source-region identities",
              settings_reason(json::object(), repair_source(uneven, std::vector<std::uint8_t>(100), true)));
    // Without a plane neither identity list is needed.
    EXPECT_EQ("", settings_reason(json::object(), repair_source({{"w", 10}, {"h", 10}})));
    // Compares the number of source identities with the expected count and needs no plane for it.
    EXPECT_TRUE(source_ids_length_differs(plane_model(1, 1, 3), 2));
    EXPECT_FALSE(source_ids_length_differs(plane_model(1, 1, 3), 3));
}

TEST(SmartRepairSettings, CloneSharesTheSourceAndTakesItsFlag) {
    const SmartRepairSettings original =
        repair_settings(json::object(), repair_source({{"paths", {square_path(10, 10, 50, 50)}}}, std::vector<std::uint8_t>{}, false));
    const CancelFlag flag = make_cancel_flag();
    SmartRepairSettings copy = clone_json_record(original, flag);
    // The source model and the paths are shared by pointer and not copied, which keeps a clone
    // cheap even for a large source.
    EXPECT_EQ(original.source.model.get(), copy.source.model.get());
    EXPECT_EQ(original.paths.get(), copy.paths.get());
    EXPECT_EQ(flag.get(), copy.cancel.get());
    // The options, in contrast, belong to the copy, so a key added here must not show up in the
    // original.
    copy.options["white"] = 1;
    EXPECT_FALSE(original.options.contains("white"));
    EXPECT_TRUE(check_repair_cancelled(copy));
    // The copy follows the flag it was given and the original keeps its own, so cancelling a run
    // on the copy leaves the original usable.
    raise_cancel_flag(flag);
    EXPECT_EQ("Smart Repair cancelled", reason(check_repair_cancelled(copy)));
    EXPECT_TRUE(check_repair_cancelled(original));
}

// A 10 x 10 label plane over a 100 mm frame: columns 0-4 region 1, 5-9 region 2.
SmartRepairSettings two_region_settings(json layers, json extra = json::object()) {
    std::vector<std::uint8_t> plane(100);
    for (int row = 0; row < 10; ++row) {
        // The plane is stored row by row, and a label is one more than the index of its region:
        // label 1 stands for index 0, which is left, and label 2 for index 1, which is right. A
        // cell covers 10 mm, so the border is at x 50.
        for (int column = 0; column < 10; ++column) plane[row * 10 + column] = column < 5 ? 1 : 2;
    }
    json model = {{"w", 10}, {"h", 10}, {"sourceIds", {"left", "right"}}, {"layerForGroup", std::move(layers)}};
    // Applied last, so a test can add a key such as voteRadius or replace one set above.
    model.update(extra);
    return repair_settings({{"width", 100}, {"height", 100}}, repair_source(model, plane, true));
}

TEST(SourceContext, FrameDomainAndColours) {
    const SmartRepairSettings plain = repair_settings({{"width", 100}, {"height", 100}}, empty_smart_repair_source());
    // The whole hole has to lie inside the 100 mm frame, so with radius 1.5 the centre may go from
    // 1.5 to 98.5, both ends included.
    const struct {
        double x;
        bool ok;
    } frame[] = {{1.5, true}, {1.4999, false}, {98.5, true}, {98.5001, false}};
    for (const auto& f : frame) EXPECT_EQ(f.ok, *stone_source_color(plain, repair_stone(f.x, 50), nullptr)) << f.x;

    // Square outline 10..50: 0.0001 outside passes, 0.001 fails.
    const SmartRepairSettings outlined =
        repair_settings({{"width", 100}, {"height", 100}, {"detail", 100}}, repair_source({{"paths", {square_path(10, 10, 50, 50)}}}));
    EXPECT_TRUE(*point_in_source_domain(outlined, repair_stone(30, 30)));
    EXPECT_TRUE(*point_in_source_domain(outlined, repair_stone(9.9999, 30)));
    EXPECT_FALSE(*point_in_source_domain(outlined, repair_stone(9.999, 30)));
    EXPECT_FALSE(*point_in_source_domain(outlined, repair_stone(70, 30)));
    // Without an outline the domain check accepts a point even outside the frame. The frame is
    // enforced by stone_source_color, as the loop above shows.
    EXPECT_TRUE(*point_in_source_domain(plain, repair_stone(-70, 30)));
    // Hole radius 2.0 (0.5 above standard): detail 100 needs 0.4998 mm to the edge, detail 0 0.1498.
    const auto big = [](double x) { return json{{"x", x}, {"y", 30}, {"holeDiameter", 4}}; };
    // The edge is at x 10, so these two stones stand 0.4998 and 0.4996 mm inside it, one on each
    // side of the limit.
    EXPECT_TRUE(*point_in_source_domain(outlined, big(10.4998)));
    EXPECT_FALSE(*point_in_source_domain(outlined, big(10.4996)));
    const SmartRepairSettings coarse =
        repair_settings({{"width", 100}, {"height", 100}, {"detail", 0}}, repair_source({{"paths", {square_path(10, 10, 50, 50)}}}));
    // The stone and the outline are as before and just detail differs, so a larger hole may come
    // closer to the edge when detail is low.
    EXPECT_TRUE(*point_in_source_domain(coarse, big(10.1498)));
    EXPECT_FALSE(*point_in_source_domain(coarse, big(10.1496)));

    const auto ambiguous = [](json value) {
        return repair_settings({{"width", 100}, {"height", 100}}, repair_source({{"ambiguousColors", std::move(value)}}));
    };
    // The flag is judged by more than its boolean value: an empty array refuses the stone just as
    // true does, while false lets it pass.
    EXPECT_FALSE(*stone_source_color(ambiguous(true), repair_stone(50, 50), nullptr));
    EXPECT_FALSE(*stone_source_color(ambiguous(json::array()), repair_stone(50, 50), nullptr));
    EXPECT_TRUE(*stone_source_color(ambiguous(false), repair_stone(50, 50), nullptr));
    const SmartRepairSettings excluded =
        repair_settings({{"width", 100}, {"height", 100}}, repair_source({{"excludedColors", {3.0}}}));
    // Numbers are compared by value, so the integer 3 matches the excluded 3.0, but the string 3
    // is a different colour and passes.
    EXPECT_FALSE(*stone_source_color(excluded, json{{"x", 50}, {"y", 50}, {"color", 3}}, nullptr));
    EXPECT_TRUE(*stone_source_color(excluded, json{{"x", 50}, {"y", 50}, {"color", "3"}}, nullptr));

    const SmartRepairSettings regions = two_region_settings({1, 2.0});
    const auto coloured = [](double x, json color) { return json{{"x", x}, {"y", 50}, {"color", std::move(color)}}; };
    // At x 80 the stone is in the right region, whose layer value is 2.0, so the integer colour 2
    // matches. The string 2, a missing colour, and the same colour at x 20 in the left region are
    // refused.
    EXPECT_TRUE(*stone_source_color(regions, coloured(80, 2), nullptr));
    EXPECT_FALSE(*stone_source_color(regions, coloured(80, "2"), nullptr));
    EXPECT_FALSE(*stone_source_color(regions, coloured(20, 2), nullptr));
    EXPECT_FALSE(*stone_source_color(regions, json{{"x", 80}, {"y", 50}}, nullptr));
    // A layer of -1 refuses the stone even when its colour is also -1, so equality alone is not
    // enough.
    EXPECT_FALSE(*stone_source_color(two_region_settings({1, -1}), coloured(80, -1), nullptr));
    // The reference's source colour identity must match the stone's region.
    json right_reference = coloured(80, 2);
    right_reference["sourceColorId"] = "right";
    // The colour fits the region in both cases, so it is the source identity of the reference that
    // separates the accepted stone from the refused one below.
    EXPECT_TRUE(*stone_source_color(regions, coloured(80, 2), &right_reference));
    json left_reference = coloured(80, 2);
    left_reference["sourceColorId"] = "left";
    EXPECT_FALSE(*stone_source_color(regions, coloured(80, 2), &left_reference));
    json untagged = coloured(80, 2);
    untagged["sourceColorId"] = "";
    EXPECT_TRUE(*stone_source_color(regions, coloured(80, 2), &untagged));

    EXPECT_EQ("Unsupported Smart Repair finite point contract", reason(stone_source_color(plain, json{{"x", 1}}, nullptr)));
    EXPECT_EQ("Invalid hole diameter.",
              reason(stone_source_color(plain, json{{"x", 50}, {"y", 50}, {"holeDiameter", -1}}, nullptr)));
}

TEST(SourceContext, RegionVotes) {
    const SmartRepairSettings regions = two_region_settings({1, 2});
    // Pixel column 4 is the last of region 1; at vote radius 1 its right neighbour votes region 2
    // but the centre's double weight and the left neighbour win.
    EXPECT_EQ(std::optional<std::size_t>(0), *vote_source_region(regions, repair_stone(45, 50)));
    // The mirror case: x 55 falls in column 5, the first of region 2, so the centre and the right
    // neighbour outvote the left one.
    EXPECT_EQ(std::optional<std::size_t>(1), *vote_source_region(regions, repair_stone(55, 50)));
    // The winning index is used in both lists: entry 1 of the source identities is right, and
    // entry 1 of the layers is 2.
    EXPECT_EQ("right", *source_color_id(regions, repair_stone(55, 50)));
    EXPECT_EQ(2, *source_region_value(regions, repair_stone(55, 50)));
    // Far beyond the map the pixel is clamped to the edge.
    EXPECT_EQ(std::optional<std::size_t>(1), *vote_source_region(regions, repair_stone(1e9, -1e9)));
    // Radius 0 samples the centre only.
    EXPECT_EQ(std::optional<std::size_t>(0),
              *vote_source_region(two_region_settings({1, 2}, {{"voteRadius", 0}}), repair_stone(45, 50)));
    // The radius must be a whole number of at most 4096. A string fails earlier, while it is read
    // as a number, and therefore has the text of a bad setting.
    EXPECT_EQ("Unsupported source vote radius",
              reason(vote_source_region(two_region_settings({1, 2}, {{"voteRadius", 1.5}}), repair_stone(45, 50))));
    EXPECT_EQ("Unsupported source vote radius",
              reason(vote_source_region(two_region_settings({1, 2}, {{"voteRadius", 4097}}), repair_stone(45, 50))));
    EXPECT_EQ("Unsupported Smart Repair setting: voteRadius",
              reason(vote_source_region(two_region_settings({1, 2}, {{"voteRadius", "1"}}), repair_stone(45, 50))));
    EXPECT_TRUE(vote_source_region(two_region_settings({1, 2}, {{"voteRadius", 4096}}), repair_stone(45, 50)));

    // One region identity: index 0 everywhere, labelled or not.
    std::vector<std::uint8_t> sparse(100, 0);
    // Cell 55 is row 5, column 5, which covers the stone at (55, 55). The other stone lies on an
    // unlabelled cell, yet both get index 0.
    sparse[55] = 1;
    const SmartRepairSettings single = repair_settings(
        {{"width", 100}, {"height", 100}},
        repair_source({{"w", 10}, {"h", 10}, {"sourceIds", {"only"}}, {"layerForGroup", {0}}}, sparse, true));
    EXPECT_EQ(std::optional<std::size_t>(0), *vote_source_region(single, repair_stone(5, 5)));
    EXPECT_EQ(std::optional<std::size_t>(0), *vote_source_region(single, repair_stone(55, 55)));
    // Label 3 would mean a third region, but there are two identities. This is an error and is not
    // clamped to the last region.
    std::vector<std::uint8_t> bad(100, 3);
    const SmartRepairSettings wrong_label = repair_settings(
        {{"width", 100}, {"height", 100}},
        repair_source({{"w", 10}, {"h", 10}, {"sourceIds", {"a", "b"}}, {"layerForGroup", {0, 1}}}, bad, true));
    EXPECT_EQ("Unsupported source label", reason(vote_source_region(wrong_label, repair_stone(5, 5))));
    // Unlabelled everywhere with two regions: index 0.
    const SmartRepairSettings blank = repair_settings(
        {{"width", 100}, {"height", 100}},
        repair_source({{"w", 10}, {"h", 10}, {"sourceIds", {"a", "b"}}, {"layerForGroup", {0, 1}}}, std::vector<std::uint8_t>(100), true));
    EXPECT_EQ(std::optional<std::size_t>(0), *vote_source_region(blank, repair_stone(55, 55)));
    // No plane: no vote and null values.
    const SmartRepairSettings plain = repair_settings(json::object(), empty_smart_repair_source());
    EXPECT_EQ(std::nullopt, *vote_source_region(plain, repair_stone(5, 5)));
    // The lookup itself succeeds and holds a null value, so callers have to test for null and not
    // just for failure.
    EXPECT_TRUE(source_color_id(plain, repair_stone(5, 5))->is_null());
    EXPECT_TRUE(source_region_value(plain, repair_stone(5, 5))->is_null());
}

TEST(SourceContext, EdgeRuleAndPairSpacing) {
    const SmartRepairSettings outlined =
        repair_settings({{"width", 100}, {"height", 100}}, repair_source({{"paths", {square_path(10, 10, 90, 90)}}}));
    const double p = outlined.pitch;
    // The reference stands 0.1 of the pitch from the edge, which is 0.39 mm. That lets the stone
    // go as far as 0.12 of the pitch, or 0.468 mm, and no further, so a stone that follows the
    // contour stays on it.
    const json reference = repair_stone(10 + 0.1 * p, 50);
    // The small offsets stay clear of floating-point error at the limit itself: 1e-9 below it
    // passes and 1e-6 above it fails.
    EXPECT_TRUE(*stone_source_color(outlined, repair_stone(10 + 0.12 * p - 1e-9, 50), &reference));
    EXPECT_FALSE(*stone_source_color(outlined, repair_stone(10 + 0.12 * p + 1e-6, 50), &reference));
    // A reference far from the edge sets no limit.
    const json inner = repair_stone(10 + 0.5 * p, 50);
    EXPECT_TRUE(*stone_source_color(outlined, repair_stone(40, 50), &inner));
    // The nearest edge is 40 mm away, beyond the pitch with which the segments are indexed, so the
    // answer is infinity and not 40.
    EXPECT_EQ(std::numeric_limits<double>::infinity(), *distance_to_source_path(*outlined.paths, repair_stone(50, 50)));

    // The result is the spacing the two stones need and not the one they have: their points are
    // just 1.41 mm apart.
    EXPECT_DOUBLE_EQ(3.9, *pair_spacing_distance(outlined, repair_stone(0, 0), repair_stone(1, 1)));
    // A hole diameter of 6 counts with its radius of 3.0, so the sum is 1.5 + 3.0 + 0.9 = 5.4, and
    // density 100 divides it by 1. The second stone has no point, which shows that the places are
    // not read.
    EXPECT_EQ((1.5 + 3.0 + 0.9) / 1.0, *pair_spacing_distance(outlined, repair_stone(0, 0), json{{"holeDiameter", 6}}));

    // Membership goes by JSON value: the integer 2 equals 2.0, a string matches a string, and the
    // string 2 does not match the number. A stone without a colour is in no list, and nothing is
    // in an empty one.
    const json list[] = {json(2.0), json("a")};
    EXPECT_TRUE(json_color_member(json{{"color", 2}}, list));
    EXPECT_TRUE(json_color_member(json{{"color", "a"}}, list));
    EXPECT_FALSE(json_color_member(json{{"color", "2"}}, list));
    EXPECT_FALSE(json_color_member(json{{"x", 2}}, list));
    EXPECT_FALSE(json_color_member(json{{"color", 2}}, {}));
}

}  // namespace
}  // namespace corv
