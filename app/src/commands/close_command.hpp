#pragma once
// confirm_main_window_close_rr15: the page's confirmation that the main window may close.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_close_command(CommandTable& table);

}  // namespace corv
