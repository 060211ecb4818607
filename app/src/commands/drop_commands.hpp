#pragma once
// The drop commands: open a retained drop context and ask it where dragged stones may land, release
// one, clear them all, the registry's statistics, and the stateless validation of one drop.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_drop_commands(CommandTable& table);

}  // namespace corv
