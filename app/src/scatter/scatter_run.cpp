#include "scatter/scatter_run.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/elapsed_time.hpp"
#include "common/exact_hole_grid.hpp"
#include "common/exact_rounding.hpp"
#include "common/exact_trig.hpp"
#include "common/portable_math.hpp"
#include "common/safe_hypot.hpp"
#include "common/splitmix64.hpp"
#include "scatter/effect_presets.hpp"
#include "scatter/shape_distance.hpp"

namespace corv {
namespace {

constexpr char kUnsupported[] = "Unsupported Scatter recipe.";
constexpr char kCancelled[] = "cancelled";

// Largest side of the area and largest gap a run takes: far beyond any design, small enough that
// the attempt count and every unit value stay bounded.
constexpr double kMaxSpanMm = 10'000;
constexpr double kUnitsPerMm = 10'000;
constexpr std::uint64_t kCancelStride = 128;

// Hole radii of the sizes the studio writes, in units: SS6, SS10, SS16.
constexpr std::int64_t kRadiusSmall = 11'000;
constexpr std::int64_t kRadiusMedium = 15'000;
constexpr std::int64_t kRadiusLarge = 20'000;

enum class Falloff { linear, power, exponential, gaussian, sigmoid };

std::optional<Falloff> falloff_of(const std::string& mode) {
    if (mode == "linear") return Falloff::linear;
    if (mode == "power" || mode == "auto") return Falloff::power;
    if (mode == "exponential") return Falloff::exponential;
    if (mode == "gaussian") return Falloff::gaussian;
    if (mode == "sigmoid") return Falloff::sigmoid;
    return std::nullopt;
}

// The fixed radius of a single-size mode; 0 for "mixed", which draws one per attempt.
std::optional<std::int64_t> fixed_radius_of(const std::string& mode) {
    if (mode == "mixed") return 0;
    if (mode == "ss6") return kRadiusSmall;
    if (mode == "ss10") return kRadiusMedium;
    if (mode == "ss16") return kRadiusLarge;
    return std::nullopt;
}

// Without branches: the draw is random, and a branch on it mispredicts a third of the time.
std::int64_t mixed_radius(double u) {
    return kRadiusSmall + static_cast<std::int64_t>(u >= 0.7) * (kRadiusMedium - kRadiusSmall) +
           static_cast<std::int64_t>(u >= 0.94) * (kRadiusLarge - kRadiusMedium);
}

double falloff_at(Falloff kind, double k, double t) {
    switch (kind) {
        case Falloff::linear: return 1 - t;
        case Falloff::power: return portable_pow(1 - t, k);
        case Falloff::exponential: return portable_exp(-k * t);
        case Falloff::gaussian: return portable_exp(-k * t * t);
        case Falloff::sigmoid: return 1 / (1 + portable_exp(k * (2 * t - 1)));
    }
    return 0;
}

std::int64_t clamp_units(double units) {
    return static_cast<std::int64_t>(
        std::clamp(units, -static_cast<double>(kExactHoleLimit), static_cast<double>(kExactHoleLimit)));
}

// A stone to keep clear of, on the unit grid and never smaller than it is. A centre written with at
// most four decimals is taken at its decimal value, as the design's own checks take it; any other
// centre is rounded to the grid and the radius grows by one unit, more than the rounding can move it.
std::optional<ExactHole> keep_clear_hole(const ScatterStone& stone) {
    if (!std::isfinite(stone.x) || !std::isfinite(stone.y) || !std::isfinite(stone.r) || stone.r < 0) {
        return std::nullopt;
    }
    const bool on_grid = on_4_decimal_grid(stone.x) && on_4_decimal_grid(stone.y);
    ExactHole hole;
    hole.x = clamp_units(std::round(stone.x * kUnitsPerMm));
    hole.y = clamp_units(std::round(stone.y * kUnitsPerMm));
    hole.r = on_4_decimal_grid(stone.r) ? clamp_units(std::round(stone.r * kUnitsPerMm))
                                        : clamp_units(std::ceil(stone.r * kUnitsPerMm));
    if (!on_grid) hole.r = std::min(hole.r + 1, kExactHoleLimit);
    return hole;
}

bool finite_recipe(const ScatterRecipe& recipe) {
    return std::ranges::all_of(std::array{recipe.density, recipe.band_mm, recipe.falloff, recipe.direction_deg,
                                          recipe.direction_strength, recipe.cx_mm, recipe.cy_mm},
                               [](double v) { return std::isfinite(v); });
}

bool usable_side(double mm) { return std::isfinite(mm) && mm > 0 && mm <= kMaxSpanMm; }

// The bands of second draws a run's reach is cut into: 256 over the area's ordinates, a little more
// than 2 mm each on a design's 600 mm canvas.
using ReachBands = DrawWindowBands<8>;

DrawWindow overlap(DrawWindow a, DrawWindow b) {
    const std::uint64_t low = std::max(a.low, b.low);
    const std::uint64_t high = std::min(a.low + a.span, b.low + b.span);
    if (low > high || low >= kDrawValues) return DrawWindow{kDrawValues, 0};
    return DrawWindow{low, high - low};
}

// For each band of second draws, the first draws an attempt must fall in to be in reach of the shape
// (all of them for a motif, whose reach is not cut): none where the band's ordinates are beyond the
// reach down, else those in reach across the band's rows.
struct ReachWindows {
    std::vector<DrawWindow> bands = std::vector<DrawWindow>(ReachBands::kBands, DrawWindow{kDrawValues, 0});
    // Where an attempt's units lie (a shape's only), and where its draws do when their tables fit.
    ShapeDistance::UnitCells cells;
    std::optional<ShapeDistance::DrawCells> draw_cells;
};

ReachWindows reach_windows(const ShapeDistance* shape, std::int64_t area_w, std::int64_t area_h) {
    const bool motif = shape == nullptr;
    ReachWindows out;
    // The abscissas in reach, in units (a motif's reach is not cut across); an attempt's x lies in
    // [0, area_w]. An empty span is put past area_w, so that every x falls before it.
    ShapeDistance::UnitSpan across{0, area_w};
    if (!motif) {
        across = shape->units_in_reach_across(kUnitsPerMm, area_w);
        if (across.first > across.last) across = {area_w + 1, area_w + 1};
    }
    // The same span as a window of first draws: the abscissa grows with the draw.
    const auto abscissa_of = [&](std::uint64_t m) {
        return round_draw(splitmix64_unit(m << 11) * static_cast<double>(area_w));
    };
    // An attempt's ordinate in millimetres, from its second draw as the run takes it.
    const auto ordinate_mm = [&](std::uint64_t m) {
        return static_cast<double>(round_draw(splitmix64_unit(m << 11) * static_cast<double>(area_h))) / kUnitsPerMm;
    };
    const DrawWindow across_draws =
        draw_window_between([&](std::uint64_t m) { return abscissa_of(m) < across.first; },
                            [&](std::uint64_t m) { return abscissa_of(m) > across.last; });
    if (motif) {
        std::ranges::fill(out.bands, across_draws);
        return out;
    }
    out.cells = shape->unit_cells(kUnitsPerMm, area_w, area_h);
    out.draw_cells = shape->draw_cells(out.cells, area_w, area_h);
    // The ordinates in reach: one beyond them is turned away by the reach test.
    const ShapeDistance::Extent reach_down = shape->reach_down();
    const DrawWindow down = draw_window_between([&](std::uint64_t m) { return ordinate_mm(m) < reach_down.low; },
                                                [&](std::uint64_t m) { return ordinate_mm(m) > reach_down.high; });
    if (down.low >= kDrawValues) return out;
    // In each band of the ordinates in reach, the first draws of the abscissas that may be in reach:
    // the corners of a round shape's box are beyond its reach, and an attempt there would read the
    // mask's distances only to be turned away.
    const auto abscissa_mm = [&](std::uint64_t m) { return static_cast<double>(abscissa_of(m)) / kUnitsPerMm; };
    for (std::size_t k = 0; k < ReachBands::kBands; ++k) {
        const DrawWindow ordinates =
            overlap(down, DrawWindow{ReachBands::first_of(k), ReachBands::last_of(k) - ReachBands::first_of(k)});
        if (ordinates.low >= kDrawValues) continue;
        const ShapeDistance::Extent near =
            shape->reach_across_between(ordinate_mm(ordinates.low), ordinate_mm(ordinates.low + ordinates.span));
        out.bands[k] = overlap(across_draws,
                               draw_window_between([&](std::uint64_t m) { return abscissa_mm(m) < near.low; },
                                                   [&](std::uint64_t m) { return abscissa_mm(m) > near.high; }));
    }
    return out;
}

// The last shape's windows, over its area: a shape is never changed, so while it lives the same
// object over the same area has the same windows.
struct KeptWindows {
    std::weak_ptr<const ShapeDistance> shape;
    std::int64_t area_w = 0;
    std::int64_t area_h = 0;
    std::shared_ptr<const ReachWindows> windows;
};

std::shared_ptr<const ReachWindows> kept_reach_windows(const std::shared_ptr<const ShapeDistance>& shape,
                                                       std::int64_t area_w, std::int64_t area_h) {
    static std::mutex lock;
    static KeptWindows kept;
    {
        const std::lock_guard hold(lock);
        if (kept.shape.lock() == shape && kept.area_w == area_w && kept.area_h == area_h) return kept.windows;
    }
    auto windows = std::make_shared<const ReachWindows>(reach_windows(shape.get(), area_w, area_h));
    const std::lock_guard hold(lock);
    kept = KeptWindows{shape, area_w, area_h, windows};
    return windows;
}

using CellMarks = std::vector<std::uint64_t>;

// The cells of a shape's covered box where the stones a run keeps clear of leave no room for the
// smallest stone it draws (see ShapeDistance::cells_near_holes), kept for the runs after with the
// same windows (so the same shape and area), stones to keep clear of and reach beyond them: a
// studio's runs over one artwork keep clear of its stones whatever their recipes.
struct KeptRoom {
    std::shared_ptr<const ReachWindows> windows;
    std::vector<ExactHole> holes;
    std::int64_t extra = 0;
    std::shared_ptr<const CellMarks> marks;
};

std::shared_ptr<const CellMarks> kept_no_room(const ShapeDistance& shape,
                                              const std::shared_ptr<const ReachWindows>& windows,
                                              const std::vector<ExactHole>& holes, std::int64_t extra) {
    static std::mutex lock;
    static KeptRoom kept;
    {
        const std::lock_guard hold(lock);
        if (kept.windows == windows && kept.extra == extra && kept.holes == holes) return kept.marks;
    }
    auto marks = std::make_shared<const CellMarks>(shape.cells_near_holes(windows->cells, holes, extra));
    const std::lock_guard hold(lock);
    kept = KeptRoom{windows, holes, extra, marks};
    return marks;
}

}  // namespace

std::expected<ScatterRun, std::string> run_scatter(const ScatterField& field, const ScatterRecipe& recipe,
                                                   std::span<const ScatterStone> keep_clear,
                                                   std::span<const ScatterStone> also_clear,
                                                   const CancelFlag& cancel) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<EffectPreset> presets = build_effect_presets();
    const auto preset = std::ranges::find(presets, recipe.preset, &EffectPreset::id);
    if (preset == presets.end()) return std::unexpected("Unknown Scatter preset.");
    const std::optional<std::int64_t> fixed_radius = fixed_radius_of(recipe.size_mode);
    const std::optional<Falloff> falloff = falloff_of(recipe.falloff_mode);
    if (!fixed_radius || !falloff || !finite_recipe(recipe)) return std::unexpected(kUnsupported);
    if (!usable_side(field.width) || !usable_side(field.height)) return std::unexpected(kUnsupported);
    if (!std::isfinite(recipe.gap_mm) || recipe.gap_mm < 0 || recipe.gap_mm > kMaxSpanMm) {
        return std::unexpected(kUnsupported);
    }
    if (is_cancelled(cancel)) return std::unexpected(kCancelled);

