#pragma once
// Radial Scatter effects around a finished lettering design: up to four effect layers whose holes
// are drawn from each recipe's own seeded stream and placed on the 0.0001 mm grid, clear of the
// lettering and of each other by exact integer tests. The same base, geometry and recipes always
// give the same holes. Nothing is changed; the result is a new JSON array or one sentence.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/exact_hole_grid.hpp"
#include "common/job_registry.hpp"
#include "common/splitmix64.hpp"
#include "studio/studio_records.hpp"

namespace corv {

inline constexpr std::string_view kEffectSettingsRefused = "Unsupported or duplicate effect settings.";
inline constexpr std::string_view kEffectsCancelled = "Effects preview cancelled.";
inline constexpr std::string_view kEffectsNeedCompletedLettering = "Effects require a completed native lettering preview.";
inline constexpr std::string_view kEffectBaseNotValidated = "The native base design did not pass physical validation.";
inline constexpr std::string_view kEffectBaseOffGrid = "The base cannot accept effects at the required cutting precision.";
inline constexpr std::string_view kInvalidGeometryField = "Invalid preview geometry field ";

inline constexpr std::size_t kMaxEffectRecipes = 4;
inline constexpr std::size_t kMaxEffectBaseStones = 50'000;
inline constexpr std::size_t kMaxEffectDesignHoles = 50'000;  // base and effects together
inline constexpr std::size_t kMaxEffectLayerHoles = 20'000;

// A number member within [low, high] (inclusive; any JSON number kind, taken as a double), else
// "Invalid preview geometry field " followed directly by the key, with no full stop. A value that is
// not an object has no members.
std::expected<double, std::string> read_geometry_number(const nlohmann::json& object, std::string_view key,
                                                        double low, double high);

// Nothing, or "Effects preview cancelled." once the flag is raised. A null flag is never raised.
std::expected<void, std::string> check_effects_cancelled(const CancelFlag& cancel);

// The geometry's values and what the composition derives from them (millimetres unless in units).
struct EffectGeometry {
    double width = 0;
    double height = 0;
    double diameter = 0;
    double hole_extra = 0;
    double gap = 0;
    double space_x = 0;
    double space_y = 0;
    double base_hole_radius = 0;
    double minimum_bridge = 0;
    double base_clearance = 0;
    double effect_clearance = 0;
    std::int64_t width_units = 0;
    std::int64_t height_units = 0;
    std::int64_t cell_units = 0;
    std::uint64_t attempts_per_effect = 0;
};

// Reads width, height, diameter, holeExtra, gap, spaceX and spaceY in that order (the first
// refusal is the geometry-field sentence) and derives the clearances, the canvas and the cell.
std::expected<EffectGeometry, std::string> read_effect_geometry(const nlohmann::json& geometry);

// round(v x 10000) half away from zero: a millimetre value as whole 0.0001 mm units.
std::int64_t effect_units(double mm);

// For each band of an attempt's second draws (their top eight bits), the window of first draws that
// an attempt around (centre_x, centre_y) must fall in to come within reach: every attempt whose
// offsets, by the loop's own steps, square and sum to at most reach_squared falls inside.
std::vector<DrawWindow> effect_reach_windows(const EffectGeometry& g, double centre_x, double centre_y,
                                             double reach_squared);

// The exact spacing index shared by the base and every effect layer: holes filed by cell, and the
// canvas they must stay inside (W x H units).
struct EffectClearanceGrid {
    ExactHoleGrid holes;
    std::int64_t width = 0;
    std::int64_t height = 0;

    EffectClearanceGrid(std::int64_t cell_units, std::int64_t width_units, std::int64_t height_units)
        : holes(cell_units, width_units, height_units), width(width_units), height(height_units) {}
};

// True when the hole lies inside the canvas (at least its radius from every edge) and keeps
// `clearance` units to every filed hole; a hole exactly at the clearance is allowed.
bool can_place_effect_stone(const EffectClearanceGrid& grid, const ExactHole& hole, std::int64_t clearance);
void insert_effect_stone(EffectClearanceGrid& grid, const ExactHole& hole);

struct EffectStone {
    double x = 0;       // mm
    double y = 0;       // mm
    double radius = 0;  // 1.1, 1.5 or 2.0 mm
    std::string color;  // the recipe's colour or secondary, as given

    bool operator==(const EffectStone&) const = default;
};

struct ScatterEffectLayer {
    std::string id;
    bool visible = false;
    std::vector<EffectStone> stones;  // in placement order

    bool operator==(const ScatterEffectLayer&) const = default;
};

// The layers of the recipes, one per recipe in order, around `base` ({`stones`: [{x, y}, ...],
// `precision57b`: {`final`: {`pass`: true}}}) within `geometry`. No recipes give no layers at once,
// whatever the base and geometry. Failures: the sentences above, and the geometry-field sentence for
// a geometry member or a base stone's `x` or `y`.
std::expected<std::vector<ScatterEffectLayer>, std::string> compose_scatter_layers(
    const nlohmann::json& base, const nlohmann::json& geometry, std::span<const EffectLayer> recipes,
    const CancelFlag& cancel);

// Each layer as {id, kind "radial_scatter", target "lettering", visible, stones: [{x, y, radius,
// color}]}.
nlohmann::json write_scatter_effect_layers(std::span<const ScatterEffectLayer> layers);

// compose_scatter_layers written as its JSON array (the reply member "effectLayers").
std::expected<nlohmann::json, std::string> compose_scatter_effect(const nlohmann::json& base,
                                                                  const nlohmann::json& geometry,
                                                                  std::span<const EffectLayer> recipes,
                                                                  const CancelFlag& cancel);

}  // namespace corv
