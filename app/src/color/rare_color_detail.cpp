/*
 * Finds small areas of rare source colours that the baseline clusters do not represent and adds
 * their clusters when a full hole can sit on them. The request is checked first; then raw clusters
 * of low weight that lie far from the baseline become candidates, and the image is sampled into a
 * grid of at most 512 by 512 labelled cells. For each candidate a reused DetailWindow is sized,
 * computes depths and then fills components, in that order, because the fill reads the depths to
 * find each component's deepest cell. Components that pass the gates write their group into a map,
 * against which the requested points are tested last. Cancellation is polled along the way and
 * ends the run with a failure instead of a partial reply.
 */
#include "color/rare_color_detail.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <limits>
#include <numbers>
#include <optional>
#include <unordered_map>

#include "common/json.hpp"

#include "color/color_math_profile.hpp"
#include "color/requested_color_math.hpp"
#include "color/source_color_analysis.hpp"
#include "color/oklab.hpp"
#include "common/failure.hpp"
#include "common/inclusive_pixel_box.hpp"
#include "common/mask_bits.hpp"
#include "common/color_text.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// Bounds the memory of the colour cache. Once it is full, further colours are still labelled but
// computed again each time they recur after another colour.
constexpr std::size_t kLabelCacheLimit = 32'768;
constexpr std::uint64_t kGridCells = 512;

struct DetailCluster {
    Oklab lab{};
    double weight = 0;
    std::string hex;
    // Points into the request's JSON, so the request has to outlive the cluster. A retained
    // cluster is copied from here with all its members, not only those read above.
    const json* object = nullptr;
};

// Reads lab, weight and sourceHex in that order and reports the first that does not fit. Nothing
// is defaulted: a missing member fails just like one of the wrong type.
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
    if (!is_hex_color(h))
        return fail("Invalid detail source hex");
    return DetailCluster{{c[0], c[1], c[2]}, w, h, &v};
}

std::size_t nearest_source_cluster(const std::vector<DetailCluster>& raw, const Oklab& lab) {
    return nearest_oklab(std::span<const DetailCluster>(raw), lab,
                         [](const DetailCluster& c) -> const Oklab& { return c.lab; });
}

// Converting a double outside the range of int64 is undefined behaviour, so the value is limited
// first; infinities are limited too.
std::int64_t clamp_to_cells(double v) { return static_cast<std::int64_t>(std::clamp(v, -1e12, 1e12)); }

// Inclusive bounds in grid cells.
using CellBox = InclusivePixelBox;

// Cells are stored row by row, cell (c, r) at r * columns + c. Labels run from 1 to 8, so boxes
// has nine slots and slot 0 is not filled.
struct LabelGrid {
    std::uint64_t stride = 1;
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    std::vector<std::uint8_t> labels;  // 0 = not sampled, k + 1 = nearest raw cluster k
    std::array<CellBox, 9> boxes;      // the cells of each label
    // When set, labels are only partly written and the boxes are not built, so the grid must not
    // be used.
    bool cancelled = false;
};

