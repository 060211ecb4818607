/*
 * Places stones along the thin parts of a region's skeleton. place_medial_stones turns each chain
 * into runs of snapped points, splits the runs at blocked points, and gives each sub-run either
 * one stone or a layout that is searched, relaxed and repaired, before leftover vertices are
 * tried. MedialCall carries the shared state: the layout and region grids collect accepted stones,
 * the local grid holds tentative ones. While a layout is being changed, local entry i must be
 * stone i, because probes ignore a stone and moves address it by that index. Accepted stones reach
 * the shared grids only through accept_medial_points.
 */
#include "contour/medial_placement.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "common/direction_table.hpp"
#include "common/exact_rounding.hpp"
#include "common/geometry_indexes.hpp"
#include "contour/contour_numbers.hpp"
#include "contour/disc_tests.hpp"
#include "contour/segment_walk.hpp"

namespace corv {

namespace {

constexpr std::size_t kLocalGridCapacity = 512;

bool medial_fits(const MedialCall& call, UnitPoint pt) {
    const MedialPlacementInput& in = call.in;
    return disc_fits_distance_field(in.mask, in.field, in.w, in.h, in.frame_w, in.frame_h, pt.x, pt.y, in.r);
}
bool clear_in(const StoneGrid& grid, UnitPoint pt, std::optional<std::size_t> ignore_a = std::nullopt,
              std::optional<std::size_t> ignore_b = std::nullopt) {
    return stone_grid_is_clear(grid, pt.x, pt.y, ignore_a, ignore_b);
}
bool crowded_in(const StoneGrid& grid, UnitPoint pt) { return stone_grid_any_crowding(grid, pt.x, pt.y); }
// Uses two distances: three quarters of a cell to region stones, a full cell to layout stones.
bool blocked(const MedialCall& call, UnitPoint pt) { return crowded_in(call.region, pt) || !clear_in(call.layout, pt); }
std::uint32_t label_of(const MedialCall& call, UnitPoint pt) {
    const MedialPlacementInput& in = call.in;
    return label_at_point(pt.x, pt.y, in.w, in.h, in.frame_w, in.frame_h, in.labels);
}
bool segment_passes(const MedialCall& call, UnitPoint a, UnitPoint b) {
    const MedialPlacementInput& in = call.in;
    if (in.accelerated) {
        return segment_in_mask_fast(in.mask, in.field, in.w, in.h, in.frame_w, in.frame_h, a.x, a.y, b.x, b.y);
    }
    return segment_in_mask(in.mask, in.w, in.h, in.frame_w, in.frame_h, a.x, a.y, b.x, b.y);
}
// True beyond 1.5 pitches, without a square root: at pitch 100 a distance of 150 is not wide, 151
// is.
bool is_wide(const MedialCall& call, i128 d_sq) {
    const i128 p = call.in.p;
    return 4 * d_sq > 9 * p * p;
}
// Within three quarters of a pitch, bound included: 75 at pitch 100.
bool is_near(const MedialCall& call, UnitPoint a, UnitPoint b) {
    const i128 p = call.in.p;
    return 16 * squared_distance(a, b) <= 9 * p * p;
}
// Smaller squared distance, then smaller x, then smaller y.
bool nearer(i128 d_sq, UnitPoint pt, i128 best_sq, UnitPoint best) {
    if (d_sq != best_sq) return d_sq < best_sq;
    if (pt.x != best.x) return pt.x < best.x;
    return pt.y < best.y;
}
// Inserting in layout order makes entry i stone i again. It is needed after an insertion in the
// middle or a squeeze, which change the layout but not the grid.
void rebuild_local(MedialCall& call, const MedialLayout& layout) {
    stone_grid_clear(call.local);
    for (const UnitPoint& stone : layout.stones) stone_grid_insert(call.local, stone.x, stone.y);
}

}  // namespace

MedialDerived derive_medial_values(const MedialPlacementInput& in) {
    MedialDerived d;
    d.pw = static_cast<double>(in.frame_w) / static_cast<double>(in.w);
    d.ph = static_cast<double>(in.frame_h) / static_cast<double>(in.h);
    // Half a pixel width in frame units, which is one step of the distance lattice. Depths in the
    // field are squared counts of these steps.
    d.q = static_cast<double>(in.frame_w) / static_cast<double>(2 * in.w);
    const double r = static_cast<double>(in.r);
    const double limit = (0.5 * static_cast<double>(in.p) + r) / d.q;
    d.thick_limit = limit * limit;
    // The depth the hole needs, lowered by a margin so that the pre-check rejects only clear
    // cases. With r = 10 and q = 1 it is 10 - 1.72 = 8.28, whose square floors to 68.
    const double shallow = std::max(r / d.q - (1.0 / std::max(d.q, 1.0) + 0.72), 0.0);
    const double floor_value = std::floor(shallow * shallow);
    // Capped before the cast, because converting a double beyond the 32-bit range is undefined.
    d.fit_floor = floor_value >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max()
                                              : static_cast<std::uint32_t>(std::max(floor_value, 0.0));
    // Cross products compare the pixel sides exactly, with no rounding: a 1000 x 500 frame on 200
    // x 100 pixels gives 100000 on both sides. Lattice steps are measured by the width alone, so
    // the pre-check is used only when the height agrees; a floor of 0 could reject nothing and
    // turns it off too.
    const bool square_pixels = static_cast<i128>(in.frame_w) * static_cast<i128>(in.h) ==
                               static_cast<i128>(in.frame_h) * static_cast<i128>(in.w);
    d.pre_check = d.fit_floor != 0 && square_pixels;
    const std::int64_t p = in.p;
    // Three quarters of the pitch rounded up: p = 10 gives 33 / 4 = 8.
    const std::int64_t quarter = static_cast<std::int64_t>(floor_div(static_cast<i128>(3) * p + 3, 4));
    // Crowding distance plus the pixel diagonal, which is the farthest a candidate lies from the
    // pixel centre, plus 2 for rounding. With a region grid whose cell is the pitch, no stone
    // within this reach of the centre means that no candidate can be crowded, and
    // snap_medial_pixel relies on that.
    d.reach = quarter + saturating_to_i64(std::ceil(std::hypot(d.pw, d.ph))) + 2;
    // Enough cells on each side to cover the reach: at pitch 100 a reach of 85 needs 1, a reach of
    // 230 needs 3.
    d.reach_cells = static_cast<std::uint64_t>(std::max<std::int64_t>(d.reach / std::max<std::int64_t>(p, 1), 0)) + 1;
    return d;
}

// Lists the 81 quarter-pixel offsets with a lower bound on their squared distance from the pixel
// centre, smallest bound first, so that the snap can stop early.
MedialOffsetTable build_offset_table(double pw, double ph) {
    MedialOffsetTable table;
    table.entries.reserve(81);
    for (std::int32_t dy = -4; dy <= 4; ++dy) {
        for (std::int32_t dx = -4; dx <= 4; ++dx) {
            // The 2 units taken off absorb the rounding of centre and candidate, so the bound
            // never exceeds the real distance. With pw = 40 and dx = 4 the x part is 38.
            const i128 bx = std::max<std::int64_t>(saturating_to_i64(std::floor(std::abs(dx) * 0.25 * pw)) - 2, 0);
            const i128 by = std::max<std::int64_t>(saturating_to_i64(std::floor(std::abs(dy) * 0.25 * ph)) - 2, 0);
            table.entries.push_back({dx, dy, bx * bx + by * by});
        }
    }
    std::sort(table.entries.begin(), table.entries.end(), [](const SubPixelOffset& a, const SubPixelOffset& b) {
        if (a.bound != b.bound) return a.bound < b.bound;
        const std::int32_t na = a.dx * a.dx + a.dy * a.dy;
        const std::int32_t nb = b.dx * b.dx + b.dy * b.dy;
        if (na != nb) return na < nb;
        if (a.dy != b.dy) return a.dy < b.dy;
        return a.dx < b.dx;
    });
    // suffix_min[i] is the least bound from entry i to the end, so one comparison tells whether
    // anything later can still win.
    table.suffix_min.assign(table.entries.size(), 0);
    for (std::size_t i = table.entries.size(); i-- > 0;) {
        table.suffix_min[i] =
            i + 1 == table.entries.size() ? table.entries[i].bound : std::min(table.entries[i].bound, table.suffix_min[i + 1]);
    }
    return table;
}

// Negative frame sizes become 0 before the unsigned cast. The offset table is filled only in
// accelerated mode, the one in which the snap reads it. It is built from derived, which therefore
// has to be declared before it.
MedialCall::MedialCall(const MedialPlacementInput& input, StoneGrid& layout_grid, StoneGrid& region_grid,
                       std::span<std::uint64_t> label_counts, std::vector<ResearchStone>& stones)
    : in(input),
      derived(derive_medial_values(input)),
      table(input.accelerated ? build_offset_table(derived.pw, derived.ph) : MedialOffsetTable{}),
      local(new_stone_grid(input.p, static_cast<std::uint64_t>(std::max<std::int64_t>(input.frame_w, 0)),
                           static_cast<std::uint64_t>(std::max<std::int64_t>(input.frame_h, 0)), kLocalGridCapacity)),
      layout(layout_grid),
      region(region_grid),
      counts(label_counts),
      out(stones) {}

// cumulative[i] is the length from the first point to point i: (0,0), (30,0), (30,40) give 0, 30,
// 70. Users read its last value as the total, so they need at least one point.
MedialPolyline medial_polyline(std::vector<UnitPoint> points) {
    MedialPolyline line;
    line.cumulative.reserve(points.size());
    double total = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i > 0) total += unit_distance(points[i - 1], points[i]);
        line.cumulative.push_back(total);
    }
    line.points = std::move(points);
    return line;
}

