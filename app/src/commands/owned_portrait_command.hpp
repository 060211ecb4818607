#pragma once
// native_project_portrait_g258: the owned portrait job of an open project (begin, chunk, generate,
// apply, cancel).

#include <expected>
#include <string>

#include "owned/owned_portrait_job.hpp"
#include "shell/command_table.hpp"

namespace corv {

// The program's command: the checked portrait from the package installed under the portrait jobs
// state's package settings.
std::expected<void, std::string> register_owned_portrait_command(CommandTable& table);

// The same command with the generation services given by the caller (tests replace the installed
// package and the engine; the clock is always the command's own).
std::expected<void, std::string> register_owned_portrait_command(CommandTable& table, OwnedPortraitServices services);

}  // namespace corv
