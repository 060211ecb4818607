/*
 * Tests changed stones against a frame and against other stones by turning millimetres into whole
 * edit units and sorting stones into square cells, so that a change is compared only with stones
 * in nearby cells. The preparation validates the request and fills a grid with the unselected
 * points; the clearance pass only reads it, so one preparation can serve many passes. Each change
 * joins a second grid after its own comparisons, which is how later changes are measured against
 * it. Findings go into the reply, while broken limits, unsupported precision, cancellation and an
 * exhausted budget are errors.
 */
#include "editing/edit_checks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/geometry_indexes.hpp"
#include "common/int128.hpp"
#include "common/json_access.hpp"
#include "common/safe_hypot.hpp"

namespace corv {
namespace edit_check_steps {
namespace {

using nlohmann::json;

constexpr std::string_view kContract = "Unsupported native edit-check contract";
constexpr std::string_view kPrecision = "Unsupported physical precision.";
constexpr std::string_view kCancelled = "Native edit check cancelled";
constexpr double kMaxMagnitude = 1200.0;
constexpr double kMaxRadius = 7.0;
// In edit units: 60,000,000 is a frame side of 600 mm, and the gap limit below is 10 mm.
constexpr std::int64_t kMaxFrameUnits = 60'000'000;
constexpr std::int64_t kMaxGapUnits = 1'000'000;
constexpr std::int64_t kFullDensityUnits = 10'000'000;

// Bounds the size of the numbers but not their sign: a change with a negative coordinate or a zero
// radius gets through and becomes a bounds finding in the clearance pass.
bool stone_in_contract(const EditStone& s) {
    return std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.radius) && std::fabs(s.x) <= kMaxMagnitude &&
           std::fabs(s.y) <= kMaxMagnitude && std::fabs(s.radius) <= kMaxRadius;
}

bool option_in_contract(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxMagnitude; }

json result_of(const json& errors, std::uint64_t comparisons) {
    return json{{"comparisons", comparisons}, {"errors", errors}, {"pass", errors.empty()}};
}

// The cells around (cx, cy) that can hold a stone clashing with the change: 2 cells while no radius
// exceeds the one the cell was sized from, more for a larger stone, so that no clash is missed. A
// window with more cells than the grids have filled visits only the filled ones inside it, in the
// same order (x outer, y inner).
void cells_to_visit(std::int64_t cx, std::int64_t cy, std::int64_t k, const EditStoneGrid& points,
                    const EditStoneGrid& changes, std::vector<CellKey>& cells) {
    cells.clear();
    // Formed in double so that squaring a huge k cannot overflow. With k = 2 the window has 25
    // cells and is listed whole once the grids have 25 filled cells between them.
    const double side = 2.0 * static_cast<double>(k) + 1.0;
    if (side * side <= static_cast<double>(points.size() + changes.size())) {
        for (std::int64_t x = cx - k; x <= cx + k; ++x) {
            for (std::int64_t y = cy - k; y <= cy + k; ++y) cells.push_back({x, y});
        }
        return;
    }
    for (const EditStoneGrid* grid : {&points, &changes}) {
        for (const auto& [key, entries] : *grid) {
            if (key.column >= cx - k && key.column <= cx + k && key.row >= cy - k && key.row <= cy + k) cells.push_back(key);
        }
    }
    // Hash map order is unspecified, so sorting restores the window's order; the clearance pass
    // can stop early, and the order decides which findings it has by then.
    std::sort(cells.begin(), cells.end(), [](const CellKey& a, const CellKey& b) {
        return a.column != b.column ? a.column < b.column : a.row < b.row;
    });
    // A cell filled in both grids was added twice and would have its stones compared and reported
    // twice.
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
}

}  // namespace
}  // namespace edit_check_steps

using namespace edit_check_steps;

std::size_t EditCellKeyHash::operator()(const CellKey& key) const noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(key.column) * 0x9E3779B97F4A7C15ULL;
    h ^= static_cast<std::uint64_t>(key.row) + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
}

std::expected<std::int64_t, std::string> to_edit_units(double value) {
    if (!std::isfinite(value)) return fail(kPrecision);
    // Rounds to the nearest unit, then refuses a value more than 0.00000001 mm away from it:
    // 1.23456 gives 123456, while 1.234563 rounds to the same unit but is 0.000003 off and fails.
    const double a = std::floor(value * 100000.0 + 0.5);
    if (std::fabs(value - a / 100000.0) > 0.00000001) return fail(kPrecision);
    return saturating_to_i64(a);
}

