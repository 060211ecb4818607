/*
 * Looks for small regions of rare source colours that the baseline clusters do not represent, and
 * adds those colours as extra clusters. The image is sampled into a coarse grid whose cells hold
 * the nearest raw cluster, and each rare colour's connected regions are measured and gated there.
 * Regions that pass are written to a second grid, which then answers for each point which added
 * cluster, if any, holds its whole hole. The two grids share a form but not a numbering: labels
 * hold raw index + 1, map holds output cluster index + 1, and 0 means none in both.
 */
#include "color/native_detail70z.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <numbers>
#include <optional>
#include <unordered_map>

#include "common/json.hpp"

#include "color/color_math_profile.hpp"
#include "color/color_math_selftest.hpp"
#include "color/native_color_core70z.hpp"
#include "color/oklab.hpp"
#include "common/failure.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// Once the cache is full, further colours are still labelled, just computed again each time.
constexpr std::size_t kLabelCacheLimit = 32'768;
constexpr std::uint64_t kGridCells = 512;

// object points into the request's JSON, so the request must outlive the cluster.
struct DetailCluster {
    Oklab lab{};
    double weight = 0;
    std::string hex;
    const json* object = nullptr;
};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Refuses a cluster at its first bad member, checking lab, weight and sourceHex in that order. The
// result keeps the address of v, so v must not be a temporary.
std::expected<DetailCluster, std::string> read_detail_cluster(const json& v) {
    if (!v.is_object()) return fail("Invalid detail source Lab");
    const auto lab = v.find("lab");
    if (lab == v.end() || !lab->is_array() || lab->size() != 3) return fail("Invalid detail source Lab");
    double c[3];
    for (std::size_t i = 0; i < 3; ++i) {
        const json& x = (*lab)[i];
        if (!x.is_number()) return fail("Invalid detail source Lab");
        c[i] = x.get<double>();
        if (!std::isfinite(c[i]) || std::fabs(c[i]) > 2.0) return fail("Invalid detail source Lab");
    }
    const auto weight = v.find("weight");
    if (weight == v.end() || !weight->is_number()) return fail("Invalid detail source weight");
    const double w = weight->get<double>();
    if (!std::isfinite(w) || w < 0 || w > 1) return fail("Invalid detail source weight");
    const auto hex = v.find("sourceHex");
    if (hex == v.end() || !hex->is_string()) return fail("Invalid detail source hex");
    const std::string& h = hex->get_ref<const std::string&>();
    if (h.size() != 7 || h[0] != '#' || !std::all_of(h.begin() + 1, h.end(), is_hex_digit))
        return fail("Invalid detail source hex");
    return DetailCluster{{c[0], c[1], c[2]}, w, h, &v};
}

// Needs at least one raw cluster. Squared distances rank like plain ones, and the strict
// comparison gives a tie to the lower index.
std::size_t nearest_source_cluster(const std::vector<DetailCluster>& raw, const Oklab& lab) {
    std::size_t best = 0;
    double best_d = oklab_distance_squared(lab, raw[0].lab);
    for (std::size_t k = 1; k < raw.size(); ++k) {
        const double d = oklab_distance_squared(lab, raw[k].lab);
        if (d < best_d) {
            best_d = d;
            best = k;
        }
    }
    return best;
}

// Clamping comes before the cast because converting a double outside the integer's range is
// undefined behaviour.
std::int64_t clamp_to_cells(double v) { return static_cast<std::int64_t>(std::clamp(v, -1e12, 1e12)); }

// One connected region of a candidate colour. cells is kept so that the region can be painted into
// map once it is known to be retained.
struct Component {
    json record;
    std::vector<std::size_t> cells;
    bool eligible = false;
    double area = 0;
};

}  // namespace