// One sample per grid cell, labelled by its nearest raw cluster. Equal neighbouring samples are
// common (flat artwork), so the previous colour's label is reused before the cache is asked; the
// cache receives exactly the colours it would without that shortcut.
LabelGrid build_label_grid(const RareDetailRequest& rq, const std::vector<DetailCluster>& raw,
                           ColorMathProfile profile, const CancelFlag& cancel) {
    LabelGrid g;
    // Rounds the longer side up to whole strides so that neither grid side exceeds 512. For 2000 x
    // 1000 pixels the stride is 2511 / 512 = 4, giving 500 x 250 cells.
    g.stride = std::max<std::uint64_t>(1, (std::max(rq.width, rq.height) + kGridCells - 1) / kGridCells);
    const std::uint64_t s = g.stride;
    g.columns = (rq.width + s - 1) / s;
    g.rows = (rq.height + s - 1) / s;
    g.labels.assign(g.columns * g.rows, 0);
    const ColorOptions& o = rq.options;
    std::unordered_map<std::uint32_t, std::uint8_t> cache;
    std::uint32_t last_key = 0;
    std::uint8_t last_label = 0;  // 0: no colour labelled yet
    std::vector<std::uint16_t> column_labels(g.columns, 0);  // bit l: label l seen in the column
    std::vector<std::uint16_t> row_labels(g.rows, 0);
    for (std::uint64_t r = 0; r < g.rows; ++r) {
        if (is_cancelled(cancel)) {
            g.cancelled = true;
            return g;
        }
        // Samples the middle of the cell. The last cell may be cut off by the image edge, hence
        // the limit: at height 2001 and stride 4, row 500 would ask for 2002 and takes 2000.
        const std::uint64_t y = std::min(rq.height - 1, r * s + s / 2);
        std::uint8_t* out = g.labels.data() + r * g.columns;
        std::uint16_t seen = 0;
        for (std::uint64_t c = 0; c < g.columns; ++c) {
            const std::uint64_t x = std::min(rq.width - 1, c * s + s / 2);
            const std::uint64_t i = y * rq.width + x;
            if (rq.mask[i] == 0) continue;
            const std::uint8_t* px = rq.rgba.data() + 4 * i;
            if (px[3] < 49) continue;
            // The darkest channel decides, so only pixels with all three channels at or above the
            // limit are dropped. A limit of 256 drops none, as a byte ends at 255.
            if (o.ignore_white && static_cast<double>(std::min({px[0], px[1], px[2]})) >= o.white) continue;
            const std::uint32_t key = (std::uint32_t{px[0]} << 16) | (std::uint32_t{px[1]} << 8) | px[2];
            std::uint8_t label = 0;
            // Key 0 is also the key of black, so last_label has to confirm that last_key holds a
            // real colour.
            if (last_label != 0 && key == last_key) {
                label = last_label;
            } else if (const auto hit = cache.find(key); hit != cache.end()) {
                label = hit->second;
            } else {
                const Oklab lab = srgb_to_oklab({double(px[0]), double(px[1]), double(px[2])}, profile);
                // The contract check admits one to eight raw clusters, so the index plus one stays
                // within 1..8 and leaves 0 free for cells without a sample.
                label = static_cast<std::uint8_t>(nearest_source_cluster(raw, lab) + 1);
                if (cache.size() < kLabelCacheLimit) cache.emplace(key, label);
            }
            last_key = key;
            last_label = label;
            out[c] = label;
            const auto bit = static_cast<std::uint16_t>(1u << label);
            seen |= bit;
            column_labels[c] |= bit;
        }
        row_labels[r] = seen;
    }
    // The bounds come from one bit per label and row or column instead of being updated for every
    // cell. Bits 1 to 8 fit in the 16-bit words.
    for (std::uint64_t r = 0; r < g.rows; ++r)
        for (unsigned l = 1; l < g.boxes.size(); ++l)
            if (row_labels[r] >> l & 1u) {
                g.boxes[l].min_y = std::min(g.boxes[l].min_y, r);
                g.boxes[l].max_y = std::max(g.boxes[l].max_y, r);
            }
    for (std::uint64_t c = 0; c < g.columns; ++c)
        for (unsigned l = 1; l < g.boxes.size(); ++l)
            if (column_labels[c] >> l & 1u) {
                g.boxes[l].min_x = std::min(g.boxes[l].min_x, c);
                g.boxes[l].max_x = std::max(g.boxes[l].max_x, c);
            }
    return g;
}

// One connected region of a candidate colour. boundary counts cell sides, not cells: sides facing
// another label, an unsampled cell or the grid edge. labelled counts those facing another cluster,
// and contrast sums the colour distance over just these, to be averaged later. The record, area
// and eligible are filled in by the caller after the fill.
struct Component {
    json record;
    std::vector<std::size_t> cells;  // grid indices in the order the fill reached them
    CellBox box;
    std::uint64_t boundary = 0;
    std::uint64_t labelled = 0;
    double contrast = 0;
    std::size_t deepest = 0;  // grid index
    bool eligible = false;
    double area = 0;
};

// The part of the grid one candidate's passes read: the box of its cells and the ring of grid
// cells around it (their depth stays 0 and they are never seeds). Depth and visit flags are held
// for the window only.
class DetailWindow {
public:
    // Has to run before the other two methods for each candidate. It resets depths and visit
    // flags, which would otherwise carry over from the previous candidate, while the vectors can
    // keep their storage.
    void cover(const CellBox& box, std::uint64_t columns, std::uint64_t rows) {
        box_ = box;
        x0_ = box.min_x > 0 ? box.min_x - 1 : 0;
        y0_ = box.min_y > 0 ? box.min_y - 1 : 0;
        // The ring is cut at the grid edge. A box from column 10 to 12 in a grid of 500 gives x0_
        // = 9 and a width of 13 - 9 + 1 = 5; a box starting at column 0 has no ring on its left.
        width_ = std::min(box.max_x + 1, columns - 1) - x0_ + 1;
        const std::uint64_t height = std::min(box.max_y + 1, rows - 1) - y0_ + 1;
        depth_.assign(width_ * height, 0.0f);
        visited_.assign(width_ * height, 0);
    }

