/*
 * Tests the check that stones of mixed sizes keep their cutting holes apart and inside the frame,
 * and the material rows and SVG preview built from the same request. JSON goes through the request
 * reader first and the parsed request then goes to the validation, so a refusal can come from
 * either stage. Coordinates with at most four decimals are decided in whole units of 0.0001 mm, on
 * a path that stops early once it has enough findings; a finer coordinate sends the whole layout
 * down a decimal path that records every finding. Several tests run both paths, since their limits
 * and error sentences differ.
 */
#include "spacing/mixed_size_validation.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/int128.hpp"
#include "spacing/radius_request.hpp"
#include "spacing/xml_escape.hpp"
#include "common/reason.hpp"
#include "document/read_model_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// The defaults leave room for the usual test stones at 10 to 50 mm. Density is part of the options
// but plays no role in the check.
json frame(double width = 100, double height = 80, double gap = 0.5) {
    return {{"width", width}, {"height", height}, {"gap", gap}, {"density", 100}};
}

// These stones are SS10 with a hole of 3.0 mm, so the radius is 1.5 mm, and with the default gap
// of 0.5 mm two of them need 3.5 mm between centres.
json stone(double x, double y, const std::string& id, int color = 0) { return test::mixed_stone(x, y, id, color); }

// Builds a request that meets the contract, so each test changes just the part it is about. Points
// and layers are passed on unchecked, which lets a test put nulls or too many entries there.
json request_json(const json& points, const std::string& operation = "inspect", json options = frame(),
                  json layers = json::array(), bool mirror = false) {
    return {{"schema", 1},        {"algorithm", "radius70a-v1"}, {"operation", operation},
            {"points", points},   {"options", options},         {"model", test::mixed_size_record()},
            {"layers", layers},   {"mirror", mirror}};
}

// If the reader refuses the JSON, this records a test failure and goes on with an empty request,
// so the caller's own checks still run and nothing reads a missing value.
RadiusRequest request_of(const json& v) {
    auto r = read_radius_request(v);
    EXPECT_TRUE(r) << reason(r);
    return r.value_or(RadiusRequest{});
}

// The default argument is evaluated on each call, so every run without an explicit flag gets a
// fresh one that nobody has raised.
std::expected<json, std::string> run(const json& v, const CancelFlag& cancel = make_cancel_flag()) {
    return run_mixed_size_validation(request_of(v), cancel);
}

json layers(std::initializer_list<std::pair<const char*, bool>> list) {
    json out = json::array();
    for (const auto& [color, hidden] : list) out.push_back({{"color", color}, {"hidden", hidden}});
    return out;
}

