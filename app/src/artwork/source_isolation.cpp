/*
 * Removes seed points that stand alone and, on request, rescues those whose surrounding artwork
 * supports a stone. The request is validated, its seeds are parsed, and a grid with cells one
 * pitch wide finds each seed's neighbours. Without the exact check the isolated seeds are simply
 * dropped. With it, each one goes to `check_isolated_stone_support` until a limit is reached, and
 * the accepted ones return to the result. One work budget, one colour table and one visited count
 * are shared by the whole run, so earlier seeds use up what later ones can spend.
 */
#include "artwork/source_isolation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "common/json.hpp"

#include "artwork/isolation_support_check.hpp"
#include "common/elapsed_time.hpp"
#include "common/geometry_indexes.hpp"
#include "common/json_access.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

std::string failure(std::string_view text) { return std::string(text); }

// The order of the conditions matters: `4 * pixels` is evaluated only once `pixels` is known to be
// within its limit. The mask must hold plain 0 or 1 values, and it is scanned only after its size
// has matched.
std::expected<void, std::string> validate_contract(const IsolationRequest& r, std::uint64_t pixels) {
    bool ok = r.version == 1 && r.contract == kIsolationContract && pixels >= 1 && pixels <= kMaxIsolationPixels &&
              r.rgba.size() == 4 * pixels && r.mask.size() == pixels && r.seeds.size() <= kMaxIsolationSeeds &&
              r.colors.size() <= kMaxIsolationColors;
    if (ok) {
        for (std::uint8_t m : r.mask) {
            if (m > 1) {
                ok = false;
                break;
            }
        }
    }
    if (!ok) return std::unexpected(failure("Unsupported native isolation contract"));
    return {};
}

// `white` only has to be finite; the other values also have ranges, with inclusive upper ends.
std::expected<void, std::string> validate_settings(const IsolationRequest& r) {
    const double values[] = {r.width_mm, r.height_mm, r.diameter, r.allowance_mm, r.gap, r.density, r.white};
    bool ok = true;
    for (double v : values) ok = ok && std::isfinite(v);
    ok = ok && r.width_mm > 0 && r.width_mm <= 600 && r.height_mm > 0 && r.height_mm <= 600 && r.diameter >= 0.8 &&
         r.diameter <= 12 && r.allowance_mm >= 0 && r.allowance_mm <= 2 && r.gap >= 0 && r.gap <= 10 &&
         r.density > 0 && r.density <= 1000;
    if (!ok) return std::unexpected(failure("Unsupported native isolation settings"));
    return {};
}

std::expected<PixelColorTable, std::string> start_color_table(const IsolationRequest& r) {
    PixelColorTable table;
    for (const PreparedSourceColor& c : r.colors) {
        // `emplace` reports false for a colour already in the table, so a repeated rgb is refused
        // even when its Oklab values are equal.
        const bool ok = c.rgb <= 0xFFFFFFu && std::isfinite(c.l) && std::isfinite(c.a) && std::isfinite(c.b) &&
                        table.colors.emplace(c.rgb, Oklab{c.l, c.a, c.b}).second;
        if (!ok) return std::unexpected(failure("Invalid or duplicate prepared source color"));
    }
    // Colours come either from the prepared list or from a profile, not from both. With neither,
    // the table starts empty and the first pixel looked up fails as a missing colour.
    if (r.source_math_profile &&
        ((*r.source_math_profile != kLegacyByteProfile && *r.source_math_profile != kRoundedByteProfile) ||
         !r.colors.empty())) {
        return std::unexpected(failure("Unsupported or conflicting isolation source-math profile"));
    }
    return table;
}

// Copies the seeds' original JSON rather than the parsed points, so any further members they carry
// reach the result.
json kept_points(const IsolationRequest& r, const std::vector<std::size_t>& kept) {
    json points = json::array();
    for (std::size_t i : kept) points.push_back(r.seeds[i]);
    return points;
}

// `floor` rather than truncation keeps cells equally wide on both sides of zero. With pitch 4, x =
// 9 falls in column 2 and x = -1 in column -1; truncation would put -1 in column 0.
CellKey seed_cell_of(double x, double y, double pitch) {
    return {saturating_to_i64(std::floor(x / pitch)), saturating_to_i64(std::floor(y / pitch))};
}