    // Chamfer depth of the candidate cells: distance in cells to the nearest other cell or grid edge,
    // each minimum taken in double and stored as a float. False when cancelled.
    bool chamfer_depth(const LabelGrid& g, std::uint8_t label, const CancelFlag& cancel) {
        const std::uint64_t columns = g.columns;
        const std::uint64_t rows = g.rows;
        const auto is_candidate = [&](std::uint64_t c, std::uint64_t r) { return g.labels[r * columns + c] == label; };
        // Starts each candidate cell at its distance to just beyond the nearest grid edge, so a
        // cell in the first column starts at 1. The passes below only lower this value.
        for (std::uint64_t r = box_.min_y; r <= box_.max_y; ++r) {
            if (is_cancelled(cancel)) return false;
            for (std::uint64_t c = box_.min_x; c <= box_.max_x; ++c)
                if (is_candidate(c, r))
                    depth_[at(c, r)] = static_cast<float>(std::min({r + 1, c + 1, columns - c, rows - r}));
        }
        const auto lower = [&](std::size_t cell, double candidate_value) {
            const double now = depth_[cell];
            if (candidate_value < now) depth_[cell] = static_cast<float>(candidate_value);
        };
        const std::size_t w = width_;
        // The forward pass reads the left neighbour and the three above, which this scan order has
        // already settled. A diagonal step costs 1.4142, about the square root of 2.
        for (std::uint64_t r = box_.min_y; r <= box_.max_y; ++r) {
            if (is_cancelled(cancel)) return false;
            for (std::uint64_t c = box_.min_x; c <= box_.max_x; ++c) {
                if (!is_candidate(c, r)) continue;
                const std::size_t cell = at(c, r);
                if (c > 0) lower(cell, double(depth_[cell - 1]) + 1.0);
                if (r > 0) {
                    lower(cell, double(depth_[cell - w]) + 1.0);
                    if (c > 0) lower(cell, double(depth_[cell - w - 1]) + 1.4142);
                    if (c + 1 < columns) lower(cell, double(depth_[cell - w + 1]) + 1.4142);
                }
            }
        }
        // The backward pass brings in distances from the right and from below, which the first
        // pass could not see. The loops test before they decrement, so an unsigned index stops
        // correctly even when the box starts at 0.
        for (std::uint64_t r = box_.max_y + 1; r-- > box_.min_y;) {
            if (is_cancelled(cancel)) return false;
            for (std::uint64_t c = box_.max_x + 1; c-- > box_.min_x;) {
                if (!is_candidate(c, r)) continue;
                const std::size_t cell = at(c, r);
                if (c + 1 < columns) lower(cell, double(depth_[cell + 1]) + 1.0);
                if (r + 1 < rows) {
                    lower(cell, double(depth_[cell + w]) + 1.0);
                    if (c > 0) lower(cell, double(depth_[cell + w - 1]) + 1.4142);
                    if (c + 1 < columns) lower(cell, double(depth_[cell + w + 1]) + 1.4142);
                }
            }
        }
        return true;
    }

