/*
 * Decides where the stones of one closed route go: stones are pinned at sharp corners, the gaps
 * between pins are measured and filled, and the result is then corrected. The stages share one
 * RouteLayoutState, whose grid holds the stone centres and whose route columns refer to them by
 * index. Places along the ring are arc lengths, brought back into one turn by wrap. Pins and twin
 * pins must be complete before plan_span_counts runs, and fill_spans turns its plan into the first
 * route that the later stages change. No stage takes a stone out of the grid, so dropping or
 * replacing route stones means building a new grid and renumbering the route.
 */
#include "outline/route_layout_stages.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "common/exact_rounding.hpp"
#include "outline/exact_pair_tests.hpp"
#include "outline/geometry_helpers.hpp"
#include "outline/placement_helpers.hpp"
#include "outline/point_location.hpp"
#include "outline/ring_arc.hpp"
#include "outline/ring_redistribution.hpp"
#include "outline/tip_pin.hpp"
#include "outline/trial_grid.hpp"

namespace corv {

namespace {

}  // namespace

// --- Route columns --------------------------------------------------------------------------------

void RouteColumns::push(const RouteStone& r) {
    s.push_back(r.s);
    stone.push_back(r.stone);
    home.push_back(r.home);
    angle.push_back(r.angle);
    locked.push_back(r.locked);
}

// Cuts the same entry from all five columns so that they stay lined up; i must be below size().
// The stone itself stays in the grid.
void RouteColumns::erase(std::size_t i) {
    const auto at = static_cast<std::ptrdiff_t>(i);
    s.erase(s.begin() + at);
    stone.erase(stone.begin() + at);
    home.erase(home.begin() + at);
    angle.erase(angle.begin() + at);
    locked.erase(locked.begin() + at);
}

std::vector<RouteStone> RouteColumns::records() const {
    std::vector<RouteStone> out;
    for (std::size_t i = 0; i < size(); ++i) out.push_back({s[i], stone[i], home[i], angle[i], locked[i]});
    return out;
}

void RouteColumns::assign(std::span<const RouteStone> records) {
    *this = RouteColumns{};
    for (const RouteStone& r : records) push(r);
}

// Whole records are sorted, not the s column alone, so each stone keeps its own home, angle and
// lock.
void RouteColumns::sort_by_arc() {
    std::vector<RouteStone> r = records();
    std::stable_sort(r.begin(), r.end(), [](const RouteStone& a, const RouteStone& b) { return a.s < b.s; });
    assign(r);
}

// --- State ----------------------------------------------------------------------------------------

double RouteLayoutState::wrap(double s) const {
    // fmod keeps the sign of s, so a negative arc needs one more length: on a ring of length 100,
    // -3 becomes 97 and 205 becomes 5. The length must be above zero, as fmod by zero gives NaN.
    double r = std::fmod(s, length);
    if (r < 0) r += length;
    return r;
}

OutlinePoint RouteLayoutState::ring_point(double s) const {
    return point_at_ring_length(route_ring, cumulative, wrap(s));
}

OutlinePoint RouteLayoutState::rounded_ring_point(double s) const { return round_point_fixed4(ring_point(s)); }

bool RouteLayoutState::free(OutlinePoint q) const { return can_place_fixed4(grid, q.x, q.y); }

// The returned index is what pins, spines and the stone column keep, and grid.point turns it back
// into a centre. Callers test free first.
std::size_t RouteLayoutState::place(OutlinePoint q) { return insert_stone_fixed4(grid, q.x, q.y); }

bool RouteLayoutState::inside_route_ring(OutlinePoint q) const { return ring_contains(route_ring, q.x, q.y); }

bool RouteLayoutState::inside_contour(OutlinePoint q) const { return point_in_shape(shape, q.x, q.y).in_region(); }

RouteLayoutState new_route_layout_state(OutlineRunContext& ctx, RingView route_ring, RingView shape_ring,
                                        RingsView holes, const RouteLayoutFrame& frame,
                                        std::span<const OutlinePoint> placed) {
    // ctx is held by reference and placed as a span, so both must outlive the state.
    RouteLayoutState st{.ctx = ctx,
                        .route_ring = route_ring,
                        .cumulative = cumulative_ring_lengths(route_ring),
                        .length = 0,
                        .shape_ring = shape_ring,
                        .holes = holes,
                        .shape = build_shape_index(ctx, shape_ring, holes),
                        .frame = frame,
                        .placed = placed,
                        .grid = shared_prefix_grid(ctx, frame.width, frame.height, frame.hole_diameter, frame.pitch,
                                                   placed),
                        .pins = {},
                        .twin_pins = {},
                        .spines = {},
                        .route = {},
                        .counters = {}};
    // Set after construction because it is read from the state's own arc table, whose last entry
    // is the full length.
    st.length = st.cumulative.empty() ? 0 : st.cumulative.back();
    return st;
}

std::vector<OutlinePoint> route_stone_positions(std::span<const std::size_t> stones, const ExactStoneGrid& grid) {
    std::vector<OutlinePoint> out;
    out.reserve(stones.size());
    for (const std::size_t k : stones) out.push_back(grid.point(k));
    return out;
}

// --- Corner pins, tip spines and twin forks -------------------------------------------------------

bool place_corner_pins(RouteLayoutState& st, std::span<const RingCorner> corners) {
    const std::optional<TipDepth> tip_depth =
        tip_depth_for(st.shape, st.route_ring, st.shape_ring, st.frame.hole_diameter);
    const auto pin_from = [&](bool convex) {
        std::vector<RingCorner> chosen;
        for (const RingCorner& c : corners) {
            if (c.convex == convex && c.turn_deg >= 50) chosen.push_back(c);
        }
        // Sharpest first, because a placed pin takes room from later ones: of two corners too
        // close together, the one turning 120 degrees wins over the one turning 60.
        std::stable_sort(chosen.begin(), chosen.end(),
                         [](const RingCorner& a, const RingCorner& b) { return a.turn_deg > b.turn_deg; });
        for (const RingCorner& c : chosen) {
            const OutlinePoint q = tip_depth ? tip_pin_centre(*tip_depth, st.route_ring, st.cumulative, st.length, c,
                                                              kRouteCornerArm, st.frame.pitch)
                                             : round_pair_fixed4(c.x, c.y);
            if (!st.free(q)) continue;
            st.pins.push_back({c.arc, st.place(q), c.turn_deg});
        }
    };
    pin_from(true);
    if (st.pins.empty()) pin_from(false);
    if (st.pins.empty()) {
        // The spans need at least one pin to be measured from, so any free point will do. On a
        // ring of length 60 the tries are at 0, 5, 10 and so on.
        for (int k = 0; k < 12; ++k) {
            const double s = k * st.length / 12;
            const OutlinePoint q = st.rounded_ring_point(s);
            if (st.free(q)) {
                st.pins.push_back({s, st.place(q), 0});
                break;
            }
        }
    }
    if (st.pins.empty()) return false;
    // lay_tip_spines takes the entries before and after a pin as its neighbours on the ring, so
    // the pins must be in arc order.
    std::stable_sort(st.pins.begin(), st.pins.end(), [](const CornerPin& a, const CornerPin& b) { return a.s < b.s; });
    st.counters.corner_pins = st.pins.size();
    return true;
}

// Walks outwards along both flanks of a sharp pin until two stones fit side by side, lays single
// stones down the middle up to there, then sets a pair at the opening. Every test that rejects a
// tip comes before its first placement, so a rejected tip leaves the grid as it was.
void lay_tip_spines(RouteLayoutState& st) {
    const double p = st.frame.pitch;
    const double P = st.length;
    const std::size_t w = st.pins.size();
    for (std::size_t k = 0; k < w; ++k) {
        const CornerPin pin = st.pins[k];
        if (!(pin.angle >= 128)) continue;
        const double s = pin.s;
        const OutlinePoint T = st.grid.point(pin.stone);
        double room = 0.5 * P;
        if (w > 1) {
            const CornerPin& prev = st.pins[(k + w - 1) % w];
            const CornerPin& next = st.pins[(k + 1) % w];
            room = std::min(st.wrap(s - prev.s), st.wrap(next.s - s));
        }
        if (room < 1.65 * p) continue;
        // room is the arc to the nearer neighbouring pin, or half the ring for a lone pin. With a
        // ring of 100 and a room of 20 the limit is the smaller of 17 and 22, so 17.
        const double limit = std::min(0.85 * room, 0.22 * P);
        double d = 0;
        bool opened = false;
        bool beyond = false;
        OutlinePoint A;
        OutlinePoint B;
        for (int step = 1; step <= 119; ++step) {
            d = 0.25 * step;
            if (d > limit) {
                beyond = true;
                break;
            }
            A = st.ring_point(s - d);
            B = st.ring_point(s + d);
            // The opening is the first d at which A, B and the tip stone are pairwise a little
            // more than a pitch apart.
            if (point_distance(A, B) >= p + 0.01 && point_distance(A, T) >= p + 0.01 && point_distance(B, T) >= p + 0.01) {
                opened = true;
                break;
            }
        }
        if (beyond || !opened) continue;
        const double at = point_distance(A, T);
        const double bt = point_distance(B, T);
        // Rejects lopsided tips: distances of 5 and 4 differ by 0.2 of the longer one and fail,
        // while 5 and 4.5 give 0.1 and pass.
        if (std::fabs(at - bt) / std::max({at, bt, 1e-9}) > 0.16) continue;
        const OutlinePoint C = st.ring_point(s - d / 2);
        const OutlinePoint D = st.ring_point(s + d / 2);
        // Halfway to the opening the flanks must still be closer than 0.92 pitch with the ring's
        // inside between them, or the tip is not narrow enough for a single line of stones.
        if (point_distance(C, D) >= 0.92 * p || !st.inside_route_ring(midpoint(C, D))) continue;
        const double L = point_distance(midpoint(A, B), T);
        // 0.8660254 p is the height of an equilateral triangle of side p, kept for the step from
        // the last spine stone to the pair. With p 4 and L 12, (12 - 3.46) / 4 is 2.13, so there
        // are two spine stones.
        const double raw = std::floor((L - 0.8660254 * p) / p);
        const std::size_t n = raw > 0 ? static_cast<std::size_t>(raw) : 0;
        if (d > 1.48 * p && n == 0) continue;
        TipSpine spine;
        spine.tip = pin.stone;
        if (n > 0) {
            double lo = p;
            double hi = std::max(d, p);
            // Bisects for the spacing that fills L: n equal steps from the tip, then the height of
            // a triangle with sides m over a base of p. With n 2, p 4 and L 12 it ends near 4.17.
            // lo starts at p, so the spacing never falls below a pitch.
            for (int h = 0; h < 28; ++h) {
                const double m = (lo + hi) / 2;
                const double f = static_cast<double>(n) * m + std::sqrt(std::max(0.0, m * m - (p / 2) * (p / 2)));
                if (f < L) {
                    lo = m;
                } else {
                    hi = m;
                }
            }
            const double t = (lo + hi) / 2;
            for (std::size_t j = 1; j <= n; ++j) {
                // The share of L covered by step j is applied to d on both flanks; in the example
                // above, 4.17 and 8.34 of 12 give about 0.35 and 0.70. The clamp keeps stones off
                // both ends.
                const double ratio = std::clamp(t * static_cast<double>(j) / std::max(L, 1e-9), 0.15, 0.92);
                const double g = d * ratio;
                const OutlinePoint Q = round_point_fixed4(midpoint(st.ring_point(s - g), st.ring_point(s + g)));
                if (st.inside_route_ring(Q) && st.free(Q)) {
                    spine.spine.push_back(st.place(Q));
                    ++st.counters.spine_stones;
                }
            }
        }
        // The pair moves down the flanks by 0.2 per try when rounding or earlier stones block the
        // opening itself. Both places must pass before either is taken.
        for (int q = 0; q < 20; ++q) {
            const double h = d + 0.2 * q;
            if (h > limit) break;
            const OutlinePoint F1 = st.rounded_ring_point(s - h);
            const OutlinePoint F2 = st.rounded_ring_point(s + h);
            if (st.free(F1) && st.free(F2) && pair_clear_fixed4(F1.x, F1.y, F2.x, F2.y, st.grid.pitch_sq)) {
                spine.fork1 = st.place(F1);
                spine.fork2 = st.place(F2);
                spine.forked = true;
                // The twins join the pin cycle, so spans are counted up to them, and their angle
                // of 180 makes collect_locked_arcs keep them. This also holds for a fork without
                // spine stones, for which no TipSpine is stored.
                st.twin_pins.push_back({st.wrap(s - h), spine.fork1, 180});
                st.twin_pins.push_back({st.wrap(s + h), spine.fork2, 180});
                ++st.counters.twin_forks;
                break;
            }
        }
        if (!spine.spine.empty()) st.spines.push_back(std::move(spine));
    }
}

// --- Span counts ----------------------------------------------------------------------------------

SpanPlan plan_span_counts(std::span<const CornerPin> pins, std::span<const CornerPin> twin_pins, double P, double p) {
    SpanPlan plan;
    plan.cycle.assign(pins.begin(), pins.end());
    plan.cycle.insert(plan.cycle.end(), twin_pins.begin(), twin_pins.end());
    std::stable_sort(plan.cycle.begin(), plan.cycle.end(),
                     [](const CornerPin& a, const CornerPin& b) { return a.s < b.s; });
    const std::size_t w = plan.cycle.size();
    for (std::size_t i = 0; i < w; ++i) {
        double g = std::fmod(plan.cycle[(i + 1) % w].s - plan.cycle[i].s, P);
        if (g < 0) g += P;
        // A lone pin is its own neighbour, so its gap comes out as 0 and has to stand for the
        // whole ring.
        if (!(g > 1e-6)) g = P;
        plan.lengths.push_back(g);
        plan.starts.push_back(plan.cycle[i].s);
    }
    plan.counts.assign(w, 1);
    plan.locked.assign(w, 0);
    const std::vector<double>& g = plan.lengths;
    // Shorter spans join no group and keep a count of 1, which means no stone between their pins.
    // With p 4 the bound is 6.88.
    const double long_span = 1.72 * p;

    std::vector<std::pair<double, std::size_t>> longs;
    for (std::size_t i = 0; i < w; ++i) {
        if (g[i] >= long_span) longs.emplace_back(g[i], i);
    }
    std::sort(longs.begin(), longs.end());
    std::vector<std::vector<std::size_t>> groups;
    double reference = 0;
    for (const auto& [len, i] : longs) {
        // reference stays at the shortest length of the group, so a group cannot creep upwards: 10
        // and 10.5 go together, but 11 is above 10.6 and opens a new one.
        if (!groups.empty() && len <= 1.06 * reference) {
            groups.back().push_back(i);
        } else {
            groups.push_back({i});
            reference = len;
        }
    }
    if (groups.size() >= 2) {
        constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
        std::vector<std::size_t> group_of(w, kNone);
        for (std::size_t k = 0; k < groups.size(); ++k) {
            for (const std::size_t i : groups[k]) group_of[i] = k;
        }
        // Neighbouring spans that are each alone in their group are joined when within 7 percent:
        // 10 and 10.65 miss the bound above but pass here. Only groups of one are joined, so such
        // a pair does not grow further.
        for (std::size_t i = 0; i < w; ++i) {
            const std::size_t j = (i + 1) % w;
            const std::size_t gi = group_of[i];
            const std::size_t gj = group_of[j];
            if (gi == kNone || gj == kNone || gi == gj) continue;
            if (groups[gi].size() != 1 || groups[gj].size() != 1) continue;
            if (std::min(g[i], g[j]) * 1.07 < std::max(g[i], g[j])) continue;
            groups[gi].push_back(j);
            // Emptied but not erased yet, so that the group numbers in group_of stay valid until
            // the loop ends.
            groups[gj].clear();
            group_of[j] = gi;
        }
        std::erase_if(groups, [](const std::vector<std::size_t>& grp) { return grp.empty(); });
    }

    std::vector<std::size_t> counts(w, 1);
    double best_cost = INFINITY;
    // Tries target spacings from 1.005 to 1.195 pitch, chooses a count per group for each and
    // keeps the cheapest set. All spans of a group get the same count.
    for (int j = 0; j < 20; ++j) {
        const double T = p * (1.005 + 0.01 * j);
        std::fill(counts.begin(), counts.end(), 1);
        for (const std::vector<std::size_t>& grp : groups) {
            std::vector<double> lens;
            for (const std::size_t i : grp) lens.push_back(g[i]);
            std::sort(lens.begin(), lens.end());
            const double shortest = lens.front();
            const double median = lens[lens.size() / 2];
            const auto segments = [&](double len) {
                const double f = std::floor(len / (1.001 * p));
                return f >= 1 ? static_cast<std::size_t>(std::min(f, 1e9)) : std::size_t{1};
            };
            const std::size_t lo = segments(shortest);
            const std::size_t hi = segments(median);
            std::size_t chosen = 1;
            // In a group of three or more, a shortest span that just misses the median's count is
            // raised to it if its spacing stays at 0.994 pitch or more. With p 4 and lengths
            // 11.95, 12.2 and 12.3, lo is 2, hi is 3 and 11.95 passes 11.93, so all get 3.
            if (grp.size() >= 3 && lo + 1 == hi && shortest >= static_cast<double>(hi) * p * 0.994) {
                chosen = hi;
            } else {
                double best = INFINITY;
                // Counts stop at lo so that the shortest span keeps its spacing, and a tie goes to
                // the smaller count. With p 4, T 4.02 and one length of 26, six segments of 4.33
                // cost 0.31 while five of 5.2 cost 1.18 plus 0.96 for being too wide.
                for (std::size_t c = 1; c <= lo; ++c) {
                    double sum = 0;
                    for (const double len : lens) {
                        const double e = len / static_cast<double>(c);
                        sum += std::fabs(e - T) + 4 * std::max(0.0, e - 1.24 * p);
                    }
                    if (sum < best) {
                        best = sum;
                        chosen = c;
                    }
                }
            }
            for (const std::size_t i : grp) counts[i] = chosen;
        }
        // Judges the ring as a whole: segments pay for their squared distance from T, wide ones
        // pay extra, and neighbouring long spans pay for differing, which evens the spacing across
        // a pin.
        double cost = 0;
        for (std::size_t i = 0; i < w; ++i) {
            if (!(g[i] >= long_span)) continue;
            const double e = g[i] / static_cast<double>(counts[i]);
            cost += static_cast<double>(counts[i]) * ((e - T) / p) * ((e - T) / p);
            if (e > 1.24 * p) cost += 8 * ((e - 1.24 * p) / p) * ((e - 1.24 * p) / p);
            const std::size_t n = (i + 1) % w;
            if (g[n] >= long_span) {
                const double en = g[n] / static_cast<double>(counts[n]);
                cost += 1.6 * ((e - en) / p) * ((e - en) / p);
            }
        }
        if (cost < best_cost) {
            best_cost = cost;
            plan.counts = counts;
        }
    }
    for (const std::vector<std::size_t>& grp : groups) {
        if (grp.size() < 2) continue;
        ++plan.hard_groups;
        // The lock keeps prune_route from taking a stone out of one span and leaving its equals
        // with a different count.
        for (const std::size_t i : grp) plan.locked[i] = 1;
    }
    return plan;
}

// --- Span filling ---------------------------------------------------------------------------------

void fill_spans(RouteLayoutState& st, const SpanPlan& plan) {
    const double p = st.frame.pitch;
    std::vector<RouteStone> made;
    // Pins enter with an angle of at least 50, even the fallback pin that has 0, because
    // prune_route reads an angle of 0 as a stone it may remove.
    for (const CornerPin& pin : plan.cycle) made.push_back({pin.s, pin.stone, pin.s, std::max(pin.angle, 50.0), 1});
    std::vector<std::size_t> order(plan.lengths.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Each placed stone takes room from spans filled later, so the longest spans choose first.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return plan.lengths[a] > plan.lengths[b]; });
    // Places the stones at the offsets from s_i when every one is free and every pair clear.
    const auto try_place = [&](double start, std::span<const double> offsets, std::uint8_t locked) {
        // Candidates are gathered here and reach the grid only after all have passed, so a failed
        // try leaves nothing behind.
        std::vector<double> arcs;
        std::vector<OutlinePoint> pts;
        for (const double o : offsets) {
            const double s = st.wrap(start + o);
            const OutlinePoint q = st.rounded_ring_point(s);
            if (!st.free(q)) return false;
            arcs.push_back(s);
            pts.push_back(q);
        }
        // The candidates are not in the grid yet, so free cannot see one against another.
        for (std::size_t a = 0; a < pts.size(); ++a) {
            for (std::size_t b = a + 1; b < pts.size(); ++b) {
                if (!pair_clear_fixed4(pts[a].x, pts[a].y, pts[b].x, pts[b].y, st.grid.pitch_sq)) return false;
            }
        }
        for (std::size_t k = 0; k < pts.size(); ++k) made.push_back({arcs[k], st.place(pts[k]), arcs[k], 0, locked});
        return true;
    };
    for (const std::size_t i : order) {
        const std::size_t c = plan.counts[i];
        if (c < 2) continue;
        const double g = plan.lengths[i];
        const double start = plan.starts[i];
        const std::uint8_t locked = plan.locked[i];
        // c segments need c - 1 stones: a span of 20 with 4 segments gets stones at 5, 10 and 15.
        std::vector<double> even;
        for (std::size_t j = 1; j < c; ++j) even.push_back(g / static_cast<double>(c) * static_cast<double>(j));
        if (try_place(start, even, locked)) continue;
        // When the even set does not fit, the span is sampled about every 0.22 and split into runs
        // of free samples, which are filled one by one. The planned count no longer applies from
        // here. A span of 20 is cut into 90 parts, giving 89 samples.
        const double mf = std::floor(g / 0.22);
        const std::size_t m = mf >= 5 ? static_cast<std::size_t>(std::min(mf, 1e9)) : 4;
        std::vector<double> offsets;
        std::vector<std::uint8_t> is_free;
        for (std::size_t j = 1; j < m; ++j) {
            const double o = g * static_cast<double>(j) / static_cast<double>(m);
            offsets.push_back(o);
            is_free.push_back(st.free(st.rounded_ring_point(start + o)) ? 1 : 0);
        }
        std::vector<std::pair<double, double>> stretches;
        for (std::size_t j = 0; j < offsets.size();) {
            if (!is_free[j]) {
                ++j;
                continue;
            }
            std::size_t e = j;
            while (e + 1 < offsets.size() && is_free[e + 1]) ++e;
            stretches.emplace_back(offsets[j], offsets[e]);
            j = e + 1;
        }
        for (const auto& [a, b] : stretches) {
            const double len = b - a;
            bool done = false;
            // Starts with the most stones the stretch could hold and drops one at a time until a
            // set fits. For a length of 10 and p 4 that is 3 stones: the slack is 2, the margin
            // 0.24, and they stand 0.24, 5 and 9.76 after a.
            for (auto k = static_cast<std::size_t>(std::floor(len / (1.003 * p))) + 1; k > 0 && !done; --k) {
                std::vector<double> offs;
                if (k == 1) {
                    offs.push_back((a + b) / 2);
                } else {
                    const double margin = 0.12 * std::max(0.0, len - p * static_cast<double>(k - 1));
                    for (std::size_t j = 0; j < k; ++j) {
                        offs.push_back(a + margin + static_cast<double>(j) * (len - 2 * margin) / static_cast<double>(k - 1));
                    }
                }
                done = try_place(start, offs, locked);
            }
            if (!done) {
                const double mid = (a + b) / 2;
                try_place(start, std::span<const double>(&mid, 1), locked);
            }
        }
    }
    // Stones were made span by span, while the later stages take neighbouring entries as
    // neighbours on the ring.
    std::stable_sort(made.begin(), made.end(), [](const RouteStone& a, const RouteStone& b) { return a.s < b.s; });
    st.route.assign(made);
}