TEST(MixedSizeValidation, ContractLimitsAndOperations) {
    const json one = json::array({stone(5, 5, "a")});
    json v = request_json(one);
    v["schema"] = 2;
    EXPECT_EQ(reason(run(v)), "Unsupported mixed-size contract");
    v = request_json(one);
    v["algorithm"] = "radius70b-v1";
    EXPECT_EQ(reason(run(v)), "Unsupported mixed-size contract");

    // Null entries are enough, because the count is checked before any stone is read. The reader
    // lets them through as well, so the refusal comes from the validation.
    json many = json::array();
    for (int i = 0; i < 100'001; ++i) many.push_back(nullptr);
    EXPECT_EQ(reason(run(request_json(many))), "Unsupported mixed-size contract");
    many.erase(many.size() - 1);
    // 100,000 points pass the contract and fail later on the first (null) stone.
    EXPECT_EQ(reason(run(request_json(many))), "Invalid mixed-size x");

    // The limit is 256 layers: 257 are refused, and the same list with one entry removed passes.
    json too_many_layers = json::array();
    for (int i = 0; i < 257; ++i) too_many_layers.push_back({{"color", "#000000"}, {"hidden", false}});
    EXPECT_EQ(reason(run(request_json(one, "inspect", frame(), too_many_layers))), "Unsupported mixed-size contract");
    too_many_layers.erase(too_many_layers.size() - 1);
    EXPECT_TRUE(run(request_json(one, "inspect", frame(), too_many_layers)));

    const CancelFlag cancelled = make_cancel_flag();
    raise_cancel_flag(cancelled);
    EXPECT_EQ(reason(run(request_json(one), cancelled)), "Native mixed-size validation cancelled");
    EXPECT_EQ(reason(run(request_json(one, "capabilities"))), "Unknown mixed-size operation");
    EXPECT_EQ(reason(run(request_json(one, "move"))), "Unknown mixed-size operation");

    // Even an empty "moves" list is refused by the reader itself, before the validation sees the
    // request.
    json with_moves = request_json(one);
    with_moves["moves"] = json::array();
    EXPECT_FALSE(read_radius_request(with_moves));

    // Layers and mirror may be left out. The preview then has no layer to draw, so it ends with
    // the sentence for no visible stones instead of a contract error.
    json bare = request_json(one, "svg");
    bare.erase("layers");
    bare.erase("mirror");
    EXPECT_EQ(reason(run(bare)), "No visible stones.");

    auto effective = run(request_json(one, "effective"));
    ASSERT_TRUE(effective) << reason(effective);
    // The hole is the nominal 2.8 mm of SS10 plus the owner's allowance of 0.2 mm, and the radius
    // is half of that.
    EXPECT_EQ(test::compact(*effective), R"([{"hole":3.0,"radius":1.5,"size":"SS10"}])");
}

// Two requests are the same inspection only when everything the check reads agrees; a save check
// takes an earlier report on that ground.
TEST(MixedSizeValidation, SameInspection) {
    const json stones = json::array({stone(5, 5, "a"), stone(10, 5, "b")});
    const RadiusRequest base = request_of(request_json(stones));
    json many_layers = json::array();
    // One more than the contract allows. Layers otherwise do not count in the comparison, but a
    // request that would be refused cannot stand for one that was inspected.
    for (int i = 0; i < 257; ++i) many_layers.push_back({{"color", "#000000"}, {"hidden", false}});
    json other_density = frame();
    other_density["density"] = 50;  // not read by the check
    json unsigned_width = frame();
    // The comparison looks at the JSON number type as well as the value, so an integer 100 and a
    // double 100.0 make two different inspections. A caller that wants an earlier report accepted
    // has to keep the number types unchanged.
    unsigned_width["width"] = 100U;  // 100 is an integer where the base has 100.0
    json no_gap = frame();
    no_gap.erase("gap");
    json moved = stones;
    moved[1]["x"] = 10.5;
    const std::tuple<const char*, json, bool> table[] = {
        {"equal copy", request_json(stones), true},
        {"other layers", request_json(stones, "inspect", frame(), layers({{"#123456", true}})), true},
        {"options the check does not read", request_json(stones, "inspect", other_density), true},
        {"mirror", request_json(stones, "inspect", frame(), json::array(), true), true},
        {"layers past the limit", request_json(stones, "inspect", frame(), many_layers), false},
        {"another operation", request_json(stones, "svg"), false},
        {"another width", request_json(stones, "inspect", frame(101)), false},
        {"an integer width", request_json(stones, "inspect", unsigned_width), false},
        {"no gap", request_json(stones, "inspect", no_gap), false},
        {"a moved stone", request_json(moved), false},
    };
    for (const auto& [name, v, same] : table) {
        EXPECT_EQ(same_mixed_inspection(base, request_of(v)), same) << name;
        // The answer must not depend on which request comes first, so each row is asked in both
        // directions.
        EXPECT_EQ(same_mixed_inspection(request_of(v), base), same) << name;
    }
    // The model and the schema are replaced on a copy, so everything else is still equal and the
    // one change must be what makes the answer false.
    RadiusRequest other_model = base;
    other_model.model = make_shared_json(json::object());
    EXPECT_FALSE(same_mixed_inspection(base, other_model));
    RadiusRequest other_schema = base;
    other_schema.schema = 2;
    EXPECT_FALSE(same_mixed_inspection(base, other_schema));
    // Shared stones are the same stones.
    RadiusRequest shared = base;
    EXPECT_TRUE(same_mixed_inspection(base, shared));
}

// The inspection of records held elsewhere answers as the inspection of the same list: passing,
// failing and off the four-decimal grid (the decimal path), with the contract's refusals.
TEST(MixedSizeValidation, InspectionOfRecordsHeldElsewhere) {
    // The second layout has both kinds of finding: a and b are only 1 mm apart, and c at 99.5
    // reaches 101 in a frame 100 wide. The last layout repeats an identity and must fail with the
    // same sentence either way.
    const std::vector<json> layouts = {
        json::array({stone(5, 5, "a"), stone(12, 5, "b")}),
        json::array({stone(5, 5, "a"), stone(6, 5, "b"), stone(99.5, 5, "c")}),
        json::array({stone(5, 5, "a"), stone(12.00005, 5, "b")}),
        json::array({stone(5, 5, "a"), stone(5, 9, "a")}),
    };
    const CancelFlag cancel = make_cancel_flag();
    for (const json& points : layouts) {
        // These are pointers into the layout's own JSON array, which has to stay alive and
        // unchanged for as long as the inspection reads them.
        std::vector<const json*> records;
        for (const json& p : points) records.push_back(&p);
        const json v = request_json(points);
        // The request carries an empty point list, and the stones come only from the records
        // passed beside it. An inspection that read the request's own list would report a count of
        // 0.
        RadiusRequest without_points = request_of(request_json(json::array()));
        auto listed = run(v);
        auto held = run_mixed_size_inspection(without_points, records, cancel);
        ASSERT_EQ(listed.has_value(), held.has_value()) << points.dump();
        if (listed) EXPECT_EQ(listed->dump(), held->dump()) << points.dump();
        else EXPECT_EQ(listed.error(), held.error());
        // The inspect request the owners build, with the points listed or held where they are.
        auto own_listed = read_mixed_inspect_request(points, frame(), test::mixed_size_record());
        auto own_held = read_mixed_inspect_request(json::array(), frame(), test::mixed_size_record());
        ASSERT_TRUE(own_listed.has_value() && own_held.has_value());
        // The builder fills in an empty layer list instead of leaving layers unset.
        EXPECT_TRUE(own_held->layers && own_held->layers->empty());
        auto by_listed = run_mixed_size_validation(*own_listed, cancel);
        auto by_held = run_mixed_size_inspection(*own_held, records, cancel);
        ASSERT_EQ(listed.has_value(), by_listed.has_value() && by_held.has_value()) << points.dump();
        if (listed) {
            EXPECT_EQ(listed->dump(), by_listed->dump()) << points.dump();
            EXPECT_EQ(listed->dump(), by_held->dump()) << points.dump();
        }
    }
    // Points have to be an array; an empty object is refused although it holds no stones.
    EXPECT_FALSE(read_mixed_inspect_request(json::object(), frame(), test::mixed_size_record()).has_value());
    const json one = stone(5, 5, "a");
    const std::vector<const json*> single = {&one};
    RadiusRequest r = request_of(request_json(json::array()));
    r.schema = 2;
    EXPECT_EQ(reason(run_mixed_size_inspection(r, single, cancel)), "Unsupported mixed-size contract");
    // The inspection of held records accepts fewer operations than the full validation, which does
    // answer "materials".
    r = request_of(request_json(json::array(), "materials"));
    EXPECT_EQ(reason(run_mixed_size_inspection(r, single, cancel)), "Unknown mixed-size operation");
    // The same stone is repeated in every place. That would be a duplicate identity, but the count
    // is checked first, so the contract sentence is expected.
    const std::vector<const json*> too_many(kMaxRadiusPoints + 1, &one);
    r = request_of(request_json(json::array()));
    EXPECT_EQ(reason(run_mixed_size_inspection(r, too_many, cancel)), "Unsupported mixed-size contract");
    const CancelFlag cancelled = make_cancel_flag();
    cancelled->store(true);
    EXPECT_EQ(reason(run_mixed_size_inspection(r, single, cancelled)), "Native mixed-size validation cancelled");
}

TEST(MixedSizeValidation, EmptyLayoutPassesOnceTheFrameIsValid) {
    auto report = run(request_json(json::array()));
    ASSERT_TRUE(report) << reason(report);
    // The report has no coordinatePolicy or decimalPrecision, since an empty layout has no
    // coordinate that calls for the decimal path.
    EXPECT_EQ(test::compact(*report),
              R"({"checked":0,"comparisons":0,"count":0,"outside":[],"pairs":[],"pass":true,"truncated":false,"violations":0})");
}

TEST(MixedSizeValidation, FrameSettings) {
    struct Case {
        json options;
        std::string error;
    };
    // Width and height have two limits with different sentences: 600.0001 is a readable number
    // outside the supported frame, while 1300 is refused as a number. Settings may not go beyond
    // four decimals, unlike stone centres, for which a fifth decimal only selects the decimal
    // path. With no options at all, width is the first to be reported.
    const Case cases[] = {
        {frame(600, 80), ""},
        {frame(600.0001, 80), "Unsupported mixed-size frame/gap"},
        {frame(100, 0), "Unsupported mixed-size frame/gap"},
        {frame(100, 80, 10), ""},
        {frame(100, 80, 10.0001), "Unsupported mixed-size frame/gap"},
        {frame(100, 80, -0.1), "Unsupported mixed-size frame/gap"},
        {frame(100.00001, 80), "Mixed-size physical coordinates/settings require at most four decimal places."},
        {frame(1300, 80), "Invalid mixed-size width"},
        {json{{"width", 100}, {"height", 80}}, "Invalid mixed-size gap"},
        {json(nullptr), "Invalid mixed-size width"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reason(run(request_json(json::array({stone(50, 40, "a")}), "inspect", c.options))), c.error)
            << c.options.dump();
    }
}

TEST(MixedSizeValidation, PairClearanceIsExact) {
    // SS10 holes of 3.0 mm and a 0.5 mm gap need 3.5 mm between centres.
    auto passing = run(request_json(json::array({stone(10, 10, "a"), stone(13.5, 10, "b")})));
    ASSERT_TRUE(passing) << reason(passing);
    EXPECT_TRUE((*passing)["pass"].get<bool>());
    // The comparison is counted even though the pair passes, so this also shows that the two
    // stones did meet in the search and were not just overlooked.
    EXPECT_EQ((*passing)["comparisons"], 1u);

    // One unit of 0.0001 mm closer: 34,999 units between centres where 35,000 are required.
    auto failing = run(request_json(json::array({stone(10, 10, "a"), stone(13.4999, 10, "b")})));
    ASSERT_TRUE(failing) << reason(failing);
    EXPECT_FALSE((*failing)["pass"].get<bool>());
    ASSERT_EQ((*failing)["pairs"].size(), 1u);
    const json& pair = (*failing)["pairs"][0];
    // The pair refers to stones both by index in the request, with the lower one first, and by
    // identity.
    EXPECT_EQ(pair["a"], 0u);
    EXPECT_EQ(pair["b"], 1u);
    EXPECT_EQ(pair["stoneA"], "a");
    EXPECT_EQ(pair["stoneB"], "b");
    // 3.5 has an exact double, so plain equality works here. The deficit and the edge gap have
    // none and are compared within a few units in the last place.
    EXPECT_EQ(pair["requiredMM"].get<double>(), 3.5);
    EXPECT_DOUBLE_EQ(pair["deficitMM"].get<double>(), 0.0001);
    EXPECT_DOUBLE_EQ(pair["edgeGapMM"].get<double>(), 0.4999);
    EXPECT_EQ(mixed_report_failure_text(*failing),
              "a and b: center distance 3.4999 mm; required 3.5000 mm. Hole-edge gap 0.4999 mm. Nothing was moved.");

    // A diagonal exactly at the required distance (2.1^2 + 2.8^2 = 3.5^2) is allowed.
    auto diagonal = run(request_json(json::array({stone(10, 10, "a"), stone(12.1, 12.8, "b")})));
    ASSERT_TRUE(diagonal);
    EXPECT_TRUE((*diagonal)["pass"].get<bool>());

    // Negative cells: both stones lie outside the frame and still collide.
    auto negative = run(request_json(json::array({stone(-10, -10, "a"), stone(-10.5, -7, "b")})));
    ASSERT_TRUE(negative);
    // The squared distance is 0.25 + 9 = 9.25, below the required 12.25.
    EXPECT_EQ((*negative)["violations"], 1u);
    EXPECT_EQ(test::compact((*negative)["outside"]), "[0,1]");
}

TEST(MixedSizeValidation, FrameEdgeIsInside) {
    // With a radius of 1.5 mm, a touches the left and near edges exactly and b reaches 100 and 80
    // exactly; both are inside. c and d each cross an edge by 0.0001 mm, and their indices 2 and 3
    // are reported.
    auto report = run(request_json(json::array({stone(1.5, 1.5, "a"), stone(98.5, 78.5, "b"), stone(1.4999, 40, "c"),
                                                stone(50, 78.5001, "d")})));
    ASSERT_TRUE(report) << reason(report);
    EXPECT_EQ(test::compact((*report)["outside"]), "[2,3]");
    EXPECT_FALSE((*report)["pass"].get<bool>());
    // With no violating pair in the report, the failure text falls to the frame sentence, which
    // names no stone.
    EXPECT_EQ(mixed_report_failure_text(*report), "A cutting hole extends outside the design frame.");
}

TEST(MixedSizeValidation, UnitsPathStopsAfterThirtyTwoFindings) {
    json stacked = json::array();
    // All ten stones share one centre, so every new stone collides with all stones before it.
    for (int i = 0; i < 10; ++i) stacked.push_back(stone(50, 40, "s" + std::to_string(i)));
    auto report = run(request_json(stacked));
    ASSERT_TRUE(report) << reason(report);
    EXPECT_EQ((*report)["pairs"].size(), 32u);
    // The stop is tested between stones. After eight stones there are 28 violations, still fewer
    // than 32, so the ninth is compared with all eight before it and brings the count to 36. The
    // pair list is cut at 32, and the tenth stone is not checked.
    EXPECT_EQ((*report)["violations"], 36u);
    EXPECT_EQ((*report)["comparisons"], 36u);
    EXPECT_EQ((*report)["checked"], 9u);
    EXPECT_EQ((*report)["count"], 10u);
    EXPECT_TRUE((*report)["truncated"].get<bool>());
    EXPECT_FALSE((*report)["pass"].get<bool>());

    json outside = json::array();
    // The stones stand 5 mm apart and so do not collide. Each lies outside the frame at x = -20,
    // which shows that outside stones count towards the stop as well.
    for (int i = 0; i < 34; ++i) outside.push_back(stone(-20, 5 * i, "o" + std::to_string(i)));
    auto stopped = run(request_json(outside));
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["checked"], 32u);
    EXPECT_EQ((*stopped)["outside"].size(), 32u);
}

