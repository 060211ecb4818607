// Count-preserving redistribution over a Smart Repair context built in the test: a 60 x 60 mm
// square source ring on an 80 x 80 mm frame, one colour region, and a square lattice of stones
// 5 mm apart at a pitch of exactly 4 mm.

#include "repair/redistribution_area_balance.hpp"
#include "repair/redistribution_coverage.hpp"
#include "repair/redistribution_frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/json_equal.hpp"
#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/reason.hpp"
#include "repair/redistribution_fixture.hpp"
#include "repair/repair_fixture.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::home_stone;
using test::page_round_trip;
using test::reason;
using test::redistribution_context;
using test::redistribution_ids;
using test::redistribution_lattice;
using test::redistribution_model;
using test::redistribution_options;
using test::RedistributionLattice;
using test::unchanged_identities;

const std::string kNotImproved =
    "No safe count-preserving improvement found. Try added stones, smaller stones or enlargement; original positions "
    "retained.";
const std::string kUnsupported =
    "Redistribution requires source-backed Filled or Silhouette artwork with ordinary spacing.";
const std::string kCount = "Select 3\u201348 stones around one local gap.";
const std::string kCompact =
    "Select a compact two-dimensional patch around the gap; thin rows and large regions are preserved.";


std::string sentence_of(const std::expected<json, std::string>& r) { return r ? std::string() : r.error(); }

// A redistribution that found no improvement: no move, its sentence, the measures before and after
// alike and every stone where it was.
void expect_not_improved(const json& got, const std::vector<json>& stones) {
    EXPECT_TRUE(got["moves"].empty());
    EXPECT_EQ(got["reasons"], json::array({kNotImproved}));
    const json& r = got["redistribution"];
    EXPECT_EQ(r["beforeSquaredDistance"], r["afterSquaredDistance"]);
    EXPECT_EQ(r["beforeEmptyRadiusMM"], r["afterEmptyRadiusMM"]);
    EXPECT_TRUE(json_equal_exact(got["stones"], json(stones)));
}

