// Exact drop clearance and the change checks: the floating-point screen and its margin, the exact
// frame and pair tests in both rounding modes, the frame cache, the change-set rules, the home
// proposal, and a comparison with a rational-arithmetic reference on random lattices.

#include "editing/drop_checks.hpp"

#include <cmath>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <gmpxx.h>
#include <gtest/gtest.h>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/reason.hpp"
#include "editing/drop_fixture.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using test::reason;

using testing::at;

using testing::drop_settings;

// Builds the context a check runs against. The indices in selected name layout stones that are
// being moved; they stop being obstacles, so a candidate may land on their old places.
OrdinaryDropContext context_of(const json& points, std::vector<std::uint64_t> selected = {},
                               const PhysicalSettings& s = drop_settings()) {
    return testing::drop_context_of(points, std::move(selected), s);
}

// One candidate through the frame pre-test and the clearance test against the context.
struct Probe {
    std::string answer;  // "true", "false", "outside" or a failure sentence
    // Tells which stage gave the answer: 0 means the frame pre-test or the floating-point screen
    // settled it before exact arithmetic was needed.
    std::uint64_t exact_tests = 0;
};

// Follows the order a drop is judged in: the cheap frame pre-test first, then the clearance test
// against the context's own index. A refusal of the clearance test comes back as its text, so a
// case can expect it like any other answer.
Probe probe(const OrdinaryDropContext& context, const json& candidate) {
    if (!is_drop_inside_frame(context, candidate)) return {"outside", 0};
    DropWorkCounter work;
    auto clear = check_stone_clearance(context, candidate, context.index, work);
    if (!clear) return {clear.error(), work.exact_tests};
    return {*clear ? "true" : "false", work.exact_tests};
}

TEST(DropClearance, ScreenExactTestAndFrame) {
    // SS10 settings: hole 3.0 mm, effective gap 0.51 mm, pitch 3.51 mm.
    const OrdinaryDropContext lattice = context_of(json::array({at(50, 50)}));
    PhysicalSettings small_hole = drop_settings(1.9, 0.2, 0.6);  // hole 2.1 mm, r = 1.05 mm
    const OrdinaryDropContext grid = context_of(json::array(), {}, small_hole);
    // The context named grid is built before this change. The fifth decimal in the width is all
    // that puts the next context in fine mode; the hole stays the same.
    small_hole.width = 200.00001;
    const OrdinaryDropContext fine = context_of(json::array(), {}, small_hole);
    // Guards the cases below: in grid mode the fine case would round 1.04996 to 1.05 and answer
    // true.
    ASSERT_EQ(fine.exact.mode, DropRoundingMode::fine);

    struct Case {
        const char* what;
        const OrdinaryDropContext& context;
        json candidate;
        std::string answer;
        std::uint64_t exact_tests;
    };
    // The two screen cases bracket the margin: a distance of 3.5099 is 0.0001 short and still goes
    // to the exact test, while 3.5097 is 0.0003 short and is refused with no exact test. The
    // diagonal uses 0.6 and 0.8, whose squares add up to 1, so its length is one pitch. The edge
    // cases have no layout stones and still count 1, so the counter covers the exact frame test as
    // well as stone pairs.
    const Case cases[] = {
        {"exactly one pitch", lattice, at(53.51, 50), "true", 1},
        {"pitch - 0.0001 passes the screen", lattice, at(53.5099, 50), "false", 1},
        {"pitch - 0.0003 fails at the screen", lattice, at(53.5097, 50), "false", 0},
        {"1.5 pitches away", lattice, at(50 + 1.5 * 3.51, 50), "true", 1},
        {"diagonal at the pitch", lattice, at(50 + 3.51 * 0.6, 50 + 3.51 * 0.8), "true", 1},
        {"hole touching the left edge", grid, at(1.05, 50), "true", 1},
        {"grid: rounded onto the edge", grid, at(1.04996, 50), "true", 1},
        {"grid: fails the pre-test", grid, at(1.04994, 50), "outside", 0},
        {"fine: not rounded", fine, at(1.04996, 50), "false", 1},
        {"right edge", grid, at(200 - 1.05, 50), "true", 1},
        {"beyond the right edge", grid, at(200 - 1.0499, 50), "outside", 0},
        {"not a number", grid, json{{"x", "1"}, {"y", 50}}, "outside", 0},
    };
    for (const Case& c : cases) {
        const Probe got = probe(c.context, c.candidate);
        EXPECT_EQ(got.answer, c.answer) << c.what;
        // Comparing the count as well as the answer catches a screen that lets through or stops
        // the wrong candidates even when the final answer stays right.
        EXPECT_EQ(got.exact_tests, c.exact_tests) << c.what;
    }
}

