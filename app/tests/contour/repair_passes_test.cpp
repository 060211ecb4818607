#include "contour/repair_passes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <numbers>
#include <random>

#include "contour/open_arcs.hpp"
#include "contour/repair_window.hpp"
#include "repair_scene.hpp"

namespace corv {
namespace {

using test::circle_row;
using test::RepairScene;

using Pass = std::function<std::uint64_t(std::vector<ResearchStone>&, const RepairInputs&)>;

struct NamedPass {
    const char* name;
    Pass run;
    std::size_t min_chain;
};

std::vector<NamedPass> all_passes() {
    return {
        {"ring search", repair_by_ring_search, 3},
        {"gradient", repair_by_gradient_moves, 4},
        {"along paths", repair_along_paths, 6},
        {"open arcs",
         [](std::vector<ResearchStone>& s, const RepairInputs& in) {
             const OpenArcCounts c = split_open_arcs(s, in);
             return c.chains_opened + c.arcs_created;
         },
         3},
    };
}

ResearchStone loose_stone(std::int64_t x, std::int64_t y, std::int32_t row, std::uint8_t region = 1) {
    ResearchStone s;
    s.x = x;
    s.y = y;
    s.row = row;
    s.region = region;
    s.chain_kind = ChainKind::medial;
    return s;
}

void repair_expect_sound(const RepairScene& scene, const std::vector<ResearchStone>& stones) {
    const i128 p_sq = static_cast<i128>(scene.pitch) * scene.pitch;
    for (std::size_t i = 0; i < stones.size(); ++i) {
        EXPECT_TRUE(scene.fits({stones[i].x, stones[i].y})) << i;
        for (std::size_t j = i + 1; j < stones.size(); ++j) {
            EXPECT_GE(squared_distance({stones[i].x, stones[i].y}, {stones[j].x, stones[j].y}), p_sq) << i << " " << j;
        }
    }
}

// Stones of negative row, in their relative order.
std::vector<ResearchStone> loose_of(const std::vector<ResearchStone>& stones) {
    std::vector<ResearchStone> out;
    for (const auto& s : stones)
        if (s.row < 0) out.push_back(s);
    return out;
}

TEST(RepairFrame, EmptyOrChainlessListsAndCancelLeaveEverythingAlone) {
    const RepairScene scene = test::disc_repair_scene();
    for (const NamedPass& pass : all_passes()) {
        SCOPED_TRACE(pass.name);
        std::vector<ResearchStone> empty;
        EXPECT_EQ(pass.run(empty, scene.inputs()), 0u);
        EXPECT_TRUE(empty.empty());
        std::vector<ResearchStone> loose{loose_stone(2000, 5000, -1), loose_stone(2100, 5000, -5)};
        const auto before = loose;
        EXPECT_EQ(pass.run(loose, scene.inputs()), 0u);
        EXPECT_EQ(loose, before);
        // An empty region list leaves every chain alone.
        std::vector<ResearchStone> gapped = circle_row(3600, 22, 0, 0, {5, 6, 7});
        const auto gapped_before = gapped;
        RepairInputs no_regions = scene.inputs();
        no_regions.regions = {};
        EXPECT_EQ(pass.run(gapped, no_regions), 0u);
        EXPECT_EQ(gapped, gapped_before);
    }
    // Cancel set before the call (open arcs reads no flag).
    std::atomic<bool> cancel{true};
    for (const NamedPass& pass : all_passes()) {
        if (pass.min_chain == 3 && std::string(pass.name) == "open arcs") continue;
        SCOPED_TRACE(pass.name);
        std::vector<ResearchStone> gapped = circle_row(3600, 22, 0, 0, {5, 6, 7});
        const auto before = gapped;
        EXPECT_EQ(pass.run(gapped, scene.inputs(&cancel)), 0u);
        EXPECT_EQ(gapped, before);
    }
}

TEST(RepairFrame, ChainsUnderThePassMinimumAreNeverTouched) {
    const RepairScene scene = test::disc_repair_scene();
    for (const NamedPass& pass : all_passes()) {
        SCOPED_TRACE(pass.name);
        // min_chain - 1 stones spread round the ring with wide gaps between them.
        const int n = static_cast<int>(pass.min_chain) - 1;
        std::vector<ResearchStone> stones;
        for (int i = 0; i < n; ++i) {
            const UnitPoint p = test::on_circle(3600, 2 * std::numbers::pi * i / 7);
            ResearchStone s;
            s.x = p.x;
            s.y = p.y;
            s.region = 1;
            stones.push_back(s);
        }
        const auto before = stones;
        EXPECT_EQ(pass.run(stones, scene.inputs()), 0u);
        EXPECT_EQ(stones, before);
    }
}

TEST(RepairFrame, ResequencingPutsEachChangedChainInOneBlockAtItsFirstStone) {
    const std::vector<ResearchStone> base = [] {
        std::vector<ResearchStone> s;
        for (int i = 0; i < 3; ++i) s.push_back(loose_stone(i, 0, 0));  // chain (0, 1, 0)
        s.push_back(loose_stone(10, 0, -1));
        for (int i = 0; i < 2; ++i) s.push_back(loose_stone(20 + i, 0, 1));  // chain (1, 1, 0)
        s.push_back(loose_stone(3, 0, 0));  // late member of the first chain
        s.push_back(loose_stone(99, 0, 0));  // a bridge appended at the end
        return s;
    }();
    std::vector<ResearchStone> stones = base;
    std::map<ChainKey, std::vector<std::size_t>> changed;
    changed[ChainKey{0, 1, 0}] = {0, 1, 7, 2, 6};
    resequence_chains(stones, changed);
    const std::vector<std::int64_t> xs = [&] {
        std::vector<std::int64_t> v;
        for (const auto& s : stones) v.push_back(s.x);
        return v;
    }();
    EXPECT_EQ(xs, (std::vector<std::int64_t>{0, 1, 99, 2, 3, 10, 20, 21}));
}

TEST(RingSearchRepair, CloseGapsOnTheRingAndKeepsTheListSound) {
    RepairScene scene = test::disc_repair_scene();
    // Gaps of one, two and three missing stones on row 0; row 1 intact; loose stones around them.
    std::vector<ResearchStone> stones{loose_stone(5000, 5000, -1)};
    for (const auto& s : circle_row(3600, 22, 0, 0, {2, 9, 10, 16, 17, 18})) stones.push_back(s);
    stones.push_back(loose_stone(5000, 6100, -4));
    for (const auto& s : circle_row(2400, 14, 1, 0)) stones.push_back(s);
    const auto loose_before = loose_of(stones);
    const auto before_counts = test::chain_counts(stones, scene);
    std::vector<ResearchStone> again = stones;
    const std::uint64_t repairs = repair_by_ring_search(stones, scene.inputs());
    EXPECT_GT(repairs, 0u);
    EXPECT_LE(repairs, 16u);
    repair_expect_sound(scene, stones);
    EXPECT_EQ(loose_of(stones), loose_before);
    const auto after_counts = test::chain_counts(stones, scene);
    const ChainKey row0{0, 1, 0};
    EXPECT_LT(after_counts.at(row0).long_links, before_counts.at(row0).long_links);
    EXPECT_EQ(after_counts.at(row0).leaving, 0u);
    // The first stone of the list is still the loose one, the ring-0 block follows at once.
    EXPECT_EQ(stones.front().row, -1);
    std::size_t bridges = 0;
    for (std::size_t i = 1; i < stones.size() && stones[i].row == 0; ++i) bridges += stones[i].chain_kind == ChainKind::bridge;
    EXPECT_EQ(bridges + 16, after_counts.at(row0).stones);
    EXPECT_EQ(repair_by_ring_search(again, scene.inputs()), repairs);
    EXPECT_EQ(again, stones);
}

TEST(RingSearchRepair, LinksBeyondSevenPitchesAndPathlessChainsGetNoPathBridges) {
    RepairScene scene = test::disc_repair_scene();
    // 12 of 22 stones missing in one run: the gap is far beyond 7 pitches.
    std::vector<ResearchStone> far = circle_row(3600, 22, 0, 0, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    const auto far_before = far;
    EXPECT_EQ(repair_by_ring_search(far, scene.inputs()), 0u);
    EXPECT_EQ(far, far_before);

    // A ring index beyond the row: only straight bridges, each within 1.495 pitch of its neighbours.
    std::vector<ResearchStone> pathless = circle_row(3600, 22, 0, 7, {10, 11, 12});
    const std::uint64_t repairs = repair_by_ring_search(pathless, scene.inputs());
    EXPECT_GE(repairs, 1u);
    repair_expect_sound(scene, pathless);
    const auto counts = test::chain_counts(pathless, scene);
    EXPECT_EQ(counts.at(ChainKey{0, 1, 7}).long_links, 0u);
}

TEST(RingSearchRepair, TheChainRunningAgainstItsPathFallsBackToStraightBridges) {
    RepairScene scene = test::disc_repair_scene();
    // The stones run anticlockwise while the path runs clockwise: every arc from A to B is the long
    // way round, so only straight bridges can close the gap.
    std::vector<ResearchStone> stones = circle_row(3600, 22, 0, 0, {10, 11});
    std::reverse(stones.begin(), stones.end());
    const std::uint64_t repairs = repair_by_ring_search(stones, scene.inputs());
    EXPECT_GE(repairs, 1u);
    repair_expect_sound(scene, stones);
    EXPECT_EQ(test::chain_counts(stones, scene).at(ChainKey{0, 1, 0}).long_links, 0u);
}

// A background notch of 2 x 2 pixels on the chord of the link from slot 0 to slot 1 of a 22-stone
// ring: the link leaves the shape although both discs fit.
RepairScene notched_scene() {
    RepairScene scene = test::disc_repair_scene();
    const UnitPoint a = test::on_circle(3600, 0), b = test::on_circle(3600, 2 * std::numbers::pi / 22);
    const std::uint64_t cx = static_cast<std::uint64_t>((a.x + b.x) / 2 / 100), cy = static_cast<std::uint64_t>((a.y + b.y) / 2 / 100);
    test::paint_rect(scene.mask, cx - 1, cy - 1, cx + 1, cy + 1, 0);
    scene.refresh();
    return scene;
}

TEST(GradientRepair, MendsALeavingLinkByMovingAStone) {
    RepairScene scene = notched_scene();
    std::vector<ResearchStone> stones = circle_row(3600, 22, 0, 0);
    ASSERT_EQ(test::chain_counts(stones, scene).at(ChainKey{0, 1, 0}).leaving, 1u);
    const std::uint64_t repairs = repair_by_gradient_moves(stones, scene.inputs());
    EXPECT_GE(repairs, 1u);
    const auto counts = test::chain_counts(stones, scene).at(ChainKey{0, 1, 0});
    EXPECT_EQ(counts.leaving, 0u);
    EXPECT_EQ(counts.long_links, 0u);
    EXPECT_EQ(stones.size(), 22u);  // moves only
    repair_expect_sound(scene, stones);
    // Ring search mends it the same way (a short leaving link, class 0).
    std::vector<ResearchStone> by_ring = circle_row(3600, 22, 0, 0);
    EXPECT_GE(repair_by_ring_search(by_ring, scene.inputs()), 1u);
    EXPECT_EQ(test::chain_counts(by_ring, scene).at(ChainKey{0, 1, 0}).leaving, 0u);
}

TEST(GradientRepair, LongLinksOnForegroundAreNeverSelected) {
    RepairScene scene = test::disc_repair_scene();
    std::vector<ResearchStone> stones = circle_row(3600, 22, 0, 0, {5});
    const auto before = stones;
    EXPECT_EQ(repair_by_gradient_moves(stones, scene.inputs()), 0u);
    EXPECT_EQ(stones, before);
}

TEST(AlongPathsRepair, BridgesAGapOfTwoPitchesAtThePathMidpoint) {
    RepairScene scene = test::disc_repair_scene();
    std::vector<ResearchStone> stones{loose_stone(5000, 5000, -1)};
    for (const auto& s : circle_row(3600, 22, 0, 0, {7})) stones.push_back(s);
    const std::uint64_t repairs = repair_along_paths(stones, scene.inputs());
    EXPECT_EQ(repairs, 1u);
    ASSERT_EQ(stones.size(), 23u);
    repair_expect_sound(scene, stones);
    // The bridge stands directly after the stone of slot 6, where slot 7 was.
    const ResearchStone& bridge = stones[1 + 7];
    EXPECT_EQ(bridge.chain_kind, ChainKind::bridge);
    EXPECT_EQ(bridge.row, 0);
    const UnitPoint slot = test::on_circle(3600, 2 * std::numbers::pi * 7 / 22);
    EXPECT_LE(squared_distance({bridge.x, bridge.y}, slot), 30 * 30);
    EXPECT_EQ(test::chain_counts(stones, scene).at(ChainKey{0, 1, 0}).long_links, 0u);
}

TEST(AlongPathsRepair, GapsBeyondTwoAndThreeQuarterPitchesAreLeftAlone) {
    RepairScene scene = test::disc_repair_scene();
    std::vector<ResearchStone> stones = circle_row(3600, 22, 0, 0, {7, 8});  // gap of 3 slots
    const auto before = stones;
    EXPECT_EQ(repair_along_paths(stones, scene.inputs()), 0u);
    EXPECT_EQ(stones, before);
}

TEST(OpenArcs, ForeignStonesInTheGapCutTheChain) {
    RepairScene scene = test::disc_repair_scene();
    // Two chains with gaps; the foreign stone (region 2) sits on the path in the first chain's gap.
    std::vector<ResearchStone> stones{loose_stone(5000, 5000, -1)};
    for (const auto& s : circle_row(3600, 22, 0, 0, {7, 8})) stones.push_back(s);
    const UnitPoint mid = test::on_circle(3600, 2 * std::numbers::pi * 7.5 / 22);
    stones.push_back(loose_stone(mid.x, mid.y, -1, 2));
    for (const auto& s : circle_row(2400, 14, 1, 0)) stones.push_back(s);
    const auto before = stones;
    const OpenArcCounts counts = split_open_arcs(stones, scene.inputs());
    EXPECT_EQ(counts, (OpenArcCounts{1, 1}));
    ASSERT_EQ(stones.size(), before.size());
    // One arc of all 20 stones from the stone after the gap (slot 9) round to slot 6.
    EXPECT_EQ(stones[0], before[0]);
    for (std::size_t i = 0; i < 20; ++i) {
        const ResearchStone& s = stones[1 + i];
        EXPECT_EQ(s.ring, kFirstOpenArcNumber);
        EXPECT_EQ(s.chain_kind, ChainKind::open_arc);
        const ResearchStone& old = before[1 + (7 + i) % 20];
        EXPECT_EQ(s.x, old.x);
        EXPECT_EQ(s.y, old.y);
        EXPECT_EQ(s.row, old.row);
    }
    // The intact row and the loose stones are unchanged; a second call sees no chain to open.
    EXPECT_TRUE(std::equal(stones.begin() + 21, stones.end(), before.begin() + 21));
    const auto opened = stones;
    EXPECT_EQ(split_open_arcs(stones, scene.inputs()), (OpenArcCounts{}));
    EXPECT_EQ(stones, opened);
}

TEST(OpenArcs, AGapWithRoomAndNoForeignStoneStays) {
    RepairScene scene = test::disc_repair_scene();
    std::vector<ResearchStone> stones = circle_row(3600, 22, 0, 0, {7, 8});
    const auto before = stones;
    EXPECT_EQ(split_open_arcs(stones, scene.inputs()), (OpenArcCounts{}));
    EXPECT_EQ(stones, before);
}

TEST(OpenArcs, AStoneOfTheSameRegionDoesNotBlockButTakesTheRoom) {
    RepairScene scene = test::disc_repair_scene();
    std::vector<ResearchStone> stones = circle_row(3600, 22, 0, 0, {7, 8});
    // Same region, on the path in the middle of the gap: no free spot is left across the gap.
    const UnitPoint mid = test::on_circle(3600, 2 * std::numbers::pi * 7.5 / 22);
    stones.push_back(loose_stone(mid.x, mid.y, -1, 1));
    EXPECT_EQ(split_open_arcs(stones, scene.inputs()), (OpenArcCounts{1, 1}));
    // 0.9 pitch inward of the gap's middle: a stone of the same region leaves room and does not
    // block; one of another region blocks.
    const UnitPoint inner = test::on_circle(2700, 2 * std::numbers::pi * 7.5 / 22);
    std::vector<ResearchStone> kept = circle_row(3600, 22, 0, 0, {7, 8});
    kept.push_back(loose_stone(inner.x, inner.y, -1, 1));
    const auto before = kept;
    EXPECT_EQ(split_open_arcs(kept, scene.inputs()), (OpenArcCounts{}));
    EXPECT_EQ(kept, before);
    std::vector<ResearchStone> foreign = circle_row(3600, 22, 0, 0, {7, 8});
    foreign.push_back(loose_stone(inner.x, inner.y, -1, 2));
    EXPECT_EQ(split_open_arcs(foreign, scene.inputs()), (OpenArcCounts{1, 1}));
}

TEST(OpenArcs, ThreeCutsMakeThreeArcsNumberedByFirstAppearance) {
    RepairScene scene = test::disc_repair_scene();
    std::vector<ResearchStone> stones = circle_row(2400, 14, 1, 0, {3});
    for (const auto& s : circle_row(3600, 22, 0, 0, {2, 9, 16})) stones.push_back(s);
    for (const double slot : {2.0, 9.0, 16.0}) {
        const UnitPoint p = test::on_circle(3600, 2 * std::numbers::pi * slot / 22);
        stones.push_back(loose_stone(p.x, p.y, -1, 2));
    }
    const UnitPoint q = test::on_circle(2400, 2 * std::numbers::pi * 3 / 14);
    stones.push_back(loose_stone(q.x, q.y, -1, 3));
    const OpenArcCounts counts = split_open_arcs(stones, scene.inputs());
    EXPECT_EQ(counts, (OpenArcCounts{2, 4}));
    // Row 1 appears first in the list: its one arc is 50000; row 0's three arcs 50001 .. 50003.
    std::map<std::uint64_t, std::size_t> sizes;
    for (const auto& s : stones)
        if (s.row >= 0) sizes[s.ring] += 1;
    EXPECT_EQ(sizes, (std::map<std::uint64_t, std::size_t>{{50000, 13}, {50001, 6}, {50002, 6}, {50003, 7}}));
    EXPECT_EQ(stones[0].ring, 50000u);
    EXPECT_EQ(stones[0].row, 1);
}

// Seeded layouts: two rows with stones left out and others displaced, on a disc with small notches,
// every stone fitting and no two closer than the pitch.
std::vector<ResearchStone> seeded_layout(RepairScene& scene, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int k = 0; k < 3; ++k) {
        const double angle = unit(rng) * 2 * std::numbers::pi;
        const double radius = 2500 + unit(rng) * 1400;
        const auto cx = static_cast<std::uint64_t>((5000 + radius * std::cos(angle)) / 100);
        const auto cy = static_cast<std::uint64_t>((5000 + radius * std::sin(angle)) / 100);
        test::paint_rect(scene.mask, cx, cy, cx + 1 + rng() % 2, cy + 1 + rng() % 2, 0);
    }
    scene.refresh();
    std::vector<ResearchStone> candidates = circle_row(3600, 22, 0, 0);
    for (const auto& s : circle_row(2450, 15, 1, 0)) candidates.push_back(s);
    for (const auto& s : circle_row(1350, 8, 2, 0)) candidates.push_back(s);
    std::vector<ResearchStone> stones;
    const i128 p_sq = static_cast<i128>(scene.pitch) * scene.pitch;
    for (ResearchStone s : candidates) {
        if (unit(rng) < 0.12) continue;
        if (unit(rng) < 0.3) {
            const double a = unit(rng) * 2 * std::numbers::pi;
            s.x += round_to_units(0.4 * 1000 * std::cos(a));
            s.y += round_to_units(0.4 * 1000 * std::sin(a));
        }
        if (!scene.fits({s.x, s.y})) continue;
        bool clear = true;
        for (const auto& t : stones) clear = clear && squared_distance({s.x, s.y}, {t.x, t.y}) >= p_sq;
        if (clear) stones.push_back(s);
    }
    return stones;
}

TEST(RepairProperties, PassesKeepLayoutsSoundNeverWorsenLongChainsAndRepeat) {
    std::map<std::string, std::uint64_t> total;
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        RepairScene scene = test::disc_repair_scene();
        const std::vector<ResearchStone> layout = seeded_layout(scene, seed);
        const auto before = test::chain_counts(layout, scene);
        for (const NamedPass& pass : all_passes()) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " " << pass.name);
            std::vector<ResearchStone> first = layout, second = layout;
            total[pass.name] += pass.run(first, scene.inputs());
            pass.run(second, scene.inputs());
            EXPECT_EQ(first, second);
            repair_expect_sound(scene, first);
            EXPECT_EQ(loose_of(first), loose_of(layout));
            if (std::string(pass.name) == "open arcs") continue;
            const auto after = test::chain_counts(first, scene);
            for (const auto& [key, counts] : before) {
                if (counts.stones < 7) continue;
                EXPECT_LE(after.at(key).leaving, counts.leaving);
                EXPECT_LE(after.at(key).long_links, counts.long_links);
            }
        }
    }
    // The layouts give every pass something to do.
    for (const NamedPass& pass : all_passes()) EXPECT_GT(total[pass.name], 0u) << pass.name;
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