TEST(Redistribution, PreconditionsTable) {
    const RedistributionLattice base = redistribution_lattice();
    struct Row {
        std::string label;
        std::function<void(std::vector<json>&, json&, json&, json&)> change;  // stones, settings, options, model
        std::string want;  // a sentence, or "" for: passes this check (no precondition sentence)
        std::string not_want = "";
    };
    const std::vector<Row> rows = {
        {"2 selected", [&](auto&, json& s, auto&, auto&) { s = redistribution_ids({base.at(5, 4), base.at(4, 5)}); }, kCount},
        {"49 selected",
         [&](auto&, json& s, auto&, auto&) {
             json ids = base.patch(2, 8);
             ids.push_back(base.at(9, 5));
             s = redistribution_ids(ids);
         },
         kCount},
        {"48 selected", [&](auto&, json& s, auto&, auto&) { s = redistribution_ids(base.patch(2, 8)); }, "", kCount},
        {"3 selected", [&](auto&, json& s, auto&, auto&) { s = redistribution_ids({base.at(5, 4), base.at(4, 5), base.at(6, 5)}); },
         "", kCount},
        {"no identity list", [&](auto&, json& s, auto&, auto&) { s = json::object(); },
         "Select stones surrounding the gap before opening Smart Repair."},
        {"a fractional identity", [&](auto&, json& s, auto&, auto&) { s["redistributionIds"][1] = 4.0; },
         "Redistribution selection expired"},
        {"a negative identity", [&](auto&, json& s, auto&, auto&) { s["redistributionIds"][1] = -1; },
         "Redistribution selection expired"},
        {"the stone count", [&](auto& st, json& s, auto&, auto&) { s["redistributionIds"][1] = st.size(); },
         "Redistribution selection expired"},
        {"one identity twice", [&](auto&, json& s, auto&, auto&) { s["redistributionIds"][1] = s["redistributionIds"][0]; },
         "Duplicate redistribution selection"},
        {"a single row",
         [&](auto&, json& s, auto&, auto&) { s = redistribution_ids({base.at(2, 5), base.at(3, 5), base.at(4, 5), base.at(6, 5)}); },
         kCompact},
        {"a box exactly 12 pitches wide",
         [&](auto& st, json& s, auto&, auto&) {
             st = {home_stone(16, 30), home_stone(64, 30), home_stone(40, 35)};
             s = redistribution_ids({0, 1, 2});
         },
         "", kCompact},
        {"a box exactly 1 pitch high",
         [&](auto& st, json& s, auto&, auto&) {
             st = {home_stone(30, 30), home_stone(40, 30), home_stone(35, 34)};
             s = redistribution_ids({0, 1, 2});
         },
         "", kCompact},
        {"spaceX 0", [&](auto&, auto&, json& o, auto&) { o["spaceX"] = 0; }, "", kUnsupported},
        {"spaceY as text", [&](auto&, auto&, json& o, auto&) { o["spaceY"] = "0.5"; }, "", kUnsupported},
        {"spaceX 0.5", [&](auto&, auto&, json& o, auto&) { o["spaceX"] = 0.5; }, kUnsupported},
        {"contour mode", [&](auto&, auto&, json& o, auto&) { o["mode"] = "contour"; }, kUnsupported},
        {"no prepared source", [&](auto&, auto&, auto&, json& m) { m = json(); }, kUnsupported},
        {"ambiguous colours", [&](auto&, auto&, auto&, json& m) { m["ambiguousColors"] = true; }, kUnsupported},
        {"a stone with its own size anywhere", [&](auto& st, auto&, auto&, auto&) { st.front()["radius"] = 1.5; },
         "Redistribution currently supports one stone size. Mixed-size artwork is preserved."},
        {"two colours in the selection",
         [&](auto& st, json& s, auto&, auto&) { st[s["redistributionIds"][3].get<std::size_t>()]["color"] = 1; },
         "Select stones from one color region for redistribution."},
        {"10,001 ring points",
         [&](auto&, auto&, auto&, json& m) {
             json ring = test::dense_square_path(10, 10, 70, 70, 60.0 / 2500);
             ring.push_back(test::repair_stone(10, 10.001));
             m["paths"] = json::array({ring});
         },
         "Source too complex for bounded local redistribution."},
        {"an existing overlap", [&](auto& st, auto&, auto&, auto&) { st.push_back(home_stone(16, 15)); },
         "Resolve existing spacing or frame conflicts before redistributing."},
    };
    for (const Row& row : rows) {
        std::vector<json> stones = base.stones;
        json settings = redistribution_ids(base.patch(3, 8));
        json options = redistribution_options();
        json model = redistribution_model();
        row.change(stones, settings, options, model);
        const SmartRepairSettings context = redistribution_context(options, model);
        const auto got = redistribute_r16_core(stones, context, settings);
        if (!row.want.empty()) {
            EXPECT_EQ(sentence_of(got), row.want) << row.label;
        } else {
            EXPECT_NE(sentence_of(got), row.not_want) << row.label;
            EXPECT_NE(sentence_of(got), "Redistribution selection expired") << row.label;
        }
    }
}

TEST(Redistribution, NoMovableStoneKeepsEveryPosition) {
    RedistributionLattice base = redistribution_lattice();
    const json ids = base.patch(3, 8);
    for (const json& id : ids) base.stones[id.get<std::size_t>()]["locked"] = true;
    const SmartRepairSettings context = redistribution_context();
    for (auto core : {&redistribute_r16_core, &redistribute_r15_core}) {
        auto got = core(base.stones, context, redistribution_ids(ids));
        ASSERT_TRUE(got) << reason(got);
        expect_not_improved(*got, base.stones);
    }
}

