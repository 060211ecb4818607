#pragma once
// The page's artwork import into an open project: `native_project_import_image_g147` takes the
// image the user just picked (by its file grant) and makes it the project's artwork source in one
// undoable edit. The argument is read and the grant, session and job checked here, on the command
// thread; reading, decoding and the commit run on the blocking pool (artwork/project_image_import).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "artwork/project_image_import.hpp"
#include "common/command_table.hpp"
#include "common/typed_reader.hpp"

namespace corv {

struct Files;

inline constexpr const char* kArtworkGrantUnavailable = "Native artwork grant unavailable";

// The `request` argument {session, revision, grant, jobId}, or the same four values as an array.
std::expected<ImageImportRequest, std::string> read_image_import_request(const nlohmann::json& v,
                                                                         RepeatCursor at = {});

// Takes the picked image out of `files`: an unusable lock gives kArtworkGrantUnavailable, another
// grant id "File grant expired; select it again" (the grant then stays).
TakeFileGrant artwork_grant_taker(std::shared_ptr<Files> files);

// native_project_import_image_g147.
std::expected<void, std::string> register_artwork_import_command(CommandTable& table);

}  // namespace corv
