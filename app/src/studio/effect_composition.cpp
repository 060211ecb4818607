#include "studio/effect_composition.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "common/color_text.hpp"
#include "common/exact_rounding.hpp"
#include "common/exact_trig.hpp"
#include "common/failure.hpp"
#include "common/int128.hpp"
#include "common/json.hpp"
#include "common/json_access.hpp"
#include "common/portable_math.hpp"
#include "common/splitmix64.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

constexpr std::string_view kEffectIdPrefix = "effect-";
constexpr std::size_t kMaxEffectIdDigits = 11;
constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kAttemptSquare = 2.8;  // mm: three attempts per square of this side
constexpr std::uint64_t kAttemptsPerSquare = 3;
constexpr std::uint64_t kCancelStride = 128;
// The largest effect hole radius in units: the cell must span it twice beside the clearance.
constexpr std::int64_t kLargestEffectRadiusUnits = 20'000;

// The hole sizes an effect draws: 70 % small, 24 % medium, 6 % large when mixed.
constexpr double kSmallRadius = 1.1;
constexpr double kMediumRadius = 1.5;
constexpr double kLargeRadius = 2.0;
constexpr std::array<double, 3> kRadii = {kSmallRadius, kMediumRadius, kLargeRadius};
constexpr double kSmallShare = 0.7;
constexpr double kMediumShareEnd = 0.94;
// The chance of an attempt falls off as (1 - t) to this power.
constexpr double kFalloffPower = 1.6;

const PowerBounds& falloff_bounds() {
    static const PowerBounds bounds(kFalloffPower);
    return bounds;
}

bool within(double v, double low, double high) { return v >= low && v <= high; }

// read_geometry_number on a member already found (null when absent).
std::expected<double, std::string> geometry_number(const json* v, std::string_view key, double low, double high) {
    if (v == nullptr || !v->is_number()) return fail(std::string(kInvalidGeometryField) + std::string(key));
    const double value = v->get<double>();
    if (!within(value, low, high)) return fail(std::string(kInvalidGeometryField) + std::string(key));
    return value;
}

