#pragma once
// native_editor_actions_g134: the host side of the editor's Duplicate, Align / distribute and the
// two clean-ups. One action at a time in the whole process, listed in FilledJobs under the page's
// job id so that native_filled_cancel reaches it; nothing is kept and no project touched.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_editor_actions_command(CommandTable& table);

}  // namespace corv
