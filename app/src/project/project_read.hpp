#pragma once
// Reading a live session back: its snapshot at the revision the caller names (or its current one),
// or the read reply with the repair inspection. Never changes the session.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "document/document_sessions.hpp"

namespace corv {

// One holding of the sessions lock covers choosing the revision, the snapshot and the inspection,
// so the reply describes one state. Failures: "Native project lock unavailable", "Native project
// owner/session mismatch" (no revision given, and the id is not live or not the owner's), the
// snapshot's sentences, "Missing repair revision", the inspection's sentences. The reply comes as
// the text the command sends.
std::expected<JsonText, std::string> read_native_project(DocumentSessionsState& sessions, std::string_view owner,
                                                         std::uint64_t session,
                                                         std::optional<std::uint64_t> expected_revision,
                                                         bool repair_inspection);

}  // namespace corv