// Tells whether a disc lies wholly on cells of one label. The centre is given in cell units, but
// the radius and frame in millimetres. A cell counts as touched when its centre is within the
// radius plus half a cell diagonal, which takes in every cell the disc overlaps and some just
// beyond it, so the answer errs towards false.
bool footprint_fits_label(std::span<const std::uint8_t> grid, std::uint64_t columns, std::uint64_t rows,
                          double centre_x, double centre_y, double radius_mm, double frame_width_mm,
                          double frame_height_mm, std::uint8_t label) {
    if (columns == 0 || rows == 0 || grid.size() < columns * rows) return false;
    const double w = frame_width_mm / static_cast<double>(columns);
    const double h = frame_height_mm / static_cast<double>(rows);
    const double m = std::max(w, h);
    // The sides are scaled by the larger one before squaring, so very large or small cells do not
    // overflow or vanish; the zero case avoids 0/0.
    const double half_diagonal = m == 0 ? 0.0 : m * std::sqrt((w / m) * (w / m) + (h / m) * (h / m)) * 0.5;
    const double reach = radius_mm + half_diagonal;
    const double reach2 = reach * reach;
    if (!std::isfinite(centre_x) || !std::isfinite(centre_y) || !std::isfinite(reach)) return false;
    const std::int64_t ci = clamp_to_cells(std::floor(centre_x));
    const std::int64_t cj = clamp_to_cells(std::floor(centre_y));
    // Past the grid's own size every further cell is outside it, and the nearer ones already decide.
    const auto span_x = static_cast<std::int64_t>(columns) + 2;
    const auto span_y = static_cast<std::int64_t>(rows) + 2;
    // The extra cell covers the centre's offset within its own cell: a reach of 2.3 cells searches
    // 4 columns to each side.
    const std::int64_t kx = std::min(span_x, clamp_to_cells(std::ceil(reach / w) + 1));
    const std::int64_t ky = std::min(span_y, clamp_to_cells(std::ceil(reach / h) + 1));
    for (std::int64_t j = cj - ky; j <= cj + ky; ++j) {
        for (std::int64_t i = ci - kx; i <= ci + kx; ++i) {
            const double dx = (static_cast<double>(i) + 0.5 - centre_x) * w;
            const double dy = (static_cast<double>(j) + 0.5 - centre_y) * h;
            if (!(dx * dx + dy * dy <= reach2)) continue;
            // A touched cell outside the grid fails the fit, so a disc may not hang over the edge.
            // This test must precede the lookup, since i and j can be negative.
            if (i < 0 || j < 0 || i >= static_cast<std::int64_t>(columns) || j >= static_cast<std::int64_t>(rows))
                return false;
            if (grid[static_cast<std::size_t>(j) * columns + static_cast<std::size_t>(i)] != label) return false;
        }
    }
    return true;
}

