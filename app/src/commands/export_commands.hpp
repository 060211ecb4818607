#pragma once
// native_project_export_g150: the layout SVG, stone bill CSV, PNG, cut-test cards or aligned
// materials of a session's committed layout, saved where the user chooses.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_export_commands(CommandTable& table);

}  // namespace corv
