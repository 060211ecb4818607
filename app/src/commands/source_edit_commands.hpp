#pragma once
// The source edit commands of the stone editor: open a session that keeps the artwork's ink mask on
// the host, ask whether a proposed edit puts stones onto blank artwork, release the session, and
// report the registry's counters (the work: artwork/source_edit_registry).

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

// native_edit_source_begin, native_edit_source_warning, native_edit_source_release,
// native_edit_source_stats.
std::expected<void, std::string> register_source_edit_commands(CommandTable& table);

}  // namespace corv