TEST(Redistribution, AreaBalanceFillsTheGapAndValidates) {
    const RedistributionLattice base = redistribution_lattice();
    const SmartRepairSettings context = redistribution_context();
    const json settings = redistribution_ids(base.patch(3, 8));
    auto got = redistribute_r16_core(base.stones, context, settings);
    ASSERT_TRUE(got) << reason(got);
    const json& proposal = *got;
    EXPECT_EQ(proposal["version"], "redistribute-r16-v1");
    EXPECT_EQ(proposal["reasons"],
              json::array({"Selected stones redistributed with unchanged count; sampled area balance and spatial "
                           "coverage improved. Review likeness before applying."}));
    const json& r = proposal["redistribution"];
    EXPECT_LT(r["afterCellAreaCV"].get<double>(), r["beforeCellAreaCV"].get<double>());
    EXPECT_LT(r["afterSquaredDistance"].get<double>(), r["beforeSquaredDistance"].get<double>());
    EXPECT_LT(r["afterEmptyRadiusMM"].get<double>(), r["beforeEmptyRadiusMM"].get<double>());
    EXPECT_EQ(r["maxMovementMM"].get<double>(), 5.0);
    EXPECT_EQ(proposal["additions"], json::array());
    EXPECT_EQ(proposal["removals"], json::array());
    EXPECT_EQ(proposal["applicationValidation"], (json{{"valid", true}}));
    EXPECT_EQ(proposal["stones"].size(), base.stones.size());
    const json& moves = proposal["moves"];
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(proposal["summary"]["moved"], moves.size());
    for (std::size_t k = 0; k < moves.size(); ++k) {
        if (k > 0) {
            EXPECT_LT(moves[k - 1]["id"].get<std::uint64_t>(), moves[k]["id"].get<std::uint64_t>());
        }
        EXPECT_GE(moves[k]["displacement"].get<double>(), 0.0);
    }
    EXPECT_TRUE(proposal["budget"].contains("iterations"));

    // Back from the page, numbers as a browser writes them: still valid, with an empty reason.
    const json ids = unchanged_identities(base.stones);
    auto valid = validate_redistribution_r16(base.stones, context, settings, page_round_trip(proposal), ids);
    ASSERT_TRUE(valid) << reason(valid);
    EXPECT_TRUE(valid->valid);
    EXPECT_EQ(redistribution_validation_json(*valid), (json{{"reason", ""}, {"valid", true}}));

    // Any stone of the design moved since: the proposal is stale.
    std::vector<json> moved = base.stones;
    moved.front()["x"] = 15.5;
    auto stale = validate_redistribution_r16(moved, context, settings, proposal, ids);
    ASSERT_TRUE(stale) << reason(stale);
    EXPECT_FALSE(stale->valid);
    EXPECT_EQ(stale->reason, "Redistribution proposal changed or expired; preview again.");

    // Identity lists one entry short, or the other generation's tag.
    json short_ids = ids;
    short_ids["proposed"].erase(short_ids["proposed"].size() - 1);
    for (const auto& [p, proof] : {std::pair{proposal, short_ids}, std::pair{json{{"version", "redistribute-r15-v1"}}, ids}}) {
        auto refused = validate_redistribution_r16(base.stones, context, settings, p, proof);
        ASSERT_TRUE(refused) << reason(refused);
        EXPECT_FALSE(refused->valid);
        EXPECT_EQ(refused->reason, "Redistribution metadata identity changed.");
    }
}

TEST(Redistribution, CoverageIsRepeatableAndValidatesThroughItsOwnTag) {
    const RedistributionLattice base = redistribution_lattice();
    const SmartRepairSettings context = redistribution_context();
    const json settings = redistribution_ids(base.patch(3, 8));
    auto first = redistribute_r15_core(base.stones, context, settings);
    ASSERT_TRUE(first) << reason(first);
    auto second = redistribute_r15_core(base.stones, context, settings);
    ASSERT_TRUE(second) << reason(second);
    EXPECT_TRUE(json_equal_exact(*first, *second));
    EXPECT_EQ((*first)["version"], "redistribute-r15-v1");
    EXPECT_EQ((*first)["redistribution"]["maxMovementMM"].get<double>(), 1.6);
    EXPECT_FALSE((*first)["redistribution"].contains("beforeCellAreaCV"));
    auto valid = validate_redistribution_r15(base.stones, context, settings, page_round_trip(*first), unchanged_identities(base.stones));
    ASSERT_TRUE(valid) << reason(valid);
    EXPECT_TRUE(valid->valid) << valid->reason;
}

