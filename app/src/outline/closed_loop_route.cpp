/*
 * Places a closed ring of stones along an outline and returns it as a JSON route, or null when
 * none fits. Convex corners are pinned first; without such a pin an evenly spaced ring is tried,
 * then concave corners, then a single starting stone. The gaps between pins are filled and the
 * free stones evened out. During this the grid holds the positions and each LoopStone ties an arc
 * to a grid index, so the two must change together.
 */
#include "outline/closed_loop_route.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "outline/exact_grid.hpp"
#include "outline/exact_pair_tests.hpp"
#include "outline/ring_arc.hpp"
#include "outline/ring_turn.hpp"
#include "outline/route_result.hpp"
#include "outline/tip_pin.hpp"
#include "outline/trial_grid.hpp"

namespace corv {

namespace {

struct LoopStone {
    double arc = 0;
    std::size_t index = 0;  // in the base grid
};

struct LoopGap {
    double length = 0;
    double start = 0;  // arc of the stone the gap begins at
};

// Links consecutive stones and closes the ring: three stones give 0-1, 1-2 and 2-0. Both callers
// pass at least three; a single stone would be linked to itself.
nlohmann::json loop_result(std::vector<OutlinePoint> stones, const char* source, std::uint64_t pinned, double L) {
    RouteRecord r;
    // The count is taken before the move empties the vector.
    const std::size_t k = stones.size();
    r.points = std::move(stones);
    for (std::size_t i = 0; i + 1 < k; ++i) r.edges.push_back({i, i + 1});
    if (k >= 1) r.edges.push_back({k - 1, 0});
    r.topologyType = "closed_loop";
    r.source = source;
    r.meta = nlohmann::json::object();
    r.meta["pinnedTips"] = pinned;
    r.meta["twinForks"] = std::uint64_t{0};
    r.meta["medialActivated"] = false;
    r.perimeterCount = k;
    return write_route_result_v26(r, L);
}

// Holds views only, so the ring and its cumulative lengths must outlive it.
struct LoopRing {
    RingView ring;
    std::span<const double> cumulative;
    double L = 0;

