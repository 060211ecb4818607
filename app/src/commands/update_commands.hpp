#pragma once
// The update commands: the check, the preparation and the restart (asynchronous, at most one at a
// time, their work on the blocking pool), and the installed version, the release notes and the
// start-up preference (synchronous). Every failure is the {code, message} value.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_update_commands(CommandTable& table);

}  // namespace corv
