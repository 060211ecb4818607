#pragma once
// The source upload commands: declare an upload, append base64 chunks, large base64 chunks or raw
// bodies, and abort (the work: jobs/source_uploads).

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

// Rows: native_source_upload_begin, native_source_upload_chunk, native_source_upload_binary,
// native_source_upload_abort and native_source_upload_preview_chunk. A begin keeps the declared
// SourcePreparationRequest whole as the upload's declaration.
std::expected<void, std::string> register_source_upload_commands(CommandTable& table);

}  // namespace corv
