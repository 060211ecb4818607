// The ordinary drop context: limits, settings, the effective gap and pitch, the rounding switches,
// the coordinate checks, the exact-decimal cache, the profile switches and the trigonometry cache.

#include "editing/drop_context.hpp"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "common/reason.hpp"
#include "editing/drop_fixture.hpp"
#include "editing/drop_stone_index.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using test::reason;

using testing::drop_settings;

// Makes n valid points from only 300 distinct places. Many coincide, which the build accepts, so
// the count limit can be tested without leaving the coordinate range.
json line_of(std::size_t n) {
    json points = json::array();
    for (std::size_t i = 0; i < n; ++i) points.push_back({{"x", static_cast<double>(i % 300)}, {"y", 1.0}});
    return points;
}

// Builds from JSON points with defaults that raise no refusal. The default flag is made anew for
// each call, so a flag raised in one case does not reach another.
std::expected<OrdinaryDropContext, std::string> build(const json& points, std::vector<std::uint64_t> selected = {},
                                                      const PhysicalSettings& s = drop_settings(),
                                                      CancelFlag cancel = make_cancel_flag()) {
    return build_ordinary_drop_context(stones_of(points), selected, s, std::move(cancel));
}

// Each case departs from a valid context in one respect, except the last, which breaks several
// rules at once to show which refusal comes first.
TEST(DropContext, RefusalsInOrder) {
    const json two = json::array({{{"x", 1}, {"y", 1}}, {{"x", 9}, {"y", 9}}});
    PhysicalSettings dense = drop_settings();
    dense.density = 1000;
    PhysicalSettings too_dense = drop_settings();
    too_dense.density = 1000.5;
    PhysicalSettings no_hole_extra = drop_settings(2.8, 0, 0);
    PhysicalSettings no_diameter = drop_settings(0);
    PhysicalSettings wide = drop_settings();
    wide.width = 600.0001;
    // Appends to a copy of the two valid points, so the added point has index 2. The case that
    // selects {2} relies on this.
    auto with = [&](json point) {
        json points = two;
        points.push_back(std::move(point));
        return points;
    };
    CancelFlag cancelled = make_cancel_flag();
    raise_cancel_flag(cancelled);

    // A point outside the coordinate range gives the same text as one with a size of its own, so a
    // caller cannot tell the two apart by the text.
    const std::string uniform(kNonUniformDropText);
    struct Case {
        const char* what;
        std::string got;
        std::string expected;
    };
    // The limits are inclusive: 100,000 points, density 1000 and a coordinate of 1200 either way
    // pass, and the next step beyond is refused. Index 2 with two points is one past the end.
    // Selecting a stone does not excuse its coordinates. The last case has too many points, a zero
    // diameter and a raised flag, and the flag wins. An empty text stands for success.
    const Case cases[] = {
        {"100,000 points", reason(build(line_of(100'000))), ""},
        {"100,001 points", reason(build(line_of(100'001))), "Unsupported ordinary drop context"},
        {"selected = count", reason(build(two, {2})), "Unsupported ordinary drop context"},
        {"selected twice", reason(build(two, {1, 1})), ""},
        {"density 1000", reason(build(two, {}, dense)), ""},
        {"density 1000.5", reason(build(two, {}, too_dense)), "Unsupported ordinary drop context"},
        {"holeExtra 0, gap 0", reason(build(two, {}, no_hole_extra)), ""},
        {"diameter 0", reason(build(two, {}, no_diameter)), "Unsupported ordinary drop context"},
        {"width 600.0001", reason(build(two, {}, wide)), "Unsupported ordinary drop context"},
        {"x 1200", reason(build(with({{"x", 1200}, {"y", -1200}}))), ""},
        {"x 1200.0001", reason(build(with({{"x", 1200.0001}, {"y", 0}}))), uniform},
        {"x 1200.0001 selected", reason(build(with({{"x", 1200.0001}, {"y", 0}}), {2})), uniform},
        {"radius key", reason(build(with({{"x", 1}, {"y", 1}, {"radius", 1}}))), uniform},
        {"size70a key", reason(build(with({{"x", 1}, {"y", 1}, {"size70a", "SS10"}}))), uniform},
        {"x a text", reason(build(with({{"x", "1"}, {"y", 1}}))), "Invalid source drop coordinate"},
        {"no y", reason(build(with({{"x", 1}}))), "Invalid source drop coordinate"},
        {"not an object", reason(build(with(json::array({1, 2})))), "Invalid source drop coordinate"},
        {"cancelled first", reason(build(line_of(100'001), {}, no_diameter, cancelled)), "Native drop cancelled"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// The pitch is the hole plus the effective gap, divided by the root of the density as a fraction.
// The fine switch follows the lengths in force, not the digits the user typed.
TEST(DropContext, GapPitchAndSwitches) {
    const json points = json::array({{{"x", 5}, {"y", 5}}, {{"x", 10}, {"y", 5}}, {{"x", 15}, {"y", 5}}});
    struct Case {
        PhysicalSettings s;
        double gap;
        double pitch;
        bool fine;
        DropRoundingMode mode;
    };
    PhysicalSettings wide = drop_settings();
    wide.width = 250.00001;
    PhysicalSettings half = drop_settings(2.8, 0.2, 0.6);
    // Half density widens the pitch by 1/√0.5: 3.6 becomes about 5.091.
    half.density = 50;
    // A requested gap of 0 is raised to 0.51, so 2.8 + 0.2 + 0.51 = 3.51, while 0.6 is above the
    // floor and stays. A diameter of 2.8001 has four decimals but gives a hole radius of 1.50005,
    // with a fifth, and counts as fine; 2.8002 gives 1.5001 and stays on the grid.
    const Case cases[] = {
        {drop_settings(2.8, 0.2, 0), 0.51, 3.51, false, DropRoundingMode::grid},
        {drop_settings(2.8, 0.2, 0.6), 0.6, 3.6, false, DropRoundingMode::grid},
        {half, 0.6, 3.6 / std::sqrt(0.5), false, DropRoundingMode::grid},
        {drop_settings(2.8001, 0.2, 0), 0.51, 3.5101, true, DropRoundingMode::fine},
        {drop_settings(2.8002, 0.2, 0), 0.51, 3.5102, false, DropRoundingMode::grid},
        {wide, 0.51, 3.51, true, DropRoundingMode::fine},
        // A gap's fifth decimal counts only while the gap is not raised to its floor.
        {drop_settings(2.8, 0.2, 0.12345), 0.51, 3.51, false, DropRoundingMode::grid},
        {drop_settings(2.8, 0.2, 0.60001), 0.60001, 3.60001, true, DropRoundingMode::fine},
    };
    for (const Case& c : cases) {
        // Selecting the middle point leaves two for the index, which the size check below relies
        // on.
        auto context = build(points, {1}, c.s);
        ASSERT_TRUE(context) << context.error();
        EXPECT_EQ(context->settings.gap, c.gap) << c.s.diameter;
        // The pitch comes out of sums and a root, so it is compared within a few units in the last
        // place; the gap must match exactly.
        EXPECT_DOUBLE_EQ(context->pitch, c.pitch) << c.s.diameter;
        EXPECT_EQ(context->fine_position, c.fine) << c.s.diameter << " " << c.s.width;
        EXPECT_EQ(context->exact.mode, c.mode) << c.s.diameter << " " << c.s.width;
        EXPECT_EQ(context->hole_radius, (c.s.diameter + c.s.hole_extra) * 0.5);
        // The index cell is one pitch wide, so a search of one pitch around a centre needs to look
        // only at the cells next to it.
        EXPECT_EQ(context->index.cell, context->pitch);
        EXPECT_EQ(context->index.size, 2u);  // the selected point is checked but not indexed
    }
}

// Building fills both the neighbour index and the decimal cache. The extra note member in the
// first point shows that unrelated members are ignored.
TEST(DropContext, IndexAndDecimalCache) {
    const json points = json::array({{{"x", 5}, {"y", 5}, {"note", "a"}}, {{"x", 5.25}, {"y", 6}}});
    auto context = build(points);
    ASSERT_TRUE(context) << context.error();
    std::vector<IndexedStone> near;
    // The second stone is √(0.25² + 1²), about 1.03 mm, from the centre, so a search of one pitch
    // finds both. Their ids are their positions in the point list.
    gather_indexed_neighbours(context->index, 5, 5, context->pitch, near);
    ASSERT_EQ(near.size(), 2u);
    EXPECT_EQ(near[0].x, 5.0);  // the integer 5 is indexed as 5.0
    EXPECT_EQ(near[0].id, 0u);
    EXPECT_EQ(near[1].id, 1u);
    auto decimal = exact_coordinate_decimal(context->exact, 5.25);
    ASSERT_TRUE(decimal);
    // 5.25 is held as 525 with two places, the decimal digits of the number and not its binary
    // fraction.
    EXPECT_EQ(decimal->coefficient, 525);
    EXPECT_EQ(decimal->places, 2u);
    EXPECT_EQ(context->exact.base_scale, 5u);

    json many = json::array();
    // The x values stay below 31 and the y values start above 100, so no value is shared between
    // them. The 3000 points bring more distinct values than the cache keeps.
    for (int i = 0; i < 3000; ++i) many.push_back({{"x", 1 + i * 0.01}, {"y", 100 + i * 0.01 + 0.001}});
    context = build(many);
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->exact.decimals.size(), kMaxDropDecimalEntries);
    // A value not kept is still converted, and not kept afterwards.
    ASSERT_TRUE(exact_coordinate_decimal(context->exact, 29.99));
    EXPECT_EQ(context->exact.decimals.size(), kMaxDropDecimalEntries);
}

// Points read on a caller's own walk give the context of the points themselves, and the read's
// refusal comes after the refusals that precede the points, as a walk of the build would give it.
TEST(DropContext, ReadPointsBuildTheSameContext) {
    // Stops at the first refused point. The read then carries that refusal, and the points after
    // it are not looked at, as in a walk made by the build itself.
    const auto read_of = [](const json& points) {
        DropPointsRead read;
        for (const json& point : points) {
            if (!read_drop_point(read, read_drop_point_members(point))) break;
        }
        return read;
    };
    // Passes the full point count beside the read, so the build can apply its count and selection
    // limits even when the read stopped early.
    const auto from_read = [&](const json& points, std::vector<std::uint64_t> selected, const PhysicalSettings& s,
                               CancelFlag cancel = make_cancel_flag()) {
        return build_ordinary_drop_context(points.size(), read_of(points), selected, s, std::move(cancel));
    };
    json grid = json::array();
    // Five rows of eight, a pitch apart across. The 0.00005 gives every y a fifth decimal, so the
    // two ways of building must also agree on coordinates off the grid.
    for (int i = 0; i < 40; ++i) grid.push_back({{"x", 1 + (i % 8) * 3.51}, {"y", 2 + (i / 8) * 3.5 + 0.00005}});
    // Puts a bad point in place of a good one, so the count stays 40 and no count or selection
    // limit is disturbed.
    const auto refused_at = [&](std::size_t at, json point) {
        json points = grid;
        points[at] = std::move(point);
        return points;
    };
    PhysicalSettings wide = drop_settings();
    wide.width = 600.0001;
    PhysicalSettings fine = drop_settings(2.8001);
    CancelFlag cancelled = make_cancel_flag();
    raise_cancel_flag(cancelled);
    struct Case {
        const char* what;
        json points;
        std::vector<std::uint64_t> selected;
        PhysicalSettings settings;
        CancelFlag cancel = make_cancel_flag();
    };
    // The selection is out of order and names 3 twice. The last three cases pair a refused point
    // with another reason to refuse: a width above the limit, an index of 40 for 40 points and a
    // raised flag. Each shows that the read's refusal waits its turn.
    const Case cases[] = {
        {"whole layout", grid, {}, drop_settings()},
        {"selection", grid, {3, 0, 39, 3}, drop_settings()},
        {"fine positions", grid, {5}, fine},
        {"empty", json::array(), {}, drop_settings()},
        {"refused first", refused_at(0, {{"x", 1}}), {}, drop_settings()},
        {"refused last", refused_at(39, {{"x", 1}, {"y", 1}, {"radius", 1}}), {}, drop_settings()},
        {"refused, then a worse one", refused_at(7, {{"x", 1300}, {"y", 1}}), {}, drop_settings()},
        {"settings before the refused point", refused_at(4, json::array()), {}, wide},
        {"selection before the refused point", refused_at(4, {{"y", 1}}), {40}, drop_settings()},
        {"cancelled before the refused point", refused_at(4, {{"y", 1}}), {}, drop_settings(), cancelled},
    };
    for (const Case& c : cases) {
        auto direct = build_ordinary_drop_context(stones_of(c.points), c.selected, c.settings, c.cancel);
        auto read = from_read(c.points, c.selected, c.settings, c.cancel);
        // Equal reasons mean that both succeeded or both refused with the same text, so testing
        // direct alone is enough below.
        ASSERT_EQ(reason(read), reason(direct)) << c.what;
        if (!direct) continue;
        EXPECT_EQ(read->index.size, direct->index.size) << c.what;
        EXPECT_EQ(read->exact.mode, direct->exact.mode) << c.what;
        // Equal sizes together with the search below make the caches equal: each entry of one is
        // found in the other.
        EXPECT_EQ(read->exact.decimals.size(), direct->exact.decimals.size()) << c.what;
        for (const auto& [bits, decimal] : direct->exact.decimals) {
            const auto kept = read->exact.decimals.find(bits);
            // Must stop the test, because the iterator is dereferenced on the next line.
            ASSERT_NE(kept, read->exact.decimals.end()) << c.what;
            EXPECT_EQ(kept->second.coefficient, decimal.coefficient) << c.what;
            EXPECT_EQ(kept->second.places, decimal.places) << c.what;
        }
        std::vector<IndexedStone> a;
        std::vector<IndexedStone> b;
        for (const json& point : c.points) {
            // Searching around each original point, selected ones included, also shows that both
            // indexes left out the same stones.
            gather_indexed_neighbours(direct->index, point["x"], point["y"], direct->pitch, a);
            gather_indexed_neighbours(read->index, point["x"], point["y"], read->pitch, b);
            ASSERT_EQ(a.size(), b.size()) << c.what;
            for (std::size_t i = 0; i < a.size(); ++i) {
                EXPECT_EQ(a[i].id, b[i].id) << c.what;
                EXPECT_EQ(a[i].x, b[i].x) << c.what;
                EXPECT_EQ(a[i].y, b[i].y) << c.what;
            }
        }
    }

    // A read that is neither whole nor ended by a refusal is not a read of the points.
    DropPointsRead part = read_of(grid);
    // Leaves 39 centres for 40 points with no refusal to explain the difference. Accepting it
    // would build a context that lacks an obstacle.
    part.centres.pop_back();
    EXPECT_EQ(reason(build_ordinary_drop_context(grid.size(), std::move(part), {}, drop_settings(), make_cancel_flag())),
              "Unsupported ordinary drop context");
}

// The members a walk finds: the coordinates by name, the size members by whole name only.
TEST(DropContext, PointMembersFromOneWalk) {
    const json point = {{"x", 1}, {"y", 2}, {"xx", 3}, {"radius", 1}, {"radiuS", 1}, {"size70a", "SS10"},
                        {"holeDiameter", 3}};
    // The coordinates are pointers into the point, so the point must outlive the result. The size
    // members are only noted as present.
    const DropPointMembers found = read_drop_point_members(point);
    EXPECT_EQ(*found.x, 1);
    EXPECT_EQ(*found.y, 2);
    EXPECT_TRUE(found.radius && found.size70a && found.hole_diameter);
    // The object is a temporary that ends with this statement, so the lines below only compare the
    // pointers with null.
    const DropPointMembers near = read_drop_point_members({{"X", 1}, {"radii", 1}, {"size70b", 1}, {"holediameter", 1}});
    EXPECT_TRUE(near.x == nullptr && near.y == nullptr);
    EXPECT_FALSE(near.radius || near.size70a || near.hole_diameter);
    // An array has no named members, so nothing is found and nothing is thrown. The build reports
    // such a point later as an invalid coordinate.
    const DropPointMembers none = read_drop_point_members(json::array({1, 2}));
    EXPECT_TRUE(none.x == nullptr && !none.radius);
}

// One context goes through all the profiles in turn. Each accepted profile sets both switches and
// empties the trigonometry cache; a refused one leaves all three as they were.
TEST(DropContext, Profiles) {
    auto context = build(json::array());
    ASSERT_TRUE(context) << context.error();
    struct Case {
        const char* profile;
        std::string error;
        bool exact;
        bool portable;
    };
    // The order matters: the last profile differs only by a capital letter and is refused, and it
    // can show that the switches are unchanged only because the row before set both to true.
    const Case cases[] = {
        {"", "", false, false},
        {"v8-legacy-static-rgb-v1", "", false, false},
        {"v8-rounded-static-rgb-v1", "", true, false},
        {"rr22-portable-legacy-rgb-research-v1", "", false, true},
        {"rr22-portable-rounded-rgb-research-v1", "", true, true},
        {"V8-rounded-static-rgb-v1", "Unsupported native drop math profile", true, true},  // unchanged
    };
    for (const Case& c : cases) {
        // Puts one entry in before each switch, so that clearing can be seen. The value is only a
        // marker and need not be a real sine.
        ASSERT_TRUE(store_drop_trig(*context->trig, DropTrigKind::sine, 1.0, 2.0));
        EXPECT_EQ(reason(init_drop_context(*context, c.profile)), c.error) << c.profile;
        EXPECT_EQ(context->exact_switch, c.exact) << c.profile;
        EXPECT_EQ(context->portable_switch, c.portable) << c.profile;
        auto stats = read_drop_trig_stats(*context->trig);
        ASSERT_TRUE(stats);
        // An accepted profile must drop the entry, since values computed under one kind of
        // arithmetic may differ under another.
        EXPECT_EQ(stats->entries, c.error.empty() ? 0u : 1u) << c.profile;
    }
}

// A key is the kind of function together with the argument, so the sine and cosine of 0 do not
// collide.
TEST(DropTrigCache, KeysCountersAndCapacity) {
    DropTrigCache cache;
    // A miss is an empty value, not an error. This lookup is the single miss counted below.
    EXPECT_EQ(lookup_drop_trig(cache, DropTrigKind::sine, 0.0).value(), std::nullopt);
    ASSERT_TRUE(store_drop_trig(cache, DropTrigKind::sine, 0.0, 0.0));
    ASSERT_TRUE(store_drop_trig(cache, DropTrigKind::sine, -0.0, -0.0));
    ASSERT_TRUE(store_drop_trig(cache, DropTrigKind::cosine, 0.0, 1.0));
    EXPECT_EQ(lookup_drop_trig(cache, DropTrigKind::cosine, 0.0).value(), 1.0);
    // Negative and positive zero compare equal, so only the sign bit shows which entry was
    // returned.
    EXPECT_TRUE(std::signbit(*lookup_drop_trig(cache, DropTrigKind::sine, -0.0).value()));
    auto stats = read_drop_trig_stats(cache);
    EXPECT_EQ(stats->entries, 3u);  // +0 and -0 are two keys
    // The two lookups after the stores both hit. The stores themselves change neither counter.
    EXPECT_EQ(stats->hits, 2u);
    EXPECT_EQ(stats->misses, 1u);

    // A store into a full cache still reports success but keeps nothing. The arguments run far
    // past 1, where no arccosine exists, because here they are only keys.
    for (int i = 0; i < 9000; ++i) ASSERT_TRUE(store_drop_trig(cache, DropTrigKind::arccosine, i * 0.001, 0.5));
    EXPECT_EQ(read_drop_trig_stats(cache)->entries, kMaxDropTrigEntries);
    // The product repeats the expression used when storing, so it has the same bits. The miss
    // means that this late entry was not kept, not that the key differs.
    EXPECT_EQ(lookup_drop_trig(cache, DropTrigKind::arccosine, 8999 * 0.001).value(), std::nullopt);
}

// A layout built at once answers every neighbour lookup with the same stones, in the same order,
// as the same stones inserted one by one: on a dense grid (a lattice with crowded and empty cells,
// negative coordinates) and when the layout is too sparse for one (two far groups).
TEST(DropStoneIndex, BuiltLayoutsAnswerLikeInsertedOnes) {
    // The seed is fixed so that a failure repeats. Both indexes receive the same stones whatever
    // the draws are.
    std::mt19937_64 random(19);
    std::uniform_real_distribution<double> near(-20.0, 20.0);
    std::uniform_int_distribution<int> reach(0, 12);
    const auto layouts = [&] {
        std::vector<std::vector<IndexedStone>> out(2);
        // 600 stones over a 40 mm square with cells of 3.51 mm is about four to a cell, so some
        // cells are crowded and the order within a cell matters.
        for (std::uint64_t i = 0; i < 600; ++i) out[0].push_back({near(random), near(random), i});
        for (std::uint64_t i = 0; i < 300; ++i) {
            // Alternates between a group around (0, 0) and one around (1100, -1100). A grid over
            // both would be almost wholly empty.
            const double far = i % 2 == 0 ? 0.0 : 1100.0;
            out[1].push_back({far + near(random), -far + near(random), i});
        }
        return out;
    }();
    for (std::size_t l = 0; l < layouts.size(); ++l) {
        DropStoneIndex inserted, built;
        // Both indexes get the same cell size before any stone goes in, since a stone's cell
        // depends on it.
        inserted.cell = built.cell = 3.51;
        for (const IndexedStone& stone : layouts[l]) insert_indexed_stone(inserted, stone);
        build_indexed_stones(built, layouts[l]);
        // A positive column count marks the dense grid. Checking it makes sure that each layout
        // really exercises the storage it was made for.
        EXPECT_EQ(l == 0, built.columns > 0) << l;
        EXPECT_EQ(inserted.size, built.size);
        std::vector<IndexedStone> expected, actual;
        for (int q = 0; q < 400; ++q) {
            // Centres reach 30 mm from the middle while the stones end at 20, so searches also run
            // over and past the edge. Every third one is moved to x = 1100 with y near 0, far from
            // the stones of both layouts.
            const double x = (q % 3 == 0 ? 1100.0 : 0.0) + near(random) * 1.5, y = near(random) * 1.5;
            // The first search is wide enough to return every stone, and its extent in cells is
            // far larger than the layout. The others run from 0 to 12 mm.
            const double r = q == 0 ? 1e9 : reach(random);
            gather_indexed_neighbours(inserted, x, y, r, expected);
            gather_indexed_neighbours(built, x, y, r, actual);
            // The sizes must match before the loop below reads both lists by the same position.
            ASSERT_EQ(expected.size(), actual.size()) << l << " " << q;
            for (std::size_t i = 0; i < expected.size(); ++i) {
                // Compares position by position, so the same stones in another order would fail.
                ASSERT_EQ(expected[i].id, actual[i].id) << l << " " << q << " " << i;
            }
        }
    }
}

}  // namespace
}  // namespace corv