    // The usable area and the gap in whole units: a four-decimal width keeps its size, and the gap
    // is never less than asked.
    const auto area_w = static_cast<std::int64_t>(std::floor(field.width * kUnitsPerMm + 1e-6));
    const auto area_h = static_cast<std::int64_t>(std::floor(field.height * kUnitsPerMm + 1e-6));
    const auto gap = static_cast<std::int64_t>(std::ceil(recipe.gap_mm * kUnitsPerMm - 1e-6));

    // Every stone to keep clear of goes into the grid first; new stones join it as they are placed.
    // The grid is filed while the shape's distance transform runs on its workers (it reads nothing of
    // the transform); a stone that cannot be kept clear of still fails the run before anything else.
    std::optional<ExactHoleGrid> grid;
    bool fixed_holes_usable = true;
    std::vector<ExactHole> fixed_holes;
    const auto file_fixed_holes = [&] {
        fixed_holes.reserve(keep_clear.size() + also_clear.size());
        std::int64_t largest_fixed = 0;
        for (const auto list : {keep_clear, also_clear}) {
            for (const ScatterStone& stone : list) {
                const std::optional<ExactHole> hole = keep_clear_hole(stone);
                if (!hole) {
                    fixed_holes_usable = false;
                    return;
                }
                largest_fixed = std::max(largest_fixed, hole->r);
                fixed_holes.push_back(*hole);
            }
        }
        // A cell as wide as a test's reach keeps each test to the 3 x 3 cells around a new hole; twice
        // that keeps it to the cells the centre lies near, and a design's canvas to a quarter of the
        // cells, whose headers a run's tests read at random places and its end walks to free them
        // (a 600 mm canvas: about 4,300 cells, 100 KB, where 17,000 took 400 KB, most of a core's
        // own cache). A test fails at its first conflict, mostly in its own cell, and a cell of the
        // artwork's stones at this width holds about eight of them.
        constexpr std::int64_t kWidestCell = 10'000'000;
        const std::int64_t reach = gap + kRadiusLarge + std::max(kRadiusLarge, largest_fixed);
        grid.emplace(std::min(2 * reach, kWidestCell), area_w, area_h);
        for (const ExactHole& hole : fixed_holes) grid->insert(hole);
    };