TEST(DropClearance, FrameCacheStopsGrowingAt330) {
    // A layout stone with seven decimals needs a frame of scale 8 beside the settings' scale 6.
    const json points = json::array({at(50.0000001, 50)});
    const OrdinaryDropContext fresh = context_of(points);
    OrdinaryDropContext full = context_of(points);
    // Building the context leaves one frame in the cache. The frame for the stone's longer
    // decimals is added only when a candidate first needs it.
    EXPECT_EQ(full.exact.frames->frames.size(), 1u);
    // Taken as a copy, so it stays valid while the loop below adds entries to the same container.
    const auto first = full.exact.frames->frames.begin()->second;
    // Fills the cache to its limit with copies under scales from 1000 up. The probes below need
    // far smaller scales, so they find no entry of their own and no room to add one.
    for (std::uint32_t scale = 1000; full.exact.frames->frames.size() < kMaxDropExactFrames; ++scale) {
        full.exact.frames->frames.emplace(scale, first);
    }
    for (const json& candidate : {at(53.51, 50), at(53.5101, 50), at(53.5099, 50)}) {
        // A full cache may cost time but must not change an answer: the frame that finds no room
        // still has to be worked out and used.
        EXPECT_EQ(probe(full, candidate).answer, probe(fresh, candidate).answer) << candidate.dump();
        EXPECT_EQ(full.exact.frames->frames.size(), kMaxDropExactFrames);
    }
    // The three probes share one added frame beside the first, so the cache grows per scale and
    // not per candidate.
    EXPECT_EQ(fresh.exact.frames->frames.size(), 2u);
    EXPECT_EQ(probe(fresh, at(53.51, 50)).answer, "false");  // 53.51 - 50.0000001 < 3.51
    EXPECT_EQ(probe(fresh, at(53.5101, 50)).answer, "true");
}

// A context without exact arithmetic can still refuse what the screen refuses. It must report its
// reason, and not guess, once a candidate gets past the screen.
TEST(DropClearance, UnavailableExactMath) {
    OrdinaryDropContext context = context_of(json::array({at(50, 50)}));
    // Mode and reason are set by hand on a context that was built normally, so the index and the
    // screen work as usual.
    context.exact.mode = DropRoundingMode::unavailable;
    context.exact.unavailable_reason = "Invalid physical settings.";
    // 2 mm from the stone is far below the 3.51 mm pitch, so the screen answers and the exact mode
    // is not consulted.
    EXPECT_EQ(probe(context, at(52, 50)).answer, "false");
    // 10 mm passes the screen. Only exact arithmetic could confirm it, so the stored reason
    // becomes the error.
    EXPECT_EQ(probe(context, at(60, 50)).answer, "Invalid physical settings.");
}