bool is_effect_id(std::string_view id) {
    if (!id.starts_with(kEffectIdPrefix)) return false;
    const std::string_view digits = id.substr(kEffectIdPrefix.size());
    return !digits.empty() && digits.size() <= kMaxEffectIdDigits &&
           std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<void, std::string> check_recipes(std::span<const EffectLayer> recipes) {
    std::unordered_set<std::string_view> seen;
    for (const EffectLayer& r : recipes) {
        const bool valid = is_effect_id(r.id) && seen.insert(r.id).second && is_hex_color(r.color) &&
                           is_hex_color(r.secondary) && within(r.density, 0.05, 1) && within(r.band, 3, 80) &&
                           within(std::fabs(r.direction), 0, 180) && within(r.bias, 0, 1);
        if (!valid) return fail(kEffectSettingsRefused);
    }
    return {};
}

// The base holes filed into the grid, and the centre of their bounding box.
struct PlacedBase {
    double centre_x = 0;
    double centre_y = 0;
    std::size_t count = 0;
};

// Whether every two of the base's holes (all of one radius) keep `clearance` to each other. Filed
// once in cells as wide as that reach, each pair that can meet lies in one cell or two touching
// ones, and each is tested once: from the lower-left of the two, against its own cell's later holes
// and the four cells to the right and below. In the effect grid's cells, sized for the largest
// effect hole, a base hole's test read about three times as many base holes, every one twice.
bool keep_clearance_to_each_other(std::span<const ExactHole> holes, std::int64_t clearance) {
    if (holes.size() < 2) return true;
    const std::int64_t reach = 2 * holes.front().r + clearance;
    if (reach <= 0) return true;  // no two holes can come closer than none
    std::int64_t x0 = holes.front().x;
    std::int64_t y0 = holes.front().y;
    std::int64_t x1 = x0;
    std::int64_t y1 = y0;
    for (const ExactHole& h : holes) {
        x0 = std::min(x0, h.x);
        y0 = std::min(y0, h.y);
        x1 = std::max(x1, h.x);
        y1 = std::max(y1, h.y);
    }
    // Cells at least as wide as the reach, and about one a hole at most: a base spread over the canvas
    // takes wider cells, which keep every pair that can meet in touching cells all the same.
    const auto count = static_cast<std::int64_t>(holes.size());
    std::int64_t cell = reach;
    while ((x1 - x0) / cell + 1 > 2 * count / ((y1 - y0) / cell + 1) + 1) cell *= 2;
    const std::int64_t columns = (x1 - x0) / cell + 1;
    const std::int64_t rows = (y1 - y0) / cell + 1;
    std::vector<std::uint32_t> starts(static_cast<std::size_t>(columns * rows) + 2, 0);
    std::vector<std::uint32_t> cell_of(holes.size());
    for (std::size_t i = 0; i < holes.size(); ++i) {
        const auto at = static_cast<std::uint32_t>((holes[i].y - y0) / cell * columns + (holes[i].x - x0) / cell);
        cell_of[i] = at;
        ++starts[at + 2];
    }
    for (std::size_t k = 2; k < starts.size(); ++k) starts[k] += starts[k - 1];
    struct Centre {
        std::int64_t x;
        std::int64_t y;
    };
    std::vector<Centre> filed(holes.size());
    for (std::size_t i = 0; i < holes.size(); ++i) filed[starts[cell_of[i] + 1]++] = {holes[i].x, holes[i].y};
    // starts[k] is now where cell k begins and starts[k + 1] where it ends, so the holes a hole is
    // tested against lie in two runs: its own cell's later holes with the next cell's, and the three
    // cells below. Two centres of touching cells differ by less than twice a cell each way; below
    // 2^31 their squares are exact in 64 bits.
    const auto scan = [&]<class Int>() {
        const Int reach_squared = static_cast<Int>(reach) * reach;
        for (std::int64_t row = 0; row < rows; ++row) {
            for (std::int64_t column = 0; column < columns; ++column) {
                const auto k = static_cast<std::size_t>(row * columns + column);
                const std::uint32_t end = starts[k + 1];
                const std::size_t right = column + 1 < columns ? 1 : 0;
                const std::uint32_t same_end = starts[k + 1 + right];
                std::uint32_t below = 0;
                std::uint32_t below_end = 0;
                if (row + 1 < rows) {
                    below = starts[k + static_cast<std::size_t>(columns) - (column > 0 ? 1 : 0)];
                    below_end = starts[k + static_cast<std::size_t>(columns) + 1 + right];
                }
                for (std::uint32_t i = starts[k]; i < end; ++i) {
                    const Centre a = filed[i];
                    const auto meets = [&](const Centre& b) {
                        const Int dx = static_cast<Int>(a.x) - b.x;
                        const Int dy = static_cast<Int>(a.y) - b.y;
                        return dx * dx + dy * dy < reach_squared;
                    };
                    for (std::uint32_t j = i + 1; j < same_end; ++j) {
                        if (meets(filed[j])) return false;
                    }
                    for (std::uint32_t j = below; j < below_end; ++j) {
                        if (meets(filed[j])) return false;
                    }
                }
            }
        }
        return true;
    };
    if (2 * static_cast<i128>(cell) < (i128{1} << 31)) return scan.operator()<std::int64_t>();
    return scan.operator()<i128>();
}

std::expected<PlacedBase, std::string> place_base(const json& base, const EffectGeometry& g, EffectClearanceGrid& grid,
                                                  const CancelFlag& cancel) {
    const json& stones = *member(base, "stones");
    const std::int64_t radius = effect_units(g.base_hole_radius);
    const std::int64_t clearance = effect_units(g.base_clearance);
    double min_x = g.width;
    double min_y = g.height;
    double max_x = 0;
    double max_y = 0;
    // The stones are read up to the first one refused (cancelled, a number out of range, off the
    // grid or the canvas). A stone that came too near an earlier one would have been refused before
    // any later refusal, so the clearance of the holes read is decided first, all at once.
    std::vector<ExactHole> holes;
    holes.reserve(stones.size());
    std::optional<std::string> refusal;
    for (const json& stone : stones) {
        if (auto stop = check_effects_cancelled(cancel); !stop) {
            refusal = std::move(stop.error());
            break;
        }
        const StoneCentreMembers centre = stone_centre_members(stone);
        auto x = geometry_number(centre.x, "x", 0, g.width);
        if (!x) {
            refusal = std::move(x.error());
            break;
        }
        auto y = geometry_number(centre.y, "y", 0, g.height);
        if (!y) {
            refusal = std::move(y.error());
            break;
        }
        const ExactHole hole{effect_units(*x), effect_units(*y), radius};
        const bool on_grid = std::fabs(static_cast<double>(hole.x) / 10000 - *x) <= 1e-9 &&
                             std::fabs(static_cast<double>(hole.y) / 10000 - *y) <= 1e-9;
        const bool on_canvas = hole.x >= hole.r && hole.y >= hole.r && hole.x <= grid.width - hole.r &&
                               hole.y <= grid.height - hole.r;
        if (!on_grid || !on_canvas) {
            refusal = std::string(kEffectBaseOffGrid);
            break;
        }
        holes.push_back(hole);
        min_x = std::min(min_x, *x);
        min_y = std::min(min_y, *y);
        max_x = std::max(max_x, *x);
        max_y = std::max(max_y, *y);
    }
    if (!keep_clearance_to_each_other(holes, clearance)) return fail(kEffectBaseOffGrid);
    if (refusal) return std::unexpected(std::move(*refusal));
    for (const ExactHole& hole : holes) insert_effect_stone(grid, hole);
    return PlacedBase{(min_x + max_x) / 2, (min_y + max_y) / 2, stones.size()};
}

// The windows of first draws for each band of second draws that an attempt must fall in to be in
// reach (see generate_layer): 256 bands, about 2.3 mm each on a 600 mm canvas.
using EffectReachBands = DrawWindowBands<8>;

// A coordinate of a draw m on a side of `side` mm and its offset from the centre's, by the loop's own
// steps; it grows with m.
double offset_of_draw(std::uint64_t m, double side, double centre) {
    const std::int64_t units = round_draw(splitmix64_unit(m << 11) * side * 10000);
    return static_cast<double>(units) / 10000 - centre;
}

// The reach windows of the last layer, for the next layer of the same reach (the base's centre and
// the canvas are the design's).
struct KeptReachWindows {
    double reach_squared = -1;
    std::vector<DrawWindow> bands;
};

struct LayerRun {
    const EffectGeometry& geometry;
    EffectClearanceGrid& grid;
    const CancelFlag& cancel;
    double centre_x;
    double centre_y;
    std::size_t& total;  // holes of the whole design so far
    KeptReachWindows& windows;
};

std::expected<ScatterEffectLayer, std::string> generate_layer(const EffectLayer& recipe, LayerRun run) {
    ScatterEffectLayer layer{recipe.id, recipe.visible, {}};
    SplitMix64 draws(recipe.seed);
    const double theta = recipe.direction * kDegreesToRadians;
    auto cos_theta = exact_cos(theta);
    if (!cos_theta) return std::unexpected(std::move(cos_theta.error()));
    auto sin_theta = exact_sin(theta);
    if (!sin_theta) return std::unexpected(std::move(sin_theta.error()));

    if (run.total >= kMaxEffectDesignHoles) {
        if (auto stop = check_effects_cancelled(run.cancel); !stop) return std::unexpected(std::move(stop.error()));
        return layer;
    }
    const EffectGeometry& g = run.geometry;
    const std::int64_t clearance = effect_units(g.effect_clearance);
    const double reach_squared = recipe.band * recipe.band * (1 + 1e-9);
    const PowerBounds& falloff = falloff_bounds();
    const std::array<std::int64_t, 3> radius_units = {effect_units(kRadii[0]), effect_units(kRadii[1]),
                                                      effect_units(kRadii[2])};
    // An attempt beyond the reach (its offsets' squares summed above reach_squared) ends there, and its
    // other draws before the acceptance draw are passed over unread: it takes as many draws as one
    // that ends before that draw. The lookahead finds those by the band of the second draw, where the
    // reach's corners are cut away; a later layer of the same band takes the same windows.
    if (run.windows.reach_squared != reach_squared) {
        run.windows.reach_squared = reach_squared;
        run.windows.bands = effect_reach_windows(g, run.centre_x, run.centre_y, reach_squared);
    }
    AttemptLookahead<4, EffectReachBands> ahead(EffectReachBands{run.windows.bands.data()}, recipe.mixed ? 3 : 2);
    for (std::uint64_t i = 0; i < g.attempts_per_effect; ++i) {
        if (i % kCancelStride == 0) {
            if (auto stop = check_effects_cancelled(run.cancel); !stop) return std::unexpected(std::move(stop.error()));
        }
        if (layer.stones.size() >= kMaxEffectLayerHoles) break;
        // The attempts up to the next cancel check that end on their first two draws are passed over.
        const std::uint64_t block_end = std::min(g.attempts_per_effect, i - i % kCancelStride + kCancelStride);
        const std::uint64_t taken = ahead.next(draws, i, block_end);
        if (taken == block_end) {
            i = block_end - 1;  // the loop's step lands on the block's end
            continue;
        }
        i = taken;
        const std::int64_t x = round_draw(draws.next_unit() * g.width * 10000);
        const double dx = static_cast<double>(x) / 10000 - run.centre_x;
        const std::int64_t y = round_draw(draws.next_unit() * g.height * 10000);
        int size = 0;
        if (recipe.mixed) {
            const double u3 = draws.next_unit();
            // Without a branch: the draw is random, and a branch on it mispredicts a third of the time.
            size = static_cast<int>(u3 >= kSmallShare) + static_cast<int>(u3 >= kMediumShareEnd);
        }
        const double radius = kRadii[size];
        const std::int64_t r = radius_units[size];
        if (x < r || x > g.width_units - r || y < r || y > g.height_units - r) continue;

        const double dy = static_cast<double>(y) / 10000 - run.centre_y;
        const double squared = dx * dx + dy * dy;
        // Most of the canvas lies beyond the reach: those attempts end here without the root, where
        // the ratio below could not come out under 1 either.
        if (squared > reach_squared) continue;
        const double dist = root_of_nonnegative(squared);
        const double t = dist / recipe.band;
        if (!(t >= 0 && t < 1)) continue;
        // Without bias the side's factor is exactly 1 whatever the alignment, which is then not needed.
        double side = 1;
        if (recipe.bias != 0) {
            const double alignment =
                dist > 1e-9 ? std::clamp((dx * *cos_theta + dy * *sin_theta) / dist, -1.0, 1.0) : 0.0;
            side = 1 - 0.5 * recipe.bias * (1 - alignment);
        }
        const double u4 = draws.next_unit();
        ahead.realign();
        // The power is at most 1, so a draw above density x side is above the chance as well. Past
        // that, the power's bounds decide nearly every draw; the power itself only the rest.
        if (u4 > recipe.density * side) continue;
        const PowerBounds::Bounds bounds = falloff.at(1 - t);
        if (u4 > bounds.high * recipe.density * side) continue;
        if (u4 > bounds.low * recipe.density * side && u4 > portable_pow(1 - t, kFalloffPower) * recipe.density * side) {
            continue;
        }
        const double u5 = draws.next_unit();
        const ExactHole hole{x, y, r};
        if (!can_place_effect_stone(run.grid, hole, clearance)) continue;

        insert_effect_stone(run.grid, hole);
        layer.stones.push_back(EffectStone{static_cast<double>(x) / 10000, static_cast<double>(y) / 10000, radius,
                                           u5 < t ? recipe.secondary : recipe.color});
        ++run.total;
        if (run.total >= kMaxEffectDesignHoles) {
            if ((i + 1) % kCancelStride == 0) {
                if (auto stop = check_effects_cancelled(run.cancel); !stop) {
                    return std::unexpected(std::move(stop.error()));
                }
            }
            break;
        }
    }
    return layer;
}

}  // namespace

