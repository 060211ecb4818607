#pragma once
// The prepared-source commands: finishing a source upload into a prepared source, releasing it, and
// the registry status.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_prepared_commands(CommandTable& table);

}  // namespace corv
