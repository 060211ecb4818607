/*
 * Reads a recipe object, and the custom sizes nested in it, through one table per record that ties
 * each member to its name, its field and its value reader. The public functions only hand the
 * value and its cursor to these tables. The recipe table calls back into the custom size reader
 * for its list, so a bad size refuses the recipe as a whole.
 */
#include "studio/scatter_recipe_reader.hpp"

#include <cstdint>

#include "common/json.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// Reads through the 64-bit reader and narrows afterwards. The wider reader's own message is
// dropped, so a refusal names i32, the width the recipe field really has.
std::expected<std::int32_t, std::string> read_i32(const json& v, RepeatCursor at) {
    auto x = read_i64(v, at);
    if (!x) {
        // An integer beyond 64 bits is out of range for 32 bits too; keep the narrower expectation.
        if (v.is_number_unsigned()) return std::unexpected(invalid_value(v, "i32"));
        return std::unexpected(invalid_type(v, "i32"));
    }
    // A number that fits 64 bits can still be too wide here: 2147483647 passes, 3000000000 is
    // refused as a value and not as a type. Without this check the cast below would change the
    // number.
    if (*x < INT32_MIN || *x > INT32_MAX) return std::unexpected(invalid_value(v, "i32"));
    return static_cast<std::int32_t>(*x);
}

// `label` may be missing by name, yet it comes first, so the array form needs all 3 values: ["",
// 1.5, 2] reads, [1.5, 2] does not.
const RecordDecl<ScatterCustomSize, 3> kCustomSizeDecl{
    "ScatterCustomSize",
    {field<&ScatterCustomSize::label, read_string>("label", false),
     field<&ScatterCustomSize::radius_mm, read_f64>("radius_mm"), field<&ScatterCustomSize::weight, read_f64>("weight")},
    3,
    RecordForm::Struct,
    false};

using R = ScatterRecipe;
// The order of the fields is also the order of the array form, so a member inserted in the middle
// shifts the meaning of each value after it. The 2 is the shortest array taken, `id` and `preset`;
// the closing false lets members with other names pass.
const RecordDecl<ScatterRecipe, 37> kRecipeDecl{
    "ScatterRecipe",
    {field<&R::id, read_string>("id"),
     field<&R::preset, read_string>("preset"),
     field<&R::seed, read_u64>("seed", false),
     field<&R::color_seed, read_u64>("color_seed", false),
     field<&R::color1, read_string>("color1", false),
     field<&R::color2, read_string>("color2", false),
     field<&R::color3, read_optional_string>("color3", false),
     field<&R::palette, read_string_sequence>("palette", false),
     field<&R::size_mode, read_string>("size_mode", false),
     field<&R::custom_sizes, read_scatter_custom_sizes>("custom_sizes", false),
     field<&R::target_count, read_u64>("target_count", false),
     field<&R::density, read_f64>("density", false),
     field<&R::band_mm, read_f64>("band_mm", false),
     field<&R::standoff_mm, read_f64>("standoff_mm", false),
     field<&R::falloff, read_f64>("falloff", false),
     field<&R::falloff_mode, read_string>("falloff_mode", false),
     field<&R::exterior_only, read_bool>("exterior_only", false),
     field<&R::gap_mm, read_f64>("gap_mm", false),
     field<&R::curvature_gain, read_f64>("curvature_gain", false),
     field<&R::use_optical_clearance, read_bool>("use_optical_clearance", false),
     field<&R::direction_deg, read_f64>("direction_deg", false),
     field<&R::direction_strength, read_f64>("direction_strength", false),
     field<&R::taper_strength, read_f64>("taper_strength", false),
     field<&R::homophily_penalty, read_f64>("homophily_penalty", false),
     field<&R::relax_iters, read_i32>("relax_iters", false),
     field<&R::solver, read_string>("solver", false),
     field<&R::text_mode, read_bool>("text_mode", false),
     field<&R::delicate_text, read_bool>("delicate_text", false),
     field<&R::cx_mm, read_f64>("cx_mm", false),
     field<&R::cy_mm, read_f64>("cy_mm", false),
     field<&R::motif_size_mm, read_f64>("motif_size_mm", false),
     field<&R::angle_deg, read_f64>("angle_deg", false),
     field<&R::auto_place, read_bool>("auto_place", false),
     field<&R::accent_quiet_mm, read_f64>("accent_quiet_mm", false),
     field<&R::outer_whisper, read_bool>("outer_whisper", false),
     field<&R::ring_suppression, read_bool>("ring_suppression", false),
     field<&R::protect_large_anchors, read_bool>("protect_large_anchors", false)},
    2,
    RecordForm::Struct,
    false};

}  // namespace

std::expected<ScatterRecipe, std::string> read_scatter_recipe(const json& v, RepeatCursor at) {
    return kRecipeDecl.read(v, at);
}

std::expected<std::vector<ScatterCustomSize>, std::string> read_scatter_custom_sizes(const json& v, RepeatCursor at) {
    return read_sequence_of<ScatterCustomSize>(v, at,
                                               [](const json& e, RepeatCursor c) { return kCustomSizeDecl.read(e, c); });
}

}  // namespace corv
