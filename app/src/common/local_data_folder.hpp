#pragma once
// The application's local data folder (the platform's per-user application data), which the
// library, the collection cache and the portrait packages live in.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corv {

// $XDG_DATA_HOME (when set to an absolute path) or ~/.local/share, joined with `identifier`.
std::expected<std::filesystem::path, std::string> local_data_folder(std::string_view identifier);

}  // namespace corv