std::expected<double, std::string> read_geometry_number(const json& object, std::string_view key, double low,
                                                        double high) {
    return geometry_number(member(object, key), key, low, high);
}

std::expected<void, std::string> check_effects_cancelled(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kEffectsCancelled);
    return {};
}

std::int64_t effect_units(double mm) { return static_cast<std::int64_t>(round_product_to_units(mm)); }

std::expected<EffectGeometry, std::string> read_effect_geometry(const json& geometry) {
    EffectGeometry g;
    struct Field {
        std::string_view key;
        double low;
        double high;
        double EffectGeometry::*slot;
    };
    static constexpr Field kFields[] = {
        {"width", 10, 600, &EffectGeometry::width},       {"height", 10, 600, &EffectGeometry::height},
        {"diameter", 1, 8, &EffectGeometry::diameter},    {"holeExtra", 0, 1, &EffectGeometry::hole_extra},
        {"gap", 0, 12, &EffectGeometry::gap},             {"spaceX", 0, 12, &EffectGeometry::space_x},
        {"spaceY", 0, 12, &EffectGeometry::space_y},
    };
    for (const Field& f : kFields) {
        auto v = read_geometry_number(geometry, f.key, f.low, f.high);
        if (!v) return std::unexpected(std::move(v.error()));
        g.*f.slot = *v;
    }
    const double hole_diameter = g.diameter + g.hole_extra;
    g.base_hole_radius = hole_diameter / 2;
    g.minimum_bridge = std::ceil(std::max(10 * hole_diameter, 50.8)) / 100;
    g.base_clearance = std::max(g.gap, g.minimum_bridge);
    g.effect_clearance = std::max({g.space_y, g.space_x, 0.6, g.base_clearance});
    g.width_units = effect_units(g.width);
    g.height_units = effect_units(g.height);
    g.cell_units = effect_units(g.effect_clearance) +
                   2 * std::max(effect_units(g.base_hole_radius), kLargestEffectRadiusUnits);
    g.attempts_per_effect = static_cast<std::uint64_t>(std::ceil(g.width / kAttemptSquare)) *
                            static_cast<std::uint64_t>(std::ceil(g.height / kAttemptSquare)) * kAttemptsPerSquare;
    return g;
}