// ---- Runs from skeleton chains ----

MedialSnap snap_medial_pixel(const MedialCall& call, std::uint64_t row, std::uint64_t column, std::uint32_t label) {
    // Three outcomes: a point, MedialCrowded when an eligible candidate stands too near a region
    // stone, or monostate when nothing usable was found. extract_medial_runs ends the run on the
    // second and merely skips the pixel on the third.
    const MedialPlacementInput& in = call.in;
    const double fw = static_cast<double>(in.frame_w);
    const double fh = static_cast<double>(in.frame_h);
    const double wd = static_cast<double>(in.w);
    const double hd = static_cast<double>(in.h);
    const double cx = static_cast<double>(column) + 0.5;
    const double cy = static_cast<double>(row) + 0.5;
    const UnitPoint centre{round_to_units(cx * fw / wd), round_to_units(cy * fh / hd)};
    const auto candidate = [&](std::int32_t dx, std::int32_t dy) {
        return UnitPoint{round_to_units((cx + 0.25 * dx) * fw / wd), round_to_units((cy + 0.25 * dy) * fh / hd)};
    };
    bool found = false;
    UnitPoint best{};
    i128 best_sq = 0;
    // The order in nearer is total, so the winner does not depend on the order of offers. That
    // lets the accelerated branch visit candidates in table order and still pick the same point
    // from the same set.
    const auto offer = [&](UnitPoint pt) {
        const i128 d_sq = squared_distance(pt, centre);
        if (!found || nearer(d_sq, pt, best_sq, best)) {
            found = true;
            best = pt;
            best_sq = d_sq;
        }
    };
    // Label, fit, crowding, clearance: a crowded eligible candidate decides at once.
    const auto full_test = [&](UnitPoint pt) -> bool {
        if (label_of(call, pt) != label || !medial_fits(call, pt)) return true;
        if (crowded_in(call.region, pt)) return false;
        if (clear_in(call.layout, pt)) offer(pt);
        return true;
    };
    if (!in.accelerated) {
        if (!full_test(candidate(0, 0))) return MedialCrowded{};
        for (std::int32_t dy = -4; dy <= 4; ++dy) {
            for (std::int32_t dx = -4; dx <= 4; ++dx) {
                if (dx == 0 && dy == 0) continue;
                if (!full_test(candidate(dx, dy))) return MedialCrowded{};
            }
        }
    } else {
        const MedialDerived& d = call.derived;
        if (d.pre_check) {
            // The block spans two lattice steps on each side of the pixel centre at 2 * column +
            // 1, cut at the raster edge, which is as far as candidates go. If even its deepest
            // value is below the floor, no candidate can hold the hole.
            const std::uint64_t c0 = 2 * column >= 1 ? 2 * column - 1 : 0;
            const std::uint64_t c1 = std::min<std::uint64_t>(2 * column + 3, 2 * in.w);
            const std::uint64_t r0 = 2 * row >= 1 ? 2 * row - 1 : 0;
            const std::uint64_t r1 = std::min<std::uint64_t>(2 * row + 3, 2 * in.h);
            const std::uint64_t columns = 2 * in.w + 1;
            std::uint32_t deepest = 0;
            for (std::uint64_t lr = r0; lr <= r1; ++lr) {
                for (std::uint64_t lc = c0; lc <= c1; ++lc) deepest = std::max(deepest, in.field[lr * columns + lc]);
            }
            if (deepest < d.fit_floor) return std::monostate{};
        }
        const u128 reach_sq = static_cast<u128>(static_cast<i128>(d.reach) * d.reach);
        // With a region stone in reach each candidate may be crowded, so the table is walked with
        // the full test and no early stop on distance.
        if (stone_grid_any_within(call.region, centre.x, centre.y, d.reach_cells, reach_sq)) {
            for (const SubPixelOffset& entry : call.table.entries) {
                if (!full_test(candidate(entry.dx, entry.dy))) return MedialCrowded{};
            }
        } else {
            for (std::size_t i = 0; i < call.table.entries.size(); ++i) {
                // Strictly greater, because a later candidate at the same distance can still win
                // on x or y.
                if (found && call.table.suffix_min[i] > best_sq) break;
                const UnitPoint pt = candidate(call.table.entries[i].dx, call.table.entries[i].dy);
                if (label_of(call, pt) != label || !clear_in(call.layout, pt) || !medial_fits(call, pt)) continue;
                offer(pt);
            }
        }
    }
    if (!found) return std::monostate{};
    return best;
}

