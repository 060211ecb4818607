#pragma once
// The library panel's maintenance commands: the portable copy of one item, the integrity check, the listing of the quarantine's
// recovery copies and the restore of one of them (the work: library/library_portable_export,
// library/library_integrity and library/library_quarantine).

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

// library_export_portable_v1, library_verify_integrity_v1, library_quarantine_list_v1,
// library_quarantine_restore_v1.
std::expected<void, std::string> register_library_maintenance_commands(CommandTable& table);

}  // namespace corv
