#include "host/library_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace corv {
namespace {

// Creates `folder` (and missing ancestors, at the default mode) with mode 0700; an existing folder
// of this user is narrowed to 0700 as well. A link or another kind of file there is left as it is
// and reported by the folder creation that follows.
std::error_code make_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return ec;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::system_category()};
    struct stat own {};
    if (::lstat(folder.c_str(), &own) == 0 && S_ISDIR(own.st_mode) && own.st_uid == ::geteuid() &&
        (own.st_mode & 07777) != 0700) {
        if (::chmod(folder.c_str(), 0700) != 0) return {errno, std::system_category()};
    }
    return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> prepare_library_folders(const std::filesystem::path& data_folder) {
    namespace fs = std::filesystem;
    const fs::path root = data_folder / kLibraryRootName;
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> folders{{
        {"blobs", "Cannot initialize library blobs directory: "},
        {"thumbs", "Cannot initialize library thumbs directory: "},
        {"collection_cache/thumbs", "Cannot initialize collection cache thumbs: "},
        {"collection_cache/assets", "Cannot initialize collection cache assets: "},
    }};
    for (const auto& [relative, failure] : folders) {
        const fs::path folder = root / relative;
        std::error_code ec;
        // The first folder brings the root with it: private to the user, whatever the umask.
        if (relative == folders.front().first) ec = make_private_folder(root);
        if (!ec) fs::create_directories(folder, ec);
        // An existing non-folder in the way is reported as the system reports it.
        if (!ec && !fs::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
        if (ec) return std::unexpected(std::string(failure) + ec.message());
    }
    return root;
}

}  // namespace corv