// Sorting and searching must share this order. Rows come first, so the columns wanted from one row
// lie next to each other.
bool row_major_less(const CellKey& a, const CellKey& b) { return a.row != b.row ? a.row < b.row : a.column < b.column; }

}  // namespace

// Flattens the sorted pairs into two parallel arrays: `cells[n]` is the cell of seed `indices[n]`.
// The stored indices refer to the full `seeds` span even when only a subset is put in the grid.
SeedGrid build_seed_grid(std::span<const IsolationPoint> seeds, std::span<const std::size_t> indices, double pitch) {
    std::vector<std::pair<CellKey, std::size_t>> entries;
    entries.reserve(indices.size());
    for (std::size_t i : indices) entries.emplace_back(seed_cell_of(seeds[i].x, seeds[i].y, pitch), i);
    // Stable: a cell's indices stay in insertion order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return row_major_less(a.first, b.first); });
    SeedGrid grid;
    grid.pitch = pitch;
    grid.cells.reserve(entries.size());
    grid.indices.reserve(entries.size());
    for (const auto& [cell, i] : entries) {
        grid.cells.push_back(cell);
        grid.indices.push_back(i);
    }
    return grid;
}

// Collects the seeds of a square block of cells, not of a circle, so callers still have to test
// the distance. With pitch 4 and radius 6, k is 2; a centre in column 2 then covers columns 0 to
// 4.
void query_seed_grid(const SeedGrid& grid, double x, double y, double radius, std::vector<std::size_t>& out) {
    out.clear();
    if (grid.cells.empty()) return;
    const std::int64_t k = saturating_to_i64(std::ceil(radius / grid.pitch));
    if (k < 0) return;
    const CellKey centre = seed_cell_of(x, y, grid.pitch);
    const std::int64_t first_column = saturating_add_i64(centre.column, -k);
    const std::int64_t last_column = saturating_add_i64(centre.column, k);
    for (std::int64_t dy = -k; dy <= k; ++dy) {
        const std::int64_t row = saturating_add_i64(centre.row, dy);
        // Jumps to the first seed at or right of `first_column` in this row; the loop ends when
        // the row or the column range does.
        auto it = std::lower_bound(grid.cells.begin(), grid.cells.end(), CellKey{first_column, row}, row_major_less);
        for (; it != grid.cells.end() && it->row == row && it->column <= last_column; ++it) {
            out.push_back(grid.indices[static_cast<std::size_t>(it - grid.cells.begin())]);
        }
        // Once the row is clamped at the maximum, further steps would visit the same row and
        // append its seeds again.
        if (row == std::numeric_limits<std::int64_t>::max()) break;
    }
}

// Counts before checking, and cancellation is tested first, so it wins when the limit is passed at
// the same time. A count equal to the limit still passes.
std::expected<void, std::string> tick_isolation_budget(IsolationBudget& budget) {
    ++budget.work;
    if (is_cancelled(budget.cancel)) return std::unexpected(failure(kIsolationCancelledText));
    if (budget.work > kIsolationWorkLimit) return std::unexpected(failure(kIsolationBudgetText));
    return {};
}

std::expected<IsolationPoint, std::string> read_isolation_point(const json& value) {
    if (!value.is_object()) return std::unexpected(failure(kInvalidIsolationPointText));
    auto x = value.find("x");
    auto y = value.find("y");
    if (x == value.end() || y == value.end() || !x->is_number() || !y->is_number()) {
        return std::unexpected(failure(kInvalidIsolationPointText));
    }
    const IsolationPoint p{x->get<double>(), y->get<double>()};
    // NaN compares false with the coordinate limit, so only the finiteness test catches it.
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || std::fabs(p.x) > kMaxIsolationCoordinate ||
        std::fabs(p.y) > kMaxIsolationCoordinate) {
        return std::unexpected(failure(kInvalidIsolationPointText));
    }
    return p;
}

