#pragma once
// native_filled_cancel: raises the cancel flag listed under a job id in `FilledJobs`.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_filled_cancel_command(CommandTable& table);

}  // namespace corv
