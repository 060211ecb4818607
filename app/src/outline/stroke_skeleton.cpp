/*
 * Turns a thin stroke, given as a ring and a labelled raster, into an ordered centre line with
 * running arc length. The cells inside the ring are copied to a small window, thinned to a
 * skeleton, linked into a graph, and the longest path through that graph becomes the line. Shapes
 * that are too large, too small, looped, too branched or made of several raster components give no
 * result. Window cells are local coordinates; adding the window origin leads back to raster cells,
 * and the cell size to millimetres.
 */
#include "outline/stroke_skeleton.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "outline/placement_helpers.hpp"

namespace corv {

namespace {

// The raster density, in cells per millimetre, for which the stroke size limits below are stated.
constexpr double kLimitCellsPerMm = 5.0;

}  // namespace

// Zhang-Suen thinning: two sub-passes peel opposite sides of the shape until neither clears a
// cell. Outermost rows and columns are never examined, which keeps the neighbour reads in range,
// so the caller must leave them empty. A size mismatch or a side below 3 gives no result.
std::optional<std::vector<std::uint8_t>> thin_stroke_raster(std::uint64_t width, std::uint64_t height,
                                                            std::vector<std::uint8_t> cells) {
    if (width < 3 || height < 3 || cells.size() != width * height) return std::nullopt;
    const auto at = [&](std::uint64_t x, std::uint64_t y) { return cells[y * width + x] != 0 ? 1 : 0; };
    std::vector<std::size_t> flagged;
    for (int iteration = 0; iteration < 256; ++iteration) {
        bool cleared = false;
        for (int sub = 0; sub < 2; ++sub) {
            // Cells are only collected here and cleared after the scan, so that each decision in a
            // sub-pass sees the same raster.
            flagged.clear();
            for (std::uint64_t y = 1; y + 1 < height; ++y) {
                for (std::uint64_t x = 1; x + 1 < width; ++x) {
                    if (!at(x, y)) continue;
                    // N, NE, E, SE, S, SW, W, NW
                    const std::array<int, 8> n = {at(x, y - 1), at(x + 1, y - 1), at(x + 1, y),     at(x + 1, y + 1),
                                                  at(x, y + 1), at(x - 1, y + 1), at(x - 1, y), at(x - 1, y - 1)};
                    int count = 0;
                    int transitions = 0;
                    for (int k = 0; k < 8; ++k) {
                        count += n[static_cast<std::size_t>(k)];
                        if (n[static_cast<std::size_t>(k)] == 0 && n[static_cast<std::size_t>((k + 1) % 8)] == 1) ++transitions;
                    }
                    // Fewer than 2 neighbours is a line end, more than 6 is the inside of the
                    // shape, and a transition count other than 1 marks a cell whose removal could
                    // cut the line. With only E and W set there are two transitions, so the cell
                    // stays.
                    if (count < 2 || count > 6 || transitions != 1) continue;
                    const int N = n[0];
                    const int E = n[2];
                    const int S = n[4];
                    const int W = n[6];
                    // The first sub-pass peels the south and east sides and north-west corners,
                    // the second the reverse. Peeling both sides at once could erase a stroke two
                    // cells thick.
                    if (sub == 0) {
                        if ((N && E && S) || (E && S && W)) continue;
                    } else {
                        if ((N && E && W) || (N && S && W)) continue;
                    }
                    flagged.push_back(y * width + x);
                }
            }
            for (const std::size_t k : flagged) cells[k] = 0;
            cleared = cleared || !flagged.empty();
        }
        if (!cleared) return cells;
    }
    // Still changing after 256 rounds, so no finished skeleton exists.
    return std::nullopt;
}

// Lower bounds are inclusive, upper bounds exclusive, with a margin of two cells where the raster
// allows. With 0.2 mm cells, a box from 1.0 to 2.0 mm spans 3 to 12.
RingCellWindow ring_cell_window(RingView ring, double cw, double ch, std::uint64_t C, std::uint64_t R) {
    const RingBox box = ring_box(ring);
    // Negative and NaN values become 0 and huge ones are capped, because converting them to an
    // unsigned integer would be undefined.
    const auto clamp_floor = [](double v) { return v < 0 || std::isnan(v) ? 0.0 : std::min(v, 1e15); };
    return {clamp_floor(std::floor(box.min_x / cw) - 2), clamp_floor(std::floor(box.min_y / ch) - 2),
            std::min(clamp_floor(std::ceil(box.max_x / cw) + 2), static_cast<double>(C)),
            std::min(clamp_floor(std::ceil(box.max_y / ch) + 2), static_cast<double>(R))};
}

std::optional<StrokeMedialPath> extract_stroke_medial_path(RingView ring, const MaskComponentLabels& raster) {
    const std::uint64_t C = raster.width;
    const std::uint64_t R = raster.height;
    const double cw = raster.pixelWidthMm;
    const double ch = raster.pixelHeightMm;
    if (ring.empty() || C == 0 || R == 0 || !(cw > 0) || !(ch > 0)) return std::nullopt;
    const RingCellWindow cells = ring_cell_window(ring, cw, ch, C, R);
    const auto x0 = static_cast<std::uint64_t>(cells.x0);
    const auto y0 = static_cast<std::uint64_t>(cells.y0);
    const auto x1 = static_cast<std::uint64_t>(cells.x1);
    const auto y1 = static_cast<std::uint64_t>(cells.y1);
    if (!(x1 > x0 + 2) || !(y1 > y0 + 2)) return std::nullopt;
    const std::uint64_t w = x1 - x0;
    const std::uint64_t h = y1 - y0;
    // The size limits hold for a raster of kLimitCellsPerMm; a finer raster of the same design marks
    // more cells, so they grow with it (areas with the square) and a stroke is judged by its size in
    // millimetres, not by the resolution it came at. A coarser raster keeps them as they are.
    const double finer = std::max(1.0, 1.0 / (std::max(cw, ch) * kLimitCellsPerMm));
    const double area_limits = finer * finer;
    // Checked before the window is allocated, which bounds the memory used.
    if (static_cast<double>(w * h) > 65'536 * area_limits) return std::nullopt;
    std::vector<std::uint8_t> window(w * h, 0);
    StrokeMedialPath out;
    std::uint32_t stroke_label = 0;
    // The window's border stays empty, as the thinning and the neighbour lookups below require.
    for (std::uint64_t row = 1; row + 1 < h; ++row) {
        for (std::uint64_t col = 1; col + 1 < w; ++col) {
            const std::uint64_t rc = x0 + col;
            const std::uint64_t rr = y0 + row;
            const std::uint64_t k = rr * C + rc;
            if (k >= raster.mask.size() || raster.mask[k] == 0) continue;
            const double cx = (static_cast<double>(rc) + 0.5) * cw;
            const double cy = (static_cast<double>(rr) + 0.5) * ch;
            if (!ring_contains(ring, cx, cy)) continue;
            const std::uint32_t label = k < raster.labels.size() ? raster.labels[k] : 0;
            if (label == 0) continue;
            if (stroke_label == 0) stroke_label = label;
            // The first labelled cell fixes the component; a second label inside the same ring
            // means more than one stroke.
            if (label != stroke_label) return std::nullopt;
            window[row * w + col] = 1;
            // Recorded before thinning and in raster coordinates, so it describes the full stroke,
            // not the skeleton.
            out.interior_cells.emplace_back(rc, rr);
        }
    }
    if (out.interior_cells.size() < 6 || static_cast<double>(out.interior_cells.size()) > 2'500 * area_limits)
        return std::nullopt;
    std::optional<std::vector<std::uint8_t>> thin = thin_stroke_raster(w, h, std::move(window));
    if (!thin) return std::nullopt;
    const std::vector<std::uint8_t>& t = *thin;
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> node_at(w * h, kNone);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> nodes;
    for (std::uint64_t row = 1; row + 1 < h; ++row) {
        for (std::uint64_t col = 1; col + 1 < w; ++col) {
            if (t[row * w + col] == 0) continue;
            node_at[row * w + col] = nodes.size();
            nodes.emplace_back(col, row);
        }
    }
    if (nodes.size() < 4 || static_cast<double>(nodes.size()) > 800 * finer) return std::nullopt;
    std::vector<std::vector<std::size_t>> adjacency(nodes.size());
    std::size_t link_count = 0;
    const auto set = [&](std::uint64_t col, std::uint64_t row) { return t[row * w + col] != 0; };
    const auto link = [&](std::size_t a, std::uint64_t col, std::uint64_t row) {
        const std::size_t b = node_at[row * w + col];
        if (b == kNone) return;
        adjacency[a].push_back(b);
        adjacency[b].push_back(a);
        ++link_count;
    };
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        const auto [col, row] = nodes[k];
        // Looking only right and down meets each neighbouring pair once, which keeps link_count
        // exact for the loop test.
        link(k, col + 1, row);
        link(k, col, row + 1);
        // A diagonal counts only where no shared side neighbour already joins the two cells.
        // Otherwise the corner (1,1), (2,1), (2,2) would get three links and look like a loop.
        if (!set(col + 1, row) && !set(col, row + 1)) link(k, col + 1, row + 1);
        if (!set(col, row + 1) && !set(col - 1, row)) link(k, col - 1, row + 1);
    }
    // In a tree, the node farthest from an arbitrary start is one end of a longest path, and a
    // second search from there finds the other end. The first search also shows whether the
    // skeleton is in one piece.
    const FarthestNode first = bfs_farthest_node(nodes, adjacency, 0);
    for (const std::uint64_t d : first.distance) {
        if (d == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    }
    const FarthestNode second = bfs_farthest_node(nodes, adjacency, first.node);
    std::vector<std::size_t> path;
    for (std::size_t k = second.node;; k = static_cast<std::size_t>(second.parent[k])) {
        path.push_back(k);
        if (second.parent[k] == std::numeric_limits<std::uint64_t>::max()) break;
    }
    // path runs B .. A; start at the end with the smaller (column, row).
    if (nodes[path.back()] < nodes[path.front()]) std::reverse(path.begin(), path.end());
    // A connected graph with as many links as nodes contains a loop, where the two searches need
    // not find the longest path. Short side branches are tolerated: at the base density 20 nodes
    // with a path of 17 pass, a path of 16 does not.
    if (path.size() < 4 || static_cast<double>(nodes.size() - path.size()) > std::floor(3 * finer) ||
        link_count >= nodes.size())
        return std::nullopt;
    // Kept parallel to points: entry i is the arc length from the start to point i, so the last
    // entry is the total.
    out.cumulative.push_back(0);
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto [col, row] = nodes[path[i]];
        // The half cell moves from the cell's corner to its centre: raster column 7 at 0.2 mm lies
        // at 1.5 mm.
        out.points.push_back({(static_cast<double>(x0 + col) + 0.5) * cw, (static_cast<double>(y0 + row) + 0.5) * ch});
        if (i > 0) {
            const OutlinePoint a = out.points[i - 1];
            const OutlinePoint b = out.points[i];
            out.cumulative.push_back(out.cumulative.back() + safe_hypot(b.x - a.x, b.y - a.y));
        }
    }
    out.length = out.cumulative.back();
    return out;
}

}  // namespace corv
