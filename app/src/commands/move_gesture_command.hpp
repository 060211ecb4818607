#pragma once
// native_project_move_g141: live move gestures of an open project (begin, preview, drop, cancel).
// The gestures live beside the sessions; this command checks the caller's claim on one before each
// step and hands the work to the project authority's gesture jobs.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_move_gesture_command(CommandTable& table);

}  // namespace corv
