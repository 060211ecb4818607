#pragma once
// The Smart Repair session commands: begin, the base64 and raw uploads, prepare, run, release and
// statistics (the work: repair/smart_repair_sessions).

#include <expected>
#include <string>

#include "common/state_registry.hpp"
#include "shell/command_table.hpp"

namespace corv {

// Rows: native_smart_repair_begin, native_smart_repair_chunk, native_smart_repair_binary,
// native_smart_repair_prepare, native_smart_repair_run, native_smart_repair_release,
// native_smart_repair_stats.
std::expected<void, std::string> register_smart_repair_commands(CommandTable& table);

// The main view started loading a document: the sessions the previous page held can no longer be
// released by anyone, so they are dropped.
void drop_page_smart_repair_sessions(const StateRegistry& states);

}  // namespace corv