// A change set is judged in order: each change must clear the frame, the stones that are not
// selected and the changes before it. The order can therefore decide the answer.
TEST(DropChecks, ChangeSets) {
    const json points = json::array({at(50, 50), at(80, 80)});
    const OrdinaryDropContext context = context_of(points);
    // Index 0 is the stone at (50, 50), so this context treats that place as free.
    const OrdinaryDropContext moving = context_of(points, {0});
    // Off the grid: a fifth decimal in the width makes the checks judge centres as given.
    PhysicalSettings fine_settings = drop_settings();
    fine_settings.width = 200.00001;
    const OrdinaryDropContext fine = context_of(points, {}, fine_settings);
    ASSERT_EQ(fine.exact.mode, DropRoundingMode::fine);
    const OrdinaryDropContext fifth_decimal = context_of(json::array({at(50.00004, 50)}));
    // Folds the three outcomes into one text, so that a refusal cannot pass for a plain false.
    const auto check = [](const OrdinaryDropContext& c, std::vector<json> changes) {
        auto r = check_drop_selection(c, changes);
        return r ? (*r ? std::string("true") : std::string("false")) : r.error();
    };
    // The elements are not stones. Expecting the limit text and not false shows that the count is
    // tested before an element is read.
    std::vector<json> too_many(kMaxDropChanges + 1, json("not even a stone"));
    struct Case {
        const char* what;
        std::string got;
        std::string expected;
    };
    // The same two stones give different answers by order. With 20.00004 first it is kept as
    // given, and 23.51 - 20.00004 = 3.50996 is short. With 23.51 first, 20.00004 is the candidate,
    // is rounded to 20, and 3.51 is clear. The layout stone at 50.00004 works the same way on its
    // two sides: 46.49 is 3.51004 away, 53.51 only 3.50996.
    const Case cases[] = {
        {"empty", check(context, {}), "true"},
        {"50,001 changes", check(context, too_many), "Native drop selection limit exceeded"},
        {"first alone", check(context, {at(20, 20)}), "true"},
        {"second alone", check(context, {at(22, 20)}), "true"},
        {"both: closer than the pitch", check(context, {at(20, 20), at(22, 20)}), "false"},
        {"both: a pitch apart", check(context, {at(20, 20), at(23.51, 20)}), "true"},
        {"same centre twice", check(context, {at(20, 20), at(20, 20)}), "false"},
        // On the grid a candidate is rounded before its test, but an earlier change is met as the
        // copy the page keeps, never rounded: 20.00004 stays 3.50996 mm from 23.51. A caller that
        // keeps its stones rounded passes them rounded (judged_drop_change), and they are met there.
        {"short of a pitch from an earlier change as given", check(context, {at(20.00004, 20), at(23.51, 20)}),
         "false"},
        {"the later change rounded, the earlier as given", check(context, {at(23.51, 20), at(20.00004, 20)}), "true"},
        {"a pitch from an earlier change passed rounded",
         check(context, {judged_drop_change(context, at(20.00004, 20)), at(23.51, 20)}), "true"},
        {"off the grid, short of a pitch", check(fine, {at(20.00004, 20), at(23.51, 20)}), "false"},
        // The context's own stones are met as they stand, never rounded.
        {"a pitch from a stone as it stands", check(fifth_decimal, {at(46.49, 50)}), "true"},
        {"short of a pitch from a stone as it stands", check(fifth_decimal, {at(53.51, 50)}), "false"},
        {"over its own place, selected", check(moving, {at(50, 50)}), "true"},
        {"over its own place, not selected", check(context, {at(50, 50)}), "false"},
        {"no coordinates", check(context, {json::object()}), "false"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

    // The flag is raised after the build, so the context must keep its hold on it and the check
    // must read it again. An empty set would otherwise answer true, which shows that cancellation
    // is looked at before that shortcut.
    CancelFlag cancel = make_cancel_flag();
    auto cancelled = build_ordinary_drop_context(stones_of(points), {}, drop_settings(), cancel);
    ASSERT_TRUE(cancelled);
    raise_cancel_flag(cancel);
    EXPECT_EQ(check(*cancelled, {}), "Native drop cancelled");

    // A centre that is not a number makes the whole set not clear; it is not reported as an error.
    // The first centre alone passes, so the second decides.
    const std::vector<std::pair<double, double>> centres = {{20, 20}, {NAN, 20}};
    EXPECT_EQ(check_drop_points(context, std::span(centres).first(1)).value_or(false), true);
    // The fallback here and below is the opposite of the expected answer, so a refusal fails the
    // test and cannot hide behind it.
    EXPECT_EQ(check_drop_points(context, centres).value_or(true), false);
    // Moving both by the same offset, to 20.5 and 24.01, keeps them exactly one pitch apart.
    EXPECT_EQ(check_translated_drop(context, std::vector<json>{at(20, 20), at(23.51, 20)}, 0.5, 0.5).value_or(false),
              true);
    // 47 + 3 lands on the layout stone at (50, 50), so the moved centre is what gets judged.
    EXPECT_EQ(check_translated_drop(context, std::vector<json>{at(47, 50)}, 3, 0).value_or(true), false);
    // The translated check serves the searches, whose answers are kept on the grid: it moves the
    // copies to their judged centres, so 19 + 1.00004 is met at 20, a pitch from 23.51004 judged as
    // 23.51. The same plain sums given to the selection check are met as given, 3.50996 mm apart.
    EXPECT_EQ(check_translated_drop(context, std::vector<json>{at(19, 20), at(22.51, 20)}, 1.00004, 0).value_or(false),
              true);
    EXPECT_EQ(check(context, {at(19 + 1.00004, 20), at(22.51 + 1.00004, 20)}), "false");
}

// Makes a stone displaced by (dx, dy) from the home it remembers. The colour takes no part in the
// geometry; it is there to show that other members survive a proposal.
json moved_stone(double home_x, double home_y, double dx, double dy) {
    return json{{"x", home_x + dx}, {"y", home_y + dy}, {"homeX", home_x}, {"homeY", home_y}, {"color", 2}};
}

// A home is proposed only when all the changes share one offset from their homes, that offset lies
// within the snap radius and the homes are clear. Otherwise the answer is null, which is distinct
// from an error.
TEST(DropChecks, HomeProposal) {
    // Stone diameter 2 mm: zoom 16 gives a snap radius of 0.5 mm.
    const PhysicalSettings two_mm = drop_settings(2.0, 0.2, 0.5);
    const OrdinaryDropContext context = context_of(json::array({at(100, 100)}), {}, two_mm);
    // An offset of (0.3, 0.4) has length 0.5, exactly the snap radius, so the group sits on the
    // limit and must still be accepted.
    const std::vector<json> group = {moved_stone(20, 20, 0.3, 0.4), moved_stone(30, 20, 0.3, 0.4),
                                     moved_stone(40, 20, 0.3, 0.4)};
    auto home = propose_drop_home(context, group, 16);
    ASSERT_TRUE(home) << home.error();
    ASSERT_TRUE(home->is_object()) << home->dump();
    EXPECT_EQ((*home)["kind"], "home");
    // The offset leads back home, hence the minus signs. Sums such as 20 + 0.3 are not exact in
    // binary, so the difference is compared with a tolerance.
    EXPECT_NEAR((*home)["offset"]["x"].get<double>(), -0.3, 1e-12);
    EXPECT_NEAR((*home)["offset"]["y"].get<double>(), -0.4, 1e-12);
    EXPECT_EQ((*home)["radius"], 0.5);
    // The proposed centres must equal the homes exactly, not the moved centre plus an offset that
    // carries rounding error.
    EXPECT_EQ((*home)["changes"][1], (json{{"x", 30}, {"y", 20}, {"homeX", 30}, {"homeY", 20}, {"color", 2}}));

    // One stone moved 0.0000002 further than the others breaks the shared offset, so the group has
    // no common way home.
    std::vector<json> straggler = group;
    straggler[2]["x"] = straggler[2]["x"].get<double>() + 0.0000002;
    const auto home_of = [&](std::vector<json> changes, double zoom) {
        auto r = propose_drop_home(context, changes, zoom);
        return r ? r->dump() : r.error();
    };
    // The home (100, 101) is 1 mm from the layout stone at (100, 100), less than even the 2.2 mm
    // hole, so it cannot be clear.
    const std::vector<json> blocked = {moved_stone(100, 101, 0.3, 0.4)};
    struct Case {
        const char* what;
        std::string got;
        bool proposal;
    };
    // The two length cases bracket the tolerance on the snap radius: an excess of 1e-10 is
    // forgiven, 1e-8 is not.
    const Case cases[] = {
        {"one stone 0.0000002 further", home_of(straggler, 16), false},
        {"longer than U by 1e-10", home_of({moved_stone(20, 20, -(0.5 + 1e-10), 0)}, 16), true},
        {"longer than U by 1e-8", home_of({moved_stone(20, 20, -(0.5 + 1e-8), 0)}, 16), false},
        {"blocked home", home_of(blocked, 16), false},
        {"no home", home_of({at(20, 20)}, 16), false},
        {"empty", home_of({}, 16), false},
    };
    // The JSON library writes object keys in sorted order, so a proposal's text begins with its
    // changes member. Both null and an error sentence fail this prefix.
    for (const Case& c : cases) EXPECT_EQ(c.got.starts_with("{\"changes\""), c.proposal) << c.what << ": " << c.got;
    EXPECT_EQ(home_of({}, 16), "null");
    EXPECT_EQ(home_of(blocked, 16), "null");
    // The change list is empty here and would give null, so the zoom must be checked before that
    // answer.
    for (const double zoom : std::vector<double>{-1.0, -0.001, INFINITY, NAN, 1'000'000.5}) {
        EXPECT_EQ(home_of({}, zoom), "Unsupported drop zoom") << zoom;
    }
    EXPECT_EQ(home_of({}, 0.0), "null");
    // Negative zero compares equal to zero and so is not refused as a negative zoom.
    EXPECT_EQ(home_of({}, -0.0), "null");
    EXPECT_EQ(home_of({}, 1'000'000), "null");

    // Stone diameter 3 mm.
    for (const auto& [zoom, radius] : {std::pair{4.0, 1.5}, {8.0, 1.0}, {100.0, 0.75}, {0.0, 1.5}}) {
        // For a 3 mm stone the radius is half the diameter, 1.5, at zoom 4 and at zoom 0, a
        // quarter of it, 0.75, at zoom 100, and 1.0 in between at zoom 8. Zoom 0 must give a
        // finite radius.
        EXPECT_EQ(drop_snap_radius(3, zoom), radius) << zoom;
    }
}

// ---------------------------------------------------------------------------------------------
// Reference: every pair and the frame in rationals on the exact decimal values.

mpq_class rational(double v) {
    auto d = parse_exact_decimal(v);
    EXPECT_TRUE(d);
    mpz_class denominator;
    mpz_ui_pow_ui(denominator.get_mpz_t(), 10, d->places);
    mpq_class q(d->coefficient, denominator);
    // GMP expects rationals in lowest terms for its arithmetic and comparisons, and a fraction
    // built from two integers is not reduced by itself.
    q.canonicalize();
    return q;
}

// The limits as rationals: spacing2 is the square of hole plus gap, density is a percentage, and
// grid says whether candidates are rounded to four decimals first.
struct Reference {
    mpq_class hole, spacing2, density, width, height;
    bool grid = false;
};

// Clear means distance squared times density / 100 is at least spacing2. Multiplying out avoids
// both the root and the division, so no rounding enters, and equality counts as clear. At density
// 50 the squared distance must reach twice spacing2.
bool reference_pair_clear(const Reference& ref, const mpq_class& ax, const mpq_class& ay, const mpq_class& bx,
                          const mpq_class& by) {
    const mpq_class dx = ax - bx, dy = ay - by;
    return (dx * dx + dy * dy) * ref.density >= 100 * ref.spacing2;
}

// Judges the changes in order by comparing each with every obstacle and every earlier change, with
// no index and no screen. An empty list is clear.
bool reference_check(const OrdinaryDropContext& context, const Reference& ref, const std::vector<IndexedStone>& stones,
                     const std::vector<json>& changes) {
    std::vector<std::pair<mpq_class, mpq_class>> accepted;
    for (const json& change : changes) {
        // The pre-test is shared with the code under test, so this comparison does not judge it
        // independently. It also turns away coordinates that are not numbers before they are read
        // below.
        if (!is_drop_inside_frame(context, change)) return false;
        double x = change["x"].get<double>(), y = change["y"].get<double>();
        // Taken before rounding, because later changes must meet this one as it was given.
        const mpq_class raw_x = rational(x), raw_y = rational(y);
        if (ref.grid) {
            x = round_to_4_decimals(x);
            y = round_to_4_decimals(y);
        }
        const mpq_class cx = rational(x), cy = rational(y);
        // Everything is doubled so that half the hole needs no division. With a 3 mm hole, a
        // centre at 1.5 gives 3 < 3, which is false, so a hole touching the edge is inside.
        if (2 * cx < ref.hole || 2 * cy < ref.hole || 2 * cx + ref.hole > 2 * ref.width ||
            2 * cy + ref.hole > 2 * ref.height) {
            return false;
        }
        for (const IndexedStone& s : stones) {
            if (!reference_pair_clear(ref, cx, cy, rational(s.x), rational(s.y))) return false;
        }
        for (const auto& [ax, ay] : accepted) {
            if (!reference_pair_clear(ref, cx, cy, ax, ay)) return false;
        }
        // A lone change has no later one to meet it, so its centre need not be kept.
        if (changes.size() > 1) accepted.emplace_back(raw_x, raw_y);
    }
    return true;
}

TEST(DropChecks, MatchesARationalReferenceOnRandomLattices) {
    // A fixed seed repeats the same run with a given standard library. The engine's sequence is
    // set by the standard but the distribution's is not, so layouts may differ between libraries.
    std::mt19937_64 random(20261217);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int decided_true = 0, decided_false = 0;
    for (int layout = 0; layout < 200; ++layout) {
        // The two remainders combine into four kinds of layout, fine or grid with hexagonal or
        // square, each used 50 times.
        const bool fine = layout % 2 == 1;
        const bool hex = layout % 4 >= 2;
        PhysicalSettings s = drop_settings(2.8, 0.2, 0.3);
        s.width = 60;
        s.height = 60;
        // The fifth decimal in the diameter is what makes the context judge centres as given; the
        // assertion on the mode below confirms it.
        if (fine) s.diameter = 2.80001;
        const double decimals = fine ? 1e6 : 1e4;
        const auto snap = [&](double v) { return std::round(v * decimals) / decimals; };
        // A lattice a little wider or narrower than the pitch, jittered, so that close calls occur.
        const double spacing = 3.51 * (0.995 + 0.01 * unit(random));
        json points = json::array();
        for (int row = 0; row < 16; ++row) {
            for (int column = 0; column < 16; ++column) {
                // Most sites stay empty, so that changes find room as well as neighbours.
                if (unit(random) < 0.6) continue;
                const double shift = hex && row % 2 == 1 ? spacing / 2 : 0;
                // Rows at √3/2 of the spacing, with odd rows shifted by half of it, put neighbours
                // in adjacent rows one spacing apart too: 1/4 + 3/4 = 1.
                const double y_step = hex ? spacing * std::sqrt(3.0) / 2 : spacing;
                points.push_back(at(snap(2 + column * spacing + shift + 0.002 * (unit(random) - 0.5)),
                                     snap(2 + row * y_step + 0.002 * (unit(random) - 0.5))));
            }
        }
        std::vector<std::uint64_t> selected;
        // The draw is below 1, so the index stays below the count. Both draws may name the same
        // stone, which the context accepts.
        for (int k = 0; k < 2; ++k) selected.push_back(static_cast<std::uint64_t>(unit(random) * static_cast<double>(points.size())));
        const OrdinaryDropContext context = context_of(points, selected, s);
        ASSERT_EQ(context.exact.mode, fine ? DropRoundingMode::fine : DropRoundingMode::grid);

        Reference ref;
        ref.grid = !fine;
        ref.hole = rational(s.diameter) + rational(s.hole_extra);
        // The gap comes from the context and not from s, because the context raises a small
        // requested gap to its floor.
        const mpq_class spacing_exact = ref.hole + rational(context.settings.gap);
        ref.spacing2 = spacing_exact * spacing_exact;
        ref.density = rational(s.density);
        ref.width = rational(s.width);
        ref.height = rational(s.height);
        const std::unordered_set<std::uint64_t> moving(selected.begin(), selected.end());
        std::vector<IndexedStone> obstacles;
        for (std::size_t i = 0; i < points.size(); ++i) {
            // The index in the layout serves as the id, and selected stones are left out just as
            // the context leaves them out.
            if (!moving.contains(i)) obstacles.push_back({points[i]["x"], points[i]["y"], i});
        }

        for (int trial = 0; trial < 10; ++trial) {
            std::vector<json> changes;
            // Six in ten trials have a single change. The others have 2 to 5, since the second
            // draw adds 0 to 3.
            const int n = unit(random) < 0.6 ? 1 : 2 + static_cast<int>(unit(random) * 4);
            for (int c = 0; c < n; ++c) {
                // Near a stone, about one lattice step away in a random direction, or anywhere.
                const json& base = points[static_cast<std::size_t>(unit(random) * static_cast<double>(points.size()))];
                const double angle = unit(random) * 6.283185307179586;
                // Half the draws use the lattice spacing. The others stay within 0.0005 mm of
                // 3.51, where the exact test has to decide.
                const double reach = unit(random) < 0.5 ? spacing : 3.51 + 0.001 * (unit(random) - 0.5);
                double x = base["x"].get<double>() + reach * std::cos(angle);
                double y = base["y"].get<double>() + reach * std::sin(angle);
                if (unit(random) < 0.2) {
                    // Covers -1 to 61 on a 60 mm sheet, so some candidates fall outside the frame
                    // on either side.
                    x = unit(random) * 62 - 1;
                    y = unit(random) * 62 - 1;
                }
                // x has one decimal more than the layout: grid mode rounds it.
                changes.push_back(at(snap(x * 10) / 10, snap(y)));
            }
            auto got = check_drop_selection(context, changes);
            ASSERT_TRUE(got) << got.error();
            const bool expected = reference_check(context, ref, obstacles, changes);
            // Stops at the first disagreement and prints the changes; layout and trial identify
            // the case under the fixed seed.
            ASSERT_EQ(*got, expected) << "layout " << layout << " trial " << trial << " " << json(changes).dump();
            (expected ? decided_true : decided_false) += 1;
        }
    }
    // Both answers occur often enough for the comparison to mean something.
    EXPECT_GT(decided_true, 100);
    // There are 2000 comparisons in all, so neither answer may fall to 5 percent or less.
    EXPECT_GT(decided_false, 100);
    std::printf("reference agreed on %d clear and %d blocked change sets\n", decided_true, decided_false);
}

}  // namespace
}  // namespace corv
