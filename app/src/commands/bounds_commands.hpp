#pragma once
// The bounds review commands: a small chunked upload of an imported raster's pixels (begin, chunk,
// abort), the analysis of a finished upload on the blocking pool, and the framing plan (the work:
// artwork/bounds_uploads, bounds_analysis, bounds_framing).

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

// Rows: native_bounds_abort, native_bounds_begin, native_bounds_chunk, native_bounds_finish and
// native_bounds_framing.
std::expected<void, std::string> register_bounds_commands(CommandTable& table);

}  // namespace corv