    // The 4-connected components of raw cluster k's cells, seeded in row-major order and filled
    // breadth first; nullopt when cancelled.
    std::optional<std::vector<Component>> fill_components(const LabelGrid& g, const std::vector<DetailCluster>& raw,
                                                          std::size_t k, const CancelFlag& cancel) {
        const std::uint64_t columns = g.columns;
        const std::uint64_t rows = g.rows;
        const auto label = static_cast<std::uint8_t>(k + 1);
        std::array<double, 9> contrast_to{};  // Oklab distance from the candidate to each label's cluster
        // Slot 0 stays unused, since unsampled neighbours add no contrast.
        for (std::size_t l = 1; l <= raw.size(); ++l)
            contrast_to[l] = oklab_distance(raw[k].lab, raw[l - 1].lab);
        std::vector<Component> components;
        std::uint64_t scanned = 0;
        for (std::uint64_t sy = box_.min_y; sy <= box_.max_y; ++sy) {
            for (std::uint64_t sx = box_.min_x; sx <= box_.max_x; ++sx, ++scanned) {
                if (scanned % 1024 == 0 && is_cancelled(cancel)) return std::nullopt;
                const std::size_t seed = sy * columns + sx;
                if (g.labels[seed] != label || visited_[at(sx, sy)]) continue;
                Component comp;
                visited_[at(sx, sy)] = 1;
                std::vector<std::size_t>& queue = comp.cells;  // every cell is queued once, in fill order
                queue.push_back(seed);
                comp.box.add(sx, sy);
                comp.deepest = seed;
                float deepest_depth = depth_[at(sx, sy)];
                // Walks by index because visit appends to the same vector, and a reallocation
                // would invalidate iterators. The cell number is copied out for the same reason.
                for (std::size_t head = 0; head < queue.size(); ++head) {
                    if (head % 1024 == 0 && is_cancelled(cancel)) return std::nullopt;
                    const std::size_t cell = queue[head];
                    const std::uint64_t cx = cell % columns;
                    const std::uint64_t cy = cell / columns;
                    comp.box.add(cx, cy);
                    // Strictly greater, so among equally deep cells the one reached first stays
                    // and the result does not depend on anything but the fill order.
                    if (const float d = depth_[at(cx, cy)]; d > deepest_depth) {
                        deepest_depth = d;
                        comp.deepest = cell;
                    }
                    const auto visit = [&](bool inside, std::uint64_t nx, std::uint64_t ny) {
                        if (!inside) {
                            comp.boundary += 1;
                            return;
                        }
                        const std::size_t next = ny * columns + nx;
                        const std::uint8_t l = g.labels[next];
                        if (l == label) {
                            if (!visited_[at(nx, ny)]) {
                                // Marked when queued, not when taken out; otherwise a cell with
                                // two queued neighbours could enter the queue twice and be counted
                                // twice.
                                visited_[at(nx, ny)] = 1;
                                queue.push_back(next);
                            }
                            return;
                        }
                        // Each side counts on its own: a single cell surrounded by another cluster
                        // adds 4 to both boundary and labelled. An unsampled neighbour adds to
                        // boundary only and so lowers the enclosure.
                        comp.boundary += 1;
                        if (l != 0) {
                            comp.labelled += 1;
                            comp.contrast += contrast_to[l];
                        }
                    };
                    // At column 0, cx - 1 wraps around, but inside is then false and visit returns
                    // before using the coordinate. The same holds for cy - 1.
                    visit(cx > 0, cx - 1, cy);
                    visit(cx + 1 < columns, cx + 1, cy);
                    visit(cy > 0, cx, cy - 1);
                    visit(cy + 1 < rows, cx, cy + 1);
                }
                components.push_back(std::move(comp));
            }
        }
        return components;
    }

private:
    // Takes grid coordinates and does no range check. The arithmetic is unsigned, so a cell left
    // of or above the window would wrap to a huge index; the ring set up by cover keeps direct
    // neighbours inside.
    std::size_t at(std::uint64_t x, std::uint64_t y) const { return (y - y0_) * width_ + (x - x0_); }

    CellBox box_;
    std::uint64_t x0_ = 0;
    std::uint64_t y0_ = 0;
    std::uint64_t width_ = 0;
    std::vector<float> depth_;
    std::vector<std::uint8_t> visited_;
};

}  // namespace

