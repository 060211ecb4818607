#pragma once
// The storage folders the setup step prepares: the application's local data folder and, inside it,
// the personal library root with its blob and thumbnail folders and the collection cache.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/library_folder.hpp"
#include "common/local_data_folder.hpp"

namespace corv {

// Creates R with mode 0700 (the library is private to its user), then, in order and with missing
// parents, R/blobs, R/thumbs, R/collection_cache/thumbs and
// R/collection_cache/assets where R = data_folder/PersonalLibrary; stops at the first failure with
// that folder's sentence followed by the system's description. Returns R.
std::expected<std::filesystem::path, std::string> prepare_library_folders(const std::filesystem::path& data_folder);

}  // namespace corv