TEST(MixedSizeValidation, StableIdentities) {
    // Units path: a duplicate counts only among checked stones.
    EXPECT_EQ(reason(run(request_json(json::array({stone(10, 10, "a"), stone(20, 10, "a")})))),
              "Missing or duplicate stable stone identity.");
    json missing = stone(10, 10, "a");
    missing.erase("id70a");
    EXPECT_EQ(reason(run(request_json(json::array({missing})))), "Missing or duplicate stable stone identity.");
    // The first nine stones already bring the check to its stop, so the repeated identity in
    // eleventh place is not reached and the run still returns a report.
    json late_duplicate = json::array();
    for (int i = 0; i < 10; ++i) late_duplicate.push_back(stone(50, 40, "s" + std::to_string(i)));
    late_duplicate.push_back(stone(20, 20, "s0"));
    EXPECT_TRUE(run(request_json(late_duplicate)));

    // Decimal path.
    EXPECT_EQ(reason(run(request_json(json::array({stone(10.00001, 10, "a"), stone(20, 10, "a")})))),
              "Duplicate stable stone identity");
    // The stone without an identity has plain coordinates, but the first stone's fifth decimal
    // puts the whole layout on the decimal path, so the decimal path's sentence is expected.
    EXPECT_EQ(reason(run(request_json(json::array({stone(10.00001, 10, "a"), missing})))),
              "Missing stable stone identity");
}