// The alpha byte is ignored. Bytes 18, 52, 86 give 18 * 65536 + 52 * 256 + 86 = 1193046, the same
// form as the keys of the prepared colours.
std::uint32_t packed_rgb_at(std::span<const std::uint8_t> rgba, std::size_t pixel) {
    const std::size_t o = 4 * pixel;
    return static_cast<std::uint32_t>(rgba[o]) * 65536u + static_cast<std::uint32_t>(rgba[o + 1]) * 256u +
           static_cast<std::uint32_t>(rgba[o + 2]);
}

Oklab isolation_bytes_oklab(std::uint8_t r, std::uint8_t g, std::uint8_t b, bool rounded) {
    return oklab_from_linear(LINEAR_SRGB_TABLE[r], LINEAR_SRGB_TABLE[g], LINEAR_SRGB_TABLE[b], rounded);
}

// Looks in the table first, then computes from the bytes if the request names a profile. Without
// one, an unlisted colour is an error that ends in its packed decimal value.
std::expected<Oklab, std::string> isolation_pixel_oklab(PixelColorTable& table, const IsolationRequest& request,
                                                        std::size_t pixel) {
    const std::uint32_t rgb = packed_rgb_at(request.rgba, pixel);
    if (auto it = table.colors.find(rgb); it != table.colors.end()) return it->second;
    if (!request.source_math_profile) return std::unexpected(failure(kColorMissingPrefix) + std::to_string(rgb));
    const std::size_t o = 4 * pixel;
    const Oklab lab = isolation_bytes_oklab(request.rgba[o], request.rgba[o + 1], request.rgba[o + 2],
                                            *request.source_math_profile == kRoundedByteProfile);
    // Past this size new colours are computed again each time they occur: slower, but with the
    // same result and bounded memory.
    if (table.colors.size() <= kColorTableStoreLimit) table.colors.emplace(rgb, lab);
    return lab;
}

