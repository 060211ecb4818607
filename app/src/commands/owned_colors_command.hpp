#pragma once
// native_project_colors_g169: the reviewed-colour job of a retained mixed project (begin, chunk,
// generate, apply, cancel).

#include <expected>
#include <string>

#include "owned/owned_colors_job.hpp"
#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_owned_colors_command(CommandTable& table);

// The same command with hooks given by the caller (tests hold a step; the program registers the one
// above). The command's own clock replaces the services' clock.
std::expected<void, std::string> register_owned_colors_command(CommandTable& table, OwnedColorsServices services);

}  // namespace corv