TEST(MixedSizeValidation, DecimalPathDecidesOnExactDecimals) {
    auto report = run(request_json(json::array({stone(10.12345, 10, "a"), stone(20, 10, "b")})));
    ASSERT_TRUE(report) << reason(report);
    EXPECT_EQ((*report)["coordinatePolicy"], "exact unrounded decimal centers");
    // The precision is the largest number of decimals among the centres, here the five of
    // 10.12345.
    EXPECT_EQ((*report)["decimalPrecision"], 5u);
    EXPECT_TRUE((*report)["pass"].get<bool>());
    EXPECT_FALSE((*report)["truncated"].get<bool>());

    // 3.5 mm apart at five decimals passes; 0.00001 mm closer does not. A far stone with seventeen
    // decimals scales every centre past 64 bits, so the same pairs are decided on big integers too.
    const json far = stone(0.30000000000000004, 70, "far");
    // At five decimals the first pair lies at 1,000,001 and 1,350,001, exactly 350,000 apart, and
    // the closer pair is 349,999 apart. Subtracting the doubles directly could round either
    // result, so the decision has to rest on the decimal text.
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide" : "narrow");
        json apart = json::array({stone(10.00001, 10, "a"), stone(13.50001, 10, "b")});
        json closer = json::array({stone(10.00001, 10, "a"), stone(13.5, 10, "b")});
        if (wide) {
            // The far stone is added last, so the indices and findings of the first two stones
            // stay the same in both rounds.
            apart.push_back(far);
            closer.push_back(far);
        }
        auto exact = run(request_json(apart));
        ASSERT_TRUE(exact) << reason(exact);
        EXPECT_EQ((*exact)["decimalPrecision"], wide ? 17u : 5u);
        EXPECT_EQ((*exact)["violations"], 0u);
        EXPECT_EQ((*exact)["pass"].get<bool>(), !wide);  // the far stone lies outside the frame
        auto close = run(request_json(closer));
        ASSERT_TRUE(close) << reason(close);
        EXPECT_FALSE((*close)["pass"].get<bool>());
        EXPECT_EQ((*close)["violations"], 1u);
        EXPECT_EQ((*close)["pairs"][0]["requiredMM"].get<double>(), 3.5);
    }

    // The decimal path records every finding: ten stacked stones give all 45 pairs.
    json stacked = json::array();
    // The same stack as in the units test, moved by 0.00001 mm. There the check ended after nine
    // stones; here all ten are checked and 10 * 9 / 2 = 45 pairs are listed.
    for (int i = 0; i < 10; ++i) stacked.push_back(stone(50.00001, 40, "s" + std::to_string(i)));
    auto all = run(request_json(stacked));
    ASSERT_TRUE(all);
    EXPECT_EQ((*all)["pairs"].size(), 45u);
    EXPECT_EQ((*all)["checked"], 10u);
}

