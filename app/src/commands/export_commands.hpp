#pragma once
// The export commands: native_project_export_g150 (layout SVG, stone bill CSV, PNG, cut-test cards,
// aligned materials) and native_project_tiles_g151 (the tile package) save a session's committed
// layout where the user chooses; native_cutter_plan plans a layout onto a cutting machine's sheets;
// native_svg_decimal_inspect checks a cutting SVG's circles exactly on their decimal texts.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_export_commands(CommandTable& table);

}  // namespace corv
