#pragma once
// native_project_stones_g154: Repair Stones, one stone edit of an open project as an owned job
// (begin, chunk, preview, apply, cancel).

#include <expected>
#include <string>

#include "owned/owned_stones_job.hpp"
#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_owned_stones_command(CommandTable& table);

// The same command with the checks given by the caller (tests replace one).
std::expected<void, std::string> register_owned_stones_command(CommandTable& table, OwnedStonesServices services);

}  // namespace corv
