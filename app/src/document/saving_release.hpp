#pragma once
// The release that wrote a project, as its document names it ("appVersion" at the root, or in the
// body of a wrapped project), set against the running program's: a project written by a newer
// release opens like any other, and the page tells its user that what this release does not know of
// it may not show or work here.

#include <optional>
#include <string>
#include <string_view>

#include "document/document_sessions.hpp"

namespace corv {

// The member of an opened project's snapshot that names the newer release which wrote it.
inline constexpr std::string_view kNewerReleaseMember = "newerRelease";

// The release text the session's document names, as written, when it ranks above `running` by
// release precedence; nothing when it names none, names something that is not a release version, or
// names one no newer (build metadata never counts). The root's text is the one read; only a root
// without a text names the body's.
std::optional<std::string> newer_saving_release(const DocumentSession& session, std::string_view running);

}  // namespace corv
