#pragma once
// The edit commands: open a retained edit context on a layout and its selection, check proposed
// changes against it exactly, release one, clear them all, and the registry's statistics.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_edit_commands(CommandTable& table);

}  // namespace corv
