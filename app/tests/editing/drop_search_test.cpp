// The drop trigonometry, vacancy scoring, the slot search and the stateless validation.

#include "editing/drop_search.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/exact_trig.hpp"
#include "common/physical_fixture.hpp"
#include "common/reason.hpp"
#include "editing/drop_checks.hpp"
#include "editing/drop_fixture.hpp"
#include "editing/drop_trig.hpp"
#include "editing/drop_vacancy.hpp"
#include "editing/drop_validation.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using test::reason;

using testing::at;
using testing::drop_settings;

OrdinaryDropContext search_context(const json& points, const PhysicalSettings& s = drop_settings(),
                               std::string_view profile = "", CancelFlag cancel = make_cancel_flag()) {
    return testing::drop_context_of(points, {}, s, profile, std::move(cancel));
}

std::string number_or_reason(const std::expected<double, std::string>& r) {
    if (!r) return r.error();
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", *r);
    return buffer;
}

TEST(DropTrig, BothPaths) {
    const OrdinaryDropContext fdlibm = search_context(json::array());
    const OrdinaryDropContext exact = search_context(json::array(), drop_settings(), "v8-rounded-static-rgb-v1");
    const double six_pi = 18.84955592153876;
    struct Case {
        const char* what;
        std::expected<double, std::string> off;
        std::expected<double, std::string> on;
        std::string expected_off;
        std::string expected_on;
    };
    const Case cases[] = {
        {"sin 0", drop_sin(fdlibm, 0.0), drop_sin(exact, 0.0), "0", "0"},
        {"sin -0", drop_sin(fdlibm, -0.0), drop_sin(exact, -0.0), "-0", "-0"},
        {"sin 1e-9", drop_sin(fdlibm, 1e-9), drop_sin(exact, 1e-9), "1.0000000000000001e-09",
         "1.0000000000000001e-09"},
        {"cos 0", drop_cos(fdlibm, 0.0), drop_cos(exact, 0.0), "1", "1"},
        {"cos 1e-9", drop_cos(fdlibm, 1e-9), drop_cos(exact, 1e-9), "1", "1"},
        {"sin 6 pi", drop_sin(fdlibm, six_pi), drop_sin(exact, six_pi), "-7.3478807948841188e-16",
         number_or_reason(exact_sin(six_pi))},
        {"cos 6 pi", drop_cos(fdlibm, six_pi), drop_cos(exact, six_pi), "1", number_or_reason(exact_cos(six_pi))},
        {"cos 0.1", drop_cos(fdlibm, 0.1), drop_cos(exact, 0.1), "0.99500416527802571", "0.99500416527802582"},
        {"sin 2.5", drop_sin(fdlibm, 2.5), drop_sin(exact, 2.5), "0.59847214410395644", "0.59847214410395655"},
        {"cos NaN", drop_cos(fdlibm, NAN), drop_cos(exact, NAN), "nan", "Unsupported color-policy cosine domain"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(number_or_reason(c.off), c.expected_off) << c.what;
        EXPECT_EQ(number_or_reason(c.on), c.expected_on) << c.what;
    }
    EXPECT_TRUE(std::signbit(*drop_sin(fdlibm, -0.0)));
}

TEST(DropTrig, ExactArccosineThroughTheCache) {
    const OrdinaryDropContext context = search_context(json::array(), drop_settings(), "v8-rounded-static-rgb-v1");
    const auto acos = [&](double x) { return number_or_reason(cached_exact_trig(context, DropTrigKind::arccosine, x)); };
    EXPECT_EQ(acos(0), "1.5707963267948966");
    EXPECT_EQ(acos(0.5), "1.0471975511965979");
    EXPECT_EQ(acos(0.9999999999999999), "1.4901161193847656e-08");
    EXPECT_EQ(acos(1), "0");
    EXPECT_EQ(acos(-1), "3.1415926535897931");
    EXPECT_EQ(acos(1.0000000000000002), "Unsupported color-policy acos domain");
    EXPECT_EQ(acos(1.0000000000000002), "Unsupported color-policy acos domain");
    auto stats = read_drop_trig_stats(*context.trig);
    EXPECT_EQ(stats->entries, 5u);  // failures are not kept
    EXPECT_EQ(stats->misses, 7u);
    EXPECT_EQ(acos(0.5), "1.0471975511965979");
    stats = read_drop_trig_stats(*context.trig);
    EXPECT_EQ(stats->hits, 1u);
    EXPECT_EQ(stats->misses, 7u);
}

TEST(DropVacancy, SpreadSupportAndRadii) {
    struct Case {
        const char* what;
        json points;
        bool supported;
    };
    const Case cases[] = {
        {"no neighbour", json::array(), false},
        {"one neighbour", json::array({at(53.51, 50)}), false},
        {"two on one ray", json::array({at(53.51, 50), at(54, 50)}), false},
        {"a right angle", json::array({at(53.51, 50), at(50, 53.51)}), true},
        {"opposite sides", json::array({at(53.51, 50), at(46.49, 50)}), true},
    };
    for (const char* profile : {"", "v8-rounded-static-rgb-v1"}) {
        for (const Case& c : cases) {
            const OrdinaryDropContext context = search_context(c.points, drop_settings(), profile);
            EXPECT_EQ(has_spread_support(context, at(50, 50)).value_or(!c.supported), c.supported)
                << c.what << " " << profile;
        }
    }
    const OrdinaryDropContext context = search_context(json::array());
    // Snap radius and pattern reach for D = 2.8 mm, pitch 3.51 mm.
    EXPECT_EQ(drop_snap_radius(2.8, 10), 0.8);
    EXPECT_EQ(drop_pattern_reach(context, 10), 1.8);
    EXPECT_DOUBLE_EQ(drop_pattern_reach(context, 1), 0.65 * 3.51);
    EXPECT_EQ(drop_pattern_reach(context, 1000), 0.7);

    std::uint64_t steps = kDropSearchStepBudget - 1;
    EXPECT_TRUE(charge_search_step(steps, context));
    EXPECT_EQ(reason(charge_search_step(steps, context)), "Native drop search cancelled or budget exceeded");
    const auto moved = translate_changes(std::vector<json>{json{{"x", 1}, {"y", 2}, {"color", 3}}}, 0.5, -0.5);
    EXPECT_EQ(moved[0], (json{{"x", 1.5}, {"y", 1.5}, {"color", 3}}));
}

TEST(DropVacancy, AnchorsOfAGroup) {
    using Anchors = std::vector<std::pair<double, double>>;
    struct Case {
        const char* what;
        std::vector<json> changes;
        Anchors anchors;
    };
    const Case cases[] = {
        {"four changes are all anchors", {at(5, 5), at(1, 9), at(7, 1), at(2, 2)}, {{5, 5}, {1, 9}, {7, 1}, {2, 2}}},
        // First, last, smallest x, smallest y; of equal values the later change wins.
        {"five changes", {at(5, 5), at(1, 9), at(1, 3), at(7, 1), at(2, 1)}, {{5, 5}, {2, 1}, {1, 3}, {2, 1}}},
        {"the first is smallest", {at(0, 0), at(1, 9), at(3, 3), at(7, 1), at(2, 4)}, {{0, 0}, {2, 4}, {0, 0}, {0, 0}}},
    };
    for (const Case& c : cases) EXPECT_EQ(pattern_anchors(c.changes), c.anchors) << c.what;
}

TEST(DropVacancy, OnlyTheBest48CandidatesAreTried) {
    // Every candidate but the one 10 mm to the right leaves the new stone on the layout stone.
    const OrdinaryDropContext context = search_context(json::array({at(50, 50)}));
    const std::vector<json> change = {at(50, 50)};
    const auto candidates_with_fit_at = [](std::size_t fit, std::size_t count) {
        std::vector<PatternCandidate> out;
        for (std::size_t i = 0; i < count; ++i) {
            out.push_back({i == fit ? 10.0 : 0.01 * static_cast<double>(i), 0, static_cast<double>(i), 0, 1, 3});
        }
        return out;
    };
    std::uint64_t steps = 0;
    auto tried = try_pattern_candidates(context, change, candidates_with_fit_at(47, 49), 1.8, steps);
    ASSERT_TRUE(tried && *tried);
    EXPECT_EQ((**tried)["offset"], (json{{"x", 10.0}, {"y", 0.0}}));
    EXPECT_EQ((**tried)["radius"], 1.8);
    EXPECT_EQ((**tried)["support"].dump(), "3");
    EXPECT_EQ(steps, 48u);
    steps = 0;
    auto never = try_pattern_candidates(context, change, candidates_with_fit_at(48, 49), 1.8, steps);
    ASSERT_TRUE(never);
    EXPECT_FALSE(*never);
    EXPECT_EQ(steps, 48u);
}

// A square lattice at the SS10 pitch on the 0.0001 mm grid, with the stone at (row, column) taken
// out.
json lattice_with_hole(int hole_row, int hole_column) {
    json points = json::array();
    for (int row = 0; row < 12; ++row) {
        for (int column = 0; column < 12; ++column) {
            if (row == hole_row && column == hole_column) continue;
            points.push_back(at((15'000 + column * 35'100) / 10000.0, (15'000 + row * 35'100) / 10000.0));
        }
    }
    return points;
}

TEST(DropSearch, NewStoneSnapsIntoTheLatticeVacancy) {
    const json points = lattice_with_hole(5, 5);
    const double hole_x = (15'000 + 5 * 35'100) / 10000.0;
    const double hole_y = hole_x;
    const std::vector<json> request = {json{{"x", hole_x + 0.8}, {"y", hole_y}, {"color", 1}}};
    const OrdinaryDropContext context = search_context(points);
    auto reply = search_drop_slot(context, request, 10);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["kind"], "snap") << reply->dump();
    EXPECT_EQ((*reply)["search"], "pattern vacancy");
    EXPECT_EQ((*reply)["changes"][0]["x"], hole_x);
    EXPECT_EQ((*reply)["changes"][0]["y"], hole_y);
    EXPECT_EQ((*reply)["changes"][0]["color"], 1);
    EXPECT_NEAR((*reply)["offset"]["x"].get<double>(), -0.8, 1e-12);
    EXPECT_EQ((*reply)["offset"]["y"], 0.0);
    EXPECT_EQ((*reply)["support"], 4);
    EXPECT_EQ((*reply)["requested"], json(request));
    // The same request on the same context: the same bytes.
    auto again = search_drop_slot(context, request, 10);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->dump(), reply->dump());

    CancelFlag cancel = make_cancel_flag();
    const OrdinaryDropContext cancelled = search_context(points, drop_settings(), "", cancel);
    raise_cancel_flag(cancel);
    EXPECT_EQ(reason(search_drop_slot(cancelled, request, 10)), "Native drop cancelled");
    // The search itself reports its own sentence once it meets the flag at a step.
    std::uint64_t steps = 0;
    EXPECT_EQ(reason(find_pattern_vacancy(cancelled, request, 10, steps)),
              "Native drop search cancelled or budget exceeded");
}