// --- Relaxation, pruning, bridges, redistribution -------------------------------------------------

void relax_route(RouteLayoutState& st, std::size_t passes, bool move_pinned) {
    const GuidedRing ring{st.frame.pitch, st.length, st.route_ring, st.cumulative};
    // The locked column is not handed over, so locks play no part in the sliding.
    place_guided_stones(ring, st.route.s, st.route.stone, st.route.home, st.route.angle, st.grid, passes, move_pinned,
                        &st.ctx.grid_profile);
}

// positions must line up with the other route columns, since only the stone column is written
// again. They have to be read from the old grid before the call.
void rebuild_route_grid(RouteLayoutState& st, std::span<const OutlinePoint> positions) {
    st.grid = shared_prefix_grid(st.ctx, st.frame.width, st.frame.height, st.frame.hole_diameter, st.frame.pitch,
                                 st.placed);
    st.route.stone.clear();
    for (const OutlinePoint& q : positions) st.route.stone.push_back(insert_stone_fixed4(st.grid, q.x, q.y));
}

void prune_route(RouteLayoutState& st) {
    const double p = st.frame.pitch;
    if (st.route.size() < 6) return;
    std::uint64_t removed = 0;
    std::size_t i = 0;
    // A start needs 6 stones but the loop still runs at 5, which is how a route can end at 4.
    while (i < st.route.size() && st.route.size() >= 5) {
        const std::size_t n = st.route.size();
        bool remove = false;
        if (st.route.angle[i] == 0 && st.route.locked[i] == 0) {
            const std::size_t prev = (i + n - 1) % n;
            const std::size_t next = (i + 1) % n;
            const OutlinePoint A = st.grid.point(st.route.stone[prev]);
            const OutlinePoint C = st.grid.point(st.route.stone[i]);
            const OutlinePoint B = st.grid.point(st.route.stone[next]);
            const double arc = st.wrap(st.route.s[next] - st.route.s[prev]);
            // The neighbours must still be close without this stone: with p 4, at most 4.88 apart
            // and at most 5.28 along the ring. The arc test keeps a stone whose neighbours are
            // near each other only across a narrow part.
            if (point_distance(A, B) <= 1.22 * p && arc <= 1.32 * p) {
                const OutlinePoint M = st.ring_point(st.route.s[prev] + arc / 2);
                if (std::min(point_distance(M, A), point_distance(M, B)) <= 0.72 * p && point_distance(C, A) < 1.05 * p) {
                    remove = true;
                }
            }
        }
        if (remove) {
            // i stays where it is, because the next stone has moved into this place and now has a
            // new neighbour.
            st.route.erase(i);
            ++removed;
        } else {
            ++i;
        }
    }
    if (removed == 0) return;
    st.counters.pruned += removed;
    // Removed stones still stand in the old grid and would take up room during the relaxation, so
    // only the remaining ones are carried over.
    rebuild_route_grid(st, route_stone_positions(st.route.stone, st.grid));
    relax_route(st, 25, true);
}

