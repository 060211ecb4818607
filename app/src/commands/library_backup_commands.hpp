#pragma once
// The library backup's commands: writing the whole library into one archive the user picks (the
// work: library/library_backup_export).

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

// library_backup_export_v1.
std::expected<void, std::string> register_library_backup_commands(CommandTable& table);

}  // namespace corv
