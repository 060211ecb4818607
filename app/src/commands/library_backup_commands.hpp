#pragma once
// The library backup's commands: writing the whole library into one archive the user picks, and
// merging such an archive back into the library (the work: library/library_backup_export and
// library/library_backup_restore).

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

// library_backup_export_v1, library_backup_restore_v1.
std::expected<void, std::string> register_library_backup_commands(CommandTable& table);

}  // namespace corv
