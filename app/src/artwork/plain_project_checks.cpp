#include "artwork/plain_project_checks.hpp"

#include "common/json.hpp"

namespace corv {

bool is_wrapped_body(const nlohmann::json& body) {
    if (!body.is_object()) return false;
    for (std::string_view key : kWrapperKeys) {
        const auto it = body.find(key);
        if (it != body.end() && !it->is_null()) return true;
    }
    return false;
}

bool member_text_is(const nlohmann::json& body, std::string_view key, std::string_view text) {
    if (!body.is_object()) return false;
    const auto it = body.find(key);
    return it != body.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

bool member_is_empty_array(const nlohmann::json& body, std::string_view key) {
    if (!body.is_object()) return false;
    const auto it = body.find(key);
    return it != body.end() && it->is_array() && it->empty();
}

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
    return std::unexpected(std::string(refusal));
}

}  // namespace corv
