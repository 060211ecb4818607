#pragma once
// The page's file commands: `pick_file` opens the file the user chose in the open dialog and gives
// the page a file grant, `read_selected` returns the granted file's bytes and uses the grant up,
// and `save_file` writes a raw body under the name the user confirms in the save dialog (the work:
// shell/file_grants).

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

// pick_file, read_selected, save_file.
std::expected<void, std::string> register_file_commands(CommandTable& table);

}  // namespace corv
