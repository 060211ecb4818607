#pragma once
// native_radius_run: the page's check and file products of a mixed-size layout, one blocking task
// per call that needs nothing but its request and keeps nothing afterwards.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_spacing_commands(CommandTable& table);

}  // namespace corv
