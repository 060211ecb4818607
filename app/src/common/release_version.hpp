#pragma once
// Release version texts as the update manifest, the installed build and project files (the release
// that wrote them) name them: semantic versions "MAJOR.MINOR.PATCH[-pre][+build]" without a leading
// "v", compared by their precedence (a pre-release sorts below its release; build metadata never
// counts).

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corv {

struct ReleaseVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease;  // dot-separated identifiers, empty for a release
    std::string build;                    // ignored by every comparison
};

// Nothing when `text` is not exactly a semantic version (no white space, no leading zeros in
// numeric parts, no empty identifiers, numbers that fit 64 bits).
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// Precedence order: build metadata is ignored, so "1.0.17+build.5" is equivalent to "1.0.17".
std::strong_ordering compare_release_precedence(const ReleaseVersion& a, const ReleaseVersion& b);

}  // namespace corv
