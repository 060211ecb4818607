#pragma once
// Listing a folder and removing a folder tree without the standard library's folder iteration, which
// ends the process when it finds no memory for an entry (it cannot report that through an error
// code): a listing here that finds none throws std::bad_alloc like any other allocation, and a
// removal takes no memory at all.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace corv {

// One entry of a listed folder: its name and its own type (a link is a link, never its target).
struct FolderEntry {
    std::string name;
    std::filesystem::file_type type = std::filesystem::file_type::unknown;
};

// Why a listing failed: the folder could not be opened, or an entry could not be read; `error` is
// the system's error number.
struct FolderListingFailure {
    enum Step : std::uint8_t { open, read };
    Step step = open;
    int error = 0;
};

// The entries of `folder` but "." and "..", in the system's order; with `follow_link` false, a
// `folder` that is a link is not opened.
std::expected<std::vector<FolderEntry>, FolderListingFailure> list_folder(const std::filesystem::path& folder,
                                                                           bool follow_link);

// Removes `folder` and everything below it, never following a link (a link is removed itself), as
// far as it can; what cannot be removed stays. It takes no memory from operator new, so that it can
// run in a destructor and while a failure for want of memory unwinds.
void remove_folder_tree(const std::filesystem::path& folder) noexcept;

}  // namespace corv
