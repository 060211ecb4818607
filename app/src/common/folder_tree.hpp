#pragma once
// Making a folder private to its user, and listing a folder and removing a folder tree without
// the standard library's folder iteration, which ends the process when it finds no memory for an
// entry (it cannot report that through an error code): a listing here that finds none throws
// std::bad_alloc like any other allocation, and a removal takes no memory at all.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace corv {

// Creates `folder` (and missing ancestors, at the default mode) with mode 0700, whatever the umask.
// An existing folder of this user is narrowed to 0700 as well; a link or another kind of file there
// is left as it is, for the caller to find. Failure: the system's error.
std::error_code make_private_folder(const std::filesystem::path& folder);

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

// `cannot_open` for a listing that could not open its folder, `cannot_read` for one that could not
// read an entry.
std::string_view folder_listing_failure_text(const FolderListingFailure& failure, std::string_view cannot_open,
                                             std::string_view cannot_read) noexcept;

// The entries of `folder` but "." and "..", in the system's order; with `follow_link` false, a
// `folder` that is a link is not opened.
std::expected<std::vector<FolderEntry>, FolderListingFailure> list_folder(const std::filesystem::path& folder,
                                                                           bool follow_link);

// Removes `folder` and everything below it, never following a link (a link is removed itself), as
// far as it can; what cannot be removed stays. It takes no memory from operator new, so that it can
// run in a destructor and while a failure for want of memory unwinds.
void remove_folder_tree(const std::filesystem::path& folder) noexcept;

// Removes `folder` when it is an empty folder; anything else stays. Takes no memory.
void remove_empty_folder(const char* folder) noexcept;

// Runs `keep()`, which takes charge of `folder`, a folder just made and still empty (a keeper that
// removes it later, or its path for a step to come). One that leaves by an exception (no memory for
// a copy) removes the folder first: left behind, it would stand in the folder it was made in as if
// some step had put it there.
template <class Keep>
decltype(auto) keep_new_folder(const char* folder, Keep&& keep) {
    try {
        return std::forward<Keep>(keep)();
    } catch (...) {
        remove_empty_folder(folder);
        throw;
    }
}

}  // namespace corv
