// The command record readers: a command's arguments are read with compact byte arrays, a record
// read from a file or a test without them. Every reader must come to the same outcome either way:
// accepted in both, or refused in both with the same reason. The first byte picks the reader; the
// rest is the JSON text.

#include <iterator>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"

#include "artwork/artwork_settings.hpp"
#include "artwork/bounds_analysis.hpp"
#include "artwork/bounds_framing.hpp"
#include "artwork/mask_preparation.hpp"
#include "common/color_bytes.hpp"
#include "common/json_reader.hpp"
#include "spacing/radius_request.hpp"
#include "common/shared_arg_records.hpp"
#include "common/typed_reader.hpp"
#include "fuzz_targets.hpp"
#include "jobs/prepared_identity.hpp"
#include "jobs/prepared_source_request.hpp"
#include "project/color_job_requests.hpp"
#include "project/edit_actions.hpp"
#include "project/layout_requests.hpp"
#include "common/physical_settings.hpp"
#include "project/project_create.hpp"
#include "project/project_requests.hpp"
#include "project/source_settings.hpp"
#include "project/value_sets.hpp"
#include "studio/glyph_params.hpp"
#include "studio/scatter_recipe_reader.hpp"
#include "studio/studio_records.hpp"

namespace corv::fuzz {

namespace {
// The name printed with each broken property of this target.
constexpr std::string_view kName = "command_records";

// Returns only when the property holds, since fuzz_check ends the process otherwise. Code after a
// call may therefore rely on the property, as the dereferences in the target do.
void check(bool holds, std::string_view property) { fuzz_check(holds, kName, property); }

// The outcome of one reader: refused with its reason, or accepted (empty).
using Outcome = std::expected<void, std::string>;
using Reader = Outcome (*)(const nlohmann::json&, RepeatCursor);

// Turns readers with different result types into functions of one signature, so that they fit in
// one table. F is a template argument, not a captured value, which lets each instance convert to a
// plain Reader pointer. The value read is dropped: two readings that are both accepted but hold
// different values count as the same outcome.
template <auto F>
Outcome outcome(const nlohmann::json& v, RepeatCursor at) {
    auto r = F(v, at);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// The position in this table is the reader's number, taken as the first byte modulo the table's
// size. With these 70 entries, bytes 0 and 70 both pick read_u64, and byte 72 picks read_u32.
// Adding, removing or moving an entry changes which reader a stored input runs. One byte reaches
// at most 256 entries.
constexpr Reader kReaders[] = {
    outcome<read_u64>, outcome<read_usize>, outcome<read_u32>, outcome<read_i64>, outcome<read_string>,
    outcome<read_bool>, outcome<read_optional_u64>, outcome<read_optional_f64>, outcome<read_u8>, outcome<read_f64>, outcome<read_u8_sequence>, outcome<read_u64_sequence>,
    outcome<read_string_sequence>, outcome<read_any_sequence>, outcome<read_any_json>,
    outcome<read_chunk_variant>, outcome<read_run_variant>, outcome<read_repair_action>, outcome<read_edit_identity>,
    outcome<read_edit_stone>, outcome<read_edit_change>, outcome<read_edit_changes>, outcome<read_source_edit_identity>,
    outcome<read_identity_proof>, outcome<read_radius_request>, outcome<read_color_byte_field>,
    outcome<read_prepared_identity>, outcome<read_repair_identity>,
    outcome<read_color_analysis_request>, outcome<read_final_policy>, outcome<read_project_edit>,
    outcome<read_outline_request>, outcome<read_color_selection_request>, outcome<read_glyph_begin>,
    outcome<read_sizes_begin>, outcome<read_move_begin>, outcome<read_physical_options>, outcome<read_style_physical>,
    outcome<read_editor_physical>, outcome<read_sized_physical>, outcome<read_spaced_physical>,
    outcome<read_portrait_physical>, outcome<read_new_project_request>, outcome<read_color_options>,
    outcome<read_footprint_options>, outcome<read_footprint_points>, outcome<read_editor_points>,
    outcome<read_source_settings>, outcome<read_source_preparation_request>, outcome<read_studio_raster>,
    outcome<read_mask_request>, outcome<read_framing_request>, outcome<read_bounds_declaration>,
    outcome<read_artwork_setting_intent>, outcome<read_stone_size_name>, outcome<read_portrait_stone_size>,
    outcome<read_spacing_preset>, outcome<read_color_origin>, outcome<read_conversion_mode>, outcome<read_foreground>,
    outcome<read_outline_color>, outcome<read_boolean_setting>, outcome<read_text_overlap>,
    outcome<read_footprint_point>, outcome<read_editor_point>,
    outcome<read_studio_intent>, outcome<read_composition>, outcome<read_effect_layers>, outcome<read_glyph_params>,
    outcome<read_scatter_recipe>,
};
}  // namespace

void command_records_target(Input input) {
    // Without a first byte there is no reader to pick, and size() - 1 below would wrap around. A
    // single byte goes on, with an empty text.
    if (input.empty()) return;
    const Reader reader = kReaders[input[0] % std::size(kReaders)];
    const std::string_view text(reinterpret_cast<const char*>(input.data() + 1), input.size() - 1);

    auto plain = read_json(text);
    // The two compact readings differ in one option: a minimum of 1 element here, the default
    // minimum in the one below.
    JsonReadOptions small;
    small.compact_byte_arrays = true;
    small.byte_array_min_elements = 1;
    auto compact = read_json(text, small);
    auto as_arguments = read_json(text, {.compact_byte_arrays = true});
    // Besides testing the three readings, this makes the later dereferences of compact and
    // as_arguments valid: once plain holds a value, so do they.
    check(plain.has_value() == compact.has_value() && plain.has_value() == as_arguments.has_value(),
          "compact byte arrays change no acceptance");
    if (!plain) return;

    // Owns what the second cursor points into, so it has to outlive the loop.
    const auto repeats = scan_repeated_members(text);
    // Each reader runs with an empty cursor and with one that knows the text's repeated members.
    // The expected outcome is taken anew for each cursor, so a difference can come only from the
    // form of the arrays.
    for (const RepeatCursor at : {RepeatCursor{}, RepeatCursor(repeats.get())}) {
        const Outcome expected = reader(*plain, at);
        for (const nlohmann::json* v : {&*compact, &*as_arguments}) {
            const Outcome got = reader(*v, at);
            check(got.has_value() == expected.has_value(), "a reader accepts compact byte arrays as the arrays");
            // Reading expected.error() is valid here because the check above has shown that both
            // sides were refused.
            if (!got) check(got.error() == expected.error(), "a reader refuses compact byte arrays with the same reason");
        }
    }
}

}  // namespace corv::fuzz