void bridge_route(RouteLayoutState& st) {
    const double p = st.frame.pitch;
    const std::size_t n = st.route.size();
    if (n < 3) return;
    const std::vector<OutlinePoint> pos = route_stone_positions(st.route.stone, st.grid);
    std::vector<std::pair<double, OutlinePoint>> candidates;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = (i + 1) % n;
        // Both chord and arc must be long: with p 4, a chord above 5.92 and an arc of at least
        // 6.6. The middle point must also be more than 3.4 from every route stone.
        if (!(point_distance(pos[i], pos[j]) > 1.48 * p)) continue;
        const double arc = st.wrap(st.route.s[j] - st.route.s[i]);
        if (!(arc >= 1.65 * p)) continue;
        const double sm = st.wrap(st.route.s[i] + arc / 2);
        const OutlinePoint M = st.rounded_ring_point(sm);
        bool far = true;
        for (const OutlinePoint& q : pos) far = far && point_distance(M, q) > 0.85 * p;
        if (far && st.free(M)) candidates.emplace_back(sm, M);
    }
    std::uint64_t placed = 0;
    for (const auto& [sm, M] : candidates) {
        // Tested again, because a bridge placed earlier in this loop may have taken the room.
        if (!st.free(M)) continue;
        st.route.push({sm, st.place(M), sm, 0, 0});
        ++placed;
    }
    if (placed == 0) return;
    st.counters.bridges += placed;
    // push adds at the end, so arc order has to be restored before the relaxation.
    st.route.sort_by_arc();
    relax_route(st, 20, false);
}

