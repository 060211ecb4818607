#pragma once
// native_project_repair_g153: Smart Repair of an open project's stones as an owned job (begin,
// chunk, prepare, run, apply, cancel).

#include <expected>
#include <string>

#include "owned/owned_repair_job.hpp"
#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_owned_repair_command(CommandTable& table);

// The same command with the engine given by the caller (tests replace it).
std::expected<void, std::string> register_owned_repair_command(CommandTable& table, OwnedRepairServices services);

}  // namespace corv