// Tells whether a disc lies on cells of one label alone. The centre is given in cell units, the
// radius and frame in millimetres. No point of a cell is farther from its middle than half the
// diagonal, so testing cell middles against the radius plus that half catches every cell the disc
// touches, and perhaps a few it just misses.
bool footprint_fits_label(std::span<const std::uint8_t> grid, std::uint64_t columns, std::uint64_t rows,
                          double centre_x, double centre_y, double radius_mm, double frame_width_mm,
                          double frame_height_mm, std::uint8_t label) {
    if (columns == 0 || rows == 0 || grid.size() < columns * rows) return false;
    const double w = frame_width_mm / static_cast<double>(columns);
    const double h = frame_height_mm / static_cast<double>(rows);
    const double m = std::max(w, h);
    // Scales by the larger side before squaring, with a guard for m = 0. A cell of 1 x 1 mm gives
    // about 0.707.
    const double half_diagonal = m == 0 ? 0.0 : m * std::sqrt((w / m) * (w / m) + (h / m) * (h / m)) * 0.5;
    const double reach = radius_mm + half_diagonal;
    const double reach2 = reach * reach;
    if (!std::isfinite(centre_x) || !std::isfinite(centre_y) || !std::isfinite(reach)) return false;
    const std::int64_t ci = clamp_to_cells(std::floor(centre_x));
    const std::int64_t cj = clamp_to_cells(std::floor(centre_y));
    // Past the grid's own size every further cell is outside it, and the nearer ones already decide.
    const auto span_x = static_cast<std::int64_t>(columns) + 2;
    const auto span_y = static_cast<std::int64_t>(rows) + 2;
    // The centre can lie up to half a cell from the middle of its own cell, so the window needs
    // more than reach / w columns; the extra 1 covers that.
    const std::int64_t kx = std::min(span_x, clamp_to_cells(std::ceil(reach / w) + 1));
    const std::int64_t ky = std::min(span_y, clamp_to_cells(std::ceil(reach / h) + 1));
    for (std::int64_t j = cj - ky; j <= cj + ky; ++j) {
        for (std::int64_t i = ci - kx; i <= ci + kx; ++i) {
            const double dx = (static_cast<double>(i) + 0.5 - centre_x) * w;
            const double dy = (static_cast<double>(j) + 0.5 - centre_y) * h;
            // Compares squares and so needs no root per cell. Corners of the search rectangle
            // beyond the reach are skipped and may carry any label.
            if (!(dx * dx + dy * dy <= reach2)) continue;
            // A cell within reach but outside the grid refuses the footprint, so the disc must lie
            // wholly inside the frame. This test also has to precede the grid access below.
            if (i < 0 || j < 0 || i >= static_cast<std::int64_t>(columns) || j >= static_cast<std::int64_t>(rows))
                return false;
            if (grid[static_cast<std::size_t>(j) * columns + static_cast<std::size_t>(i)] != label) return false;
        }
    }
    return true;
}