    const bool motif = preset->category == "motif";
    const double band = recipe.band_mm;
    std::shared_ptr<const ShapeDistance> shape;
    if (!motif && band > 0) {
        auto prepared = ShapeDistance::prepare_kept(field, band, cancel, file_fixed_holes);
        // A field too large for the transform fails before the grid is filed, with the same sentence.
        if (!fixed_holes_usable) return std::unexpected(kUnsupported);
        if (!prepared) return std::unexpected(prepared.error());
        shape = std::move(*prepared);
    } else {
        file_fixed_holes();
        if (!fixed_holes_usable) return std::unexpected(kUnsupported);
    }
    ScatterRun run;
    if (!(band > 0)) {
        // No reach: nothing to place.
        run.elapsed_ms = elapsed_ms(start);
        return run;
    }
    const double centre_x = motif ? recipe.cx_mm : field.cx;
    const double centre_y = motif ? recipe.cy_mm : field.cy;

    const double strength = recipe.direction_strength;
    double direction_cos = 1;
    double direction_sin = 0;
    if (strength != 0) {
        const double radians = std::fmod(recipe.direction_deg, 360.0) * 0.017453292519943295;
        const auto c = exact_cos(radians);
        const auto s = exact_sin(radians);
        if (!c || !s) return std::unexpected(kUnsupported);
        direction_cos = *c;
        direction_sin = *s;
    }

