#pragma once
// The portrait resource package's commands: the status query, the import from a file and the download.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_portrait_package_commands(CommandTable& table);

}  // namespace corv
