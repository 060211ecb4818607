#pragma once
// The studio's commands: native_unified_catalog (the lettering fonts and Scatter presets the studio
// dialog offers), native_unified_preview (one studio change previewed under the page's token),
// native_unified_cancel (the preview under a token cancelled), native_unified_apply (the kept
// candidate of a preview made project state) and native_unified_adopt_generated (a design the page
// generated made a new session, its Text Studio Scatter effects reviewed first).

#include <expected>
#include <functional>
#include <string>

#include "shell/command_table.hpp"
#include "studio_preview/preview_registry.hpp"
#include "studio_preview/studio_catalog.hpp"

namespace corv {

// The page's embedded files as the studio's stages read them.
StudioAssets embedded_studio_assets();

// What the preview command runs once it has accepted a preview.
using StudioPreviewRunner = std::function<std::expected<StudioPreviewOutcome, std::string>(
    const StudioPreviewTask&, DocumentSessionsState&, LetteringCache&, const CancelFlag&)>;

// run_studio_preview_task on the page's fonts and the program's generation engines.
StudioPreviewRunner program_studio_preview_runner();

std::expected<void, std::string> register_studio_commands(CommandTable& table);
// The same commands with a preview that runs `runner` in place of the program's own.
std::expected<void, std::string> register_studio_commands(CommandTable& table, StudioPreviewRunner runner);

}  // namespace corv