// Brute force over every pair in 128-bit units, for layouts on the 0.0001 mm grid.
std::uint64_t brute_force_violations(const std::vector<std::pair<std::int64_t, std::int64_t>>& centres,
                                     std::int64_t radius, std::int64_t gap) {
    std::uint64_t count = 0;
    // The required centre distance in units. For a radius of 15,000 and a gap of 5,000 it is
    // 35,000, or 3.5 mm.
    const i128 q = 2 * radius + gap;
    for (std::size_t j = 0; j < centres.size(); ++j)
        for (std::size_t i = 0; i < j; ++i) {
            const i128 dx = centres[j].first - centres[i].first;
            const i128 dy = centres[j].second - centres[i].second;
            // Strictly less, so a pair at exactly the required distance is allowed, as in the
            // check itself.
            if (dx * dx + dy * dy < q * q) ++count;
        }
    return count;
}

TEST(MixedSizeValidation, CellGridFindsEveryViolatingPair) {
    // The seed is fixed and the standard defines this engine's output, so a reported round number
    // leads to the same layout on every run.
    std::mt19937_64 rng(20240611);
    int rounds_with_violations = 0;
    for (int round = 0; round < 200; ++round) {
        const int n = 40;
        std::vector<std::pair<std::int64_t, std::int64_t>> centres;
        json points = json::array();
        json decimal_points = json::array();
        for (int i = 0; i < n; ++i) {
            // A 60 x 50 mm patch inside the frame, so violations stay rare but occur.
            const std::int64_t x = 20'000 + static_cast<std::int64_t>(rng() % 600'000);
            // Centres go from 2 mm to just under 62 mm across and 52 mm up. With a radius of 1.5
            // mm each stone stays inside the frame, so only pairs can make a layout fail.
            const std::int64_t y = 20'000 + static_cast<std::int64_t>(rng() % 500'000);
            centres.emplace_back(x, y);
            points.push_back(stone(static_cast<double>(x) / 10000.0, static_cast<double>(y) / 10000.0,
                                   "s" + std::to_string(i)));
        }
        const std::uint64_t expected = brute_force_violations(centres, 15'000, 5'000);
        if (expected > 0) ++rounds_with_violations;
        // One far stone with a fifth decimal sends the same layout down the decimal path.
        decimal_points = points;
        // It touches neither the frame nor the patch: its hole ends at 96.5 by 76.5 mm, and the
        // nearest possible centre is 33 mm away. The expected count of violations therefore holds
        // for both layouts.
        decimal_points.push_back(stone(95.00001, 75, "far"));
        auto units = run(request_json(points));
        auto decimal = run(request_json(decimal_points));
        ASSERT_TRUE(units) << reason(units);
        ASSERT_TRUE(decimal) << reason(decimal);
        EXPECT_EQ((*decimal)["violations"], expected) << "round " << round;
        // At or above the limit the units path may have stopped before its last stone, so its
        // count can differ from the full one. Whether the layout passes must agree in every round.
        if (expected < kMixedUnitsFindingLimit) {
            EXPECT_EQ((*units)["violations"], expected) << "round " << round;
        }
        EXPECT_EQ((*units)["pass"].get<bool>(), expected == 0);
    }
    // Guards the test itself: if a change to the generator spread the stones out, the comparisons
    // above would agree on zero and prove little.
    EXPECT_GT(rounds_with_violations, 100);
}

