#pragma once
// native_manual_preserve and native_manual_workflow: the manual workflow after a regeneration of
// the editor, each call one blocking task that needs nothing but its request.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_manual_commands(CommandTable& table);

}  // namespace corv
