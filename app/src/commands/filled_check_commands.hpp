#pragma once
// native_clearance and native_layout_inspect: exact integer spacing answers for the page's cutting
// checks, answered within the dispatcher's call.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_filled_inspection_commands(CommandTable& table);

}  // namespace corv