// For each band of second draws, the first draws whose attempt may be in reach. In the band the
// ordinate's offset dy is never nearer the centre than `near` (0 when the band holds the centre's
// ordinate), and the loop's sum dx^2 + dy^2 is then never below dx^2 + near^2: the first draws below
// one window of dx, and above it, put the attempt beyond the reach. A band all of whose ordinates are
// beyond it takes none.
std::vector<DrawWindow> effect_reach_windows(const EffectGeometry& g, double centre_x, double centre_y,
                                             double reach_squared) {
    std::vector<DrawWindow> bands(EffectReachBands::kBands, DrawWindow{kDrawValues, 0});
    for (std::size_t k = 0; k < EffectReachBands::kBands; ++k) {
        const double top = offset_of_draw(EffectReachBands::first_of(k), g.height, centre_y);
        const double bottom = offset_of_draw(EffectReachBands::last_of(k), g.height, centre_y);
        const double near = top <= 0 && bottom >= 0 ? 0 : std::min(std::fabs(top), std::fabs(bottom));
        const double near_squared = near * near;
        if (near_squared > reach_squared) continue;
        bands[k] = draw_window_between(
            [&](std::uint64_t m) {
                const double d = offset_of_draw(m, g.width, centre_x);
                return d < 0 && d * d + near_squared > reach_squared;
            },
            [&](std::uint64_t m) {
                const double d = offset_of_draw(m, g.width, centre_x);
                return d > 0 && d * d + near_squared > reach_squared;
            });
    }
    return bands;
}