TEST(MixedSizeValidation, MaterialsRows) {
    const json points = json::array({stone(10, 10, "a", 0), stone(20, 10, "b", 1), stone(30, 10, "c", 0)});
    // The two layers differ only in letter case, so their stones share one row under the
    // lower-case colour. The second layer is hidden, yet its stone is counted: quantities cover
    // all stones, not just the visible ones.
    auto rows = run(request_json(points, "materials", frame(), layers({{"#FF0000", false}, {"#ff0000", true}})));
    ASSERT_TRUE(rows) << reason(rows);
    EXPECT_EQ(test::compact(*rows), R"([{"color":"#ff0000","holeMM":3.0,"quantity":3,"size":"SS10"}])");

    // The same size with another hole allowance is another row.
    json record = test::mixed_size_record();
    // A second owner for the same stone size with an allowance of 0.4 mm. 2.8 + 0.4 gives a hole
    // of 3.2 mm next to the usual 3.0 mm, hence two rows for one size and colour.
    record["objects"]["t65-a"] = {{"kind", "text"}, {"size", "SS10"}, {"holeExtra", 0.4}};
    json two = request_json(json::array({stone(10, 10, "a"), {{"x", 20}, {"y", 10}, {"color", 0},
                                                                {"owner70a", "t65-a"}, {"size70a", "SS10"},
                                                                {"id70a", "b"}}}),
                            "materials", frame(), layers({{"#00ff00", false}}));
    two["model"] = record;
    auto split = run(two);
    ASSERT_TRUE(split) << reason(split);
    EXPECT_EQ(test::compact(*split),
              R"([{"color":"#00ff00","holeMM":3.0,"quantity":1,"size":"SS10"},{"color":"#00ff00","holeMM":3.2,"quantity":1,"size":"SS10"}])");

    json float_color = stone(10, 10, "a");
    // A layer index has to be stored as an integer. 1.0 is refused although layer 1 exists, with
    // the same sentence as an index past the last layer.
    float_color["color"] = 1.0;
    EXPECT_EQ(reason(run(request_json(json::array({float_color}), "materials", frame(), layers({{"#000000", false}, {"#111111", false}})))),
              "Invalid mixed-size color layer");
    EXPECT_EQ(reason(run(request_json(json::array({stone(10, 10, "a", 2)}), "materials", frame(), layers({{"#000000", false}})))),
              "Invalid mixed-size color layer");
}

TEST(MixedSizeValidation, CuttingPreview) {
    const json points = json::array({stone(10.2, 10, "a", 0), stone(20, 10, "b", 1), stone(30, 10, "c", 0)});
    // Mirroring takes each x from the width: 100 - 10.2 = 89.8 and 100 - 30 = 70, with y
    // unchanged. Stone b is on the hidden layer and is left out. Numbers are written without
    // trailing zeros, so the hole reads 3 here and 3.0 in the JSON reports.
    auto svg = run(request_json(points, "svg", frame(100, 80, 0.6), layers({{"#FF0000", false}, {"#00ff00", true}}), true));
    ASSERT_TRUE(svg) << reason(svg);
    ASSERT_TRUE(svg->is_string());
    EXPECT_EQ(svg->get<std::string>(),
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100mm\" height=\"80mm\" viewBox=\"0 0 100 80\">"
              "<desc>Durid70U experimental. Minimum hole-edge gap 0.6 mm. Do not scale cutting holes.</desc>"
              "<g fill=\"#ff0000\" data-size=\"SS10\" data-hole-mm=\"3\">"
              "<circle data-stone-id=\"a\" cx=\"89.8\" cy=\"10\" r=\"1.5\"/>"
              "<circle data-stone-id=\"c\" cx=\"70\" cy=\"10\" r=\"1.5\"/></g></svg>");

    auto header = run(request_json(json::array({stone(10, 10, "a")}), "svg", frame(254, 190.5, 0.6),
                                   layers({{"#000000", false}})));
    ASSERT_TRUE(header) << reason(header);
    // Cutting at the first group leaves only the header, so this part checks how the frame size is
    // written, whole and fractional, apart from the stones.
    EXPECT_EQ(header->get<std::string>().substr(0, header->get<std::string>().find("<g ")),
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"254mm\" height=\"190.5mm\" viewBox=\"0 0 254 190.5\">"
              "<desc>Durid70U experimental. Minimum hole-edge gap 0.6 mm. Do not scale cutting holes.</desc>");

    EXPECT_EQ(reason(run(request_json(points, "svg", frame(), layers({{"#000000", true}, {"#111111", true}})))),
              "No visible stones.");
    // The preview runs the clearance check first and gives the failure text in place of a drawing.
    // At 2 mm apart, two holes of 3 mm overlap by 1 mm, which is the negative edge gap.
    EXPECT_EQ(reason(run(request_json(json::array({stone(10, 10, "a"), stone(12, 10, "b")}), "svg", frame(),
                                      layers({{"#000000", false}})))),
              "a and b: center distance 2.0000 mm; required 3.5000 mm. Hole-edge gap -1.0000 mm. Nothing was moved.");
}

TEST(MixedSizeValidation, MaterialsColourKeyIsUnicodeLowerCase) {
    // Page layers are not validated colours: letters beyond ASCII share a row with their lower case.
    const json points = json::array({stone(10, 10, "a", 0), stone(20, 10, "b", 1), stone(30, 10, "c", 2)});
    // The literals are split after the hex escapes because an escape takes in every hex digit that
    // follows, and B, C, b and c are all hex digits.
    auto rows = run(request_json(points, "materials", frame(),
                                 layers({{"\xC3\x84" "BC", false}, {"\xC3\xA4" "bc", false}, {"\xCE\xA3\xCE\x91", false}})));
    ASSERT_TRUE(rows) << reason(rows);
    EXPECT_EQ(test::compact(*rows), "[{\"color\":\"\xC3\xA4" "bc\",\"holeMM\":3.0,\"quantity\":2,\"size\":\"SS10\"},"
                                    "{\"color\":\"\xCF\x83\xCE\xB1\",\"holeMM\":3.0,\"quantity\":1,\"size\":\"SS10\"}]");
}

TEST(MixedSizeValidation, XmlEscape) {
    EXPECT_EQ(escape_xml_text("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
    // Text that looks like an entity is still plain text, so its ampersand is escaped again. The
    // ampersands of newly written entities must not be, as the first case shows.
    EXPECT_EQ(escape_xml_text("&amp;"), "&amp;amp;");
    EXPECT_EQ(escape_xml_text(""), "");
}

// What an XML parser makes of the preview: element names in document order, the number of
// top-level elements, and every attribute as (element, name, value) after entity decoding.
struct ParsedSvg {
    std::vector<std::string> elements;
    int roots = 0;
    int depth = 0;
    std::vector<std::tuple<std::string, std::string, std::string>> attributes;
    std::string error;
};

ParsedSvg parse_svg(const std::string& text) {
    ParsedSvg parsed;
    GMarkupParser parser{};
    // GLib takes C function pointers, so the lambdas capture nothing and reach the result through
    // the user data pointer. The name and value arrays run in parallel up to a null name and
    // belong to the parser, so the strings are copied during the callback.
    parser.start_element = [](GMarkupParseContext*, const gchar* name, const gchar** names, const gchar** values,
                              gpointer data, GError**) {
        auto& p = *static_cast<ParsedSvg*>(data);
        if (p.depth++ == 0) ++p.roots;
        p.elements.emplace_back(name);
        for (int i = 0; names[i] != nullptr; ++i) p.attributes.emplace_back(name, names[i], values[i]);
    };
    parser.end_element = [](GMarkupParseContext*, const gchar*, gpointer data, GError**) {
        --static_cast<ParsedSvg*>(data)->depth;
    };
    GMarkupParseContext* context = g_markup_parse_context_new(&parser, GMarkupParseFlags{}, &parsed, nullptr);
    GError* error = nullptr;
    // Ending the parse is a separate step that reports a document which stops with an element
    // still open. It is skipped when the first step has already failed, so the error is set at
    // most once.
    if (!g_markup_parse_context_parse(context, text.data(), static_cast<gssize>(text.size()), &error) ||
        !g_markup_parse_context_end_parse(context, &error)) {
        parsed.error = error != nullptr ? error->message : "parse failed";
        g_clear_error(&error);
    }
    // Freed on success and on failure alike, before the result that the callbacks wrote to is
    // returned.
    g_markup_parse_context_free(context);
    return parsed;
}

TEST(MixedSizeValidation, PreviewWritesOutsideTextAsText) {
    // Written without escaping, this identity would close its attribute and add a script element
    // and another circle. The element list below would then be longer than five names.
    const std::string id = "x\"/><script>alert(1)</script><circle a=\"";
    // The colour is in lower case already, because the preview writes colours in lower case and
    // the comparison below expects the value unchanged.
    const std::string color = "#ff0000\" onload=\"x";
    json hostile = json::array({stone(10, 10, id, 0), stone(20, 10, "it's & <b>", 0)});
    json l = json::array({{{"color", color}, {"hidden", false}}});
    json v = request_json(hostile, "svg", frame(), l);
    auto svg = run(v);
    ASSERT_TRUE(svg) << reason(svg);
    const ParsedSvg parsed = parse_svg(svg->get<std::string>());
    // The parse has to succeed before the other checks mean anything, since a parse that broke off
    // would leave a short list of elements.
    ASSERT_EQ(parsed.error, "") << svg->get<std::string>();
    EXPECT_EQ(parsed.roots, 1);
    // Both stones have the same layer, size and hole, so they share one group.
    EXPECT_EQ(parsed.elements, (std::vector<std::string>{"svg", "desc", "g", "circle", "circle"}));
    std::vector<std::string> ids;
    for (const auto& [element, name, value] : parsed.attributes) {
        if (name == "data-stone-id") ids.push_back(value);
        if (element == "g" && name == "fill") {
            EXPECT_EQ(value, color);
        }
        if (element == "g" && name == "data-size") {
            EXPECT_EQ(value, "SS10");
        }
    }
    // The parser decodes entities, so getting the original identities back, in request order,
    // shows that escaping neither lost nor doubled anything.
    EXPECT_EQ(ids, (std::vector<std::string>{id, "it's & <b>"}));

    // A stone's own size name is checked against the twelve names before it reaches the file.
    json named = stone(10, 10, "a");
    // Sizes go by a fixed list of names, so an unknown one is an error and is not escaped and
    // written.
    named["size70a"] = "SS10\"><x";
    EXPECT_EQ(reason(run(request_json(json::array({named}), "svg", frame(), l))), "Unsupported stone size.");

    // Values a valid project holds are written byte for byte as the templates give them.
    auto plain = run(request_json(json::array({stone(10, 10, "s70a-12")}), "svg", frame(),
                                  layers({{"#a1b2c3", false}})));
    ASSERT_TRUE(plain) << reason(plain);
    EXPECT_EQ(plain->get<std::string>(),
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100mm\" height=\"80mm\" viewBox=\"0 0 100 80\">"
              "<desc>Durid70U experimental. Minimum hole-edge gap 0.5 mm. Do not scale cutting holes.</desc>"
              "<g fill=\"#a1b2c3\" data-size=\"SS10\" data-hole-mm=\"3\">"
              "<circle data-stone-id=\"s70a-12\" cx=\"10\" cy=\"10\" r=\"1.5\"/></g></svg>");
}

}  // namespace
}  // namespace corv
