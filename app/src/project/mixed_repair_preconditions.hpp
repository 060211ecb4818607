#pragma once
// What Smart Repair works from, read when its job begins and again when its result is applied. A
// uniform project gives its editing source, bounded to what Smart Repair handles (read through the
// repair wrapper that a Repair Stones apply writes, when Repair Stones accepts that wrapper). A
// retained mixed-size project passes a row of gates; then a uniform repair source is built from its
// image stones' size, read in a private registry of its own, and given the project's image-owned
// stones (with their exact hole diameters and the guarded ones protected) and the project's owner
// model.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "document/document_sessions.hpp"
#include "document/editing_source.hpp"

namespace corv {

inline constexpr std::size_t kMaxSmartRepairStones = 50'000;
inline constexpr std::size_t kMaxSmartRepairLayers = 8;

// The caller holds the sessions lock; its session is only read.
std::expected<EditingSource, std::string> check_mixed_repair_preconditions(DocumentSessions& sessions,
                                                                           std::string_view owner,
                                                                           std::uint64_t session_id,
                                                                           std::uint64_t revision);

// The first layer that is an object with a `color` equal to `color` apart from ASCII letter case
// and a `hidden` that is the boolean false.
std::optional<std::size_t> find_visible_layer_by_color(const nlohmann::json& layers, std::string_view color);

// A private registry owned by one call and shared with nobody. It counts itself while it lives, so
// a test can see that none outlives its call.
struct PrivateDocumentSessions {
    PrivateDocumentSessions();
    ~PrivateDocumentSessions();
    PrivateDocumentSessions(const PrivateDocumentSessions&) = delete;
    PrivateDocumentSessions& operator=(const PrivateDocumentSessions&) = delete;

    DocumentSessions sessions;
};

PrivateDocumentSessions new_document_sessions();
std::size_t live_private_document_sessions();

}  // namespace corv
