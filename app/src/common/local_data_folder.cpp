/*
 * Derives the per-user data path from the environment, then the user database; the folder itself
 * is not created.
 */
#include "common/local_data_folder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace corv {

std::expected<std::filesystem::path, std::string> local_data_folder(std::string_view identifier) {
    namespace fs = std::filesystem;
    // An empty or relative value is skipped, so the result never hangs on the current folder.
    if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home != nullptr && data_home[0] == '/') {
        return fs::path(data_home) / identifier;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* entry = ::getpwuid(::getuid());
        if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') {
            return std::unexpected(std::string("Cannot resolve the local data folder: no home folder is known"));
        }
        // Points into getpwuid's static storage, which a later call may overwrite; the path below
        // copies it.
        home = entry->pw_dir;
    }
    return fs::path(home) / ".local" / "share" / identifier;
}

}  // namespace corv
