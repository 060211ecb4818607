#pragma once
// The project commands of the page: create, open, read, edit, save and close a document session.
// Each reads its arguments here, hands its work to the blocking pool and answers there; the work
// itself lives in the project area. Sessions belong to the calling web view's label.

#include <expected>
#include <string>
#include <string_view>

#include "common/command_table.hpp"
#include "project/project_save.hpp"
#include "shell/file_dialogs.hpp"

namespace corv {

// The owner text of every project session: the label of the one web view that can call commands.
std::string_view project_owner_text();

// The save dialog of the main window for `default_name`, then the extension check of the chosen
// path; nothing when the user cancelled.
std::expected<std::optional<SaveDestination>, std::string> choose_project_save_destination(
    FileDialogFacility* dialogs, std::string_view default_name, std::string_view extension);

// native_project_create_g142, native_project_open_g139, native_project_read_g139,
// native_project_edit_g139, native_project_save_g139, native_project_close_g139.
std::expected<void, std::string> register_project_commands(CommandTable& table);

}  // namespace corv
