#include "contour/region_solver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "contour/disc_tests.hpp"
#include "contour/outer_row_scene.hpp"

namespace corv {
namespace {

using test::OuterRowScene;
using test::TestMask;

struct Fixture {
    std::string name;
    TestMask mask;
};

std::vector<Fixture> fixtures() {
    return {
        {"H", test::letter_h(200, 34)},
        {"O", test::letter_o(200, 30)},
        {"A", test::letter_a(200, 26)},
        {"two bars", test::two_bars(200, 30, 20)},
        {"annulus", test::annulus(200, 80, 22)},
        {"narrow annulus", test::annulus(200, 80, 17)},
    };
}

void expect_sound(const OuterRowScene& s, const std::string& name) {
    const i128 p_sq = static_cast<i128>(s.context.pitch) * s.context.pitch;
    const RegionRaster r = s.raster();
    for (std::size_t a = 0; a < s.stones.size(); ++a) {
        const ResearchStone& st = s.stones[a];
        EXPECT_TRUE(disc_fits_exact(r.mask, r.w, r.h, r.frame_w, r.frame_h, st.x, st.y, s.context.cut_hole_radius))
            << name << " stone " << a;
        ASSERT_LT(st.ring, s.region.rows.front().size()) << name;
        const ContourPath& path = (s.region.outer_row_override ? *s.region.outer_row_override
                                                               : s.region.rows.front())[st.ring];
        EXPECT_EQ(st.label, path.label) << name;
        EXPECT_EQ(st.region_kind, path.region_kind) << name;
        EXPECT_EQ(st.row, 0) << name;
        EXPECT_EQ(st.chain_kind, ChainKind::closed_ring) << name;
        for (std::size_t b = a + 1; b < s.stones.size(); ++b)
            EXPECT_GE(squared_distance({st.x, st.y}, {s.stones[b].x, s.stones[b].y}), p_sq)
                << name << " stones " << a << ", " << b;
    }
}

TEST(RegionSolver, FixturesKeepClearanceFitAndTags) {
    for (const Fixture& f : fixtures()) {
        for (const bool with_workspace : {false, true}) {
            OuterRowScene s = test::outer_row_scene(f.mask);
            RingWorkspace ws = new_ring_workspace(s.context.pitch, s.context.frame_w, s.context.frame_h);
            RegionSolverTally tally;
            auto done = test::solve_outer_row(s, 0, with_workspace ? &ws : nullptr, &tally);
            ASSERT_TRUE(done.has_value()) << done.error();
            EXPECT_TRUE(*done);
            EXPECT_FALSE(s.stones.empty()) << f.name;
            expect_sound(s, f.name);
            std::uint64_t counted = 0;
            for (const std::uint64_t c : s.counts) counted += c;
            EXPECT_EQ(counted, s.stones.size()) << f.name;

            OuterRowScene again = test::outer_row_scene(f.mask);
            RingWorkspace ws2 = new_ring_workspace(s.context.pitch, s.context.frame_w, s.context.frame_h);
            ASSERT_TRUE(test::solve_outer_row(again, 0, with_workspace ? &ws2 : nullptr).has_value());
            EXPECT_EQ(again.stones, s.stones) << f.name;
        }
    }
}

}  // namespace
}  // namespace corv
