#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/json_equal.hpp"
#include "common/reason.hpp"
#include "common/safe_hypot.hpp"
#include "repair/layout_assessment.hpp"
#include "repair/repair_fixture.hpp"
#include "repair/repair_rules.hpp"
#include "repair/ring_crossings.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::dense_square_path;
using test::reason;
using test::repair_stone;
using test::square_path;

const json kFrame = {{"width", 600}, {"height", 600}};

std::expected<json, std::string> assess(std::vector<json> stones, json settings = kFrame, json source = json::object(),
                                        json protection = json::object(), CancelFlag cancel = make_cancel_flag()) {
    RepairAssessRequest request;
    request.stones = stones;
    request.settings = std::move(settings);
    request.source = std::move(source);
    request.protection = std::move(protection);
    request.cancel = std::move(cancel);
    return assess_smart_repair(request);
}

std::uint64_t metric(const json& reply, const char* key) { return reply["metrics"][key].get<std::uint64_t>(); }

TEST(LayoutAssessment, EmptyLayout) {
    const auto reply = assess({});
    ASSERT_TRUE(reply);
    EXPECT_EQ(0u, metric(*reply, "total"));
    EXPECT_TRUE((*reply)["complete"].get<bool>());
    EXPECT_FALSE((*reply)["truncated"].get<bool>());
    EXPECT_EQ(0.0, (*reply)["metrics"]["spacingRMS"].get<double>());
    EXPECT_EQ(0.0, (*reply)["metrics"]["spacingDeviation"].get<double>());
    EXPECT_TRUE((*reply)["metrics"]["contourDeviation"].is_null());
    EXPECT_EQ(1000000u, (*reply)["neighborBudget"].get<std::uint64_t>());
    EXPECT_EQ(0u, (*reply)["neighborTests"].get<std::uint64_t>());
    for (const char* list : {"pairs", "boundary", "invalid", "strays"}) EXPECT_TRUE((*reply)[list].empty()) << list;
}

TEST(LayoutAssessment, PairsAtAndAroundTheRequiredDistance) {
    // Defaults: hole radius 1.5, gap 0.9, density 100: required 3.9, holes touch at 3.0.
    const struct {
        double distance;
        std::uint64_t collisions;
        std::uint64_t spacing;
    } cases[] = {
        {3.9, 0, 0}, {3.8999, 0, 0}, {3.8997, 0, 1}, {3.0, 0, 1}, {2.9998, 0, 1}, {2.9997, 1, 0},
    };
    for (const auto& c : cases) {
        const auto reply = assess({repair_stone(0, 100), repair_stone(c.distance, 100)});
        ASSERT_TRUE(reply);
        EXPECT_EQ(c.collisions, metric(*reply, "collisions")) << c.distance;
        EXPECT_EQ(c.spacing, metric(*reply, "spacingViolations")) << c.distance;
        EXPECT_EQ(c.collisions + c.spacing, (*reply)["pairs"].size()) << c.distance;
        EXPECT_EQ(2u, (*reply)["neighborTests"].get<std::uint64_t>());
    }
    const auto reply = assess({repair_stone(100, 100), repair_stone(102, 100)});
    const json expected_pair = {{"a", 0u}, {"b", 1u}, {"distance", 2.0}, {"required", 3.9}, {"kind", "collision"}};
    EXPECT_TRUE(json_values_equal_numeric(expected_pair, (*reply)["pairs"][0])) << (*reply)["pairs"].dump();
}

TEST(LayoutAssessment, FindingListsAreCappedButCountsAreNot) {
    // 2049 colliding pairs, far apart from each other.
    std::vector<json> pairs;
    for (int i = 0; i < 2049; ++i) {
        const double x = 10 + (i % 50) * 11.0;
        const double y = 10 + (i / 50) * 11.0;
        pairs.push_back(repair_stone(x, y));
        pairs.push_back(repair_stone(x + 1, y));
    }
    const auto crowded = assess(pairs);
    ASSERT_TRUE(crowded);
    EXPECT_EQ(2049u, metric(*crowded, "collisions") + metric(*crowded, "spacingViolations"));
    EXPECT_EQ(2048u, (*crowded)["pairs"].size());
    EXPECT_TRUE((*crowded)["truncated"].get<bool>());

    std::vector<json> isolated;
    for (int i = 0; i < 300; ++i) isolated.push_back(repair_stone(10 + (i % 20) * 25.0, 10 + (i / 20) * 25.0));
    const auto strays = assess(isolated);
    ASSERT_TRUE(strays);
    EXPECT_EQ(300u, metric(*strays, "suspectedStrays"));
    EXPECT_EQ(256u, (*strays)["strays"].size());
    EXPECT_FALSE((*strays)["truncated"].get<bool>());
}