bool can_place_effect_stone(const EffectClearanceGrid& grid, const ExactHole& hole, std::int64_t clearance) {
    if (hole.x < hole.r || hole.y < hole.r || hole.x > grid.width - hole.r || hole.y > grid.height - hole.r) {
        return false;
    }
    return grid.holes.is_clear(hole, clearance);
}

void insert_effect_stone(EffectClearanceGrid& grid, const ExactHole& hole) { grid.holes.insert(hole); }

std::expected<std::vector<ScatterEffectLayer>, std::string> compose_scatter_layers(const json& base,
                                                                                   const json& geometry,
                                                                                   std::span<const EffectLayer> recipes,
                                                                                   const CancelFlag& cancel) {
    if (recipes.size() > kMaxEffectRecipes) return fail(kEffectSettingsRefused);
    if (recipes.empty()) return std::vector<ScatterEffectLayer>{};
    if (auto checked = check_recipes(recipes); !checked) return std::unexpected(std::move(checked.error()));
    if (auto stop = check_effects_cancelled(cancel); !stop) return std::unexpected(std::move(stop.error()));
    auto g = read_effect_geometry(geometry);
    if (!g) return std::unexpected(std::move(g.error()));

    const json* stones = member(base, "stones");
    if (stones == nullptr || !stones->is_array() || stones->empty() || stones->size() > kMaxEffectBaseStones) {
        return fail(kEffectsNeedCompletedLettering);
    }
    const json* pass = member(member(member(base, "precision57b"), "final"), "pass");
    if (pass == nullptr || !pass->is_boolean() || !pass->get<bool>()) return fail(kEffectBaseNotValidated);

    EffectClearanceGrid grid(g->cell_units, g->width_units, g->height_units);
    auto placed = place_base(base, *g, grid, cancel);
    if (!placed) return std::unexpected(std::move(placed.error()));

    std::size_t total = placed->count;
    std::vector<ScatterEffectLayer> layers;
    layers.reserve(recipes.size());
    KeptReachWindows windows;
    for (const EffectLayer& recipe : recipes) {
        auto layer =
            generate_layer(recipe, LayerRun{*g, grid, cancel, placed->centre_x, placed->centre_y, total, windows});
        if (!layer) return std::unexpected(std::move(layer.error()));
        layers.push_back(std::move(*layer));
    }
    if (auto stop = check_effects_cancelled(cancel); !stop) return std::unexpected(std::move(stop.error()));
    return layers;
}

