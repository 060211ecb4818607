/*
 * Decides whether two identities agree and walks a stone list for those that belong to a target.
 * match_text65_object_id keeps its place in the caller's cursor and yields one position per call;
 * collect_text65_matches repeats it until the list ends.
 */
#include "lettering/text_identity_filter.hpp"

#include "common/json.hpp"

#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/undefined_marker.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// Binary values are included because a host-built value can hold one, although JSON text cannot.
bool structured(const json& value) { return value.is_array() || value.is_object() || value.is_binary(); }

}  // namespace

const json* text_record_member(const json& value, std::string_view name) { return member(value, name); }

std::expected<bool, std::string> read_text_identity(const json* a, const json* b, std::string_view token) {
    if (a != nullptr && is_undefined_marker(*a, token)) a = nullptr;
    if (b != nullptr && is_undefined_marker(*b, token)) b = nullptr;
    if (a == nullptr && b == nullptr) return true;
    // This comes before the one-sided test below, so an array or object compared with an absent
    // identity is a failure, not a plain "different".
    if ((a != nullptr && structured(*a)) || (b != nullptr && structured(*b))) {
        return std::unexpected(std::string(kTextIdentityFailure));
    }
    if (a == nullptr || b == nullptr) return false;
    return json_equal_exact(*a, *b);
}

std::expected<std::optional<std::size_t>, std::string> match_text65_object_id(TextItemCursor& cursor,
                                                                              const json& target,
                                                                              std::string_view token) {
    // A target without an `id` matches the entries that have no `text65`, since two absent
    // identities agree.
    const json* id = text_record_member(target, "id");
    const std::size_t count = cursor.items.is_array() ? cursor.items.size() : 0;
    while (cursor.next < count) {
        if (cursor.cancel && is_cancelled(cursor.cancel)) return std::unexpected(std::string(cursor.cancelled));
        // The cursor moves on before the comparison, so the next call starts behind this entry
        // whether it matched, differed or failed.
        const std::size_t at = cursor.next++;
        auto same = read_text_identity(text_record_member(cursor.items[at], "text65"), id, token);
        if (!same) return std::unexpected(std::move(same.error()));
        if (*same) return at;
    }
    return std::nullopt;
}

// The cursor is taken by value: the scan starts at its `next`, and the caller's own position does
// not move.
std::expected<std::vector<std::size_t>, std::string> collect_text65_matches(TextItemCursor cursor,
                                                                           const json& target,
                                                                           std::string_view token) {
    std::vector<std::size_t> found;
    for (;;) {
        auto next = match_text65_object_id(cursor, target, token);
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) return found;
        found.push_back(**next);
    }
}

}  // namespace corv
