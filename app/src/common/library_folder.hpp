#pragma once
// The personal library's folder as every writer of user-chosen files sees it. Only the library
// writes there: a file the user saved into it could replace its catalog, its lock or a stored file,
// the library's only copy of the user's designs.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corv {

// The library's folder inside the application's local data folder.
inline constexpr std::string_view kLibraryRootName = "PersonalLibrary";

// Whether a file the user chose to write at `destination` would land in the library's own folder
// `root` or below it, its folder (and the library's) judged through links as far as it exists. A
// link standing at the destination itself does not count: a save replaces the link, never what it
// points at. An empty root guards nothing.
bool is_inside_library_folder(const std::filesystem::path& root, const std::filesystem::path& destination);

// "Invalid file location" for a destination inside the library folder `root`, checked before
// anything is written.
std::expected<void, std::string> refuse_library_folder_destination(const std::filesystem::path& root,
                                                                   const std::filesystem::path& destination);

}  // namespace corv
