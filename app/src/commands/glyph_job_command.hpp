#pragma once
// native_project_glyph_g165: the owned glyph job of an open project (begin, chunk, metrics,
// generate, apply, cancel).

#include <expected>
#include <string>

#include "owned/owned_glyph_job.hpp"
#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_glyph_job_command(CommandTable& table);

// The same command with the pipeline and preparation given by the caller (tests hold or replace a
// stage; the program registers the one above).
std::expected<void, std::string> register_glyph_job_command(CommandTable& table, GlyphJobServices services);

}  // namespace corv
