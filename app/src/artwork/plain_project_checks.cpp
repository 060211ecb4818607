/*
 * Detects wrapped layouts in a document body and follows a body path from the root to tell a root
 * project from a nested or broken one.
 */
#include "artwork/plain_project_checks.hpp"

#include "common/json.hpp"
#include "common/json_access.hpp"

namespace corv {

bool is_wrapped_body(const nlohmann::json& body) { return holds_any_key(body, kWrapperKeys, true); }

std::expected<void, std::string> require_root_body(const nlohmann::json& root, std::span<const std::string> body_path,
                                                   std::string_view refusal) {
    if (body_path.empty()) return {};
    const nlohmann::json* node = &root;
    for (const std::string& key : body_path) {
        if (!node->is_object()) return std::unexpected(std::string(kDocumentPathCorrupted));
        const auto it = node->find(key);
        if (it == node->end()) return std::unexpected(std::string(kDocumentPathCorrupted));
        node = &*it;
    }
    // Every key resolved, so the body exists but is nested. The last value itself may be of any
    // type.
    return std::unexpected(std::string(refusal));
}

}  // namespace corv
