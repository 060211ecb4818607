#pragma once
// The library's intake commands: saving the open session's project or a project the page
// serialised itself into My Library, and importing picked files or a whole folder (the work:
// library/library_save and library/library_import).

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

// library_save_session_v1, library_save_ordinary_v1, library_import_files_v1, library_import_folder_v1.
std::expected<void, std::string> register_library_intake_commands(CommandTable& table);

}  // namespace corv