// Answers with the baseline clusters followed by the retained rare ones, a detail report, and for
// each point, in request order, the index of the added cluster whose region holds its full hole,
// or null.
std::expected<json, std::string> find_rare_detail59(const RareDetailRequest& rq, const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kRareDetailCancelled.data());
    std::uint64_t n = 0;
    if (__builtin_mul_overflow(rq.width, rq.height, &n)) return fail("Detail dimensions overflow");
    // The order of the conditions matters: n is limited before 4 * n is formed, so that product
    // cannot wrap, and the mask bytes are scanned only once their number is known to be right.
    const bool contract = rq.schema == 1 && rq.algorithm == kRareDetailVersion && rq.height <= 10'000 &&
                          rq.width <= 10'000 && n >= 1 && n <= 4'000'000 && rq.rgba.size() == 4 * n &&
                          rq.mask.size() == n &&
                          mask_bytes_are_bits(rq.mask) &&
                          !rq.raw_clusters.empty() && rq.raw_clusters.size() <= 8 && !rq.baseline_clusters.empty() &&
                          rq.baseline_clusters.size() <= 8 && rq.limit >= 1 && rq.limit <= 8 &&
                          rq.points.size() <= 100'000;
    if (!contract) return fail("Unsupported native detail contract");
    const ColorOptions& o = rq.options;
    // The gates use the hole, not the stone: a diameter of 3 with 0.2 extra needs room for 3.2 mm,
    // a radius of 1.6.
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
    auto profile = requested_color_math_profile(rq.math_profile, "detail");
    if (!profile) return std::unexpected(std::move(profile.error()));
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
        // The range is half open: a weight of 0.0005 still qualifies, while 0.02 is already too
        // common.
        if (!(raw[k].weight >= 0.0005 && raw[k].weight < 0.02)) continue;
        double nearest = std::numeric_limits<double>::infinity();
        // Squared distances rank the same as plain ones, so the root is taken once, for the
        // nearest baseline colour, before it is held against 0.12.
        for (const DetailCluster& b : baseline) nearest = std::min(nearest, oklab_distance_squared(raw[k].lab, b.lab));
        if (std::sqrt(nearest) >= 0.12) candidates.push_back(k);
    }
    json baseline_json = json::array();
    for (const json& c : rq.baseline_clusters) baseline_json.push_back(c);
    // Without candidates the image is not sampled at all. This reply carries no map, grid size or
    // stride, so a reader cannot rely on them being present.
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

    const LabelGrid grid = build_label_grid(rq, raw, *profile, cancel);
    if (grid.cancelled) return fail(kRareDetailCancelled.data());
    const std::uint64_t columns = grid.columns;
    const std::uint64_t rows = grid.rows;
    const std::size_t cells = columns * rows;

    // Separate from the grid's labels: it holds the cluster position plus 1, for cells of retained
    // components only, and 0 elsewhere.
    std::vector<std::uint8_t> map(cells, 0);
    json clusters = baseline_json;
    json groups = json::array();
    json entries = json::array();
    const double radius = hole * 0.5;
    const double cell_w = o.width / static_cast<double>(columns);
    DetailWindow window;

    // Candidates are taken in raw cluster order, not by size or contrast, so an earlier one gets
    // the free cluster slot when the limit is tight.
    for (const std::size_t k : candidates) {
        if (is_cancelled(cancel)) return fail(kRareDetailCancelled.data());
        const auto label = static_cast<std::uint8_t>(k + 1);
        // Cells of other labels keep depth 0 and are never seeds, so only the candidate's own box
        // (with the ring of neighbours its cells read) is walked: the values and the order of the
        // seeds are those of the whole grid.
        const CellBox& box = grid.boxes[label];
        std::vector<Component> components;
        // A colour may have weight and still own no cell, for example when sampling steps over it
        // or the mask hides it. It then yields no components and no entries.
        if (!box.empty()) {
            window.cover(box, columns, rows);
            if (!window.chamfer_depth(grid, label, cancel)) return fail(kRareDetailCancelled.data());
            auto found = window.fill_components(grid, raw, k, cancel);
            if (!found) return fail(kRareDetailCancelled.data());
            components = std::move(*found);
        }
        for (Component& comp : components) {
            const double count = static_cast<double>(comp.cells.size());
            const double bw = static_cast<double>(comp.box.width());
            const double bh = static_cast<double>(comp.box.height());
            // The share of its bounding box a component fills: a plus of 5 cells in a 3 x 3 box
            // gives 0.56, while long thin diagonals fall towards 0.
            const double compactness = count / (bw * bh);
            // With 20 outer sides, 19 facing other clusters give 0.95 and pass, 17 give 0.85 and
            // fail. A region next to masked, transparent or skipped white cells is thereby held
            // back.
            const double enclosure =
                static_cast<double>(comp.labelled) / static_cast<double>(std::max<std::uint64_t>(comp.boundary, 1));
            const double mean_contrast = comp.contrast / static_cast<double>(std::max<std::uint64_t>(comp.labelled, 1));
            // Only the middle of the deepest cell is tried as hole centre; the 0.5 moves from the
            // cell's corner to its middle.
            const double deepest_x = double(comp.deepest % columns) + 0.5;
            const double deepest_y = double(comp.deepest / columns) + 0.5;
            const bool fits = footprint_fits_label(grid.labels, columns, rows, deepest_x, deepest_y, radius, o.width,
                                                   o.height, label);
            comp.eligible = mean_contrast >= 0.12 && enclosure >= 0.9 && fits && compactness >= 0.25;
            comp.area = cell_w * o.height / static_cast<double>(rows) * count;
            // pixels counts grid cells, not image pixels, and bbox is in grid cells with an
            // exclusive far corner, hence the + 1. The verdict members follow once all components
            // of this candidate are known.
            comp.record = {{"sourceHex", raw[k].hex},
                           {"weight", raw[k].weight},
                           {"pixels", comp.cells.size()},
                           {"areaMM2", comp.area},
                           {"widthMM", bw * o.width / static_cast<double>(columns)},
                           {"heightMM", bh * o.height / static_cast<double>(rows)},
                           {"bbox",
                            json::array({comp.box.min_x, comp.box.min_y, comp.box.max_x + 1, comp.box.max_y + 1})},
                           {"compactness", compactness},
                           {"enclosure", enclosure},
                           {"meanContrast", mean_contrast},
                           {"holeMM", hole},
                           {"fullFootprintFits", fits},
                           {"eligible", comp.eligible}};
        }

        const auto eligible_count = static_cast<std::size_t>(
            std::count_if(components.begin(), components.end(), [](const Component& c) { return c.eligible; }));
        // One and a half times the hole's area: for a radius of 1 mm about 4.71 mm².
        const double area_support = radius * std::numbers::pi * radius * 1.5;
        std::vector<bool> retained(components.size(), false);
        std::size_t retained_count = 0;
        for (std::size_t i = 0; i < components.size(); ++i) {
            // Two or more eligible regions support each other and are all kept, whatever their
            // size. A lone one must reach the area above.
            retained[i] = components[i].eligible && (eligible_count >= 2 || components[i].area >= area_support);
            retained_count += retained[i] ? 1 : 0;
        }
        bool added = false;
        // The limit counts baseline clusters too: with 7 of them and a limit of 8, one candidate
        // can be added, and a baseline already at the limit admits none.
        if (retained_count > 0 && clusters.size() < rq.limit) {
            json cluster = *raw[k].object;
            cluster["rawIndex"] = k;
            cluster["detail59Protected"] = true;
            // Read before the push, so g is the position the new cluster takes in the reply. At
            // most 8 clusters are possible when one is added, so g + 1 fits a byte.
            const std::size_t g = clusters.size();
            clusters.push_back(std::move(cluster));
            for (std::size_t i = 0; i < components.size(); ++i)
                if (retained[i])
                    for (const std::size_t cell : components[i].cells) map[cell] = static_cast<std::uint8_t>(g + 1);
            groups.push_back({{"sourceHex", raw[k].hex},
                              {"weight", raw[k].weight},
                              {"components", retained_count},
                              {"group", g}});
            added = true;
        }
        for (std::size_t i = 0; i < components.size(); ++i) {
            json record = std::move(components[i].record);
            // A region that passed every gate still reports false when its cluster found no free
            // slot. The reason below names the first obstacle in the order gates, area, budget.
            record["retained"] = retained[i] && added;
            record["reason"] = !components[i].eligible ? "Contrast, enclosure, compactness or full-hole footprint gate failed"
                               : !retained[i]          ? "Single small component lacks sufficient area support"
                               : !added                ? "Source color budget exhausted"
                                                       : "Coherent physically supported rare region";
            entries.push_back(std::move(record));
        }
    }

    json at_results = json::array();
    at_results.get_ref<json::array_t&>().reserve(rq.points.size());
    for (const auto& [x, y] : rq.points) {
        // Converts millimetres to cell units: x = 25 in a 100 mm frame with 500 columns gives 125.
        const double u = x / o.width * static_cast<double>(columns);
        const double v = y / o.height * static_cast<double>(rows);
        // A point beside the frame can still hit an index inside the map: with 100 columns, u =
        // 100.5 and v = 2.5 give 300, the start of row 3. The footprint test then refuses it, as
        // the cell under its centre lies outside the grid.
        const double index = std::floor(u) + static_cast<double>(columns) * std::floor(v);
        if (!(index >= 0 && index < static_cast<double>(cells))) {
            at_results.push_back(nullptr);
            continue;
        }
        // Safe to index only after the range test above, whose negated form also turns away a NaN.
        const std::uint8_t m = map[static_cast<std::size_t>(index)];
        // Runs on the map, not on the labels, so cells of the same colour in a component that was
        // not retained make the footprint fail.
        if (m != 0 && footprint_fits_label(map, columns, rows, u, v, hole * 0.5, o.width, o.height, m))
            at_results.push_back(m - 1);
        else
            at_results.push_back(nullptr);
    }

    json reply = json::object();
    reply["clusters"] = std::move(clusters);
    // The map travels as a compact byte array: every writer and typed reader takes it for the array
    // of its bytes, while as ordinary elements its up to 262,144 cells would cost a JSON value each.
    reply["detail"] = {{"enabled", true},
                       {"version", kRareDetailVersion},
                       {"baselineClusters", std::move(baseline_json)},
                       {"retained", std::move(groups)},
                       {"candidates", std::move(entries)},
                       {"map", json::binary(std::move(map))},
                       {"w", columns},
                       {"h", rows},
                       {"stride", grid.stride},
                       {"sourcePixelsTested", cells},
                       {"addedGeometry", 0}};
    reply["atResults"] = std::move(at_results);
    return reply;
}

}  // namespace corv