TEST(RepairWindow, SixAndSevenStoneChainsRunFromTheStoneOppositeTheLink) {
    const RepairScene scene = test::disc_repair_scene();
    for (const int n : {6, 7, 8, 12}) {
        SCOPED_TRACE(n);
        std::vector<ResearchStone> stones = circle_row(3600, n, 0, 0);
        const RepairInputs in = scene.inputs();  // the session keeps a reference
        RepairSession s = open_repair_session(stones, in, 0);
        RepairChain chain;
        ASSERT_TRUE(resolve_chain(in, ChainKey{0, 1, 0}, chain));
        for (int i = 0; i < n; ++i) chain.order.push_back(static_cast<std::size_t>(i));
        const LinkWindow win = build_link_window(s, chain, 0);
        const std::size_t w = n < 8 ? 2 : 3;
        EXPECT_EQ(win.w, w);
        ASSERT_EQ(win.stones.size(), 2 * w + 2);
        EXPECT_EQ(win.stones[w], 0u);      // A
        EXPECT_EQ(win.stones[w + 1], 1u);  // B
        const auto at = [&](std::size_t i) { return UnitPoint{stones[i].x, stones[i].y}; };
        EXPECT_EQ(win.before, at(static_cast<std::size_t>(n) - w - 1));
        EXPECT_EQ(win.after, at(w + 2));
        if (n == 6) {
            EXPECT_EQ(win.before, at(win.stones.back()));
            EXPECT_EQ(win.after, at(win.stones.front()));
        }
        if (n == 7) {
            EXPECT_EQ(win.before, win.after);
        }
    }
}

