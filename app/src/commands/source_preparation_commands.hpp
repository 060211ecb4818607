#pragma once
// The source preparation commands: finishing a source upload into both packed masks, finishing it
// into one preview mask, preparing a whole source sent in one call, the one-call mask preparation
// and the import advisory over a finished upload (the work: artwork/source_upload_finish,
// source_preparation, mask_preparation, import_policy). A finish takes its upload out before the
// work starts and unlists its job after the work ends, whatever the outcome.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

// Rows: native_source_upload_finish, native_source_preview_finish, native_source_prepare,
// native_mask_prepare and native_import_policy_finish.
std::expected<void, std::string> register_source_preparation_commands(CommandTable& table);

}  // namespace corv
