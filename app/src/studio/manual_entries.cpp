/*
 * Reads loosely shaped JSON and answers a value of the wrong outer type with false or an empty
 * result; refusal is left to the colour list. The functions share no state of their own: the index
 * and the lookup meet in a map the caller owns.
 */
#include "studio/manual_entries.hpp"

#include "common/json.hpp"

#include "common/color_text.hpp"
#include "common/undefined_marker.hpp"

namespace corv {

using json = nlohmann::json;

bool cluster_is_manual(std::optional<std::string_view> token, const json& cluster) {
    if (!cluster.is_object()) return false;
    const auto it = cluster.find("manual");
    return it != cluster.end() && truthy_defined(&*it, token);
}

std::expected<std::vector<std::string>, std::string> collect_manual59_records(const json& entries) {
    std::vector<std::string> out;
    if (!entries.is_array()) return out;
    out.reserve(entries.size());
    for (const json& e : entries) {
        if (!e.is_string() || !is_hex_color(e.get_ref<const std::string&>()))
            return std::unexpected(std::string(kUnsupportedManualColor));
        out.push_back(ascii_lower(e.get_ref<const std::string&>()));
    }
    return out;
}

json collect_manual59_stone_results(const json& stones, std::optional<std::string_view> token) {
    json out = json::array();
    if (!stones.is_array()) return out;
    // The underlying vector is reached directly because the JSON type itself offers no reserve.
    auto& items = out.get_ref<json::array_t&>();
    items.reserve(stones.size());
    for (const json& stone : stones) items.push_back(resolve_undefined_markers(stone, token));
    return out;
}

// The map hashes std::string, so the view is copied for the lookup. The pointer stays good while
// the entry is in the map, but a later entry with the same id overwrites the object it points to.
const json* find_manual59_entry(const ManualEntryMap& map, std::string_view key) {
    const auto it = map.find(std::string(key));
    return it == map.end() ? nullptr : &it->second;
}

// The map is not cleared first, so repeated calls add up and ids from earlier calls can be
// replaced too.
void index_manual_entries_by_id(ManualEntryMap& map, const json& entries) {
    if (!entries.is_array()) return;
    for (const json& e : entries) {
        if (!e.is_object()) continue;
        const auto id = e.find("id");
        if (id == e.end() || !id->is_string()) continue;
        map.insert_or_assign(id->get<std::string>(), e);
    }
}

}  // namespace corv