TEST(Redistribution, CoverageStopsAtItsCandidateBudget) {
    // 48 movable stones that keep improving for more than one pass: the second pass meets the
    // budget.
    const RedistributionLattice base = redistribution_lattice();
    const SmartRepairSettings context = redistribution_context();
    auto got = redistribute_r15_core(base.stones, context, redistribution_ids(base.patch(2, 8)));
    ASSERT_TRUE(got) << reason(got);
    const json& budget = (*got)["budget"];
    EXPECT_EQ(budget["limited"], true) << budget.dump();
    EXPECT_EQ(budget["candidateTests"], 2049) << budget.dump();
}

TEST(Redistribution, AreaBalanceStillMovingInItsLastIterationIsLimited) {
    // No patch found keeps moving for 128 iterations: the steps toward the centroids of the
    // sampled cells settle within about 70 on every layout tried (lattices with holes, jittered
    // and graded rows, thousands of generated patches). The rule is shown with lower limits on the
    // gap fixture, which settles after a number of iterations whose last one moves nothing.
    const RedistributionLattice base = redistribution_lattice();
    const SmartRepairSettings context = redistribution_context();
    const json settings = redistribution_ids(base.patch(3, 8));
    auto full = redistribute_r16_core(base.stones, context, settings);
    ASSERT_TRUE(full) << reason(full);
    const auto settled = (*full)["budget"]["iterations"].get<std::uint64_t>();
    ASSERT_GT(settled, 2u);
    EXPECT_EQ((*full)["budget"]["limited"], false);
    struct Case {
        std::uint64_t limit;
        bool limited;
    } cases[] = {{1, true}, {settled - 1, true}, {settled, false}, {kAreaBalanceIterations, false}};
    for (const Case& c : cases) {
        auto got = redistribute_r16_with_limit(base.stones, context, settings, c.limit);
        ASSERT_TRUE(got) << reason(got);
        const json& budget = (*got)["budget"];
        EXPECT_EQ(budget["limited"], c.limited) << c.limit;
        EXPECT_EQ(budget["iterations"], std::min(c.limit, settled)) << c.limit;
    }
    auto motionless_last = redistribute_r16_with_limit(base.stones, context, settings, settled);
    ASSERT_TRUE(motionless_last);
    EXPECT_TRUE(json_equal_exact(*motionless_last, *full));
}

TEST(Redistribution, CoverageRevertsWhenTheEmptyRadiusHardlyFalls) {
    // The eight stones around the gap are locked, so no movable stone comes nearer to it than they
    // are: the largest empty radius cannot fall. The 27 movable stones still lower the summed
    // squared distances (every applied move does, and all three passes of 27 x 24 candidates ran,
    // which a pass without a move would have ended), yet the result is reverted.
    RedistributionLattice base = redistribution_lattice();
    for (int ky = 4; ky <= 6; ++ky)
        for (int kx = 4; kx <= 6; ++kx)
            if (!(kx == 5 && ky == 5)) base.stones[base.at(kx, ky)]["locked"] = true;
    auto got = redistribute_r15_core(base.stones, redistribution_context(), redistribution_ids(base.patch(3, 8)));
    ASSERT_TRUE(got) << reason(got);
    EXPECT_EQ((*got)["budget"]["candidateTests"], 3 * 27 * 24) << (*got)["budget"].dump();
    expect_not_improved(*got, base.stones);
}