// Cuts one chain into runs that share a label and have no long gap. Pixels that are too thick, too
// shallow or crowded end the open run, and the run still open at the end is closed as well.
std::vector<MedialRun> extract_medial_runs(const MedialCall& call, std::span<const std::uint64_t> chain) {
    const MedialPlacementInput& in = call.in;
    const MedialDerived& d = call.derived;
    std::vector<MedialRun> runs;
    MedialRun open;
    const auto close = [&] {
        if (!open.points.empty()) runs.push_back(std::move(open));
        // A moved-from run has no guaranteed content, so it is replaced before it is filled again.
        open = MedialRun{};
    };
    const i128 p = in.p;
    // Neighbouring points may lie up to about 1.41 pitches apart: at pitch 100, 141 gives 19881
    // and stays in the run, 142 gives 20164 and starts a new one.
    const i128 far_sq = 2 * p * p;
    const std::uint64_t columns = 2 * in.w + 1;
    for (const std::uint64_t t : chain) {
        const std::uint64_t row = t / in.w;
        const std::uint64_t column = t % in.w;
        const double depth = static_cast<double>(in.field[(2 * row + 1) * columns + (2 * column + 1)]);
        if (depth > d.thick_limit || static_cast<double>(in.r) > (std::sqrt(depth) + 2.829) * d.q) {
            close();
            continue;
        }
        const std::uint32_t label = in.labels[t];
        const MedialSnap snap = snap_medial_pixel(call, row, column, label);
        if (std::holds_alternative<MedialCrowded>(snap)) {
            close();
            continue;
        }
        // The run stays open over a pixel without a candidate; the distance test on the next point
        // decides whether the gap was too long.
        if (std::holds_alternative<std::monostate>(snap)) continue;
        const UnitPoint spot = std::get<UnitPoint>(snap);
        if (!open.points.empty() &&
            (open.label != label || squared_distance(open.points.back(), spot) > far_sq)) {
            close();
            open.points.push_back(spot);
            open.label = label;
        } else if (!open.points.empty() && open.points.back() == spot) {
            // Two skeleton pixels snapped to the same place.
        } else {
            if (open.points.empty()) open.label = label;
            open.points.push_back(spot);
        }
    }
    close();
    return runs;
}

// ---- Probes and acceptance ----

std::optional<UnitPoint> probe_medial_point(const MedialCall& call, const MedialPolyline& line, double s,
                                            std::optional<std::size_t> ignore) {
    // The index to ignore refers to the local grid. A stone that is being moved passes its own
    // index so that it does not block its own new place.
    const StoneGrid& second = call.local;
    const UnitPoint start = point_at_length(line.points, line.cumulative, s);
    if (medial_fits(call, start) && clear_in(call.layout, start) && clear_in(second, start, ignore)) return start;

    const std::size_t n = line.points.size();
    // Finds the first vertex past s, or the last vertex when s reaches the end: lengths 0, 30, 70
    // with s = 30 give m = 2. Up to three vertices on either side are then tried, nearest to the
    // start point first.
    std::size_t m = static_cast<std::size_t>(
        std::upper_bound(line.cumulative.begin(), line.cumulative.end(), s) - line.cumulative.begin());
    m = std::min(m, n - 1);
    const std::size_t first = m >= 3 ? m - 3 : 0;
    const std::size_t last = std::min(m + 3, n - 1);
    bool found = false;
    UnitPoint best{};
    i128 best_sq = 0;
    for (std::size_t i = first; i <= last; ++i) {
        const UnitPoint v = line.points[i];
        // Vertices passed the fit test when they were snapped or added by an extension, so only
        // clearance is tested again.
        if (!clear_in(call.layout, v) || !clear_in(second, v, ignore)) continue;
        const i128 d_sq = squared_distance(v, start);
        if (!found || nearer(d_sq, v, best_sq, best)) {
            found = true;
            best = v;
            best_sq = d_sq;
        }
    }
    if (found) return best;

    // Last resort: four rings of eight directions around the start point, smallest ring first, and
    // the first free spot wins. Pitch 1000 with pixels 10 wide gives a step of 40 and radii 10,
    // 20, 34 and 50.
    const DirectionTable<8>& dirs = direction_table<8>();
    const double step = std::max(static_cast<double>(call.in.frame_w) / static_cast<double>(call.in.w),
                                 0.04 * static_cast<double>(call.in.p));
    for (const double factor : {0.25, 0.5, 0.85, 1.25}) {
        const double radius = factor * step;
        for (std::size_t i = 0; i < 8; ++i) {
            const UnitPoint c{round_to_units(dirs.cos[i] * radius + static_cast<double>(start.x)),
                              round_to_units(dirs.sin[i] * radius + static_cast<double>(start.y))};
            if (medial_fits(call, c) && clear_in(call.layout, c) && clear_in(second, c, ignore)) return c;
        }
    }
    return std::nullopt;
}