    OutlinePoint centre_at(double s) const {
        const OutlinePoint p = point_at_ring_length(ring, cumulative, s);
        // Candidates are rounded before they are tested, so the grid checks the same coordinates
        // it later stores.
        return round_pair_fixed4(p.x, p.y);
    }
};

// The corner search's arm: the chords before and after a sample, and a corner's bisector, end this far away.
constexpr double kLoopCornerArm = 2.5;

// Pins the corners on the grid, sharpest first: a pinned corner may block a weaker one next to it.
// With a tip depth, a shallow convex corner is pinned deeper along its bisector.
void pin_corners(std::vector<RingCorner> corners, const LoopRing& lr, const std::optional<TipDepth>& tip_depth,
                 double pitch, ExactStoneGrid& grid, std::vector<LoopStone>& pins) {
    std::stable_sort(corners.begin(), corners.end(),
                     [](const RingCorner& a, const RingCorner& b) { return a.turn_deg > b.turn_deg; });
    for (const RingCorner& c : corners) {
        const OutlinePoint centre = tip_depth ? tip_pin_centre(*tip_depth, lr.ring, lr.cumulative, lr.L, c,
                                                               kLoopCornerArm, pitch)
                                              : round_pair_fixed4(c.x, c.y);
        if (!can_place_fixed4(grid, centre.x, centre.y)) continue;
        // The pin keeps the corner's arc even if its centre lies deeper, so gaps are still
        // measured along the ring.
        pins.push_back({c.arc, insert_stone_fixed4(grid, centre.x, centre.y)});
    }
}

// The even smooth ring: U stones at four phases, fewer while the spacing stays within 1.4 pitch.
std::optional<std::vector<OutlinePoint>> smooth_route(OutlineRunContext& ctx, const LoopRing& lr, double pitch,
                                                      TrialGrid& trial) {
    // With L = 25 and pitch 2 the search starts at 12 stones. It goes down to 9, spaced 2.78, and
    // gives up at 8, whose 3.125 exceeds the limit of 2.8.
    std::uint64_t count = saturating_u64(std::floor(lr.L / pitch));
    if (count < 4) count = 3;
    for (;;) {
        const double spacing = lr.L / static_cast<double>(count);
        if (spacing > 1.4 * pitch) return std::nullopt;
        for (int phase = 0; phase < 4; ++phase) {
            // Quarter steps are enough, since shifting by a whole spacing would give the same
            // stones again.
            const double offset = phase * spacing * 0.25;
            // Every phase starts on a reset grid, so the stones of a failed attempt don't block
            // the next.
            ExactStoneGrid& grid = reset_trial_grid(ctx, trial);
            std::vector<OutlinePoint> stones;
            stones.reserve(count);
            bool placed = true;
            for (std::uint64_t i = 0; i < count; ++i) {
                const OutlinePoint c = lr.centre_at(wrap_arc(static_cast<double>(i) * spacing + offset, lr.L));
                if (!can_place_fixed4(grid, c.x, c.y)) {
                    placed = false;
                    break;
                }
                insert_stone_fixed4(grid, c.x, c.y);
                stones.push_back(c);
            }
            if (placed) return stones;
        }
        // Three is the smallest ring tried; fewer stones enclose nothing.
        if (count < 4) return std::nullopt;
        --count;
    }
}

// Fills one gap between pins: an even split when every stone of it fits, else stones walked in from
// both ends. Placed stones go into the grid and the stone list.
void fill_gap(const LoopRing& lr, double pitch, const LoopGap& gap, ExactStoneGrid& grid, std::vector<LoopStone>& stones) {
    const double g = gap.length;
    const double a = gap.start;
    // Even the middle of such a gap is less than 0.95 pitch of arc from both ends.
    if (g < 1.9 * pitch) return;
    // The extra 0.3 percent keeps the even step a little above the pitch. At pitch 2 a gap of 20.1
    // gives m = 10, so 9 stones 2.01 apart; a gap of 20 gives m = 9, so 8 stones about 2.22 apart.
    const double m_real = std::floor(g / (1.003 * pitch));
    // The clamp comes before the cast because converting an out-of-range double to an integer is
    // undefined.
    const std::int64_t m = std::isnan(m_real) ? 0 : static_cast<std::int64_t>(std::clamp(m_real, -1e18, 1e18));
    const std::int64_t k = m - 1 >= 2 ? m - 1 : 1;
    const double step = g / static_cast<double>(k + 1);

    std::vector<double> arcs;
    std::vector<OutlinePoint> centres;
    bool even = true;
    // This loop tests against the grid without inserting anything, so a failed even split leaves
    // nothing to undo.
    for (std::int64_t j = 1; j <= k && even; ++j) {
        const double s = wrap_arc(a + static_cast<double>(j) * step, lr.L);
        const OutlinePoint c = lr.centre_at(s);
        even = can_place_fixed4(grid, c.x, c.y);
        arcs.push_back(s);
        centres.push_back(c);
    }
    // The new centres aren't in the grid yet, so they must be checked against one another here.
    // Arc spacing alone isn't enough: where the ring bends, the straight distance is shorter.
    for (std::size_t i = 0; even && i < centres.size(); ++i) {
        for (std::size_t l = i + 1; even && l < centres.size(); ++l) {
            even = pair_clear_fixed4(centres[i].x, centres[i].y, centres[l].x, centres[l].y, grid.pitch_sq);
        }
    }
    if (even) {
        for (std::size_t i = 0; i < centres.size(); ++i) {
            stones.push_back({arcs[i], insert_stone_fixed4(grid, centres[i].x, centres[i].y)});
        }
        return;
    }
    // The walk needs a place one pitch from each end, so a gap of less than two pitches stops
    // here.
    if (g - pitch + 1e-6 < pitch) return;

    // Walk in from both ends, alternating, each side searching forward in quarter millimetres.
    double front = pitch;
    double back = g - pitch;
    bool front_side = true;
    // Front and back are distances from the gap's start. For a gap of 9 at pitch 2, if each first
    // try fits, stones land at 2, 7 and 4; front is then 6 and back 5, which ends the walk.
    while (back + 1e-6 >= front) {
        bool found = false;
        if (front_side) {
            while (back + 1e-6 >= front) {
                const double s = wrap_arc(a + front, lr.L);
                const OutlinePoint c = lr.centre_at(s);
                if (can_place_fixed4(grid, c.x, c.y)) {
                    stones.push_back({s, insert_stone_fixed4(grid, c.x, c.y)});
                    front += pitch;
                    found = true;
                    break;
                }
                front += 0.25;
            }
        } else {
            // Front doesn't change while the back side searches, so the limit is computed once.
            const double limit = front - 1e-6;
            while (back >= limit) {
                const double s = wrap_arc(a + back, lr.L);
                const OutlinePoint c = lr.centre_at(s);
                if (can_place_fixed4(grid, c.x, c.y)) {
                    stones.push_back({s, insert_stone_fixed4(grid, c.x, c.y)});
                    back -= pitch;
                    found = true;
                    break;
                }
                back -= 0.25;
            }
        }
        // A side that finds nothing has searched the whole stretch between front and back, so the
        // other side has nothing left to try.
        if (!found) return;
        front_side = !front_side;
    }
}

// Slides unlocked stones along the ring towards their larger neighbouring gap, through the grid.
void relax_loop(OutlineRunContext& ctx, const LoopRing& lr, double pitch, std::vector<LoopStone>& stones,
                const std::vector<std::uint8_t>& locked, ExactStoneGrid& grid) {
    // Neighbours are taken by list position, so the stones must arrive sorted by arc, with locked
    // parallel to them.
    const std::size_t n = stones.size();
    if (n < 4) return;
    for (int pass = 0; pass < 25; ++pass) {
        bool changed = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (locked[i]) continue;
            const double prev = stones[(i + n - 1) % n].arc;
            const double next = stones[(i + 1) % n].arc;
            const double here = stones[i].arc;
            const double gl = wrap_arc(here - prev, lr.L);
            const double gr = wrap_arc(next - here, lr.L);
            // A stone beside a gap wider than 2.1 pitch is left alone, so sliding doesn't spread a
            // real break over its neighbours.
            if (gl > 2.1 * pitch || gr > 2.1 * pitch) continue;
            // Half the difference would even the gaps at once; 0.35 goes part of the way. Gaps of
            // 2 and 3 give a shift of 0.35 and become 2.35 and 2.65. The shift stays below the
            // larger gap, so stones keep their order.
            const double shift = (gr - gl) * 0.35;
            if (std::fabs(shift) < 0.015) continue;
            const double s = wrap_arc(here + shift, lr.L);
            const OutlinePoint c = lr.centre_at(s);
            if (move_stone_fixed4(grid, stones[i].index, c.x, c.y, &ctx.grid_profile)) {
                // The arc follows only a move the grid accepted; otherwise later gaps would be
                // measured from a place the stone isn't at.
                stones[i].arc = s;
                changed = true;
            }
        }
        if (!changed) return;
    }
}

}  // namespace