// Validates everything before the first pixel is read, then polls the flag per grid row and every
// 1024 cells in the scans. On success atResults has one entry per point, in request order: a
// cluster index or null.
std::expected<json, std::string> find_rare_detail59(const RareDetailRequest& rq, const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kRareDetailCancelled.data());
    std::uint64_t n = 0;
    if (__builtin_mul_overflow(rq.width, rq.height, &n)) return fail("Detail dimensions overflow");
    // The order matters: n is bounded before 4 * n is formed, and n >= 1 rules out a zero width or
    // height, which would wrap in the height - 1 and width - 1 below. At most eight raw clusters
    // and a limit of eight keep both grids' index + 1 values within a byte.
    const bool contract = rq.schema == 1 && rq.algorithm == kRareDetailVersion && rq.height <= 10'000 &&
                          rq.width <= 10'000 && n >= 1 && n <= 4'000'000 && rq.rgba.size() == 4 * n &&
                          rq.mask.size() == n &&
                          std::all_of(rq.mask.begin(), rq.mask.end(), [](std::uint8_t b) { return b <= 1; }) &&
                          !rq.raw_clusters.empty() && rq.raw_clusters.size() <= 8 && !rq.baseline_clusters.empty() &&
                          rq.baseline_clusters.size() <= 8 && rq.limit >= 1 && rq.limit <= 8 &&
                          rq.points.size() <= 100'000;
    if (!contract) return fail("Unsupported native detail contract");
    const ColorOptions& o = rq.options;
    // The hole, not the bare stone diameter, is what must fit the frame here and the colour
    // regions later.
    const double hole = o.diameter + o.hole_extra;
    const bool physical = std::isfinite(o.width) && std::isfinite(o.height) && std::isfinite(o.diameter) &&
                          std::isfinite(o.hole_extra) && std::isfinite(o.white) && o.diameter >= 0.8 &&
                          o.diameter <= 12 && o.hole_extra >= 0 && o.hole_extra <= 2 && o.width > 0 &&
                          o.width <= 600 && o.height > 0 && o.height <= 600 && hole <= o.width && hole <= o.height &&
                          o.white >= 0 && o.white <= 256;
    if (!physical) return fail("Unsupported detail physical settings");
    for (const auto& [x, y] : rq.points)
        if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 1200 || std::fabs(y) > 1200)
            return fail("Unsupported detail physical settings");
    auto profile = parse_color_math_profile(rq.math_profile);
    if (!profile) return fail("Unsupported detail math profile");
    if (auto checked = check_color_math_profile(*profile); !checked)
        return std::unexpected("Unverified detail math runtime: " + checked.error());
    std::vector<DetailCluster> raw;
    std::vector<DetailCluster> baseline;
    for (const json& c : rq.raw_clusters) {
        auto r = read_detail_cluster(c);
        if (!r) return std::unexpected(std::move(r.error()));
        raw.push_back(std::move(*r));
    }
    for (const json& c : rq.baseline_clusters) {
        auto r = read_detail_cluster(c);
        if (!r) return std::unexpected(std::move(r.error()));
        baseline.push_back(std::move(*r));
    }

    // Candidates: rare raw colours far enough from every baseline colour.
    std::vector<std::size_t> candidates;
    for (std::size_t k = 0; k < raw.size(); ++k) {
        // The range is half open: a weight of 0.0005 qualifies and 0.02 does not.
        if (!(raw[k].weight >= 0.0005 && raw[k].weight < 0.02)) continue;
        double nearest = std::numeric_limits<double>::infinity();
        for (const DetailCluster& b : baseline) nearest = std::min(nearest, oklab_distance_squared(raw[k].lab, b.lab));
        // nearest is a squared distance, so the root is taken before comparing with 0.12. A colour
        // at 0.15 from its closest baseline colour passes; one at 0.15 from one baseline colour
        // and 0.05 from another does not.
        if (std::sqrt(nearest) >= 0.12) candidates.push_back(k);
    }
    json baseline_json = json::array();
    for (const json& c : rq.baseline_clusters) baseline_json.push_back(c);
    // Without candidates no grid is built: the baseline clusters go back unchanged, every point
    // gets null, and detail carries a reason but no map or grid size.
    if (candidates.empty()) {
        json reply = json::object();
        reply["clusters"] = baseline_json;
        reply["detail"] = {{"enabled", true},
                           {"version", kRareDetailVersion},
                           {"reason", "No sufficiently distinct rare source clusters"},
                           {"retained", json::array()},
                           {"candidates", json::array()}};
        reply["atResults"] = json(json::array_t(rq.points.size(), json(nullptr)));
        return reply;
    }

    // Label grid.
    const std::uint64_t s = std::max<std::uint64_t>(1, (std::max(rq.width, rq.height) + kGridCells - 1) / kGridCells);
    // Rounding up keeps the last partial cell. For 1300 by 800 pixels the stride is (1300 + 511) /
    // 512 = 3, giving 434 columns and 267 rows.
    const std::uint64_t columns = (rq.width + s - 1) / s;
    const std::uint64_t rows = (rq.height + s - 1) / s;
    const std::size_t cells = columns * rows;
    std::vector<std::uint8_t> labels(cells, 0);
    std::unordered_map<std::uint32_t, std::uint8_t> cache;
    for (std::uint64_t r = 0; r < rows; ++r) {
        if (is_cancelled(cancel)) return fail(kRareDetailCancelled.data());
        // A cell is judged by the one pixel near its middle, held inside the image: with 1300
        // pixels and stride 3, column 433 asks for pixel 1300 and gets 1299.
        const std::uint64_t y = std::min(rq.height - 1, r * s + s / 2);
        for (std::uint64_t c = 0; c < columns; ++c) {
            const std::uint64_t x = std::min(rq.width - 1, c * s + s / 2);
            const std::uint64_t i = y * rq.width + x;
            // Cells skipped by the mask, by low alpha or as white keep label 0, which later counts
            // against the enclosure of the regions beside them.
            if (rq.mask[i] == 0) continue;
            const std::uint8_t* px = rq.rgba.data() + 4 * i;
            if (px[3] < 49) continue;
            // The darkest channel decides: with a threshold of 250, (252, 251, 255) is skipped and
            // (255, 255, 240) is kept.
            if (o.ignore_white && static_cast<double>(std::min({px[0], px[1], px[2]})) >= o.white) continue;
            // Alpha is left out of the key because the label depends on the three colour channels
            // alone.
            const std::uint32_t key = (std::uint32_t{px[0]} << 16) | (std::uint32_t{px[1]} << 8) | px[2];
            if (const auto hit = cache.find(key); hit != cache.end()) {
                labels[r * columns + c] = hit->second;
                continue;
            }
            const Oklab lab = srgb_to_oklab({double(px[0]), double(px[1]), double(px[2])}, *profile);
            const auto label = static_cast<std::uint8_t>(nearest_source_cluster(raw, lab) + 1);
            if (cache.size() < kLabelCacheLimit) cache.emplace(key, label);
            labels[r * columns + c] = label;
        }
    }

    // map and visited serve all candidates without a reset: a cell has one label, so the regions
    // of different candidates cannot overlap.
    std::vector<std::uint8_t> map(cells, 0);
    std::vector<bool> visited(cells, false);
    json clusters = baseline_json;
    json groups = json::array();
    json entries = json::array();
    const double radius = hole * 0.5;
    const double cell_w = o.width / static_cast<double>(columns);
    // Allocated once and filled afresh for each candidate.
    std::vector<float> depth(cells);

    for (const std::size_t k : candidates) {
        if (is_cancelled(cancel)) return fail(kRareDetailCancelled.data());
        const auto label = static_cast<std::uint8_t>(k + 1);
        const auto is_candidate = [&](std::size_t cell) { return labels[cell] == label; };
        // Chamfer depth: distance in cells to the nearest non-candidate cell or grid edge.
        for (std::uint64_t r = 0; r < rows; ++r) {
            if (is_cancelled(cancel)) return fail(kRareDetailCancelled.data());
            for (std::uint64_t c = 0; c < columns; ++c) {
                const std::size_t cell = r * columns + c;
                // Starts from the distance to the nearest grid edge, counting an edge cell as 1,
                // so the passes need no border cells. Row 4, column 9 of a 100 by 100 grid starts
                // at 5.
                depth[cell] = is_candidate(cell) ? static_cast<float>(std::min({r + 1, c + 1, columns - c, rows - r})) : 0.0f;
            }
        }
        // Values only ever go down, so the order of the neighbour checks within a cell does not
        // change its result.
        const auto lower = [&](std::size_t cell, double candidate_value) {
            const double now = depth[cell];
            if (candidate_value < now) depth[cell] = static_cast<float>(candidate_value);
        };
        // The forward pass uses the left and upper neighbours, which this scan has already
        // visited; a diagonal step costs about the square root of 2.
        for (std::uint64_t r = 0; r < rows; ++r) {
            if (is_cancelled(cancel)) return fail(kRareDetailCancelled.data());
            for (std::uint64_t c = 0; c < columns; ++c) {
                const std::size_t cell = r * columns + c;
                if (c > 0) lower(cell, double(depth[cell - 1]) + 1.0);
                if (r > 0) {
                    lower(cell, double(depth[cell - columns]) + 1.0);
                    if (c > 0) lower(cell, double(depth[cell - columns - 1]) + 1.4142);
                    if (c + 1 < columns) lower(cell, double(depth[cell - columns + 1]) + 1.4142);
                }
            }
        }
        // The backward pass brings in distances from the right and below. A run five cells wide,
        // far from other edges, reads 1 2 3 4 5 after the first pass and 1 2 3 2 1 after this one.
        // The decrement inside the condition lets the unsigned counters reach 0 without wrapping.
        for (std::uint64_t rr = rows; rr-- > 0;) {
            if (is_cancelled(cancel)) return fail(kRareDetailCancelled.data());
            for (std::uint64_t cc = columns; cc-- > 0;) {
                const std::size_t cell = rr * columns + cc;
                if (cc + 1 < columns) lower(cell, double(depth[cell + 1]) + 1.0);
                if (rr + 1 < rows) {
                    lower(cell, double(depth[cell + columns]) + 1.0);
                    if (cc > 0) lower(cell, double(depth[cell + columns - 1]) + 1.4142);
                    if (cc + 1 < columns) lower(cell, double(depth[cell + columns + 1]) + 1.4142);
                }
            }
        }

        std::vector<Component> components;
        std::deque<std::size_t> queue;
        for (std::size_t seed = 0; seed < cells; ++seed) {
            if (seed % 1024 == 0 && is_cancelled(cancel)) return fail(kRareDetailCancelled.data());
            if (!is_candidate(seed) || visited[seed]) continue;
            Component comp;
            // Cells are marked when queued, not when taken out, so no cell enters the queue twice.
            visited[seed] = true;
            queue.assign(1, seed);
            // Counts cell sides, not cells: an outside cell that touches the region on two sides
            // counts twice.
            std::uint64_t boundary = 0;
            std::uint64_t labelled = 0;
            double contrast = 0;
            std::uint64_t min_x = seed % columns, max_x = min_x, min_y = seed / columns, max_y = min_y;
            std::size_t deepest = seed;
            std::uint64_t position = 0;
            while (!queue.empty()) {
                if (position % 1024 == 0 && is_cancelled(cancel)) return fail(kRareDetailCancelled.data());
                ++position;
                const std::size_t cell = queue.front();
                queue.pop_front();
                comp.cells.push_back(cell);
                const std::uint64_t cx = cell % columns;
                const std::uint64_t cy = cell / columns;
                min_x = std::min(min_x, cx);
                max_x = std::max(max_x, cx);
                min_y = std::min(min_y, cy);
                max_y = std::max(max_y, cy);
                // The strict comparison keeps the first cell reached among equally deep ones.
                if (depth[cell] > depth[deepest]) deepest = cell;
                // Sorts one side of the cell: inside the region, against another colour, or
                // against nothing. Grid edges and unlabelled cells add to boundary alone and so
                // lower the enclosure.
                const auto visit = [&](bool inside, std::size_t next) {
                    if (!inside) {
                        boundary += 1;
                        return;
                    }
                    if (is_candidate(next)) {
                        if (!visited[next]) {
                            visited[next] = true;
                            queue.push_back(next);
                        }
                        return;
                    }
                    boundary += 1;
                    if (labels[next] != 0) {
                        labelled += 1;
                        contrast += std::sqrt(oklab_distance_squared(raw[k].lab, raw[labels[next] - 1].lab));
                    }
                };
                // The neighbour's index may wrap at the grid edge; visit tests inside before it
                // uses the index.
                visit(cx > 0, cell - 1);
                visit(cx + 1 < columns, cell + 1);
                visit(cy > 0, cell - columns);
                visit(cy + 1 < rows, cell + columns);
            }
            const double count = static_cast<double>(comp.cells.size());
            const double bw = static_cast<double>(max_x - min_x + 1);
            const double bh = static_cast<double>(max_y - min_y + 1);
            // The filled share of the bounding box: 6 cells in a 3 by 4 box give 0.5, while a thin
            // diagonal line gives a low value.
            const double compactness = count / (bw * bh);
            // With 20 boundary sides, 18 against other colours give 0.9 and pass the gate; 17 give
            // 0.85 and fail.
            const double enclosure = static_cast<double>(labelled) / static_cast<double>(std::max<std::uint64_t>(boundary, 1));
            // The divisor of at least 1 turns a region with no labelled neighbour into contrast 0,
            // which fails the gate.
            const double mean_contrast = contrast / static_cast<double>(std::max<std::uint64_t>(labelled, 1));
            // The hole is tried at one place, the middle of the deepest cell, where the region
            // leaves the most room by the depth measure. It is checked against labels, as map is
            // not yet painted for this colour.
            const bool fits = footprint_fits_label(labels, columns, rows, double(deepest % columns) + 0.5,
                                                   double(deepest / columns) + 0.5, radius, o.width, o.height, label);
            comp.eligible = mean_contrast >= 0.12 && enclosure >= 0.9 && fits && compactness >= 0.25;
            comp.area = cell_w * o.height / static_cast<double>(rows) * count;
            // pixels counts grid cells, not image pixels, and bbox is in cells with its upper
            // bounds exclusive: a single cell at (3, 5) gives [3, 5, 4, 6].
            comp.record = {{"sourceHex", raw[k].hex},
                           {"weight", raw[k].weight},
                           {"pixels", comp.cells.size()},
                           {"areaMM2", comp.area},
                           {"widthMM", bw * o.width / static_cast<double>(columns)},
                           {"heightMM", bh * o.height / static_cast<double>(rows)},
                           {"bbox", json::array({min_x, min_y, max_x + 1, max_y + 1})},
                           {"compactness", compactness},
                           {"enclosure", enclosure},
                           {"meanContrast", mean_contrast},
                           {"holeMM", hole},
                           {"fullFootprintFits", fits},
                           {"eligible", comp.eligible}};
            components.push_back(std::move(comp));
        }

        const auto eligible_count = static_cast<std::size_t>(
            std::count_if(components.begin(), components.end(), [](const Component& c) { return c.eligible; }));
        // One and a half times the hole's area; a 2 mm hole asks for about 4.71 square
        // millimetres.
        const double area_support = radius * std::numbers::pi * radius * 1.5;
        std::vector<bool> retained(components.size(), false);
        std::size_t retained_count = 0;
        for (std::size_t i = 0; i < components.size(); ++i) {
            // Two or more eligible regions support each other whatever their size. A lone one must
            // reach area_support, so with a 2 mm hole a single region of 4 square millimetres is
            // dropped.
            retained[i] = components[i].eligible && (eligible_count >= 2 || components[i].area >= area_support);
            retained_count += retained[i] ? 1 : 0;
        }
        bool added = false;
        // The baseline clusters count towards the limit, and candidates are taken in raw order, so
        // earlier raw clusters get the places that remain.
        if (retained_count > 0 && clusters.size() < rq.limit) {
            // A copy of the caller's own object, so members not read here are carried into the
            // reply.
            json cluster = *raw[k].object;
            cluster["rawIndex"] = k;
            cluster["detail59Protected"] = true;
            // Taken before the push, when the size equals the new cluster's index.
            const std::size_t g = clusters.size();
            clusters.push_back(std::move(cluster));
            // Painted in output numbering. After six baseline clusters the first added one has
            // index 6, its cells hold 7, and a point in them is answered with 6.
            for (std::size_t i = 0; i < components.size(); ++i)
                if (retained[i])
                    for (const std::size_t cell : components[i].cells) map[cell] = static_cast<std::uint8_t>(g + 1);
            groups.push_back({{"sourceHex", raw[k].hex},
                              {"weight", raw[k].weight},
                              {"components", retained_count},
                              {"group", g}});
            added = true;
        }
        // Every region is reported, kept or not, and the reason names the first condition that
        // stopped it. A region that passed its own tests still has retained false when the colour
        // found no place.
        for (std::size_t i = 0; i < components.size(); ++i) {
            json record = std::move(components[i].record);
            record["retained"] = retained[i] && added;
            record["reason"] = !components[i].eligible ? "Contrast, enclosure, compactness or full-hole footprint gate failed"
                               : !retained[i]          ? "Single small component lacks sufficient area support"
                               : !added                ? "Source color budget exhausted"
                                                       : "Coherent physically supported rare region";
            entries.push_back(std::move(record));
        }
    }

    json at_results = json::array();
    for (const auto& [x, y] : rq.points) {
        // Converts millimetres to the cell units that the footprint check expects: on a 200 mm
        // frame with 400 columns, x = 50 gives 100.
        const double u = x / o.width * static_cast<double>(columns);
        const double v = y / o.height * static_cast<double>(rows);
        // Computed as a double, so a negative or distant point cannot wrap before the range test.
        // A point past the right edge can land on a cell of the next row; the footprint check then
        // refuses it, because the point's own cell is outside the grid.
        const double index = std::floor(u) + static_cast<double>(columns) * std::floor(v);
        if (!(index >= 0 && index < static_cast<double>(cells))) {
            at_results.push_back(nullptr);
            continue;
        }
        const std::uint8_t m = map[static_cast<std::size_t>(index)];
        // Checked against map, so the whole hole must lie on retained regions of one added
        // cluster, not merely its centre.
        if (m != 0 && footprint_fits_label(map, columns, rows, u, v, hole * 0.5, o.width, o.height, m))
            at_results.push_back(m - 1);
        else
            at_results.push_back(nullptr);
    }

    json map_json = json::array();
    map_json.get_ref<json::array_t&>().reserve(cells);
    for (const std::uint8_t b : map) map_json.push_back(b);
    json reply = json::object();
    // clusters began as a copy of baseline_json, so the reply can give away both the extended list
    // and the untouched baseline.
    reply["clusters"] = std::move(clusters);
    reply["detail"] = {{"enabled", true},
                       {"version", kRareDetailVersion},
                       {"baselineClusters", std::move(baseline_json)},
                       {"retained", std::move(groups)},
                       {"candidates", std::move(entries)},
                       {"map", std::move(map_json)},
                       {"w", columns},
                       {"h", rows},
                       {"stride", s},
                       {"sourcePixelsTested", cells},
                       {"addedGeometry", 0}};
    reply["atResults"] = std::move(at_results);
    return reply;
}

}  // namespace corv
