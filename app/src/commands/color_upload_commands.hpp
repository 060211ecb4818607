#pragma once
// The colour-math profile command and the three synchronous colour upload commands (begin, chunk,
// abort), answered within the dispatcher's call.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_color_upload_commands(CommandTable& table);

}  // namespace corv