TEST(Redistribution, CoverageCandidateWindowIncludesItsEdges) {
    // A box of 10..40 x 20..50 mm at a pitch of 5 mm: the reach is 0.4 x 5 = 2 mm exactly. The
    // search itself never comes that far (three passes of at most 0.12 pitch each), so the reach is
    // shown on its own.
    RedistributionFrame frame;
    frame.pitch = 5.0;
    frame.min_x = 10;
    frame.max_x = 40;
    frame.min_y = 20;
    frame.max_y = 50;
    const PlanePoint input{25, 35};
    struct Case {
        PlanePoint input;
        double x, y;
        bool allowed;
    } cases[] = {
        {{11, 30}, 10, 30, true},
        {{11, 30}, std::nextafter(10.0, 0.0), 30, false},
        {{39, 49}, 40, 50, true},
        {{39, 49}, 40, std::nextafter(50.0, 60.0), false},
        {{12, 21}, 12, 20, true},
        {input, 27, 35, true},
        {input, std::nextafter(27.0, 30.0), 35, false},
        {input, 25, 33, true},
        {input, 25, std::nextafter(33.0, 0.0), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(coverage_candidate_in_window(frame, c.input, c.x, c.y), c.allowed) << c.x << " " << c.y;
}

TEST(Redistribution, AreaBalanceGrid) {
    const double p = 4.0;
    EXPECT_EQ(area_balance_grid(3.0, 10, 10, p).spacing, p);
    EXPECT_EQ(area_balance_grid(9.0, 10, 10, p).spacing, 2 * p);
    EXPECT_EQ(area_balance_grid(6.0, 10, 10, p).spacing, 6.0);
    const AreaBalanceGrid widest = area_balance_grid(2 * p, 12 * p, p, p);
    EXPECT_EQ(widest.columns, 40u);
    EXPECT_EQ(widest.rows, 12u);
    const AreaBalanceGrid smallest = area_balance_grid(p, p, p, p);
    EXPECT_EQ(smallest.columns, 8u);
    EXPECT_EQ(smallest.rows, 8u);
}

TEST(Redistribution, CellAreasShareTiesAndNoOwnerIsInfinite) {
    const SmartRepairSettings context = redistribution_context();
    const std::vector<json> stones = {home_stone(30, 30), home_stone(40, 30), home_stone(35, 40)};
    auto index = index_repair_stones(stones, context);
    ASSERT_TRUE(index) << reason(index);
    const std::vector<std::uint64_t> selection = {0, 1, 2};
    // (35, 30) lies as near to stone 0 as to stone 1: half a sample each. Areas 1.5, 0.5, 1.
    const std::vector<PlanePoint> samples = {{35, 30}, {31, 30}, {35, 39}};
    auto cv = sampled_cell_area_cv(context, samples, *index, selection, context.pitch);
    ASSERT_TRUE(cv) << reason(cv);
    const double mean = 1.0;
    EXPECT_DOUBLE_EQ(*cv, std::sqrt((0.25 + 0.25 + 0.0) / 3) / mean);
    // Samples beyond every stone's reach are owned by nobody.
    const std::vector<PlanePoint> far = {{60, 60}, {62, 62}};
    auto none = sampled_cell_area_cv(context, far, *index, selection, context.pitch);
    ASSERT_TRUE(none) << reason(none);
    EXPECT_TRUE(std::isinf(*none));
}

TEST(Redistribution, CancelledBeforeAnything) {
    const RedistributionLattice base = redistribution_lattice();
    SmartRepairSettings context = redistribution_context();
    raise_cancel_flag(context.cancel);
    EXPECT_EQ(sentence_of(redistribute_r16_core(base.stones, context, redistribution_ids(base.patch(3, 8)))),
              "Smart Repair cancelled");
    auto v = validate_redistribution_r16(base.stones, context, redistribution_ids(base.patch(3, 8)), json::object(),
                                         unchanged_identities(base.stones));
    EXPECT_EQ(reason(v), "Smart Repair cancelled");
}

}  // namespace
}  // namespace corv
