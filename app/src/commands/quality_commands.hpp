#pragma once
// The artwork quality check commands: the chunked upload of the page's preview (begin, chunk,
// abort), the check of a finished upload on the blocking pool, and the preview metadata (the work:
// artwork/quality_uploads and artwork/quality_metadata, measured by quality/preview_measurements).

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

// Rows: native_quality_abort, native_quality_begin, native_quality_chunk, native_quality_finish and
// native_quality_metadata.
std::expected<void, std::string> register_quality_commands(CommandTable& table);

}  // namespace corv
