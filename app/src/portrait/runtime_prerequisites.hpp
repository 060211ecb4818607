#pragma once
// What the host checks before any portrait work, so that a missing piece is one plain sentence
// rather than a failure inside the engine: the package's files are present in the asset folder,
// the platform offers what the package's libraries need, and the engine's three load failures read
// as one sentence for the user. Only metadata is read; digests are the engine's.

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corv {

inline constexpr std::string_view kPortraitResourcesMissingText =
    "Portrait resources are not installed or are incomplete. This core package does not include the optional "
    "portrait resources. Your existing artwork is unchanged.";
inline constexpr std::string_view kPortraitRuntimeLoadText =
    "The Divererara runtime could not load. Verify the optional package, then retry. The existing design is "
    "unchanged.";

// Present: a regular file, not a link, of nonzero length. The first three core files, the runtime's
// providers file, then (people only) the three face files, each in order; the first missing one
// gives the resources sentence.
std::expected<void, std::string> check_portrait_resource_files(const std::filesystem::path& assets, bool people);

// The package's libraries need only the C and C++ runtimes the program itself runs on, so on this
// platform there is nothing further to look for: always passes.
std::expected<void, std::string> check_visual_cpp_runtime();

// The engine's six files by position: CV provider, inference runtime, subject model, MediaPipe
// library, face task, semantic model. The providers file is not handed over.
using PinnedRuntimeFiles = std::array<std::filesystem::path, 6>;
PinnedRuntimeFiles pinned_runtime_paths(const std::filesystem::path& assets);

// The engine's three load failures become the runtime sentence; any other text is returned as it is.
std::string map_runtime_load_error(std::string_view failure);

}  // namespace corv
