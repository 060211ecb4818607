#pragma once
// The studio's commands: native_unified_catalog (the lettering fonts and Scatter presets the studio
// dialog offers).

#include <expected>
#include <string>

#include "shell/command_table.hpp"
#include "studio_preview/studio_catalog.hpp"

namespace corv {

// The page's embedded files as the studio's stages read them.
StudioAssets embedded_studio_assets();

std::expected<void, std::string> register_studio_commands(CommandTable& table);

}  // namespace corv
