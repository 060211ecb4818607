#pragma once
// The project commands of the page: create, open, read, edit, save and close a document session.
// Each declares its arguments, hands its work to the blocking pool and answers there; the work
// itself lives in the project area. Sessions belong to the calling web view's label.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

// native_project_create_g142, native_project_open_g139, native_project_read_g139,
// native_project_edit_g139, native_project_save_g139, native_project_close_g139.
std::expected<void, std::string> register_project_commands(CommandTable& table);

}  // namespace corv
