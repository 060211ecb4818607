#pragma once
// Reading the interface folder that becomes the embedded asset table (used at build time by the
// generator and by its tests).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corv {

struct AssetFile {
    std::string key;    // "/" + path relative to the folder, forward slashes
    std::string bytes;  // the file's content as stored on disk
};

// Every regular file below `folder`, sorted by key. Links, sockets and other non-regular entries
// are refused so that nothing outside the folder can slip into the program.
std::expected<std::vector<AssetFile>, std::string> collect_asset_files(const std::filesystem::path& folder);

// One file the build adds from outside the folder, given as "KEY=FILE" (KEY starting with "/"; a
// system file such as a font from Debian's packages, which may be reached through a link).
std::expected<AssetFile, std::string> read_extra_asset(std::string_view argument);

// Sorts by key; names the first key found twice, or answers an empty text.
std::string sort_asset_files(std::vector<AssetFile>& files);

// The hash source of every ".js" entry, sorted by text.
std::vector<std::string> script_hash_list(const std::vector<AssetFile>& files);

// Why an HTML page cannot be served under the policy (an inline script or style element, a style
// attribute or an inline event handler), or an empty text when it is clean.
std::string inline_content_problem(const std::string& html);

}  // namespace corv