// Looks for a point beyond a run's end, in the direction from its neighbour through the end. Eight
// equal steps are tried and the farthest one that passes is kept.
std::optional<UnitPoint> probe_toward_free_spot(const MedialCall& call, UnitPoint end, UnitPoint neighbour,
                                                std::uint32_t label) {
    const MedialPlacementInput& in = call.in;
    const double dx = static_cast<double>(end.x) - static_cast<double>(neighbour.x);
    const double dy = static_cast<double>(end.y) - static_cast<double>(neighbour.y);
    const double len = std::hypot(dx, dy);
    // Coinciding points give no direction, and the division below would fail.
    if (len < 1e-6) return std::nullopt;
    const double ux = dx / len;
    const double uy = dy / len;
    // At pitch 100 with pixels 10 wide the step is 55, so the tries lie from 6.875 to 55 units
    // out.
    const double step = std::max(2.5 * static_cast<double>(in.frame_w) / static_cast<double>(in.w),
                                 0.55 * static_cast<double>(in.p));
    std::optional<UnitPoint> result;
    for (int k = 1; k <= 8; ++k) {
        const double t = static_cast<double>(k) * 0.125 * step;
        const UnitPoint pt{round_to_units(ux * t + static_cast<double>(end.x)),
                           round_to_units(uy * t + static_cast<double>(end.y))};
        if (label_of(call, pt) != label || crowded_in(call.region, pt) || !clear_in(call.layout, pt) ||
            !medial_fits(call, pt)) {
            continue;
        }
        // A failed step does not end the walk, so a later point could lie across a gap; testing
        // the whole segment from the end rules that out.
        if (!segment_in_mask(in.mask, in.w, in.h, in.frame_w, in.frame_h, end.x, end.y, pt.x, pt.y)) continue;
        result = pt;
    }
    return result;
}

namespace {

// Chain numbers are given out only here, and an empty chain uses none. Until then the stones carry
// 0 as ring.
void flush_chain(MedialCall& call, std::vector<ResearchStone>& chain) {
    if (chain.empty()) return;
    const std::uint64_t number = call.next_chain++;
    ++call.emitted;
    for (ResearchStone& stone : chain) {
        stone.ring = number;
        call.out.push_back(stone);
    }
    chain.clear();
}

// Labels, inserts, counts and records one accepted point; a label change flushes the chain first.
void place_accepted(MedialCall& call, UnitPoint pt, std::vector<ResearchStone>& chain) {
    const std::uint32_t label = label_of(call, pt);
    // Both grids are updated at once, so the caller's next point is tested against this stone.
    stone_grid_insert(call.layout, pt.x, pt.y);
    stone_grid_insert(call.region, pt.x, pt.y);
    call.counts[label] += 1;
    const std::uint8_t tag = label < call.in.label_tags.size() ? call.in.label_tags[label] : 0;
    if (!chain.empty() && chain.back().label != label) flush_chain(call, chain);
    chain.push_back(ResearchStone{pt.x, pt.y, 0, -1, label, call.in.region_tag, tag, ChainKind::medial});
}

}  // namespace

// Turns tentative points into stones. Each one is tested again just before it is placed, so of two
// points closer than the grid allows the earlier one stays.
void accept_medial_points(MedialCall& call, std::span<const UnitPoint> points) {
    if (points.empty()) return;
    std::vector<ResearchStone> chain;
    std::vector<UnitPoint> accepted;
    for (const UnitPoint& pt : points) {
        if (!clear_in(call.layout, pt) || !medial_fits(call, pt)) continue;
        place_accepted(call, pt, chain);
        accepted.push_back(pt);
    }
    // Flushed before the images so that they form chains of their own and do not continue the
    // original one.
    flush_chain(call, chain);
    const SymmetryAxis& mirror = call.in.mirror;
    if (!mirror.symmetric || accepted.empty()) return;
    const std::int64_t half = call.in.p / 2;
    // All originals stand before the first image is tested, so an image gives way to any of them.
    for (const UnitPoint& pt : accepted) {
        const i128 off = static_cast<i128>(pt.x) - mirror.axis_x;
        // An image this near the axis would stand less than about a pitch from its original: at
        // pitch 100, an offset of 49 would leave 98.
        if ((off < 0 ? -off : off) < half) continue;
        const UnitPoint image{2 * mirror.axis_x - pt.x, pt.y};
        if (crowded_in(call.region, image) || !clear_in(call.layout, image) || !medial_fits(call, image)) continue;
        place_accepted(call, image, chain);
    }
    flush_chain(call, chain);
}

// ---- Sub-runs, single stones and leftovers ----

std::vector<std::vector<UnitPoint>> split_run_at_blockers(const MedialCall& call, const MedialRun& run) {
    std::vector<std::vector<UnitPoint>> parts;
    std::vector<UnitPoint> current;
    for (const UnitPoint& pt : run.points) {
        if (blocked(call, pt)) {
            if (!current.empty()) parts.push_back(std::move(current));
            // Brings the moved-from vector back to a known empty state before points are added
            // again.
            current.clear();
            continue;
        }
        current.push_back(pt);
    }
    if (!current.empty()) parts.push_back(std::move(current));
    return parts;
}

// Sub-runs are split before any of them is placed, so stones of an earlier one, or their images,
// may have blocked these ends since. Blocked points further inside stay; if all points are blocked
// the vector ends up empty.
void trim_blocked_ends(const MedialCall& call, std::vector<UnitPoint>& sub_run) {
    std::size_t first = 0;
    while (first < sub_run.size() && blocked(call, sub_run[first])) ++first;
    sub_run.erase(sub_run.begin(), sub_run.begin() + static_cast<std::ptrdiff_t>(first));
    while (!sub_run.empty() && blocked(call, sub_run.back())) sub_run.pop_back();
}

void extend_run_ends(const MedialCall& call, std::vector<UnitPoint>& sub_run, std::uint32_t label) {
    // A single point gives no direction to extend in, and runs shorter than 0.88 pitches are left
    // as they are.
    if (sub_run.size() < 2) return;
    double total = 0;
    for (std::size_t i = 1; i < sub_run.size(); ++i) total += unit_distance(sub_run[i - 1], sub_run[i]);
    if (total < 0.88 * static_cast<double>(call.in.p)) return;
    const std::size_t n = sub_run.size();
    // Both ends are probed before either is added, because inserting at the front shifts the
    // indexes used for the back.
    const std::optional<UnitPoint> front = probe_toward_free_spot(call, sub_run[0], sub_run[1], label);
    const std::optional<UnitPoint> back = probe_toward_free_spot(call, sub_run[n - 1], sub_run[n - 2], label);
    if (front) sub_run.insert(sub_run.begin(), *front);
    if (back) sub_run.push_back(*back);
}