TEST(LayoutAssessment, NeighbourBudgetEndsThePassAtOneStone) {
    // 1100 stones in one small square: each has 1099 neighbours; the budget is first exceeded at
    // stone 909 (910 x 1099 > 1,000,000).
    std::vector<json> stones;
    for (int i = 0; i < 1100; ++i) stones.push_back(repair_stone(100 + (i % 33) * 0.1, 100 + (i / 33) * 0.1));
    stones.push_back(json{{"x", "bad"}, {"y", 0}});
    const auto reply = assess(stones);
    ASSERT_TRUE(reply);
    EXPECT_FALSE((*reply)["complete"].get<bool>());
    EXPECT_TRUE((*reply)["truncated"].get<bool>());
    EXPECT_EQ(910u * 1099u, (*reply)["neighborTests"].get<std::uint64_t>());
    // The invalid stone after the end is not measured either.
    EXPECT_EQ(0u, metric(*reply, "invalidCoordinates"));
    EXPECT_EQ(1101u, metric(*reply, "total"));
    // Protection covers every stone, measured or not: none has a home.
    EXPECT_EQ(1101u, metric(*reply, "protected"));
}

TEST(LayoutAssessment, BoundariesInvalidStonesAndProtection) {
    const json outline = {{"paths", {dense_square_path(10, 10, 90, 90, 1.0), square_path(40, 40, 60, 60)}}};
    const json settings = {{"width", 100}, {"height", 100}, {"detail", 100}};
    const std::vector<json> stones = {
        repair_stone(20, 20),                         // 0 inside
        repair_stone(50, 50),                         // 1 in the hole
        repair_stone(9.9999, 30),                     // 2 on the edge within 0.0002
        repair_stone(9.9997, 30),                     // 3 just outside
        repair_stone(1.4999, 30),                     // 4 outside the frame
        json{{"x", "12"}, {"y", 30}},                 // 5 invalid
        json{{"x", 10.4997}, {"y", 70}, {"holeDiameter", 4}},  // 6 big hole too near the edge
        json{{"x", 10.4998}, {"y", 80}, {"holeDiameter", 4}},  // 7 big hole just deep enough
    };
    const auto reply = assess(stones, settings, outline, {{"protectManual", false}, {"protectedColors", {1}}});
    ASSERT_TRUE(reply) << reply.error();
    const json expected_boundary = json::parse(
        R"([{"id":1,"kind":"source boundary"},{"id":3,"kind":"source boundary"},{"id":4,"kind":"workspace"},
            {"id":6,"kind":"source boundary"}])");
    EXPECT_TRUE(json_values_equal_numeric(expected_boundary, (*reply)["boundary"])) << (*reply)["boundary"].dump();
    EXPECT_EQ(4u, metric(*reply, "boundaryViolations"));
    EXPECT_EQ(1u, metric(*reply, "invalidCoordinates"));
    EXPECT_EQ(json::array({5}), (*reply)["invalid"]);
    EXPECT_EQ(0u, metric(*reply, "protected"));

    // Without an outline only the frame counts, and there is no contour deviation.
    const auto frame_only = assess(stones, settings, {{"paths", json::array()}});
    ASSERT_TRUE(frame_only);
    EXPECT_EQ(1u, metric(*frame_only, "boundaryViolations"));
    EXPECT_TRUE((*frame_only)["metrics"]["contourDeviation"].is_null());
    // Every stone without a home is fixed while manual protection is on.
    EXPECT_EQ(8u, metric(*frame_only, "protected"));
    EXPECT_EQ("Unsupported SmartRepair non-scalar coordinate",
              reason(assess({json{{"x", json::array()}, {"y", 1}, {"homeX", 1}, {"homeY", 1}}}, settings, json::object(),
                            json::object())));
}