std::vector<double> collect_locked_arcs(std::span<const double> angles, std::span<const std::uint8_t> locked,
                                        std::span<const double> arcs) {
    std::vector<double> out;
    for (std::size_t i = 0; i < arcs.size(); ++i) {
        // Missing entries count as angle 0 and not locked, so the first two lists may be shorter
        // than arcs.
        const double a = i < angles.size() ? angles[i] : 0;
        const std::uint8_t l = i < locked.size() ? locked[i] : 0;
        if (a >= 105 || l != 0) out.push_back(arcs[i]);
    }
    return out;
}

void redistribute_route(RouteLayoutState& st) {
    const double p = st.frame.pitch;
    const std::size_t n = st.route.size();
    if (n < 4 || !st.spines.empty()) return;
    if (!ring_has_bad_link(0, n, st.route.stone, st.grid, p, st.shape)) return;
    const std::vector<double> locked = collect_locked_arcs(st.route.angle, st.route.locked, st.route.s);
    const RedistributionResult r = redistribute_ring_stones(
        st.ctx, st.route_ring, st.shape_ring, st.holes, st.route.s, p, locked, st.placed,
        RingRedistributionFrame{st.frame.width, st.frame.height, st.frame.hole_diameter});
    if (r.passes == 0) return;
    // Taken when the worst ratio drops by more than 0.0001 or, whatever the ratio, when no link is
    // left outside.
    if (!(r.final_max_ratio < r.start_max_ratio - 0.0001 || r.final_outside_links == 0)) return;
    // The redistribution works on arcs of the ring; a pin it left at its arc keeps the centre it had,
    // which is off the ring for a corner pinned deeper. A result that would crowd such a pin is not taken.
    const RouteColumns old = st.route;
    RouteColumns next;
    std::vector<OutlinePoint> points = r.points;
    std::vector<std::size_t> kept_off_ring;
    for (std::size_t i = 0; i < r.positions.size(); ++i) {
        const double s = r.positions[i];
        RouteStone rs{s, 0, s, 0, 0};
        for (std::size_t k = 0; k < old.size(); ++k) {
            const double d = std::fabs(old.s[k] - s);
            // Measured the short way round, so arcs just after 0 and just before the ring length
            // count as the same place. A match passes on the old angle and lock; a stone without
            // one becomes a plain span stone.
            if (std::min(d, st.length - d) <= 0.0001) {
                rs.angle = old.angle[k];
                rs.locked = old.locked[k];
                // The old indices are valid only in the old grid, so this must come before
                // rebuild_route_grid.
                const OutlinePoint stood = st.grid.point(old.stone[k]);
                if (old.angle[k] > 0 && i < points.size() && !(stood == points[i])) {
                    points[i] = stood;
                    kept_off_ring.push_back(i);
                }
                break;
            }
        }
        next.push(rs);
    }
    // Only restored centres need this test against the other points. Route and grid are still
    // unchanged here, so returning keeps the old layout whole.
    for (const std::size_t i : kept_off_ring) {
        for (std::size_t j = 0; j < points.size(); ++j) {
            if (j == i) continue;
            if (!pair_clear_fixed4(points[i].x, points[i].y, points[j].x, points[j].y, st.grid.pitch_sq)) return;
        }
    }
    // The new entries carry stone index 0 as a filler, so the columns are moved in first and
    // rebuild_route_grid then writes the real indices.
    st.route = std::move(next);
    rebuild_route_grid(st, points);
    st.counters.redistribution_passes = r.passes;
}

}  // namespace corv