json write_scatter_effect_layers(std::span<const ScatterEffectLayer> layers) {
    // Each object's members go straight into its map: a brace list first builds every key and value
    // as a two-element array of its own, about a dozen allocations a stone.
    json out = json::array();
    for (const ScatterEffectLayer& layer : layers) {
        json stones = json::array();
        auto& stone_list = stones.get_ref<json::array_t&>();
        stone_list.reserve(layer.stones.size());
        for (const EffectStone& s : layer.stones) {
            json stone = json::object();
            auto& members = stone.get_ref<json::object_t&>();
            members.emplace("x", s.x);
            members.emplace("y", s.y);
            members.emplace("radius", s.radius);
            members.emplace("color", s.color);
            stone_list.push_back(std::move(stone));
        }
        json entry = json::object();
        auto& members = entry.get_ref<json::object_t&>();
        members.emplace("id", layer.id);
        members.emplace("kind", "radial_scatter");
        members.emplace("target", "lettering");
        members.emplace("visible", layer.visible);
        members.emplace("stones", std::move(stones));
        out.get_ref<json::array_t&>().push_back(std::move(entry));
    }
    return out;
}

std::expected<json, std::string> compose_scatter_effect(const json& base, const json& geometry,
                                                        std::span<const EffectLayer> recipes,
                                                        const CancelFlag& cancel) {
    auto layers = compose_scatter_layers(base, geometry, recipes, cancel);
    if (!layers) return std::unexpected(std::move(layers.error()));
    return write_scatter_effect_layers(*layers);
}

}  // namespace corv