// Samples the ring evenly and keeps the places where it turns sharply within the window. One
// corner can qualify at several neighbouring samples, so the raw list is thinned before it is
// returned.
std::vector<RingCorner> detect_ring_corners_v25(RingView ring, std::span<const double> cumulative, double L,
                                                double window, double threshold_deg) {
    if (ring.empty()) return {};
    const double area = shoelace_sum(ring) / 2;
    const double cos_t = sharp_turn_cosine(threshold_deg);
    // About one sample per 0.45 of length, but no fewer than the ring has points, with a floor of
    // 24. L = 90 gives 200 samples on a ring of up to 200 points.
    std::uint64_t count = std::max<std::uint64_t>(saturating_u64(std::round(L / 0.45)), ring.size());
    if (count < 25) count = 24;

    std::vector<RingCorner> samples;
    for (std::uint64_t i = 0; i < count; ++i) {
        const double s = static_cast<double>(i) * L / static_cast<double>(count);
        const std::optional<RingTurn> turn = sharp_ring_turn(ring, cumulative, L, s, window, cos_t);
        if (!turn) continue;
        // The turn's sign is compared with the sign of the ring's area, so convex means the same
        // for either winding direction.
        samples.push_back({s, turn->at.x, turn->at.y, turn->turn_deg, area > 0 ? turn->cross > 0 : turn->cross < 0});
    }
    return spaced_strongest_corners(std::move(samples), L);
}

