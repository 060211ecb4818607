#pragma once
// The page's artwork import into an open project: `native_project_import_image_g147` takes the
// image the user just picked (by its file grant) and makes it the project's artwork source in one
// undoable edit. The grant, session and job are checked on the command thread; reading, decoding
// and the commit run on the blocking pool (artwork/project_image_import).

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

// native_project_import_image_g147.
std::expected<void, std::string> register_artwork_import_command(CommandTable& table);

}  // namespace corv