// A stone dropped a little past the frame, with nothing near it, is put back against the edge: the
// hole of a 3 mm hole may reach x = 198.5 in a 200 mm frame. A group is moved back as a whole, the
// stone past the edge landing on it. The snap radius at zoom 4 is 1.4 mm.
TEST(DropSearch, AStoneDroppedPastTheFrameSnapsBackToTheEdge) {
    const OrdinaryDropContext context = search_context(json::array());
    struct Case {
        const char* what;
        std::vector<json> request;
        std::vector<std::pair<double, double>> placed;
    };
    const Case cases[] = {
        {"right", {at(199, 80)}, {{198.5, 80}}},
        {"bottom", {at(80, 199.9)}, {{80, 198.5}}},
        {"left", {at(0.5, 80)}, {{1.5, 80}}},
        {"corner", {at(199.3, 0.7)}, {{198.5, 1.5}}},
        {"group", {at(199.25, 50), at(190, 50)}, {{198.5, 50}, {189.25, 50}}},
    };
    for (const Case& c : cases) {
        auto reply = search_drop_slot(context, c.request, 4);
        ASSERT_TRUE(reply) << c.what << ": " << reply.error();
        ASSERT_NE((*reply)["kind"], "invalid") << c.what << ": " << reply->dump();
        ASSERT_EQ((*reply)["changes"].size(), c.placed.size()) << c.what;
        for (std::size_t i = 0; i < c.placed.size(); ++i) {
            EXPECT_NEAR((*reply)["changes"][i]["x"].get<double>(), c.placed[i].first, 1e-9) << c.what << " " << i;
            EXPECT_NEAR((*reply)["changes"][i]["y"].get<double>(), c.placed[i].second, 1e-9) << c.what << " " << i;
        }
        std::vector<json> placed;
        for (const json& change : (*reply)["changes"]) placed.push_back(change);
        auto fits = check_drop_selection(context, placed);
        ASSERT_TRUE(fits) << fits.error();
        EXPECT_TRUE(*fits) << c.what << ": the placed stones pass the drop's own check";
    }
    // Further out than the snap radius it stays refused.
    const std::vector<json> far_request = {at(200.5, 80)};
    auto far = search_drop_slot(context, far_request, 4);
    ASSERT_TRUE(far) << far.error();
    EXPECT_EQ((*far)["kind"], "invalid");
}

