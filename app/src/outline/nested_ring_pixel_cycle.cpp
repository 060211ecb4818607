/*
 * Turns the part of the design mask that lies in the contour into a thin raster, finds closed
 * loops of cells in it and tries to set a closed ring of stones on cell centres along one of them.
 * try_pixel_cycle drives the work: it takes the loops from find_skeleton_cycles longest first,
 * links centres that could be neighbouring stones, and grows partial rings round the loop, with
 * trim_labels holding down their number. The first loop that yields a ring covering the contour
 * and its larger holes ends the search. Cells are indices into the window, not into the whole
 * mask; pixel_center_mm turns them into positions.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/json.hpp"

#include "outline/exact_grid.hpp"
#include "outline/exact_pair_tests.hpp"
#include "outline/labelled_paths.hpp"
#include "outline/nested_ring_pass.hpp"
#include "outline/placement_helpers.hpp"
#include "outline/point_location.hpp"
#include "outline/segment_containment.hpp"
#include "outline/stroke_skeleton.hpp"
#include "outline/trial_grid.hpp"

namespace corv {

namespace {

constexpr std::size_t kNoNode = std::numeric_limits<std::size_t>::max();

using CycleLabel = PathLabel;
using CycleLink = PathLink;

// Keeps the 16 cheapest partial rings. The stable sort leaves equal costs in the order they were
// added, so the choice among ties is repeatable. A ring that needs a dropped label can no longer
// be found: the search is bounded, not exhaustive.
void trim_labels(std::vector<CycleLabel>& labels) {
    std::stable_sort(labels.begin(), labels.end(), [](const CycleLabel& a, const CycleLabel& b) { return a.cost < b.cost; });
    if (labels.size() > 16) labels.resize(16);
}

}  // namespace

// Builds a graph of the set cells and walks it depth first with its own stack. A link back to an
// ancestor closes a loop, which is read off the parent chain, so the result has one loop per such
// link and not every loop of the graph. A raster shorter than width times height, or one with more
// than 4096 set cells, gives no loops.
std::vector<std::vector<std::size_t>> find_skeleton_cycles(std::span<const std::uint8_t> cells, std::uint64_t width,
                                                           std::uint64_t height) {
    std::vector<std::vector<std::size_t>> cycles;
    if (cells.size() < width * height) return cycles;
    std::vector<std::size_t> node_at(width * height, kNoNode);
    std::vector<std::size_t> nodes;
    for (std::size_t k = 0; k < width * height; ++k) {
        if (cells[k] == 0) continue;
        node_at[k] = nodes.size();
        nodes.push_back(k);
    }
    if (nodes.size() > 4096) return cycles;
    std::vector<std::vector<std::size_t>> adjacency(nodes.size());
    const auto set = [&](std::uint64_t x, std::uint64_t y) { return x < width && y < height && cells[y * width + x] != 0; };
    for (std::size_t a = 0; a < nodes.size(); ++a) {
        const std::uint64_t x = nodes[a] % width;
        const std::uint64_t y = nodes[a] / width;
        // Cells on the border start no links, though an inner cell can still link to a border cell
        // beside or below it.
        if (x == 0 || y == 0 || x + 1 >= width || y + 1 >= height) continue;
        const auto link = [&](std::uint64_t bx, std::uint64_t by) {
            const std::size_t b = node_at[by * width + bx];
            adjacency[a].push_back(b);
            adjacency[b].push_back(a);
        };
        if (set(x + 1, y)) link(x + 1, y);
        if (set(x, y + 1)) link(x, y + 1);
        // A diagonal link is made only when neither cell that touches both ends is set. Otherwise
        // three cells in an L would form a triangle and count as a loop of 3.
        if (set(x + 1, y + 1) && !set(x, y + 1) && !set(x + 1, y)) link(x + 1, y + 1);
        if (set(x - 1, y + 1) && !set(x, y + 1) && !set(x - 1, y)) link(x - 1, y + 1);
    }
    std::vector<std::size_t> parent(nodes.size(), kNoNode);
    std::vector<std::size_t> depth(nodes.size(), 0);
    std::vector<std::uint8_t> visited(nodes.size(), 0);
    for (std::size_t root = 0; root < nodes.size(); ++root) {
        if (visited[root]) continue;
        visited[root] = 1;
        std::vector<std::pair<std::size_t, std::size_t>> stack{{root, 0}};
        while (!stack.empty()) {
            auto& [u, next] = stack.back();
            if (next >= adjacency[u].size()) {
                stack.pop_back();
                continue;
            }
            const std::size_t v = adjacency[u][next++];
            // Copied because u refers into the stack, and emplace_back below may move the stack's
            // storage.
            const std::size_t from = u;
            if (!visited[v]) {
                visited[v] = 1;
                parent[v] = from;
                depth[v] = depth[from] + 1;
                stack.emplace_back(v, 0);
                continue;
            }
            // In a depth-first walk of an undirected graph, a visited neighbour is an ancestor or
            // a descendant. The depth test takes the link from its deeper end only, so the loop is
            // not reported a second time from the ancestor.
            if (v == parent[from] || !(depth[v] < depth[from])) continue;
            std::vector<std::size_t> cycle{nodes[from]};
            std::size_t w = from;
            bool closed = false;
            for (std::size_t steps = 0; steps < 1200; ++steps) {
                if (parent[w] == kNoNode) break;
                w = parent[w];
                cycle.push_back(nodes[w]);
                if (w == v) {
                    closed = true;
                    break;
                }
            }
            if (closed && cycle.size() >= 3 && cycle.size() <= 1200) cycles.push_back(std::move(cycle));
        }
    }
    std::stable_sort(cycles.begin(), cycles.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    if (cycles.size() > 6) cycles.resize(6);
    return cycles;
}

std::vector<std::size_t> collect_cycle_lengths(std::span<const std::vector<std::size_t>> cycles) {
    std::vector<std::size_t> out;
    for (const auto& c : cycles) out.push_back(c.size());
    return out;
}

// Returns nothing for a mask whose size does not match, a window under 3 cells a side or over
// 160,000 cells, a failed thinning, no fitting ring, or a cancelled run. The return value does not
// tell these apart.
std::optional<RouteRecord> try_pixel_cycle(OutlineRunContext& ctx, RingView outer, RingsView holes, const P5Frame& frame,
                                           std::span<const OutlinePoint> placed, const DesignMask& mask) {
    const std::uint64_t C = mask.width;
    const std::uint64_t R = mask.height;
    if (C < 3 || R < 3 || mask.bytes.size() != C * R) return std::nullopt;
    const double p = frame.pitch;
    const double cw = frame.width / static_cast<double>(C);
    const double ch = frame.height / static_cast<double>(R);
    const RingCellWindow cells = ring_cell_window(outer, cw, ch, C, R);
    if (cells.x1 < cells.x0 || cells.y1 < cells.y0) return std::nullopt;
    const auto x0 = static_cast<std::uint64_t>(cells.x0);
    const auto y0 = static_cast<std::uint64_t>(cells.y0);
    const std::uint64_t w = static_cast<std::uint64_t>(cells.x1) - x0;
    const std::uint64_t h = static_cast<std::uint64_t>(cells.y1) - y0;
    if (w < 3 || h < 3 || w * h > 160'000) return std::nullopt;
    const OutlineShape shape = build_shape_index(ctx, outer, holes);
    const auto inside = [&](OutlinePoint q) { return point_in_shape(shape, q.x, q.y).in_region(); };
    const PixelWindow window{x0, y0, w, cw, ch};
    // The outermost rows and columns of the window stay 0, in keeping with find_skeleton_cycles,
    // where border cells start no links.
    std::vector<std::uint8_t> raster(w * h, 0);
    for (std::uint64_t row = 1; row + 1 < h; ++row) {
        for (std::uint64_t col = 1; col + 1 < w; ++col) {
            if (mask.bytes[(y0 + row) * C + x0 + col] == 0) continue;
            if (inside(pixel_center_mm(window, row * w + col))) raster[row * w + col] = 1;
        }
    }
    std::optional<std::vector<std::uint8_t>> thin = thin_stroke_raster(w, h, std::move(raster));
    if (!thin) return std::nullopt;
    const std::vector<std::vector<std::size_t>> cycles = find_skeleton_cycles(*thin, w, h);
    std::string line = "KV_P5_PIXEL_CYCLES [";
    const std::vector<std::size_t> lengths = collect_cycle_lengths(cycles);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        if (i > 0) line += ", ";
        line += std::to_string(lengths[i]);
    }
    line += "]";
    ctx.progress_line(line);
    if (cycles.empty()) return std::nullopt;

    // Testing coverage during the search lets it go on to a dearer ring when a cheaper one covers
    // too little. Holes under 4 pitch² are ignored: at a pitch of 2, a hole of area 15 is skipped
    // and one of 16 must be covered.
    const auto accept_ring = [&](std::span<const OutlinePoint> ring) {
        if (!(ring_coverage_share(outer, ring, p) >= 0.75)) return false;
        for (const Ring& hole : holes) {
            if (hole.size() < 3 || !(std::fabs(polygon_signed_area(hole)) >= 4 * p * p)) continue;
            if (!(ring_coverage_share(hole, ring, p) >= 0.65)) return false;
        }
        return true;
    };
    const ExactStoneGrid grid = shared_prefix_grid(ctx, frame.width, frame.height, frame.hole_diameter, p, placed);
    for (const std::vector<std::size_t>& cycle : cycles) {
        const std::size_t j = cycle.size();
        if (j < 3 || j > 1200) continue;
        std::vector<OutlinePoint> centre;
        std::vector<std::uint8_t> usable;
        for (const std::size_t k : cycle) {
            const OutlinePoint c = pixel_center_mm(window, k);
            centre.push_back(c);
            // An unusable centre keeps its place in the loop, so arc lengths and positions still
            // count it, but it gets no links.
            usable.push_back(inside(c) && can_place_fixed4(grid, c.x, c.y) ? 1 : 0);
        }
        std::vector<double> len(j);
        for (std::size_t k = 0; k < j; ++k) {
            const OutlinePoint a = centre[k];
            const OutlinePoint b = centre[(k + 1) % j];
            len[k] = safe_hypot(b.x - a.x, b.y - a.y);
        }
        // Links run forward round the loop from each usable centre. The arc only grows with each
        // step, so the scan can stop at 2.15 pitch; the straight distance has its own, tighter
        // limit of 1.85 pitch.
        std::vector<std::vector<CycleLink>> out(j);
        for (std::size_t a = 0; a < j; ++a) {
            if (!usable[a]) continue;
            double arc = 0;
            for (std::size_t step = 1; step < j; ++step) {
                arc += len[(a + step - 1) % j];
                if (arc > 2.15 * p) break;
                const std::size_t b = (a + step) % j;
                if (!usable[b]) continue;
                const OutlinePoint pa = centre[a];
                const OutlinePoint pb = centre[b];
                if (!pair_clear_fixed4(pa.x, pa.y, pb.x, pb.y, grid.pitch_sq)) continue;
                const double d = safe_hypot(pb.x - pa.x, pb.y - pa.y);
                if (!(d <= 1.85 * p) || !segment_inside_shape(shape, pa.x, pa.y, pb.x, pb.y, p)) continue;
                // The cost is 0 at a spacing of 1.1 pitch and grows with the square of the
                // difference: 0.01 at 1.0 pitch, 0.16 at 1.5.
                out[a].push_back({b, (d / p - 1.1) * (d / p - 1.1)});
            }
        }
        std::optional<std::vector<std::size_t>> best;
        double best_total = INFINITY;
        // Trying about a dozen starts bounds the work on long loops: 100 cells give a stride of 8
        // and 13 starts, while under 24 cells every position is a start.
        const std::size_t stride = std::max<std::size_t>(1, j / 12);
        for (std::size_t s = 0; s < j; s += stride) {
            if (!usable[s]) continue;
            if (outline_cancel_requested(ctx)) return std::nullopt;
            // at[t] holds the partial rings that begin at s and end t positions further round the
            // loop. Links lead only to higher positions, so at[t] is complete when its turn comes
            // and can be moved out.
            std::vector<std::vector<CycleLabel>> at(j);
            at[0].push_back({0, {s}});
            for (std::size_t t = 0; t < j; ++t) {
                if (t % 16 == 0 && outline_cancel_requested(ctx)) return std::nullopt;
                std::vector<CycleLabel> labels = std::move(at[t]);
                trim_labels(labels);
                for (const CycleLabel& label : labels) {
                    const std::size_t u = label.path.back();
                    for (const CycleLink& l : out[u]) {
                        const std::size_t v = l.target;
                        // A link back to the start closes the ring. The cost is compared first, so
                        // the coverage test runs only for a ring that would replace the best so
                        // far, over all starts of this loop.
                        if (t >= 3 && v == s) {
                            const double total = label.cost + l.cost;
                            if (label.path.size() >= 3 && (!best || total < best_total)) {
                                std::vector<OutlinePoint> ring;
                                for (const std::size_t c : label.path) ring.push_back(centre[c]);
                                if (accept_ring(ring)) {
                                    best = label.path;
                                    best_total = total;
                                }
                            }
                            continue;
                        }
                        const std::size_t pos = (v + j - s) % j;
                        // A link that passes the start without landing on it would begin a second
                        // lap, so it is dropped.
                        if (pos <= t) continue;
                        bool clear = true;
                        // The links checked only neighbouring stones. Where the loop folds back on
                        // itself, the new stone may crowd an earlier one, so it is tested against
                        // the whole path.
                        for (const std::size_t c : label.path) {
                            if (!pair_clear_fixed4(centre[v].x, centre[v].y, centre[c].x, centre[c].y, grid.pitch_sq)) {
                                clear = false;
                                break;
                            }
                        }
                        if (!clear) continue;
                        CycleLabel next{label.cost + l.cost, label.path};
                        next.path.push_back(v);
                        at[pos].push_back(std::move(next));
                        // Trimming at 65 labels keeps the list short between turns; the trim at
                        // the start of a turn makes the final cut to 16.
                        if (at[pos].size() >= 65) trim_labels(at[pos]);
                    }
                }
            }
        }
        if (!best) continue;
        std::vector<OutlinePoint> points;
        for (const std::size_t c : *best) points.push_back(centre[c]);
        return closed_ring_candidate(std::move(points), "p5c_pixel_cycle");
    }
    return std::nullopt;
}

}  // namespace corv