std::expected<json, std::string> isolate_source_component70e(const IsolationRequest& request,
                                                             const CancelFlag& cancel) {
    const auto start = std::chrono::steady_clock::now();
    if (is_cancelled(cancel)) return std::unexpected(failure(kIsolationCancelledText));
    std::uint64_t pixels = 0;
    // Checked before the contract, whose size comparisons rely on a true product.
    if (__builtin_mul_overflow(request.width, request.height, &pixels)) {
        return std::unexpected(failure("Isolation dimensions overflow"));
    }
    if (auto ok = validate_contract(request, pixels); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = validate_settings(request); !ok) return std::unexpected(std::move(ok.error()));

    std::vector<IsolationPoint> points;
    points.reserve(request.seeds.size());
    // One malformed seed fails the whole request, so `points` and `request.seeds` keep the same
    // indices.
    for (const json& seed : request.seeds) {
        auto p = read_isolation_point(seed);
        if (!p) return std::unexpected(std::move(p.error()));
        points.push_back(*p);
    }
    auto table = start_color_table(request);
    if (!table) return std::unexpected(std::move(table.error()));

    IsolationGeometry geometry;
    // Density is a percentage: a diameter of 3, allowance of 0.2 and gap of 0.8 give a pitch of 4
    // at density 100 and 4 / 0.5 = 8 at density 25.
    geometry.pitch = (request.diameter + request.allowance_mm + request.gap) / std::sqrt(request.density / 100.0);
    // A positive but extremely small density can underflow to 0 in the division and make the pitch
    // infinite, even though the settings passed.
    if (std::isnan(geometry.pitch) || geometry.pitch == 0.0 ||
        geometry.pitch == std::numeric_limits<double>::infinity()) {
        return std::unexpected(failure("Unsupported native isolation pitch"));
    }
    geometry.hole_mm = request.diameter + request.allowance_mm;
    geometry.hole_radius = 0.5 * geometry.hole_mm;
    geometry.hole_area = std::numbers::pi * (geometry.hole_radius * geometry.hole_radius);
    // The contract check has ruled out a zero width or height. Pixels need not be square, so each
    // axis has its own size.
    geometry.px_w = request.width_mm / static_cast<double>(request.width);
    geometry.px_h = request.height_mm / static_cast<double>(request.height);

    IsolationBudget budget{cancel, 1};
    std::vector<std::size_t> all(points.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    const SeedGrid all_grid = build_seed_grid(points, all, geometry.pitch);

    std::vector<std::size_t> isolated;
    std::vector<std::size_t> candidates;
    const double reach = kIsolationNeighbourFactor * geometry.pitch;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (auto t = tick_isolation_budget(budget); !t) return std::unexpected(std::move(t.error()));
        // The grid contains seed `i` as well, so its own index is handed on with the candidates.
        query_seed_grid(all_grid, points[i].x, points[i].y, reach, candidates);
        if (!has_neighbour_within(candidates, i, points, points[i], geometry.pitch)) isolated.push_back(i);
    }
    const StoneIndexSet isolated_set(isolated.begin(), isolated.end());
    std::vector<std::size_t> not_isolated = drop_ids_in_set(all, isolated_set);
    // Keeps the original seed numbers but leaves out the isolated ones, so the support check can
    // tell seeds that stay anyway from the full set.
    const SeedGrid kept_grid = build_seed_grid(points, not_isolated, geometry.pitch);

    json result = json::object();
    if (!request.exact_check || isolated.empty()) {
        // Must come before the next statement, which moves the index list away.
        result["points"] = kept_points(request, not_isolated);
        result["retainedIds"] = std::move(not_isolated);
        result["metrics"] = nullptr;
        return result;
    }

    std::vector<std::size_t> accepted;
    json records = json::array();
    std::uint64_t visited = 0;
    std::uint64_t budget_rejected = 0;
    for (std::size_t i : isolated) {
        if (auto t = tick_isolation_budget(budget); !t) return std::unexpected(std::move(t.error()));
        // Reaching either limit does not fail the request. The remaining isolated seeds are
        // counted, get no record and stay out of the result, though each still costs a budget
        // tick.
        if (records.size() >= kMaxExaminedIsolatedSeeds || visited >= kIsolationVisitLimit) {
            ++budget_rejected;
            continue;
        }
        // Starts as a refusal: `reason` is replaced after the check, while `accepted` stays false
        // unless the check changes it through the context.
        json record = {{"x", finite_or_null(points[i].x)},
                       {"y", finite_or_null(points[i].y)},
                       {"accepted", false},
                       {"reason", "unresolved"},
                       {"holeMM", finite_or_null(geometry.hole_mm)},
                       {"pitchMM", finite_or_null(geometry.pitch)}};
        IsolationCheckContext context{request,  geometry, points, i,       all_grid, kept_grid,
                                      *table,   budget,   visited, record, accepted};
        auto reason = check_isolated_stone_support(context);
        if (!reason) return std::unexpected(std::move(reason.error()));
        record["reason"] = std::move(*reason);
        records.push_back(std::move(record));
    }

    const StoneIndexSet accepted_set(accepted.begin(), accepted.end());
    // Begins again from all seeds, because `not_isolated` has already lost the ones that may now
    // return.
    std::vector<std::size_t> kept = drop_ids_in_set_unless_in(std::move(all), isolated_set, accepted_set);
    json metrics = json::object();
    metrics["version"] = kIsolationContract;
    metrics["acceptedIds"] = accepted;
    metrics["records"] = std::move(records);
    metrics["isolatedCandidates"] = static_cast<std::uint64_t>(isolated.size());
    metrics["budgetRejected"] = budget_rejected;
    metrics["rescued"] = static_cast<std::uint64_t>(accepted_set.size());
    // Includes the seeds skipped by the limits: with 10 isolated, 3 accepted and 2 skipped,
    // `rescued` is 3, `rejected` 7 and `budgetRejected` 2.
    metrics["rejected"] = static_cast<std::uint64_t>(isolated.size() - accepted_set.size());
    metrics["visitedPixels"] = visited;
    result["points"] = kept_points(request, kept);
    result["retainedIds"] = std::move(kept);
    // Taken after the point list is built, so the time covers everything from validation to that
    // copy.
    metrics["elapsedMs"] = finite_or_null(elapsed_ms(start));
    result["metrics"] = std::move(metrics);
    return result;
}

}  // namespace corv
