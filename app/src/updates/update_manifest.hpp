#pragma once
// The update manifest: the channel's JSON release document, read into the update record of the
// newest release, and the publication time in the form the page is given.
//
// 204 means no update. 200 carries one object: "version" (a semantic version without "v"), "notes"
// (text, null or absent), "pub_date" (RFC 3339 with "Z" or an offset; null or absent), and either
// "platforms" whose entry for this build holds text "url" and "signature", or top-level "url" and
// "signature". Any other status or shape is a failure of the other class; the signature is not
// looked at here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "updates/update_failure.hpp"

namespace corv {

inline constexpr std::size_t kManifestBodyLimit = 1'048'576;
// The longest version text a preparation may name. A check that finds a newer release of a longer
// one refuses it like an unreadable version: it offers nothing the page could prepare. Only an
// offer is refused so: a manifest announcing such a version that is not newer still offers no
// update, and a retry's re-check finds the release changed.
inline constexpr std::size_t kMaxReleaseVersionLength = 64;

// A date and time with the offset the manifest gave.
struct PublishedAt {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::uint32_t nanosecond = 0;
    int offset_seconds = 0;  // east of UTC
};

// RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", at most nine fraction
// digits, a real calendar day.
std::optional<PublishedAt> parse_published_at(std::string_view text);
// "2025-03-01 9:05:07.25 +01:00:00": the hour without leading zero, the nanoseconds without
// trailing zeros (at least one digit), the offset with seconds.
std::string format_published_at(const PublishedAt& at);

// The release one manifest announces.
struct UpdateRecord {
    std::string version;  // as the manifest wrote it
    std::optional<std::string> notes;
    std::optional<PublishedAt> published_at;
    std::string url;
    std::string signature;
};

// The newer release a manifest reply offers over `installed_version`, nothing when it offers none
// (204, or a version not above the installed one), or a failure of the other class.
std::expected<std::optional<UpdateRecord>, UpdaterFailure> read_update_manifest(long status, std::string_view body,
                                                                                std::string_view platform_key,
                                                                                std::string_view installed_version);

}  // namespace corv
