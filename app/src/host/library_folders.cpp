#include "host/library_folders.hpp"

#include <array>
#include <system_error>
#include <utility>

#include "common/folder_tree.hpp"

namespace corv {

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