TEST(RingSearchRepair, AChainGetsAtMostSixteenRepairsPerCall) {
    RepairScene scene = test::disc_repair_scene();
    scene.pitch = 500;
    scene.radius = 150;
    std::vector<int> skip;
    for (int i = 1; i < 44; i += 2) skip.push_back(i);  // 22 gaps of two slots
    std::vector<ResearchStone> stones = circle_row(3600, 44, 0, 0, skip);
    EXPECT_EQ(repair_by_ring_search(stones, scene.inputs()), 16u);
    EXPECT_GT(test::chain_counts(stones, scene).at(ChainKey{0, 1, 0}).long_links, 0u);
    repair_expect_sound(scene, stones);
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

TEST(RepairWindow, RelaxationNeverLeavesTheLeashAndLeavesSpacedPointsAlone) {
    const RepairScene scene = test::disc_repair_scene();
    std::vector<ResearchStone> none;
    const RepairInputs in = scene.inputs();  // the session keeps a reference
    RepairSession s = open_repair_session(none, in, 0);
    RepairChain chain;
    ASSERT_TRUE(resolve_chain(in, ChainKey{0, 1, 0}, chain));
    for (const WindowRelax variant : {WindowRelax::plain, WindowRelax::sliding}) {
        // Points already 1.1 pitch apart with no obstacle stay where they are.
        std::vector<PathPoint> spaced{{3000, 5000}, {4100, 5000}, {5200, 5000}, {6300, 5000}};
        const std::vector<PathPoint> spaced_starts = spaced;
        relax_window_points(s, chain, spaced, spaced_starts, {}, variant);
        EXPECT_EQ(spaced, spaced_starts);
        // Crowded points spread, none beyond 0.48 pitch of its start.
        std::vector<PathPoint> crowded{{4600, 5000}, {4800, 5000}, {5000, 5000}, {5200, 5000}, {5400, 5000}};
        const std::vector<PathPoint> starts = crowded;
        const std::vector<PathPoint> obstacles{{5000, 5600}};
        relax_window_points(s, chain, crowded, starts, obstacles, variant);
        EXPECT_NE(crowded, starts);
        for (std::size_t i = 0; i < crowded.size(); ++i) {
            const double dx = crowded[i].x - starts[i].x, dy = crowded[i].y - starts[i].y;
            EXPECT_LE(dx * dx + dy * dy, 480.0 * 480.0) << i;
        }
    }
}

TEST(AlongPathsRepair, AStoneOfAnotherChainInTheGapRefusesTheRound) {
    RepairScene scene = test::disc_repair_scene();
    std::vector<ResearchStone> stones = circle_row(3600, 22, 0, 0, {7});
    const UnitPoint slot = test::on_circle(3600, 2 * std::numbers::pi * 7 / 22);
    stones.push_back(loose_stone(slot.x, slot.y, -1));
    const auto before = stones;
    EXPECT_EQ(repair_along_paths(stones, scene.inputs()), 0u);
    EXPECT_EQ(stones, before);
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

// A 300 x 100 pixel strip with a background bar across the chord of A = (3000, 5000) and B; the
// chain's third stone lies far to the right, and its ring index has no path.
RepairScene barred_strip() {
    RepairScene s;
    s.mask = test::empty_mask(300, 100);
    test::paint_rect(s.mask, 5, 5, 295, 95);
    test::paint_rect(s.mask, 37, 44, 38, 56, 0);
    s.refresh();
    return s;
}

std::vector<ResearchStone> barred_chain(std::int64_t bx) {
    std::vector<ResearchStone> out;
    for (const std::int64_t x : {std::int64_t{3000}, bx, std::int64_t{27000}}) {
        ResearchStone st;
        st.x = x;
        st.y = 5000;
        st.row = 0;
        st.ring = 9;
        st.region = 1;
        out.push_back(st);
    }
    return out;
}

TEST(RingSearchRepair, AShortLeavingLinkThatMovesCannotFixGetsNoBridge) {
    const RepairScene scene = barred_strip();
    std::vector<ResearchStone> stones = barred_chain(4350);  // 1.35 pitch
    const auto before = stones;
    EXPECT_EQ(repair_by_ring_search(stones, scene.inputs()), 0u);
    EXPECT_EQ(stones, before);
}

TEST(RingSearchRepair, ALeavingLinkOfAboutOneAndAHalfPitchesGetsOneBridgeOffTheChord) {
    const RepairScene scene = barred_strip();
    std::vector<ResearchStone> stones = barred_chain(4450);  // 1.45 pitch
    EXPECT_EQ(repair_by_ring_search(stones, scene.inputs()), 1u);
    ASSERT_EQ(stones.size(), 4u);
    const ResearchStone& bridge = stones[1];
    EXPECT_EQ(bridge.chain_kind, ChainKind::bridge);
    EXPECT_EQ(stones[2].x, 4450);
    EXPECT_NE(bridge.y, 5000);
    for (const std::int64_t x : {std::int64_t{3000}, std::int64_t{4450}}) {
        const i128 d = squared_distance({bridge.x, bridge.y}, {x, 5000});
        EXPECT_GE(d, 1000 * 1000);
        EXPECT_LE(d, 1495 * 1495);
    }
    EXPECT_TRUE(scene.fits({bridge.x, bridge.y}));
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

// Six stones on a circle of radius 1250 round a disc of radius 2000 units, slot 1 of 7 left out,
// with a background pixel on the chord of the gap: the link from slot 0 to slot 2 leaves the shape.
RepairScene small_ring_scene() {
    RepairScene s;
    s.mask = test::empty_mask(100, 100);
    test::paint_disc(s.mask, 50, 50, 20);
    test::paint_rect(s.mask, 54, 56, 55, 57, 0);
    s.rows = {{test::circle_path(5000, 5000, 1250)}};
    s.refresh();
    return s;
}

TEST(RepairWindow, ABridgeStoneClosesALeavingGapDirectlyAfterA) {
    const RepairScene scene = small_ring_scene();
    std::vector<ResearchStone> stones = circle_row(1250, 7, 0, 0, {1});
    ASSERT_EQ(test::chain_counts(stones, scene).at(ChainKey{0, 1, 0}).leaving, 1u);
    repair_expect_sound(scene, stones);
    const RepairInputs in = scene.inputs();
    RepairSession s = open_repair_session(stones, in, 8);
    RepairChain chain;
    ASSERT_TRUE(resolve_chain(in, ChainKey{0, 1, 0}, chain));
    ASSERT_NE(chain.path, nullptr);
    chain.order = {0, 1, 2, 3, 4, 5};
    const LinkWindow window = build_link_window(s, chain, 0);
    EXPECT_EQ(window.base.outside_links, 1u);
    ASSERT_TRUE(insert_bridge_stone(s, chain, 0, window));
    ASSERT_EQ(stones.size(), 7u);
    EXPECT_EQ(chain.order, (std::vector<std::size_t>{0, 6, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(chain.gained_bridges);
    EXPECT_EQ(stones[6].chain_kind, ChainKind::bridge);
    EXPECT_EQ(stones[6].row, 0);
    // The bridge starts at the path point halfway along the gap: slot 1.
    const UnitPoint slot = test::on_circle(1250, 2 * std::numbers::pi / 7);
    EXPECT_LE(squared_distance({stones[6].x, stones[6].y}, slot), 480 * 480);
    repair_expect_sound(scene, stones);
    EXPECT_EQ(s.grid.size(), 7u);

    // The whole pass mends the same chain, by moves or by the bridge, and keeps it sound.
    std::vector<ResearchStone> by_pass = circle_row(1250, 7, 0, 0, {1});
    EXPECT_GE(repair_by_gradient_moves(by_pass, scene.inputs()), 1u);
    EXPECT_EQ(test::chain_counts(by_pass, scene).at(ChainKey{0, 1, 0}).leaving, 0u);
    repair_expect_sound(scene, by_pass);
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

TEST(RepairWindow, KickingTheLinkStonesOffAPixelOnTheChordMendsIt) {
    RepairScene scene = small_ring_scene();
    // Seven stones without a gap; the background pixel sits on the chord of slots 0 and 1 instead.
    test::paint_rect(scene.mask, 54, 56, 55, 57, 1);
    const UnitPoint a = test::on_circle(1250, 0), b = test::on_circle(1250, 2 * std::numbers::pi / 7);
    const std::uint64_t px = static_cast<std::uint64_t>((a.x + b.x) / 200), py = static_cast<std::uint64_t>((a.y + b.y) / 200);
    test::paint_rect(scene.mask, px, py, px + 1, py + 1, 0);
    scene.refresh();
    std::vector<ResearchStone> stones = circle_row(1250, 7, 0, 0);
    ASSERT_EQ(test::chain_counts(stones, scene).at(ChainKey{0, 1, 0}).leaving, 1u);
    const RepairInputs in = scene.inputs();
    RepairSession s = open_repair_session(stones, in, 8);
    RepairChain chain;
    ASSERT_TRUE(resolve_chain(in, ChainKey{0, 1, 0}, chain));
    chain.order = {0, 1, 2, 3, 4, 5, 6};
    const LinkWindow window = build_link_window(s, chain, 0);
    EXPECT_EQ(window.before, window.after);  // seven stones: the stone opposite the link
    const double dx = static_cast<double>(b.x - a.x), dy = static_cast<double>(b.y - a.y);
    const double len = std::hypot(dx, dy);
    const auto before = stones;
    ASSERT_TRUE(relax_link_window(s, chain, 0, PathPoint{-dy / len, dx / len}, window));
    EXPECT_EQ(stones.size(), 7u);
    EXPECT_NE(stones, before);
    EXPECT_FALSE(chain.gained_bridges);
    EXPECT_EQ(test::chain_counts(stones, scene).at(ChainKey{0, 1, 0}).leaving, 0u);
    repair_expect_sound(scene, stones);
    for (std::size_t i = 0; i < stones.size(); ++i) {
        EXPECT_EQ(s.grid.xs[i], stones[i].x);
        EXPECT_LE(squared_distance({stones[i].x, stones[i].y}, {before[i].x, before[i].y}), 481 * 481);
    }
}

}  // namespace
}  // namespace corv
