#include "common/library_folder.hpp"

#include <system_error>

namespace corv {

bool is_inside_library_folder(const std::filesystem::path& root, const std::filesystem::path& destination) {
    if (root.empty()) return false;
    // A path that cannot be resolved is judged by its spelling alone.
    const auto resolved = [](const std::filesystem::path& path) {
        std::error_code ec;
        std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
        return ec ? std::filesystem::absolute(path, ec).lexically_normal() : real;
    };
    // A bare file name is written in the current folder, so that is the folder judged.
    const std::filesystem::path folder = destination.has_parent_path() ? destination.parent_path() : ".";
    const std::filesystem::path relative = resolved(folder).lexically_relative(resolved(root));
    return !relative.empty() && *relative.begin() != "..";
}

std::expected<void, std::string> refuse_library_folder_destination(const std::filesystem::path& root,
                                                                   const std::filesystem::path& destination) {
    if (is_inside_library_folder(root, destination)) return std::unexpected(std::string("Invalid file location"));
    return {};
}

}  // namespace corv
