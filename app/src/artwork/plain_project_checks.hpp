#pragma once
// Tests the artwork edits and the image import share: whether a document is a plain project of the
// program's own format at its root, and whether its body carries any of the wrapped layouts.

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "document/document_sessions.hpp"

namespace corv {

inline constexpr std::array<std::string_view, 5> kWrapperKeys = {"mixed", "mixed70a", "repair", "typography",
                                                                 "typography65"};

// True when any wrapper key is present with a value other than null.
bool is_wrapped_body(const nlohmann::json& body);

// These edits work only on a project at the document root. An empty path passes; a path that still
// leads through objects to its end gives `refusal`; one that does not gives
// "Native document path corrupted".
std::expected<void, std::string> require_root_body(const nlohmann::json& root, std::span<const std::string> body_path,
                                                   std::string_view refusal);

}  // namespace corv
