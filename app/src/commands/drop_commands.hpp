#pragma once
// The drop context commands: release one retained drop context, clear them all, and the registry's
// statistics.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_drop_commands(CommandTable& table);

}  // namespace corv