    std::vector<std::string> palette = recipe.palette;
    if (palette.empty()) {
        palette = {recipe.color1, recipe.color2};
        if (recipe.color3) palette.push_back(*recipe.color3);
    }
    const auto colours = static_cast<double>(palette.size());

    const auto attempts = static_cast<std::uint64_t>(std::ceil(field.width / 2.8)) *
                          static_cast<std::uint64_t>(std::ceil(field.height / 2.8)) * 3;
    // A motif's reach is not cut across or down; a shape's windows are found once for its kept
    // preparation, and the runs after over the same area take them.
    const std::shared_ptr<const ReachWindows> windows =
        motif ? std::make_shared<const ReachWindows>(reach_windows(nullptr, area_w, area_h))
              : kept_reach_windows(shape, area_w, area_h);
    // Where a point within the reach finds no room beside the stones kept clear of, whatever its size.
    const std::int64_t smallest = *fixed_radius != 0 ? *fixed_radius : kRadiusSmall;
    const bool marks_apply = !motif && windows->draw_cells && !fixed_holes.empty();
    const std::shared_ptr<const CellMarks> no_room =
        marks_apply ? kept_no_room(*shape, windows, fixed_holes, gap + smallest) : nullptr;
    // An attempt beyond the shape's reach down, or across its band's rows, ends as the reach test
    // below would end it, and its other draws before the chance's draw are passed over unread: it
    // takes as many draws as one that ends before that draw.
    AttemptLookahead<8, ReachBands> ahead(ReachBands{windows->bands.data()}, *fixed_radius != 0 ? 2 : 3);
    SplitMix64 draws(recipe.seed);
    for (std::uint64_t attempt = 0; attempt < attempts; ++attempt) {
        if (attempt % kCancelStride == 0 && is_cancelled(cancel)) return std::unexpected(kCancelled);
        // The attempts up to the next cancel check that end on their first two draws are passed over.
        const std::uint64_t block_end = std::min(attempts, attempt - attempt % kCancelStride + kCancelStride);
        const std::uint64_t taken = ahead.next(draws, attempt, block_end);
        if (taken == block_end) {
            attempt = block_end - 1;  // the loop's step lands on the block's end
            continue;
        }
        attempt = taken;
        const std::uint64_t first = draws.next();
        const std::uint64_t second = draws.next();
        const std::int64_t x = round_draw(splitmix64_unit(first) * static_cast<double>(area_w));
        const std::int64_t y = round_draw(splitmix64_unit(second) * static_cast<double>(area_h));
        const std::int64_t r = *fixed_radius != 0 ? *fixed_radius : mixed_radius(draws.next_unit());
        if (x < r || x > area_w - r || y < r || y > area_h - r) continue;

        // The reach first: it turns most candidates away without reading the mask. A point surely
        // within it takes its chance's draw whatever its distance, and the gap turns most of those
        // near the shape away, so their distance is read only for the stones the gap lets through.
        const ShapeDistance::Lie lie = motif                 ? ShapeDistance::Lie::measured
                                       : windows->draw_cells ? shape->lie_of_draws(*windows->draw_cells, first, second)
                                                             : shape->lie_of_units(windows->cells, x, y);
        // Beyond, or covered in a run that keeps to the exterior, in one branch: around a shape whose
        // inside is a lattice of stones, whether a point is covered is a coin.
        if (static_cast<unsigned>(lie) <= static_cast<unsigned>(recipe.exterior_only)) continue;
        const double x_mm = static_cast<double>(x) / kUnitsPerMm;
        const double y_mm = static_cast<double>(y) / kUnitsPerMm;
        const double dx = x_mm - centre_x;
        const double dy = y_mm - centre_y;
        const auto chance_at = [&](double t) {
            double chance = recipe.density * falloff_at(*falloff, recipe.falloff, t);
            if (strength != 0) {
                const double length = safe_hypot(dx, dy);
                const double alignment =
                    length > 1e-9 ? std::clamp((dx * direction_cos + dy * direction_sin) / length, -1.0, 1.0) : 0.0;
                chance *= 1 - strength * (1 - alignment) / 2;
            }
            return chance;
        };
        const ExactHole hole{x, y, r};
        double t = 0;
        if (lie == ShapeDistance::Lie::within) {
            ahead.realign();
            // In the gaps between the stones kept clear of the gap test fails: the chance's draw is
            // passed over unread, the test not made.
            if (no_room != nullptr && shape->in_marked_cell(*windows->draw_cells, *no_room, first, second)) {
                draws.skip(1);
                continue;
            }
            const double draw = draws.next_unit();
            if (!grid->is_clear(hole, gap)) continue;
            t = shape->distance_uncovered(x_mm, y_mm) / band;
            if (!(draw < chance_at(t))) continue;
        } else {
            if (lie == ShapeDistance::Lie::measured) {
                t = (motif ? safe_hypot(dx, dy) : shape->distance_uncovered(x_mm, y_mm)) / band;
                if (!((t >= 0) & (t < 1))) continue;
                if (motif && recipe.exterior_only && field_covers(field, x_mm, y_mm)) continue;
            }
            ahead.realign();
            if (!(draws.next_unit() < chance_at(t))) continue;
            if (!grid->is_clear(hole, gap)) continue;
        }
        grid->insert(hole);
        const auto colour = std::min(palette.size() - 1, static_cast<std::size_t>(std::floor(t * colours)));
        run.stones.push_back(ScatterStone{.color = palette[colour],
                                          .ordinal = run.stones.size(),
                                          .x = x_mm,
                                          .y = y_mm,
                                          .r = static_cast<double>(r) / kUnitsPerMm});
        if (run.stones.size() == kMaxScatterStones) break;
    }
    run.elapsed_ms = elapsed_ms(start);
    return run;
}

}  // namespace corv
