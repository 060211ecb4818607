/*
 * Builds the application's command table by passing one table through a fixed list of registration
 * functions. Each function adds its own rows and reports success or an error, and the first error
 * ends the build in place of a partly filled table. On success the caller gets shared ownership of
 * a table it can read but not change. A new registration function needs both its include and an
 * entry in the list, while a row added inside an existing function needs no change here.
 */
#include "commands/command_registry.hpp"

#include "commands/artwork_import_command.hpp"
#include "commands/bounds_commands.hpp"
#include "commands/color_edit_commands.hpp"
#include "commands/color_upload_commands.hpp"
#include "commands/close_command.hpp"
#include "commands/drop_commands.hpp"
#include "commands/edit_commands.hpp"
#include "commands/editor_actions_command.hpp"
#include "commands/export_commands.hpp"
#include "commands/file_commands.hpp"
#include "commands/filled_cancel_command.hpp"
#include "commands/filled_check_commands.hpp"
#include "commands/glyph_job_command.hpp"
#include "commands/lettering_commands.hpp"
#include "commands/library_backup_commands.hpp"
#include "commands/library_commands.hpp"
#include "commands/library_item_commands.hpp"
#include "commands/library_maintenance_commands.hpp"
#include "commands/collection_commands.hpp"
#include "commands/portrait_generate_command.hpp"
#include "commands/owned_portrait_command.hpp"
#include "commands/portrait_package_commands.hpp"
#include "commands/local_detail_commands.hpp"
#include "commands/manual_commands.hpp"
#include "commands/move_gesture_command.hpp"
#include "commands/palette_nearest_command.hpp"
#include "commands/owned_colors_command.hpp"
#include "commands/owned_generation_command.hpp"
#include "commands/owned_image_command.hpp"
#include "commands/owned_mixed_editing_commands.hpp"
#include "commands/owned_repair_command.hpp"
#include "commands/owned_stones_command.hpp"
#include "commands/precision_upload_commands.hpp"
#include "commands/prepared_commands.hpp"
#include "commands/project_commands.hpp"
#include "commands/quality_commands.hpp"
#include "commands/source_edit_commands.hpp"
#include "commands/source_preparation_commands.hpp"
#include "commands/smart_repair_commands.hpp"
#include "commands/source_upload_commands.hpp"
#include "commands/spacing_commands.hpp"
#include "commands/studio_commands.hpp"
#include "commands/text_object_commands.hpp"
#include "commands/update_commands.hpp"

namespace corv {

// The table can be changed only while this function runs: the registration functions receive a
// plain reference, and the result points to const. Every call starts from an empty table and
// repeats all registrations, so two calls give two independent tables. The error string comes from
// the registration that failed and is passed on without any added context.
std::expected<std::shared_ptr<const CommandTable>, std::string> build_command_table() {
    // Held by shared_ptr from the start, so the finished table can be handed out without being
    // copied or moved. The list below stores plain function pointers of a single signature, so a
    // registration is given nothing but the table, and a function with another signature will not
    // compile.
    auto table = std::make_shared<CommandTable>();
    using Registration = std::expected<void, std::string> (*)(CommandTable&);
    // In subsystem order; each owner's rows come from its own registration function.
    const Registration registrations[] = {
        &register_close_command,           // subsystem 1
        &register_file_commands,           // subsystem 1
        &register_project_commands,        // subsystem 4
        &register_prepared_commands,       // subsystem 2
        &register_source_upload_commands,  // subsystem 5 (upload protocol of subsystem 2)
        &register_artwork_import_command,  // subsystem 5
        &register_bounds_commands,         // subsystem 5
        &register_source_preparation_commands,  // subsystem 5
        &register_source_edit_commands,           // subsystem 5
        &register_local_detail_commands,          // subsystem 5
        &register_precision_upload_commands,  // subsystem 11
        &register_filled_cancel_command,   // subsystem 12
        &register_filled_inspection_commands,  // subsystem 12
        &register_palette_nearest_command,     // subsystem 12
        &register_export_commands,         // subsystem 14
        &register_color_upload_commands,   // subsystem 15
        &register_color_edit_commands,     // subsystem 17
        &register_owned_colors_command,    // subsystem 17
        &register_quality_commands,        // subsystem 18
        &register_drop_commands,           // subsystem 19
        &register_edit_commands,           // subsystem 19
        &register_manual_commands,         // subsystem 19
        &register_spacing_commands,        // subsystem 20
        &register_smart_repair_commands,   // subsystem 21
        &register_owned_generation_command,  // subsystem 22
        &register_owned_image_command,       // subsystem 22
        &register_move_gesture_command,      // subsystem 22
        &register_owned_mixed_editing_commands,  // subsystems 22 and 23
        &register_owned_stones_command,      // subsystem 23
        &register_owned_repair_command,      // subsystem 23
        &register_editor_actions_command,    // subsystem 23
        &register_lettering_commands,        // subsystem 24
        &register_glyph_job_command,         // subsystem 26
        &register_text_object_commands,      // subsystem 26
        &register_studio_commands,           // subsystem 29
        &register_portrait_generate_command, // subsystem 31
        &register_portrait_package_commands, // subsystem 31
        &register_owned_portrait_command,    // subsystem 31
        &register_library_intake_commands,   // subsystem 32
        &register_library_item_commands,     // subsystem 32
        &register_library_maintenance_commands,  // subsystem 32
        &register_library_backup_commands,   // subsystem 32
        &register_collection_commands,       // subsystem 33
        &register_update_commands,           // subsystem 34
    };
    // Follows the order of the list, so rows from earlier functions are already in the table when
    // a later one adds its own. If an add is refused because of a row that is already there, the
    // error therefore comes from the later function, and reordering the list can change which one
    // reports it.
    for (Registration registration : registrations) {
        // Stops at the first failure. If the second entry failed, the remaining functions would
        // not be called, and the rows added by the first would be dropped together with the local
        // table.
        if (auto added = registration(*table); !added) return std::unexpected(std::move(added.error()));
    }
    // Reached only when every registration has succeeded. The conversion makes the table read-only
    // for its holders, and the move hands over the local pointer's ownership instead of adding a
    // second owner.
    return std::shared_ptr<const CommandTable>(std::move(table));
}

}  // namespace corv