// Picks one place for a run too short for a layout. The deepest free vertex is the default; with
// refine, a vertex that has a region stone within 1.5 pitches and lies near all vertices of the
// run can replace it. If no vertex is free, a probe around the middle decides.
std::optional<UnitPoint> place_single_medial_stone(MedialCall& call, const MedialPolyline& line) {
    const MedialPlacementInput& in = call.in;
    const double total = line.cumulative.back();
    const UnitPoint mid = point_at_length(line.points, line.cumulative, total / 2);
    const i128 p = in.p;
    const u128 neighbour_sq = static_cast<u128>((9 * p * p) / 4);
    const std::uint64_t columns = 2 * in.w + 1;
    struct Pick {
        bool found = false;
        std::uint32_t depth = 0;
        i128 d_sq = 0;
        UnitPoint pt{};
    };
    // Greater depth wins, then the smaller distance to the middle; on a full tie the earlier
    // vertex stays.
    const auto better = [](const Pick& pick, std::uint32_t depth, i128 d_sq) {
        if (!pick.found) return true;
        if (depth != pick.depth) return depth > pick.depth;
        return d_sq < pick.d_sq;
    };
    Pick deepest;
    Pick neighbourly;
    for (const UnitPoint& v : line.points) {
        if (!clear_in(call.layout, v) || crowded_in(call.region, v) || !medial_fits(call, v)) continue;
        // Maps a frame coordinate to a lattice index and clamps it to 0..2 * cells: coordinate 25
        // in a frame of 100 with 10 cells gives 25 * 20 / 100 = 5.
        const auto lattice = [](std::int64_t coord, std::uint64_t cells, std::int64_t frame) {
            const i128 q = floor_div(static_cast<i128>(coord) * static_cast<i128>(2 * cells), frame);
            if (q < 0) return std::uint64_t{0};
            return static_cast<std::uint64_t>(std::min<i128>(q, static_cast<i128>(2 * cells)));
        };
        const std::uint32_t depth =
            in.field[lattice(v.y, in.h, in.frame_h) * columns + lattice(v.x, in.w, in.frame_w)];
        const i128 d_sq = squared_distance(v, mid);
        if (better(deepest, depth, d_sq)) deepest = {true, depth, d_sq, v};
        if (in.refine && stone_grid_any_within(call.region, v.x, v.y, 2, neighbour_sq) &&
            std::all_of(line.points.begin(), line.points.end(), [&](UnitPoint u) { return is_near(call, u, v); }) &&
            better(neighbourly, depth, d_sq)) {
            neighbourly = {true, depth, d_sq, v};
        }
    }
    if (!in.refine) {
        if (deepest.found) return deepest.pt;
    } else if (deepest.found && neighbourly.found) {
        // The deepest vertex is kept if it has a close region stone itself; otherwise the choice
        // that links up with one is preferred.
        if (stone_grid_any_within(call.region, deepest.pt.x, deepest.pt.y, 2, neighbour_sq)) return deepest.pt;
        return neighbourly.pt;
    } else if (deepest.found) {
        return deepest.pt;
    } else if (neighbourly.found) {
        return neighbourly.pt;
    }
    // The probe also tests the local grid, where tentative stones of an earlier sub-run would
    // block places for no reason.
    stone_grid_clear(call.local);
    return probe_medial_point(call, line, total / 2, std::nullopt);
}

