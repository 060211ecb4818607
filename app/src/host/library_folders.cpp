#include "host/library_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace corv {

std::expected<std::filesystem::path, std::string> local_data_folder(std::string_view identifier) {
    namespace fs = std::filesystem;
    if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home != nullptr && data_home[0] == '/') {
        return fs::path(data_home) / identifier;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* entry = ::getpwuid(::getuid());
        if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') {
            return std::unexpected(std::string("Cannot resolve the local data folder: no home folder is known"));
        }
        home = entry->pw_dir;
    }
    return fs::path(home) / ".local" / "share" / identifier;
}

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
        fs::create_directories(folder, ec);
        // An existing non-folder in the way is reported as the system reports it.
        if (!ec && !fs::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
        if (ec) return std::unexpected(std::string(failure) + ec.message());
    }
    return root;
}

}  // namespace corv
