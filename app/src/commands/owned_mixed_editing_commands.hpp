#pragma once
// native_project_enable_g158: switches an open project to owned (mixed) editing (begin, preview,
// apply, cancel). native_project_sizes_g157: gives the selected stones of a mixed project their own
// stone size (begin, preview, apply, cancel).

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_owned_mixed_editing_commands(CommandTable& table);

}  // namespace corv
