#pragma once
// native_radius_run: the page's check and file products of a mixed-size layout; native_even_plan:
// whether a selected stroke qualifies for Even Spacing and its plan. One blocking task per call
// that needs nothing but its request and keeps nothing afterwards.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_spacing_commands(CommandTable& table);

}  // namespace corv
