#pragma once
// One scatter run: new stones drawn around a field's shape (or around a motif centre) by a seeded
// stream, on the 0.0001 mm grid, each keeping the recipe's gap exactly from every stone it must
// keep clear of and from every stone placed before it.
//
// Of the recipe, the run reads `preset` (its category), `seed`, `density`, `band_mm`, `falloff`,
// `falloff_mode`, `size_mode`, `gap_mm`, `palette` (or the three colours), `direction_deg`,
// `direction_strength`, `cx_mm`, `cy_mm` and `exterior_only`. `id`, `text_mode` and `auto_place` are
// accepted and change nothing: a lettering field is told by its outline. The other members (custom
// sizes, target count, standoff, curvature, optical clearance, taper, homophily, relaxation, solver,
// delicate text, motif size and angle, accent quiet zone, whisper, ring suppression, anchor
// protection, colour seed) have no meaning here. Motif shapes are not drawn: a motif preset scatters
// radially around its motif centre.

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/job_registry.hpp"
#include "scatter/scatter_field.hpp"
#include "scatter/scatter_recipe.hpp"
#include "scatter/scatter_stone.hpp"

namespace corv {

// At most this many new stones per run (a design holds no more).
inline constexpr std::size_t kMaxScatterStones = 50'000;

struct ScatterRun {
    std::vector<ScatterStone> stones;  // in placement order; ordinal = index
    double elapsed_ms = 0;
};

// Failures: "Unknown Scatter preset."; "Unsupported Scatter recipe." (a size or falloff mode outside
// the lists, an area side not finite or not within 0..10,000 mm, a negative gap, a number of the
// recipe or of a stone to keep clear of that is not finite, a negative stone radius); "cancelled".
std::expected<ScatterRun, std::string> run_scatter(const ScatterField& field, const ScatterRecipe& recipe,
                                                   std::span<const ScatterStone> keep_clear,
                                                   std::span<const ScatterStone> also_clear, const CancelFlag& cancel);

}  // namespace corv