std::expected<EditGridEntry, std::string> make_edit_grid_entry(const EditStone& stone, std::int64_t index, double cell) {
    auto x = to_edit_units(stone.x);
    if (!x) return std::unexpected(std::move(x.error()));
    auto y = to_edit_units(stone.y);
    if (!y) return std::unexpected(std::move(y.error()));
    auto radius = to_edit_units(stone.radius);
    if (!radius) return std::unexpected(std::move(radius.error()));
    // Floor puts x = -0.5 with a 3 mm cell into cell -1, not 0. Points and changes must share one
    // cell size or their keys would not line up.
    return EditGridEntry{index, *x, *y, *radius, saturating_to_i64(std::floor(stone.x / cell)),
                         saturating_to_i64(std::floor(stone.y / cell))};
}

std::expected<void, std::string> check_edit_cancelled(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kCancelled);
    return {};
}

std::expected<EditCheckPreparation, std::string> prepare_edit_checks(const EditCheckRequest& request,
                                                                     const CancelFlag& cancel) {
    if (auto live = check_edit_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
    const EditOptions& o = request.options;
    const bool contract = request.schema == 1 && request.algorithm == kEditCheckAlgorithm &&
                          request.points.size() <= kMaxEditCheckItems && request.changes.size() <= kMaxEditCheckItems &&
                          request.ignore.size() <= kMaxEditCheckItems && option_in_contract(o.width) &&
                          option_in_contract(o.height) && option_in_contract(o.gap) && option_in_contract(o.density) &&
                          std::all_of(request.points.begin(), request.points.end(), stone_in_contract) &&
                          std::all_of(request.changes.begin(), request.changes.end(),
                                      [](const EditChange& c) { return stone_in_contract(c.stone); });
    if (!contract) return fail(kContract);

    EditCheckPreparation p;
    auto density = to_edit_units(o.density);
    if (!density) return std::unexpected(std::move(density.error()));
    auto gap = to_edit_units(o.gap);
    if (!gap) return std::unexpected(std::move(gap.error()));
    auto width = to_edit_units(o.width);
    if (!width) return std::unexpected(std::move(width.error()));
    auto height = to_edit_units(o.height);
    if (!height) return std::unexpected(std::move(height.error()));
    // A density of at least one unit keeps the square root below from becoming a zero divisor.
    if (*density < 1 || *density > kFullDensityUnits || *gap < 0) return fail("Unsupported spacing settings.");
    if (*gap > kMaxGapUnits || *width < 1 || *width > kMaxFrameUnits || *height < 1 || *height > kMaxFrameUnits)
        return fail("Unsupported native edit-check dimensions");
    p.density = *density;
    p.gap = *gap;
    p.width = *width;
    p.height = *height;
    p.gap_mm = o.gap;

    // Selected points count towards the largest radius too, and the 0.01 start keeps the cell size
    // above zero for an empty layout.
    double largest = 0.01;
    for (const EditStone& s : request.points) largest = std::max(largest, s.radius);
    p.largest_radius = largest;
    // The centre distance at which two of the largest stones just clear each other. Radius 1.5 and
    // gap 0.5 give 3.5 mm at 100 percent density and 3.5 / 0.5 = 7 mm at 25 percent.
    p.cell = (2.0 * largest + o.gap) / std::sqrt(static_cast<double>(p.density) / 100000.0 / 100.0);

    const std::unordered_set<std::uint64_t> selected(request.ignore.begin(), request.ignore.end());
    for (std::size_t i = 0; i < request.points.size(); ++i) {
        if (i % 256 == 0) {
            if (auto live = check_edit_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
        }
        // A selected stone is left out so that its moved copy is not reported against its old
        // place; the other entries keep their index in the full layout.
        if (selected.contains(i)) continue;
        auto entry = make_edit_grid_entry(request.points[i], static_cast<std::int64_t>(i), p.cell);
        if (!entry) return std::unexpected(std::move(entry.error()));
        p.grid[CellKey{entry->cell_x, entry->cell_y}].push_back(*entry);
    }
    return p;
}

std::expected<json, std::string> run_edit_clearance(const EditCheckPreparation& p, std::span<const EditChange> changes,
                                                    const CancelFlag& cancel) {
    // Repeated here because a retained context passes change lists that the preparation never saw.
    if (changes.size() > kMaxEditCheckItems ||
        !std::all_of(changes.begin(), changes.end(), [](const EditChange& c) { return stone_in_contract(c.stone); }))
        return fail(kContract);
    if (auto live = check_edit_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));

    json errors = json::array();
    EditStoneGrid change_grid;
    std::uint64_t comparisons = 0;
    const double density_root = std::sqrt(static_cast<double>(p.density) / 100000.0 / 100.0);
    double largest = p.largest_radius;
    std::vector<CellKey> cells;
    for (const EditChange& change : changes) {
        if (auto live = check_edit_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
        auto me = make_edit_grid_entry(change.stone, change.i, p.cell);
        if (!me) return std::unexpected(std::move(me.error()));
        const std::int64_t x = me->x;
        const std::int64_t y = me->y;
        const std::int64_t r = me->radius;
        // Touching the frame is allowed: with r = 150,000 and a width of 10,000,000, x may run
        // from 150,000 to 9,850,000. A change outside is still checked for clearance.
        const bool inside = r > 0 && r <= x && x <= p.width - r && r <= y && y <= p.height - r;
        if (!inside) errors.push_back(json{{"a", change.i}, {"kind", "bounds"}});

        // Grows with the changes, since an earlier large change can clash from farther away than
        // the cell size allows for. With a cell of 3.5, gap 0.5 and full density, a change of
        // radius 5 reaches 5 + 5 + 0.5 = 10.5 mm, hence k = 3.
        largest = std::max(largest, change.stone.radius);
        const double reach = (change.stone.radius + largest + p.gap_mm) / density_root;
        const std::int64_t k = std::max<std::int64_t>(2, saturating_to_i64(std::ceil(reach / p.cell)));
        cells_to_visit(me->cell_x, me->cell_y, k, p.grid, change_grid, cells);
        for (const CellKey& key : cells) {
            for (const EditStoneGrid* grid : {&p.grid, static_cast<const EditStoneGrid*>(&change_grid)}) {
                const auto cell = grid->find(key);
                if (cell == grid->end()) continue;
                for (const EditGridEntry& e : cell->second) {
                    ++comparisons;
                    if (comparisons % 256 == 0) {
                        if (auto live = check_edit_cancelled(cancel); !live)
                            return std::unexpected(std::move(live.error()));
                    }
                    // Going over budget fails the whole pass instead of returning a verdict on
                    // part of the stones.
                    if (comparisons > kMaxEditComparisons) return fail("Native edit-check work budget exceeded");
                    // A dx of 240,000,000 units squares to about 5.8e16, and a density factor of
                    // up to 10,000,000 takes that past 64 bits.
                    const i128 dx = static_cast<i128>(x) - e.x;
                    const i128 dy = static_cast<i128>(y) - e.y;
                    const i128 s = static_cast<i128>(r) + e.radius + p.gap;
                    // Comparing squares avoids a root and a division. The test is strict: at full
                    // density with s = 350,000, a distance of 350,000 passes and 349,999 is a
                    // finding.
                    if (static_cast<i128>(p.density) * (dx * dx + dy * dy) <
                        static_cast<i128>(kFullDensityUnits) * s * s) {
                        // Floating point enters only the reported number, after the decision.
                        // Radii of 150,000 at a distance of 320,000 give an edge gap of 0.2 mm;
                        // overlapping holes give a negative one.
                        const double h = safe_hypot(static_cast<double>(dx), static_cast<double>(dy));
                        const double edge = (h - static_cast<double>(r + e.radius)) / 100000.0;
                        errors.push_back(json{{"a", e.index},
                                              {"b", change.i},
                                              {"edgeGapMM", finite_or_null(edge)},
                                              {"kind", "clearance"},
                                              {"requiredGapMM", finite_or_null(p.gap_mm)}});
                    }
                    if (errors.size() >= kMaxEditFindings) return result_of(errors, comparisons);
                }
            }
        }
        // Added only after its own comparisons, so a change never meets itself and a pair of
        // changes is compared at most once, with the later one as b.
        change_grid[CellKey{me->cell_x, me->cell_y}].push_back(*me);
    }
    return result_of(errors, comparisons);
}

std::expected<json, std::string> run_edit_checks(const EditCheckRequest& request, const CancelFlag& cancel) {
    auto preparation = prepare_edit_checks(request, cancel);
    if (!preparation) return std::unexpected(std::move(preparation.error()));
    return run_edit_clearance(*preparation, request.changes, cancel);
}

}  // namespace corv
