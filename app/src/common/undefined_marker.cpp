#include "common/undefined_marker.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"

namespace corv {

using json = nlohmann::json;

bool is_value_token(std::string_view token) {
    if (token.size() != 36) return false;
    for (char c : token) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

bool is_undefined_marker(const json& value, std::optional<std::string_view> token) {
    if (!token || !value.is_object() || value.size() != 1) return false;
    const auto it = value.begin();
    return it.key() == kUndefinedMarkerKey && it.value().is_string() &&
           it.value().get_ref<const std::string&>() == *token;
}

bool truthy_defined(const json* value, std::optional<std::string_view> token) {
    if (value == nullptr || is_undefined_marker(*value, token)) return false;
    return json_truthy(value);
}

bool contains_undefined_marker(const json& value, std::optional<std::string_view> token) {
    if (!token) return false;
    if (value.is_array()) {
        for (const json& e : value)
            if (contains_undefined_marker(e, token)) return true;
        return false;
    }
    if (!value.is_object()) return false;
    if (is_undefined_marker(value, token)) return true;
    for (const auto& [key, member] : value.items())
        if (contains_undefined_marker(member, token)) return true;
    return false;
}

json resolve_undefined_markers(const json& value, std::optional<std::string_view> token) {
    if (!token) return value;
    if (value.is_array()) {
        json out = json::array();
        auto& items = out.get_ref<json::array_t&>();
        items.reserve(value.size());
        for (const json& e : value) items.push_back(resolve_undefined_markers(e, token));
        return out;
    }
    if (!value.is_object()) return value;
    if (is_undefined_marker(value, token)) return nullptr;
    json out = json::object();
    for (const auto& [key, member] : value.items()) out[key] = resolve_undefined_markers(member, token);
    return out;
}

namespace {

// Adds the text of every marker member (kUndefinedMarkerKey holding a text, whatever else its object
// holds) at any depth, without recursion (documents nest deeply enough to matter). Counting objects
// that are not markers as well can only skip a token, never hand out one the input uses.
void add_marker_texts(const json& value, std::unordered_set<std::string>& texts) {
    std::vector<const json*> pending{&value};
    while (!pending.empty()) {
        const json* v = pending.back();
        pending.pop_back();
        // Only arrays and objects can hold a marker: scalars are never queued.
        if (const auto* elements = v->get_ptr<const json::array_t*>()) {
            for (const json& e : *elements) {
                if (e.is_structured()) pending.push_back(&e);
            }
        } else if (const auto* members = v->get_ptr<const json::object_t*>()) {
            const auto marker = members->find(kUndefinedMarkerKey);
            if (marker != members->end() && marker->second.is_string()) {
                texts.insert(marker->second.get_ref<const std::string&>());
            }
            for (const auto& [key, member] : *members) {
                if (member.is_structured()) pending.push_back(&member);
            }
        }
    }
}

std::string first_free_token(const std::unordered_set<std::string>& used) {
    // There are fewer used texts than counters to try, so the loop ends within used.size() + 1 steps.
    for (std::uint64_t n = 0;; ++n) {
        char digits[13];
        std::snprintf(digits, sizeof digits, "%012llu", static_cast<unsigned long long>(n));
        std::string token = "00000000-0000-4000-8000-";
        token += digits;
        if (!used.contains(token)) return token;
    }
}

}  // namespace

std::string collect_value_token_set(const json& value) {
    std::unordered_set<std::string> used;
    add_marker_texts(value, used);
    return first_free_token(used);
}

std::string collect_value_token_set_over_pieces(std::span<const json* const> values) {
    std::unordered_set<std::string> used;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A value given twice holds the same markers.
        if (std::find(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i), values[i]) ==
            values.begin() + static_cast<std::ptrdiff_t>(i))
            add_marker_texts(*values[i], used);
    }
    return first_free_token(used);
}

}  // namespace corv
