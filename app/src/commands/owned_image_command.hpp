#pragma once
// native_project_image_g160: the owned image job of an open mixed project (begin, begin_current,
// chunk, generate, apply, cancel).

#include <expected>
#include <string>

#include "owned/owned_image_job.hpp"
#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_owned_image_command(CommandTable& table);

// The same command with the image generation step given by the caller (tests hold or replace it;
// the program registers the one above).
std::expected<void, std::string> register_owned_image_command(CommandTable& table, OwnedImageServices services);

}  // namespace corv
