#pragma once
// native_project_generation_g143: the owned generation job of an open project (begin,
// begin_configured, chunk, generate, apply, cancel).

#include <expected>
#include <string>

#include "owned/owned_generation_job.hpp"
#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_owned_generation_command(CommandTable& table);

// The same command with the engines and apply step given by the caller (tests hold or replace a
// stage; the program registers the one above).
std::expected<void, std::string> register_owned_generation_command(CommandTable& table,
                                                                   OwnedGenerationServices services);

}  // namespace corv