TEST(DropSearch, ContractAndReplies) {
    const OrdinaryDropContext empty = search_context(json::array());
    const auto kind_of = [](const std::expected<json, std::string>& r) {
        return r ? (*r)["kind"].get<std::string>() : r.error();
    };
    const std::string contract(kDropSearchContractText);
    const std::vector<json> one = {at(20, 20)};
    for (const double zoom : std::vector<double>{NAN, -0.001, INFINITY, 1'000'000.5}) {
        EXPECT_EQ(kind_of(resolve_drop_slot(empty, one, zoom)), contract) << zoom;
    }
    for (const double zoom : {0.0, -0.0, 1'000'000.0}) EXPECT_EQ(kind_of(resolve_drop_slot(empty, one, zoom)), "valid");
    EXPECT_EQ(kind_of(resolve_drop_slot(empty, std::vector<json>(50'001, at(20, 20)), 10)), contract);
    EXPECT_EQ(kind_of(resolve_drop_slot(empty, std::vector<json>{at(1200.0001, 20)}, 10)), contract);
    EXPECT_EQ(kind_of(resolve_drop_slot(empty, std::vector<json>{json{{"x", 5000}}}, 10)), "invalid");

    auto valid = resolve_drop_slot(empty, one, 10);
    EXPECT_EQ((*valid)["offset"].dump(), R"({"x":0,"y":0})");
    EXPECT_EQ((*valid)["radius"], 0.8);
    auto none = search_drop_slot(empty, std::vector<json>{}, 10);
    EXPECT_EQ(none->dump(), R"({"changes":[],"kind":"valid","offset":{"x":0,"y":0},"radius":0.8,"requested":[]})");

    // Rounding of the preview, and the residue it reports as the offset.
    auto rounded = search_drop_slot(empty, std::vector<json>{at(10.12345, 20), at(30.12344, 20)}, 10);
    EXPECT_EQ((*rounded)["changes"][0]["x"], 10.1235);
    EXPECT_EQ((*rounded)["changes"][1]["x"], 30.1234);
    EXPECT_NEAR((*rounded)["offset"]["x"].get<double>(), 0.00005, 1e-9);
    EXPECT_EQ((*rounded)["requested"][0]["x"], 10.12345);
    PhysicalSettings fine = drop_settings();
    fine.width = 200.00001;
    auto kept = search_drop_slot(search_context(json::array(), fine), std::vector<json>{at(10.123456, 20)}, 10);
    EXPECT_EQ((*kept)["changes"][0]["x"], 10.123456);
}

TEST(DropSearch, BlockersAndReasons) {
    // Hole 1.99 mm, gap 0.51 mm: pitch 2.5 mm; the snap range at this zoom finds nothing.
    const PhysicalSettings s = drop_settings(1.79, 0.2, 0.51);
    const double zoom = 1'000'000;
    struct Case {
        const char* what;
        json points;
        json change;
        std::string reason;
        std::size_t blockers;
    };
    const double edge = 2.5 - 0.0002;
    // Four neighbours at pitch - 0.0002 on either side and above and below: no place within the
    // snap range is a pitch from all four.
    const json ringed = json::array({at(0, 50), at(2 * edge, 50), at(edge, 50 - edge), at(edge, 50 + edge)});
    const Case cases[] = {
        {"nearest blocker", json::array({at(50, 50), at(50.5, 48.2)}), at(50.7, 50),
         "Cannot place here: bead 1 leaves 0.70 mm; required 2.50 mm. Highlighted neighbors block this target. "
         "No safe nearby slot found.",
         2},
        {"outside the frame", json::array({at(1.5, 50)}), at(0.5, 50),
         "Outside the design bounds. No valid slot found within snap range.", 1},
        {"neighbours at pitch - 0.0002", ringed, at(edge, 50), "No valid slot found within snap range.", 0},
    };
    for (const Case& c : cases) {
        const OrdinaryDropContext context = search_context(c.points, s);
        auto reply = search_drop_slot(context, std::vector<json>{c.change}, zoom);
        ASSERT_TRUE(reply) << c.what << ": " << reply.error();
        EXPECT_EQ((*reply)["kind"], "invalid") << c.what;
        EXPECT_EQ((*reply)["reason"], c.reason) << c.what;
        EXPECT_EQ((*reply)["blockers"].size(), c.blockers) << c.what;
    }
    const OrdinaryDropContext context = search_context(cases[0].points, s);
    auto reply = search_drop_slot(context, std::vector<json>{cases[0].change}, zoom);
    const json& first = (*reply)["blockers"][0];
    EXPECT_EQ(first["id"], 0);
    EXPECT_NEAR(first["distance"].get<double>(), 0.7, 1e-12);
    EXPECT_NEAR(first["shortfall"].get<double>(), 1.8, 1e-12);
}

// A stone dropped short of the pitch (3.51 mm) from a lone neighbour, with no lattice to snap into,
// is put where the exact pair test first admits it, exactly one pitch away, within the snap radius
// (0.8 mm at zoom 10). On a slant the place a pitch away may round inside it on the 0.0001 mm grid;
// the stone then stands at the first place past it that rounds clear.
TEST(DropSearch, AStoneDroppedShortOfTheLeastDistanceIsPutAtIt) {
    PhysicalSettings fine = drop_settings();
    fine.width = 200.00001;  // a fifth decimal: centres are judged as given, not on the grid
    const double pitch = 3.51;
    // 3.2 mm from (50, 50), a little off its row: the place a pitch that way rounds to (53.5091,
    // 50.0779) on the grid, inside the pitch.
    const json slant = at(53.1992, 50.071);
    struct Case {
        const char* what;
        json change;
        PhysicalSettings settings;
        double least, most;  // the distance to the neighbour after the drop
    };
    const Case cases[] = {
        {"along a row", at(53.2, 50), drop_settings(), pitch, pitch},
        {"along a column, from past the neighbour", at(50, 46.9), drop_settings(), pitch, pitch},
        {"on a slant, on the grid", slant, drop_settings(), pitch + 0.0000001, pitch + 0.0002},
        {"on a slant, as given", slant, fine, pitch, pitch + 0.000001},
    };
    for (const Case& c : cases) {
        const OrdinaryDropContext context = search_context(json::array({at(50, 50)}), c.settings);
        auto reply = search_drop_slot(context, std::vector<json>{c.change}, 10);
        ASSERT_TRUE(reply) << c.what << ": " << reply.error();
        ASSERT_EQ((*reply)["kind"], "snap") << c.what << ": " << reply->dump();
        EXPECT_EQ((*reply)["search"], "constraint intersections") << c.what;
        EXPECT_EQ((*reply)["radius"], 0.8) << c.what;
        const json& placed = (*reply)["changes"][0];
        const double d = std::hypot(placed["x"].get<double>() - 50, placed["y"].get<double>() - 50);
        EXPECT_GE(d, c.least - 1e-12) << c.what;
        EXPECT_LE(d, c.most + 1e-12) << c.what;
        auto fits = check_drop_selection(context, std::vector<json>{placed});
        ASSERT_TRUE(fits) << fits.error();
        EXPECT_TRUE(*fits) << c.what << ": the placed stone passes the drop's own check";
    }
}


// A stone dropped on a slant just short of the pitch from a lone neighbour is put a pitch away, and
// what the reply gives is what the check judged: on the 0.0001 mm grid when the check rounds, as
// found otherwise. The stone as placed then becomes a layout stone, which the exact test reads as it
// stands, and the neighbour must still be free to stay where it is. Hole diameters of an odd number
// of units and settings with a fifth decimal are judged as given; a gap below its floor gives way to
// the floor, so its fifth decimal does not keep the check off the grid.
TEST(DropSearch, AStonePlacedOnASlantStandsWhereItWasJudged) {
    PhysicalSettings fifth_decimal = drop_settings();
    fifth_decimal.width = 200.00001;
    struct Case {
        const char* what;
        PhysicalSettings settings;
        bool on_grid;
    };
    const Case cases[] = {
        {"even hole, on the grid", drop_settings(2.8, 0.2, 0), true},
        {"hole of an odd number of units", drop_settings(2.8001, 0.2, 0), false},
        {"hole allowance of an odd number of units", drop_settings(2.8, 0.2001, 0.6), false},
        {"width with a fifth decimal", fifth_decimal, false},
        {"gap with a fifth decimal below its floor", drop_settings(2.8, 0.2, 0.12345), true},
    };
    const json neighbour = at(50, 50);
    // 3.3 mm from the neighbour: the place a pitch that way is not on the grid.
    const std::vector<json> request{at(53.2953, 50.1751)};
    for (const Case& c : cases) {
        const OrdinaryDropContext context = search_context(json::array({neighbour}), c.settings);
        auto reply = search_drop_slot(context, request, 10);
        ASSERT_TRUE(reply) << c.what << ": " << reply.error();
        ASSERT_EQ((*reply)["kind"], "snap") << c.what << ": " << reply->dump();
        const json& placed = (*reply)["changes"][0];
        const double x = placed["x"].get<double>();
        const double y = placed["y"].get<double>();
        EXPECT_EQ(x == round_to_4_decimals(x) && y == round_to_4_decimals(y), c.on_grid) << c.what << ": " << placed;
        EXPECT_NEAR(std::hypot(x - 50, y - 50), context.pitch, 0.0001) << c.what;

        const OrdinaryDropContext after = testing::drop_context_of(json::array({neighbour, placed}), {0}, c.settings);
        auto stays = check_drop_selection(after, std::vector<json>{neighbour});
        ASSERT_TRUE(stays) << c.what << ": " << stays.error();
        EXPECT_TRUE(*stays) << c.what << ": the neighbour stays clear of the stone at " << placed;
    }
}


// Two stones a pitch apart in a row, dropped short of a lone neighbour, are moved as a group until
// the first stands a pitch from it. The search's translation is off the grid, so both moved centres
// are judged, and kept, rounded: the second must be judged against the first where it is kept,
// where the pair stands a pitch apart, and not against its plain sum, which the first's rounding
// may leave a hair closer.
TEST(DropSearch, AGroupAPitchApartIsMovedOnAsAWhole) {
    const OrdinaryDropContext context = search_context(json::array({at(50, 50)}));
    const double pitch = 3.51;
    struct Case {
        const char* what;
        double x, y;  // the first stone as requested; the second stands a pitch to its right
    };
    const Case cases[] = {
        {"along a row", 53.2, 50},
        {"on a slant", 53.2759, 50.3983},
        {"on a steeper slant", 52.7297, 51.8543},
        {"on a slant past the diagonal", 51.6793, 52.8407},
    };
    for (const Case& c : cases) {
        const std::vector<json> request{at(c.x, c.y), at(c.x + pitch, c.y)};
        auto reply = search_drop_slot(context, request, 10);
        ASSERT_TRUE(reply) << c.what << ": " << reply.error();
        ASSERT_EQ((*reply)["kind"], "snap") << c.what << ": " << reply->dump();
        const json& first = (*reply)["changes"][0];
        const json& second = (*reply)["changes"][1];
        EXPECT_NEAR(std::hypot(first["x"].get<double>() - 50, first["y"].get<double>() - 50), pitch, 0.0001)
            << c.what;
        const std::vector<json> placed{first, second};
        const OrdinaryDropContext after =
            testing::drop_context_of(json::array({at(50, 50), first, second}), {0, 2}, drop_settings());
        auto stays = check_drop_selection(after, std::vector<json>{at(50, 50), second});
        ASSERT_TRUE(stays) << c.what << ": " << stays.error();
        EXPECT_TRUE(*stays) << c.what << ": the pair as kept stands clear, at " << json(placed);
    }
}

// A group accepted where it was dropped is answered rounded to the grid, as a search's is, so
// it must be judged where it will be kept: a first stone off the grid rounds towards the second,
// and the pair as kept would stand a hair inside the pitch although the second, judged against the
// first's plain numbers, cleared it. Kept so, the next check of either stone refuses it where it is.
TEST(DropSearch, AGroupAcceptedAsDroppedStandsClearWhereItIsKept) {
    const OrdinaryDropContext context = search_context(json::array({at(150, 150)}));
    struct Case {
        const char* what;
        json first, second;
    };
    const Case cases[] = {
        {"a slant of 7 degrees", at(20.00004, 20.00004), at(16.5162, 19.572)},
        {"a slant of 14 degrees", at(20.00004, 20.00004), at(16.5942, 19.1512)},
        {"a slant of 28 degrees", at(20.00004, 20.00004), at(16.9008, 18.3523)},
    };
    for (const Case& c : cases) {
        auto reply = search_drop_slot(context, std::vector<json>{c.first, c.second}, 10);
        ASSERT_TRUE(reply) << c.what << ": " << reply.error();
        if ((*reply)["kind"] == "invalid") continue;  // refusing is sound; standing too close is not
        const json& first = (*reply)["changes"][0];
        const json& second = (*reply)["changes"][1];
        const OrdinaryDropContext after =
            testing::drop_context_of(json::array({at(150, 150), first, second}), {2}, drop_settings());
        auto stays = check_drop_selection(after, std::vector<json>{second});
        ASSERT_TRUE(stays) << c.what << ": " << stays.error();
        EXPECT_TRUE(*stays) << c.what << ": " << (*reply)["kind"] << " kept at " << json({first, second});
    }
}

TEST(DropSearch, EdgePassWithoutNearbyStonesOffersTheBoxPointsOnce) {
    // A frame as wide as one hole: the translation box is a few hundred-thousandths of a mm across.
    // Two changes on one spot never fit, so every kept box point is tried: offered nine times, tried
    // once per distinct key.
    const OrdinaryDropContext context = search_context(json::array(), test::physical(3, 3, 2.8, 0.2, 0, 100));
    struct Case {
        const char* what;
        double x;
        std::uint64_t steps;
    };
    const Case cases[] = {
        {"nine distinct points", 1.5, 9 + 9},
        // Left of the frame the box starts right of zero: the centre point falls on the left edge,
        // so three of the nine share their keys.
        {"centre on the edge", 1.4999, 9 + 6},
    };
    for (const Case& c : cases) {
        const std::vector<json> changes = {at(c.x, 1.5), at(c.x, 1.5)};
        std::uint64_t steps = 0;
        auto found = find_edge_vacancy(context, changes, 0.8, false, steps);
        ASSERT_TRUE(found) << c.what << ": " << found.error();
        EXPECT_FALSE(*found) << c.what;
        EXPECT_EQ(steps, c.steps) << c.what;
    }
}

// `obstacles` - 1 changes on a 9 mm grid whose left column stands 0.6 mm inside the frame. The first
// is held between two layout stones 2.9 mm to its right and 1.2 mm above and below it, which only
// a shift of 0.3985 mm to the left frees it from (where the two stones' pitch circles meet); every
// other change has one stone 3.2 mm to its right at a slightly different offset, so that each adds
// an obstacle of its own, and a shorter shift to the left frees it.
std::pair<json, std::vector<json>> obstacle_row_layout(int obstacles) {
    json points = json::array({at(2.1 + 2.9, 10 - 1.2), at(2.1 + 2.9, 10 + 1.2)});
    std::vector<json> changes = {at(2.1, 10)};
    for (int i = 1; i < obstacles - 1; ++i) {
        const double x = 2.1 + 9.0 * (i % 14);
        const double y = 10.0 + 9.0 * (i / 14);
        changes.push_back(at(x, y));
        points.push_back(at(x + 3.2 + 0.0001 * i, y));
    }
    return {points, changes};
}

TEST(DropSearch, RingSamplingAboveTheObstacleLimit) {
    // Up to 192 obstacles the plain pass offers the box points, the points on the obstacles' pitch
    // circles nearest to no shift and where two circles meet: the shift to where the first change's
    // two circles meet is found, the least that frees it. From 193 on the meetings are not offered;
    // the ring sampling offers points between the circles and finds the shortest ring that frees
    // the group (the fourth, 4/12 of the radius), shorter than the shift that puts the left column
    // against the frame's left edge (0.6 mm). A stone a full pitch past the radius from a change
    // is no obstacle the limit counts: its clearance circle just inside the pitch misses the radius.
    const double meeting = std::sqrt(3.51 * 3.51 - 1.2 * 1.2) - 2.9;
    struct Case {
        int obstacles;
        bool past_the_reach;  // one more stone, 1.4 + 3.51 mm above the first change
        const char* label;
        double shift;  // the length of the shift found
        double slack;  // how far past it rounding on the 0.0001 mm grid may leave it
    };
    const Case cases[] = {{192, false, "constraint intersections", meeting, 0.0001},
                          {192, true, "constraint intersections", meeting, 0.0001},
                          {193, false, "bounded local sampling", 1.4 * 4 / 12, 1e-9}};
    for (const Case& c : cases) {
        auto [points, changes] = obstacle_row_layout(c.obstacles);
        if (c.past_the_reach) points.push_back(at(2.1, 10 - (1.4 + 3.51)));
        SCOPED_TRACE(std::to_string(c.obstacles) +
                     (c.past_the_reach ? " obstacles and a stone past the reach" : " obstacles"));
        const OrdinaryDropContext context = search_context(points, test::physical(140, 140, 2.8, 0.2, 0, 100));
        auto reply = resolve_drop_slot(context, changes, 1);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ((*reply)["kind"], "snap") << c.obstacles;
        EXPECT_EQ((*reply)["radius"], 1.4) << c.obstacles;
        EXPECT_EQ((*reply)["search"], c.label) << c.obstacles;
        const double dx = (*reply)["offset"]["x"].get<double>(), dy = (*reply)["offset"]["y"].get<double>();
        EXPECT_GE(std::hypot(dx, dy), c.shift - 1e-9) << c.obstacles;
        EXPECT_LE(std::hypot(dx, dy), c.shift + c.slack) << c.obstacles;
        EXPECT_LT(dx, -0.39) << c.obstacles;
    }
}

json validation_argument(json changes, std::string operation = "check", json zoom = 10) {
    json request = {{"schema", 1},
                    {"algorithm", "ordinary-drop-home70w-v1"},
                    {"points", json::array({at(50, 50), at(60, 50)})},
                    {"ignore", json::array({0})},
                    {"changes", std::move(changes)},
                    {"options", {{"width", 100}, {"height", 100}, {"diameter", 2.8}, {"holeExtra", 0.2}, {"gap", 0}}},
                    {"zoom", std::move(zoom)},
                    {"operation", std::move(operation)}};
    return json{{"request", request}, {"protected", json::array({false, false})}};
}

std::string validate_text(const json& argument) {
    auto read = read_drop_validation(argument);
    if (!read) return read.error();
    auto reply = validate_drop(*read);
    return reply ? reply->dump() : reply.error();
}

TEST(DropValidation, Replies) {
    json schema_two = validation_argument(json::array());
    schema_two["request"]["schema"] = 2;
    schema_two["request"]["points"] = json::array({json{{"x", "bad"}}, at(1, 1)});
    json short_protected = validation_argument(json::array());
    short_protected["protected"] = json::array({false});
    json out_of_range = validation_argument(json::array());
    out_of_range["request"]["ignore"] = json::array({2});
    json flagged = validation_argument(json::array());
    flagged["protected"] = json::array({true, false});
    json unselected = validation_argument(json::array({at(50, 50)}));
    unselected["request"]["ignore"] = json::array();

    struct Case {
        const char* what;
        json argument;
        std::string expected;
    };
    const Case cases[] = {
        {"empty check", validation_argument(json::array()), R"({"home":null,"pass":true})"},
        {"empty operation", validation_argument(json::array(), ""), R"({"home":null,"pass":true})"},
        {"zoom -1", validation_argument(json::array(), "check", -1), "Unsupported drop zoom"},
        {"Check", validation_argument(json::array(), "Check"), "Unsupported native drop operation"},
        {"schema 2 before the layout", schema_two, "Unsupported ordinary drop contract"},
        {"protected one short", short_protected, "Protected or unknown stones cannot be moved"},
        {"ignore out of range", out_of_range, "Protected or unknown stones cannot be moved"},
        {"ignored stone protected", flagged, "Protected or unknown stones cannot be moved"},
        {"over its own place, ignored", validation_argument(json::array({at(50, 50)})), R"({"home":null,"pass":true})"},
        {"over its own place, not ignored", unselected, R"({"home":null,"pass":false})"},
        {"preview", validation_argument(json::array({at(20, 20)}), "preview"), ""},
    };
    for (const Case& c : cases) {
        const std::string got = validate_text(c.argument);
        if (c.expected.empty()) {
            EXPECT_TRUE(got.starts_with("{\"changes\"")) << c.what << ": " << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.what;
        }
    }
}

}  // namespace
}  // namespace corv