TEST(LayoutAssessment, RefusedRequests) {
    const auto with_paths = [](json paths) { return json{{"paths", std::move(paths)}}; };
    json long_path = json::array();
    for (int i = 0; i < 100001; ++i) long_path.push_back(repair_stone(i % 7, i % 5));
    json many_paths = json::array();
    for (int i = 0; i < 4097; ++i) many_paths.push_back(square_path(0, 0, 1, 1));
    const struct {
        const char* label;
        json settings;
        json source;
        std::string failure;
    } cases[] = {
        {"density 9", {{"density", 9}}, json::object(), "Unsupported Smart Repair setting: density"},
        {"gap raised", {{"gap", 0}}, json::object(), ""},
        {"detail text", {{"detail", "65"}}, json::object(), "Unsupported Smart Repair setting: detail"},
        {"detail read before ranges", {{"detail", "65"}, {"width", 5}}, json::object(), "Unsupported Smart Repair setting: detail"},
        {"no settings object", json(3), json::object(), ""},
        {"path not an array", json::object(), with_paths({json::object()}), "Unsupported Smart Repair source path"},
        {"short path", json::object(), with_paths({json::array({repair_stone(0, 0), repair_stone(1, 0)})}),
         "Unsupported short Smart Repair source path"},
        {"too many points", json::object(), with_paths({long_path}), "Smart Repair source segment budget exceeded"},
        {"too many paths", json::object(), with_paths(many_paths), "Smart Repair source path budget exceeded"},
        {"point beyond 1200", json::object(), with_paths({square_path(0, 0, 1200.5, 10)}),
         "Unsupported Smart Repair point;invalid-coordinate analysis requires its explicit contract"},
        {"paths null", json::object(), with_paths(nullptr), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.failure, reason(assess({repair_stone(10, 10)}, c.settings, c.source))) << c.label;
    }
    RepairAssessRequest request;
    request.algorithm = "smart-repair70w-assess-v2";
    EXPECT_EQ("Unsupported Smart Repair assess contract", reason(assess_smart_repair(request)));
    request.algorithm = std::string(kRepairAssessAlgorithm);
    request.schema = 2;
    EXPECT_EQ("Unsupported Smart Repair assess contract", reason(assess_smart_repair(request)));
    const std::vector<json> too_many(50001, repair_stone(1, 1));
    request.schema = 1;
    request.stones = too_many;
    EXPECT_EQ("Unsupported Smart Repair assess contract", reason(assess_smart_repair(request)));
    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    EXPECT_EQ("Smart Repair assessment cancelled", reason(assess({repair_stone(10, 10)}, kFrame, json::object(), json::object(), cancel)));
    EXPECT_TRUE(assess({}, kFrame, json::object(), json::object(), cancel));
    EXPECT_EQ("Invalid hole diameter.", reason(assess({json{{"holeDiameter", "2"}}})));
}

TEST(RingCrossings, AgreesWithThePlainEvenOddTest) {
    std::mt19937_64 random(21);
    std::uniform_real_distribution<double> coordinate(-20.0, 120.0);
    std::vector<PlaneRing> rings;
    for (int r = 0; r < 5; ++r) {
        PlaneRing ring;
        const double cx = 20.0 * r, cy = 50.0, radius = 5.0 + 7.0 * r;
        const int n = 3 + 40 * r;
        for (int k = 0; k < n; ++k) {
            const double a = 2.0 * M_PI * k / n;
            ring.push_back({cx + radius * std::cos(a), std::round(cy + radius * std::sin(a))});  // level edges too
        }
        rings.push_back(std::move(ring));
    }
    rings.push_back({{5, 5}});
    const RingCrossingIndex index = build_ring_crossings(rings);
    for (int n = 0; n < 20000; ++n) {
        const double x = coordinate(random);
        // Half the queries exactly at vertex heights, where the half-open rule matters.
        const double y = n % 2 == 0 ? coordinate(random) : std::round(coordinate(random));
        ASSERT_EQ(point_in_rings(rings, x, y), rings_contain(index, x, y)) << x << " " << y;
    }
    EXPECT_FALSE(rings_contain(index, 50, std::nan("")));
    EXPECT_FALSE(rings_contain(build_ring_crossings({}), 0, 0));
}

