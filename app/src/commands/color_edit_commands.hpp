#pragma once
// native_color_policy_g136, native_manual_color_g140 and native_palette_remap: the page's colour
// edits that move no stone. The first two run one action at a time in the whole process, each run
// listed in FilledJobs under the page's job id so that native_filled_cancel reaches it; the remap
// needs no state and may run beside others.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_color_edit_commands(CommandTable& table);

}  // namespace corv