// Gives vertices that the main placement left uncovered a second chance. They are grouped into
// unbroken stretches, and each stretch is accepted on its own so that its stones do not share a
// chain with those of another.
void fill_medial_leftovers(MedialCall& call, const MedialPolyline& line) {
    std::vector<std::vector<UnitPoint>> pieces;
    std::vector<UnitPoint> piece;
    for (const UnitPoint& v : line.points) {
        if (!crowded_in(call.region, v) && clear_in(call.layout, v) && medial_fits(call, v)) {
            piece.push_back(v);
            continue;
        }
        if (!piece.empty()) pieces.push_back(std::move(piece));
        piece.clear();
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    for (const std::vector<UnitPoint>& stretch : pieces) {
        stone_grid_clear(call.local);
        std::vector<UnitPoint> taken;
        for (const UnitPoint& v : stretch) {
            // Tested again because accepting the previous stretch may have added stones or images
            // to both shared grids. The local grid stands in for stones of this stretch that are
            // not placed yet.
            if (crowded_in(call.region, v) || !clear_in(call.layout, v) || !clear_in(call.local, v)) continue;
            stone_grid_insert(call.local, v.x, v.y);
            taken.push_back(v);
        }
        if (!taken.empty()) accept_medial_points(call, taken);
    }
}

// ---- Count search, relaxation and rating ----

LayoutRating rate_medial_layout(const MedialCall& call, const MedialLayout& layout) {
    // Covers neighbouring pairs only, so a layout of one stone or none rates zero throughout.
    LayoutRating rating;
    for (std::size_t i = 0; i + 1 < layout.stones.size(); ++i) {
        const i128 d_sq = squared_distance(layout.stones[i], layout.stones[i + 1]);
        rating.largest_sq = std::max(rating.largest_sq, d_sq);
        if (is_wide(call, d_sq)) ++rating.wide;
        if (!segment_passes(call, layout.stones[i], layout.stones[i + 1])) ++rating.failing;
    }
    return rating;
}

void relax_medial_layout(MedialCall& call, const MedialPolyline& line, MedialLayout& layout, RelaxVariant variant) {
    // Evens out the spacing by sliding inner stones along the line while both end stones stay put.
    // The local grid must hold exactly this layout on entry.
    const std::size_t n = layout.stones.size();
    if (n < 3) return;
    const double p = static_cast<double>(call.in.p);
    double factor = 0.42;
    double skip = 0.01 * p;
    int passes = 12;
    if (variant == RelaxVariant::greedy) {
        factor = 0.4;
        skip = 0.02 * p;
        passes = 8;
    } else if (variant == RelaxVariant::inserted) {
        skip = 0.015 * p;
        passes = 8;
    }
    std::vector<UnitPoint>& c = layout.stones;
    std::vector<double>& s = layout.arcs;
    bool moved = true;
    for (int pass = 0; pass < passes && moved; ++pass) {
        moved = false;
        for (std::size_t i = 1; i + 1 < n; ++i) {
            const double g_minus = unit_distance(c[i - 1], c[i]);
            const double g_plus = unit_distance(c[i], c[i + 1]);
            const double delta = g_plus - g_minus;
            if (std::abs(delta) < skip) continue;
            // Keeps the new position 15 percent of the old gap away from each neighbour, so arcs
            // stay in rising order. Arcs 0, 100, 300 on a straight line allow 15 to 270, and a
            // factor of 0.42 moves the middle one to 184.
            const double lo = s[i - 1] + (s[i] - s[i - 1]) * 0.15;
            const double hi = s[i + 1] + (s[i + 1] - s[i]) * (-0.15);
            const double t = std::min(std::max(s[i] + factor * delta, lo), hi);
            const std::optional<UnitPoint> probe = probe_medial_point(call, line, t, i);
            if (!probe || *probe == c[i]) continue;
            const UnitPoint pt = *probe;
            const int f_old = (segment_passes(call, c[i - 1], c[i]) ? 0 : 1) + (segment_passes(call, c[i], c[i + 1]) ? 0 : 1);
            const int f_new = (segment_passes(call, c[i - 1], pt) ? 0 : 1) + (segment_passes(call, pt, c[i + 1]) ? 0 : 1);
            const double evenness = std::abs(unit_distance(c[i + 1], pt) - unit_distance(pt, c[i - 1]));
            // A move must reduce the failing segments, or keep their number and make the two gaps
            // more even by over 10 units. Smaller gains are refused, which helps the passes
            // settle.
            if (f_new < f_old || (f_new == f_old && evenness < std::abs(delta) - 10)) {
                // Grid, point and arc change together; leaving one behind would make later probes
                // and limits use a stale position.
                stone_grid_move(call.local, i, pt.x, pt.y);
                c[i] = pt;
                s[i] = t;
                moved = true;
            }
        }
    }
}

namespace {

bool is_perfect(const MedialCall& call, const LayoutRating& rating) {
    const i128 p = call.in.p;
    // Allows a largest gap of about 1.16 pitches: at pitch 100 the square may be up to 13500, so
    // 116 passes and 117 does not.
    return rating.failing == 0 && rating.wide == 0 && 100 * rating.largest_sq <= 135 * p * p;
}

}  // namespace

// Tries stone counts from high to low, spreads each evenly along the line, relaxes it and keeps
// the best rated. Yields nothing if no count could be placed in full.
std::optional<MedialLayout> search_medial_stone_count(MedialCall& call, const MedialPolyline& line) {
    const double p = static_cast<double>(call.in.p);
    const double total = line.cumulative.back();
    // For a length of 1000 at pitch 100, n_max is 11 and n_min is 10; the loop starts one higher,
    // so it tries 12, 11 and 10. Both are at least 2, which keeps the gap count above zero.
    const std::uint64_t n_max = std::max<std::uint64_t>(saturating_u64(std::floor(total / p)) + 1, 2);
    const std::uint64_t n_min =
        std::max<std::uint64_t>(std::min(saturating_u64(std::ceil(total / (1.14 * p))) + 1, n_max), 2);
    std::optional<MedialLayout> best;
    LayoutRating best_rating;
    for (std::uint64_t n = n_max + 1; n >= n_min; --n) {
        const double gaps = static_cast<double>(n - 1);
        // Gaps are held to 1.12 pitches and the unused length is split between both ends. A length
        // of 230 at pitch 100 with three stones gives span 224 and offset 3, so the arcs are 3,
        // 115 and 227.
        const double span = std::min(total, p * gaps * 1.12);
        const double offset = (total - span) * 0.5;
        stone_grid_clear(call.local);
        MedialLayout layout;
        bool complete = true;
        for (std::uint64_t i = 0; i < n; ++i) {
            const double s = static_cast<double>(i) * span / gaps + offset;
            const std::optional<UnitPoint> pt = probe_medial_point(call, line, s, std::nullopt);
            if (!pt) {
                complete = false;
                break;
            }
            // Inserted at once so that the next probe keeps clear of it, and in order so that its
            // entry index is its place in the layout.
            stone_grid_insert(call.local, pt->x, pt->y);
            layout.stones.push_back(*pt);
            layout.arcs.push_back(s);
        }
        if (complete) {
            relax_medial_layout(call, line, layout, RelaxVariant::search);
            const LayoutRating rating = rate_medial_layout(call, layout);
            // Fewer failing segments win, then fewer wide gaps, then more stones, then the smaller
            // largest gap.
            bool take = !best;
            if (!take) {
                if (rating.failing != best_rating.failing) {
                    take = rating.failing < best_rating.failing;
                } else if (rating.wide != best_rating.wide) {
                    take = rating.wide < best_rating.wide;
                } else if (layout.stones.size() != best->stones.size()) {
                    take = layout.stones.size() > best->stones.size();
                } else {
                    take = rating.largest_sq < best_rating.largest_sq;
                }
            }
            const bool perfect = is_perfect(call, rating);
            if (take) {
                best = std::move(layout);
                best_rating = rating;
            }
            // Counts only go down from here, and a perfect layout already has no failing or wide
            // gap, so a smaller count would lose on the number of stones.
            if (perfect) break;
        }
        if (n == n_min) break;
    }
    return best;
}

// Walks the vertices in order and keeps each one that is clear of the stones kept so far. The arcs
// come straight from the line, so the result can be relaxed like a searched layout.
MedialLayout build_greedy_vertex_layout(MedialCall& call, const MedialPolyline& line) {
    stone_grid_clear(call.local);
    MedialLayout layout;
    for (std::size_t i = 0; i < line.points.size(); ++i) {
        const UnitPoint v = line.points[i];
        if (!clear_in(call.layout, v) || !clear_in(call.local, v)) continue;
        stone_grid_insert(call.local, v.x, v.y);
        layout.stones.push_back(v);
        layout.arcs.push_back(line.cumulative[i]);
    }
    return layout;
}

MedialLayout choose_medial_layout(MedialCall& call, const MedialPolyline& line) {
    std::optional<MedialLayout> searched = search_medial_stone_count(call, line);
    // Building the greedy layout clears the local grid, which from here on no longer matches the
    // searched one. Rating does not read that grid, and repair_medial_gaps rebuilds it before its
    // probes.
    MedialLayout greedy = build_greedy_vertex_layout(call, line);
    if (!searched) {
        relax_medial_layout(call, line, greedy, RelaxVariant::greedy);
        return greedy;
    }
    if (greedy.stones.size() > searched->stones.size()) {
        relax_medial_layout(call, line, greedy, RelaxVariant::greedy);
        const LayoutRating g = rate_medial_layout(call, greedy);
        const LayoutRating s = rate_medial_layout(call, *searched);
        // More stones alone are not enough: the greedy layout must have fewer failing segments, or
        // equally many and no more wide gaps.
        if (g.failing < s.failing || (g.failing == s.failing && g.wide <= s.wide)) return greedy;
    }
    return std::move(*searched);
}

// ---- Gap repair cycles ----

namespace {

// Pulls an end stone inward to narrow a wide gap to its neighbour. Needs at least two stones,
// which repair_medial_gaps makes sure of.
bool try_end_move(MedialCall& call, const MedialPolyline& line, MedialLayout& layout, bool first_end) {
    std::vector<UnitPoint>& c = layout.stones;
    std::vector<double>& s = layout.arcs;
    const std::size_t n = c.size();
    const std::size_t moving = first_end ? 0 : n - 1;
    const std::size_t other = first_end ? 1 : n - 2;
    const i128 d_old = squared_distance(c[moving], c[other]);
    if (!is_wide(call, d_old)) return false;
    const double p = static_cast<double>(call.in.p);
    const i128 pi = call.in.p;
    // One twentieth of the squared pitch, 500 at pitch 100. A gap that stays wide must shrink by
    // more than this in squared length: from 160, moving to 158 passes (24964 + 500 < 25600), 159
    // does not.
    const i128 gain = ((pi * pi) / 4) / 5;
    const bool ok_old = segment_passes(call, c[moving], c[other]);
    const UnitPoint end_vertex = first_end ? line.points.front() : line.points.back();
    for (const double f : {0.06, 0.12, 0.18, 0.25, 0.32, 0.4}) {
        double t = 0;
        if (first_end) {
            // Never closer than half a pitch of arc to the neighbour; if that leaves no inward
            // move, the fraction is skipped.
            t = std::min(s[0] + f * p, s[1] - 0.5 * p);
            if (t <= s[0]) continue;
        } else {
            t = std::max(s[n - 1] - f * p, s[n - 2] + 0.5 * p);
            if (t >= s[n - 1]) continue;
        }
        const std::optional<UnitPoint> probe = probe_medial_point(call, line, t, moving);
        if (!probe) return false;
        const UnitPoint pt = *probe;
        // The stone must stay within three quarters of a pitch of the line's end, so that closing
        // the gap does not leave the end uncovered.
        if (!is_near(call, pt, end_vertex)) continue;
        const i128 d_new = squared_distance(pt, c[other]);
        const bool ok_new = segment_passes(call, pt, c[other]);
        if (ok_old && !ok_new) return false;
        if (is_wide(call, d_new) && d_new + gain >= d_old) return false;
        stone_grid_move(call.local, moving, pt.x, pt.y);
        c[moving] = pt;
        s[moving] = t;
        return true;
    }
    return false;
}

// Adds one stone to the first wide gap that can take it, trying the middle first and then spots to
// either side. The arc must be long enough too, as well as the straight distance.
bool try_insertion(MedialCall& call, const MedialPolyline& line, MedialLayout& layout) {
    std::vector<UnitPoint>& c = layout.stones;
    std::vector<double>& s = layout.arcs;
    const double p = static_cast<double>(call.in.p);
    for (std::size_t j = 0; j + 1 < c.size(); ++j) {
        if (!is_wide(call, squared_distance(c[j], c[j + 1])) || s[j + 1] - s[j] < 1.48 * p) continue;
        const int old_fail = segment_passes(call, c[j], c[j + 1]) ? 0 : 1;
        for (const double f : {0.5, 0.44, 0.56, 0.38, 0.62}) {
            const double t = s[j] + f * (s[j + 1] - s[j]);
            const std::optional<UnitPoint> probe = probe_medial_point(call, line, t, std::nullopt);
            if (!probe) continue;
            const UnitPoint pt = *probe;
            const int new_fail = (segment_passes(call, c[j], pt) ? 0 : 1) + (segment_passes(call, pt, c[j + 1]) ? 0 : 1);
            const bool still_wide =
                is_wide(call, squared_distance(c[j], pt)) || is_wide(call, squared_distance(pt, c[j + 1]));
            // The new stone must remove a failing segment, or keep the number and leave neither
            // half wide.
            if (!(new_fail < old_fail || (new_fail == old_fail && !still_wide))) continue;
            c.insert(c.begin() + static_cast<std::ptrdiff_t>(j + 1), pt);
            s.insert(s.begin() + static_cast<std::ptrdiff_t>(j + 1), t);
            // The insertion shifted the index of each later stone, and the relaxation addresses
            // the grid by index.
            rebuild_local(call, layout);
            relax_medial_layout(call, line, layout, RelaxVariant::inserted);
            return true;
        }
    }
    return false;
}

// Closes a gap that is only a little too wide by drawing its two stones together, trying four
// shifts on each side and keeping the best pair.
bool try_squeeze(MedialCall& call, const MedialPolyline& line, MedialLayout& layout) {
    std::vector<UnitPoint>& c = layout.stones;
    std::vector<double>& s = layout.arcs;
    const std::size_t n = c.size();
    const double p = static_cast<double>(call.in.p);
    const i128 pi = call.in.p;
    // Limits this to gaps of up to about 1.87 pitches: at pitch 100, only distances above 150 and
    // up to 187 qualify.
    const i128 close_bound = (35 * pi * pi) / 10;
    const auto wide = [&](UnitPoint a, UnitPoint b) { return is_wide(call, squared_distance(a, b)) ? 1 : 0; };
    const auto fail = [&](UnitPoint a, UnitPoint b) { return segment_passes(call, a, b) ? 0 : 1; };
    for (std::size_t j = 0; j + 1 < n; ++j) {
        const i128 d_sq = squared_distance(c[j], c[j + 1]);
        if (!is_wide(call, d_sq) || d_sq > close_bound) continue;
        const bool has_left = j > 0;
        const bool has_right = j + 2 < n;
        // The gaps on both sides are counted as well, because drawing the pair together can widen
        // them.
        const int old_wide = 1 + (has_left ? wide(c[j - 1], c[j]) : 0) + (has_right ? wide(c[j + 1], c[j + 2]) : 0);
        const int old_fail = fail(c[j], c[j + 1]) + (has_left ? fail(c[j - 1], c[j]) : 0) +
                             (has_right ? fail(c[j + 1], c[j + 2]) : 0);
        struct Candidate {
            int fail = 0;
            int wide = 0;
            i128 d_sq = 0;
            UnitPoint left{};
            UnitPoint right{};
            double t_left = 0;
            double t_right = 0;
        };
        std::optional<Candidate> best;
        for (const double a : {0.0, 0.08, 0.16, 0.24}) {
            const double t_left = std::min(s[j] + a * p, s[j + 1] - 0.4 * p);
            UnitPoint left = c[j];
            if (a != 0.0) {
                const std::optional<UnitPoint> probe = probe_medial_point(call, line, t_left, j);
                if (!probe || (j == 0 && !is_near(call, *probe, line.points.front()))) continue;
                left = *probe;
            }
            for (const double b : {0.0, 0.08, 0.16, 0.24}) {
                const double t_right = std::max(s[j + 1] - b * p, t_left + 0.4 * p);
                UnitPoint right = c[j + 1];
                if (b != 0.0) {
                    const std::optional<UnitPoint> probe = probe_medial_point(call, line, t_right, j + 1);
                    if (!probe || (j + 1 == n - 1 && !is_near(call, *probe, line.points.back()))) continue;
                    right = *probe;
                }
                const i128 pair_sq = squared_distance(left, right);
                // The two stones are tested against each other by their own distance and against
                // the rest through the grid. Both old entries are ignored there, since both places
                // may change.
                if (pair_sq < pi * pi || !clear_in(call.local, left, j, j + 1) ||
                    !clear_in(call.local, right, j, j + 1)) {
                    continue;
                }
                const int new_wide = wide(left, right) + (has_left ? wide(c[j - 1], left) : 0) +
                                     (has_right ? wide(right, c[j + 2]) : 0);
                const int new_fail = fail(left, right) + (has_left ? fail(c[j - 1], left) : 0) +
                                     (has_right ? fail(right, c[j + 2]) : 0);
                if (!(new_fail < old_fail || (new_fail == old_fail && new_wide < old_wide))) continue;
                const bool better = !best || new_fail < best->fail ||
                                    (new_fail == best->fail &&
                                     (new_wide < best->wide || (new_wide == best->wide && pair_sq < best->d_sq)));
                if (better) best = Candidate{new_fail, new_wide, pair_sq, left, right, t_left, t_right};
            }
        }
        if (best) {
            // Only the layout changes; the local grid is stale until the next cycle rebuilds it.
            c[j] = best->left;
            s[j] = best->t_left;
            c[j + 1] = best->right;
            s[j + 1] = best->t_right;
            return true;
        }
    }
    return false;
}

bool has_wide_gap(const MedialCall& call, const MedialLayout& layout) {
    for (std::size_t i = 0; i + 1 < layout.stones.size(); ++i) {
        if (is_wide(call, squared_distance(layout.stones[i], layout.stones[i + 1]))) return true;
    }
    return false;
}

}  // namespace

// Runs at most four cycles, each making one repair and then starting over with insertion, the only
// step that adds a stone. It stops early when nothing helps, and does nothing without refine or
// without a wide gap.
void repair_medial_gaps(MedialCall& call, const MedialPolyline& line, MedialLayout& layout) {
    if (!call.in.refine || layout.stones.size() < 2 || layout.arcs.size() != layout.stones.size() ||
        !has_wide_gap(call, layout)) {
        return;
    }
    for (int cycle = 0; cycle < 4; ++cycle) {
        // Rebuilt in each cycle because the grid may still hold another layout or the state before
        // a squeeze.
        rebuild_local(call, layout);
        if (try_insertion(call, line, layout)) continue;
        if (try_end_move(call, line, layout, true)) continue;
        if (try_end_move(call, line, layout, false)) continue;
        if (try_squeeze(call, line, layout)) continue;
        return;
    }
}

// ---- The driver ----

void place_medial_sub_run(MedialCall& call, std::vector<UnitPoint> sub_run, std::uint32_t label) {
    // Trimming comes before extending, so that the ends being extended are free ones. The length
    // that decides between one stone and a layout includes the extension.
    trim_blocked_ends(call, sub_run);
    if (sub_run.empty()) return;
    extend_run_ends(call, sub_run, label);
    const MedialPolyline line = medial_polyline(std::move(sub_run));
    const double total = line.cumulative.back();
    if (total < 0.92 * static_cast<double>(call.in.p)) {
        const std::optional<UnitPoint> single = place_single_medial_stone(call, line);
        if (single) accept_medial_points(call, std::span<const UnitPoint>(&*single, 1));
    } else {
        MedialLayout layout = choose_medial_layout(call, line);
        repair_medial_gaps(call, line, layout);
        accept_medial_points(call, layout.stones);
    }
    // Runs after both kinds of placement, with the same line, to use vertices that are still free.
    fill_medial_leftovers(call, line);
}

// Works chain by chain: the runs of a chain are extracted together, after earlier chains have
// placed their stones, and each run is split only when its turn comes. The result counts the
// emitted chains, including those of images and leftovers.
std::uint64_t place_medial_stones(const MedialPlacementInput& input, StoneGrid& layout_grid, StoneGrid& region_grid,
                                  std::span<std::uint64_t> label_counts, std::vector<ResearchStone>& out) {
    MedialCall call(input, layout_grid, region_grid, label_counts, out);
    if (input.chains.empty()) return 0;
    for (const SkeletonBranch& chain : input.chains) {
        for (const MedialRun& run : extract_medial_runs(call, chain)) {
            for (std::vector<UnitPoint>& sub_run : split_run_at_blockers(call, run)) {
                place_medial_sub_run(call, std::move(sub_run), run.label);
            }
        }
    }
    return call.emitted;
}

}  // namespace corv