// Brute force over every pair, each stone's neighbours ordered by cell row, cell column and index.
json oracle_assessment(const std::vector<json>& stones, const json& settings, const std::vector<PlaneRing>& rings,
                       const json& protection) {
    const double w = settings["width"], h = settings["height"], diameter = settings["diameter"],
                 extra = settings["holeExtra"], density = settings["density"], detail = settings["detail"];
    const double r0 = (diameter + extra) / 2;
    const double g = std::max(settings["gap"].get<double>(), std::ceil((std::max(0.1 * (diameter + extra), 0.508) - 1e-9) * 100) / 100);
    const double s = std::sqrt(density / 100), p = (diameter + extra + g) / s;
    const std::size_t n = stones.size();
    std::vector<double> r(n);
    double r_max = r0;
    for (std::size_t i = 0; i < n; ++i) {
        r[i] = stones[i].contains("holeDiameter") ? stones[i]["holeDiameter"].get<double>() / 2 : r0;
        r_max = std::max(r_max, r[i]);
    }
    const double c = (2 * r_max + g) / s, reach = 2.5 * c;
    auto valid = [&](std::size_t i) { return stones[i]["x"].is_number() && stones[i]["y"].is_number(); };
    auto xy = [&](std::size_t i) { return PlanePoint{stones[i]["x"].get<double>(), stones[i]["y"].get<double>()}; };
    std::vector<RingSegment> segments;
    for (const PlaneRing& ring : rings) {
        for (std::size_t k = 0; k < ring.size(); ++k) segments.push_back({ring[k], ring[(k + 1) % ring.size()], {}});
    }
    auto outline_distance = [&](PlanePoint q) {
        double best = std::numeric_limits<double>::infinity();
        for (const RingSegment& seg : segments) {
            const double dx = seg.end.x - seg.start.x, dy = seg.end.y - seg.start.y;
            const double t = std::clamp(((q.x - seg.start.x) * dx + (q.y - seg.start.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
            best = std::min(best, safe_hypot(q.x - (seg.start.x + t * dx), q.y - (seg.start.y + t * dy)));
        }
        return best;
    };
    std::uint64_t collisions = 0, spacing = 0, boundary_count = 0, invalid_count = 0, tests = 0, protected_count = 0, contour_n = 0;
    json pairs = json::array(), boundary = json::array(), invalid = json::array(), strays = json::array();
    std::vector<double> samples;
    double contour_sum = 0;
    std::uint64_t stray_count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!valid(i)) {
            ++invalid_count;
            invalid.push_back(i);
            continue;
        }
        const PlanePoint a = xy(i);
        std::vector<std::tuple<double, double, std::size_t, double>> near;  // cell row, cell column, index, distance
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i || !valid(j)) continue;
            const PlanePoint b = xy(j);
            const double d = safe_hypot(a.x - b.x, a.y - b.y);
            if (d <= reach) near.emplace_back(std::floor(b.y / c), std::floor(b.x / c), j, d);
        }
        std::sort(near.begin(), near.end());
        tests += near.size();
        double nearest = std::numeric_limits<double>::infinity();
        for (const auto& e : near) nearest = std::min(nearest, std::get<3>(e));
        if (nearest < 1.65 * p) samples.push_back((nearest - p) / p);
        for (const auto& [row, column, j, d] : near) {
            if (j <= i) continue;
            const double need = (r[i] + r[j] + g) / s;
            if (!(d < need - 0.0002)) continue;
            const bool collision = d < r[i] + r[j] - 0.0002;
            ++(collision ? collisions : spacing);
            pairs.push_back({{"a", i}, {"b", j}, {"distance", d}, {"required", need}, {"kind", collision ? "collision" : "spacing"}});
        }
        if (near.empty()) {
            ++stray_count;
            if (strays.size() < 256) strays.push_back(i);
        }
        const bool in_frame = r[i] <= a.x && a.x <= w - r[i] && r[i] <= a.y && a.y <= h - r[i];
        const double dc = outline_distance(a);
        bool ok = point_in_rings(rings, a.x, a.y) || dc <= 0.0002;
        if (ok && r[i] > r0) ok = dc + 0.0002 >= (0.3 + 0.7 * detail / 100) * (r[i] - r0);
        if (!in_frame || !ok) {
            ++boundary_count;
            boundary.push_back({{"id", i}, {"kind", in_frame ? "source boundary" : "workspace"}});
        }
        if (dc < 0.5 * p) {
            contour_sum += dc;
            ++contour_n;
        }
    }
    for (const json& stone : stones) protected_count += *read_stone_protection(stone, protection) ? 1 : 0;
    double sum = 0, squares = 0, spread = 0;
    for (const double v : samples) sum += v, squares += v * v;
    const double mean = sum / samples.size();
    for (const double v : samples) spread += (v - mean) * (v - mean);
    return {{"metrics",
             {{"total", n}, {"collisions", collisions}, {"spacingViolations", spacing}, {"boundaryViolations", boundary_count},
              {"invalidCoordinates", invalid_count}, {"suspectedStrays", stray_count},
              {"spacingRMS", p * std::sqrt(squares / samples.size())}, {"spacingDeviation", p * std::sqrt(spread / samples.size())},
              {"contourDeviation", contour_sum / contour_n}, {"protected", protected_count}}},
            {"pairs", pairs}, {"boundary", boundary}, {"invalid", invalid}, {"strays", strays}, {"complete", true},
            {"neighborTests", tests}, {"neighborBudget", 1000000}, {"truncated", false}};
}

