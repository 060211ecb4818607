#pragma once
// The check a retained editable text object passes before a project switches to owned (mixed)
// editing: its identity, its lettering, its font and alignment, then its colour and placement.

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corv {

// Nothing when the object passes; otherwise, for the first failing group: "Missing text owner
// identity", "Invalid compiled text font identities", "Missing text owner content", "Invalid
// retained editable text owner", "Invalid retained text geometry metadata".
std::expected<void, std::string> read_enable_text_objects(const nlohmann::json& object);

}  // namespace corv