nlohmann::json solve_closed_loop_v25(OutlineRunContext& ctx, RingView ring, double W, double H, double hole_diameter,
                                     double pitch, std::span<const OutlinePoint> existing, bool use_shared,
                                     const std::optional<TipDepth>& tip_depth) {
    // A pitch that is not a positive number spaces nothing: no route rather than a loop of stones
    // the exact grid would let overlap.
    if (!(pitch > 0) || !std::isfinite(pitch) || ring.empty()) return nullptr;
    const std::vector<double> cumulative = cumulative_ring_lengths(ring);
    const double L = cumulative.back();
    if (!std::isfinite(L) || L < 2.4 * pitch) return nullptr;
    const LoopRing lr{ring, cumulative, L};

    ExactStoneGrid grid;
    if (use_shared) {
        grid = shared_prefix_grid(ctx, W, H, hole_diameter, pitch, existing);
    } else {
        grid = new_exact_grid(W, H, hole_diameter, pitch);
        // Existing stones go in before any corner is tested, so the pins and the later stones have
        // to keep clear of them.
        for (const OutlinePoint& p : existing) insert_stone_fixed4(grid, p.x, p.y);
    }

    const std::vector<RingCorner> corners = detect_ring_corners_v25(ring, cumulative, L, kLoopCornerArm, 42);
    std::vector<LoopStone> pins;
    std::vector<RingCorner> convex;
    for (const RingCorner& c : corners) {
        // The search reports turns from 42 degrees, but a convex corner needs 50 to be pinned: one
        // of 45 is left to the ordinary spacing.
        if (c.convex && c.turn_deg >= 50) convex.push_back(c);
    }
    pin_corners(std::move(convex), lr, tip_depth, pitch, grid, pins);

    // This also happens when convex corners exist but the grid refused each of them.
    if (pins.empty()) {
        TrialGrid trial;
        trial.prefix = existing;
        trial.width = W;
        trial.height = H;
        trial.diameter = hole_diameter;
        trial.pitch = pitch;
        trial.use_shared = use_shared;
        // The smooth attempt works on its own trial grid, so the fallback below continues with a
        // grid that holds no leftovers from it.
        if (auto stones = smooth_route(ctx, lr, pitch, trial)) return loop_result(std::move(*stones), "p2_b_smooth", 0, L);

        pin_corners(collect_concave_corners(corners), lr, tip_depth, pitch, grid, pins);
        if (pins.empty()) {
            // The last resort is one stone at the ring's start, which makes the whole ring a
            // single gap to fill.
            const OutlinePoint c = lr.centre_at(0);
            if (!can_place_fixed4(grid, c.x, c.y)) return nullptr;
            pins.push_back({0, insert_stone_fixed4(grid, c.x, c.y)});
        }
    }

    std::stable_sort(pins.begin(), pins.end(), [](const LoopStone& a, const LoopStone& b) { return a.arc < b.arc; });
    std::vector<LoopStone> stones = pins;
    std::vector<LoopGap> gaps;
    for (std::size_t i = 0; i < pins.size(); ++i) {
        const std::size_t j = (i + 1) % pins.size();
        double length = wrap_arc(pins[j].arc - pins[i].arc, L);
        // A lone pin is its own successor and wraps to length 0, which here stands for the full
        // turn L.
        if (!(length > 1e-6)) length = L;
        gaps.push_back({length, pins[i].arc});
    }
    // The longest gaps are filled first, while fewer new stones are in the grid to get in the way.
    std::stable_sort(gaps.begin(), gaps.end(), [](const LoopGap& a, const LoopGap& b) { return a.length > b.length; });
    for (const LoopGap& gap : gaps) fill_gap(lr, pitch, gap, grid, stones);

    // fill_gap appends stones gap by gap and from both ends, so the arc order must be restored
    // before relaxing.
    std::stable_sort(stones.begin(), stones.end(), [](const LoopStone& a, const LoopStone& b) { return a.arc < b.arc; });
    std::vector<std::uint8_t> locked(stones.size(), 0);
    for (std::size_t i = 0; i < stones.size(); ++i) {
        // Sorting loses track of which stones are pins, so they are found again by arc. Stones
        // within 0.65 of a pin are held with it.
        locked[i] = std::any_of(pins.begin(), pins.end(),
                                [&](const LoopStone& pin) { return circular_gap(stones[i].arc, pin.arc, L) <= 0.65; });
    }
    relax_loop(ctx, lr, pitch, stones, locked, grid);

    if (stones.size() < 3) return nullptr;
    std::vector<OutlinePoint> centres;
    centres.reserve(stones.size());
    // Centres are read from the grid after relaxing, because a pinned tip may lie off the ring and
    // can't be recomputed from its arc.
    for (const LoopStone& s : stones) centres.push_back(grid.point(s.index));
    return loop_result(std::move(centres), "p2_b_corner_dp", pins.size(), L);
}

}  // namespace corv