TEST(LayoutAssessment, MatchesBruteForceOracle) {
    std::mt19937_64 random(2110);
    std::uniform_real_distribution<double> coordinate(-5.0, 305.0);
    std::uniform_int_distribution<int> kind(0, 19);
    std::vector<json> stones;
    for (int i = 0; i < 2000; ++i) {
        json stone = repair_stone(coordinate(random), coordinate(random));
        const int k = kind(random);
        if (k == 0) stone["holeDiameter"] = 4.5;
        if (k == 1) stone["x"] = "12";
        if (k == 2) stone["locked"] = true;
        if (k == 3) stone["homeX"] = stone["x"], stone["homeY"] = stone["y"];
        stones.push_back(std::move(stone));
        // Some deliberate near pairs.
        if (k == 4) stones.push_back(repair_stone(stones.back()["x"].get<double>() + 1.0, stones.back()["y"].get<double>()));
    }
    const json settings = {{"width", 300}, {"height", 300}, {"diameter", 2.8}, {"holeExtra", 0.2},
                           {"density", 90}, {"gap", 0.6}, {"detail", 40}};
    const json outer = dense_square_path(20, 20, 280, 280, 1.0);
    const json hole = dense_square_path(100, 100, 160, 160, 1.0);
    std::vector<PlaneRing> rings;
    for (const json* path : {&outer, &hole}) {
        PlaneRing ring;
        for (const json& point : *path) ring.push_back({point["x"], point["y"]});
        rings.push_back(std::move(ring));
    }
    const json protection = {{"protectManual", true}, {"protectedColors", json::array()}};
    const auto reply = assess(stones, settings, {{"paths", {outer, hole}}}, protection);
    ASSERT_TRUE(reply) << reply.error();
    const json expected = oracle_assessment(stones, settings, rings, protection);
    ASSERT_LT(expected["pairs"].size(), 2048u);
    EXPECT_GT(expected["metrics"]["collisions"].get<std::uint64_t>(), 0u);
    EXPECT_GT(expected["metrics"]["boundaryViolations"].get<std::uint64_t>(), 0u);
    for (const char* key : {"pairs", "boundary", "invalid", "strays", "neighborTests", "complete", "truncated"}) {
        EXPECT_TRUE(json_values_equal_numeric(expected[key], (*reply)[key])) << key;
    }
    for (const auto& [key, value] : expected["metrics"].items()) {
        EXPECT_TRUE(json_values_equal_numeric(value, (*reply)["metrics"][key])) << key << " " << value << " "
                                                                                << (*reply)["metrics"][key];
    }
}

TEST(LayoutAssessment, SessionLayoutAndUnresolvedCount) {
    const SmartRepairSettings settings = test::repair_settings(
        {{"width", 100}, {"height", 100}}, test::repair_source({{"paths", {square_path(10, 10, 90, 90)}}}));
    const std::vector<json> stones = {repair_stone(50, 50), repair_stone(51, 50), repair_stone(5, 5), json{{"x", nullptr}}};
    const auto reply = assess_repair_layout(stones, settings, json{{"protectManual", false}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(1u, metric(*reply, "collisions"));
    EXPECT_EQ(1u, metric(*reply, "boundaryViolations"));
    EXPECT_EQ(3.0, unresolved_problem_count(*reply));
    EXPECT_EQ(0.0, unresolved_problem_count(json::object()));
    EXPECT_EQ(2.0, unresolved_problem_count(json{{"metrics", {{"collisions", 2}, {"boundaryViolations", "9"}}}}));
    raise_cancel_flag(settings.cancel);
    EXPECT_EQ("Smart Repair assessment cancelled", reason(assess_repair_layout(stones, settings, json::object())));
}

}  // namespace
}  // namespace corv
