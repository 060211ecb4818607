#pragma once
// native_palette_nearest: the allowed palette colour nearest to a source colour, answered within the
// dispatcher's call.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_palette_nearest_command(CommandTable& table);

}  // namespace corv
