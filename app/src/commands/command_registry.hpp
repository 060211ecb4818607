#pragma once
// The application's command table: every subsystem built so far adds its rows here. A command
// whose subsystem is not built is not in the table and answers "Command {name} not found".

#include <expected>
#include <memory>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<std::shared_ptr<const CommandTable>, std::string> build_command_table();

}  // namespace corv
