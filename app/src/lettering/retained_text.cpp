#include "lettering/retained_text.hpp"

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"

namespace corv {

using nlohmann::json;

json list_retained_owner_points(const json& stones) {
    json out = json::array();
    if (!stones.is_array()) return out;
    for (const json& stone : stones) {
        if (stone.is_object() && json_truthy(member(stone, "text65"))) out.push_back(stone);
    }
    return out;
}

std::expected<void, std::string> check_retained_preparation_cancelled(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kRetainedTextCancelled);
    return {};
}

std::expected<json, std::string> prepare_retained_text(const json& document, const CancelFlag& cancel) {
    if (auto c = check_retained_preparation_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
    const json* objects = member(member(document, "typography"), "objects");
    if (objects == nullptr || !objects->is_array() || objects->size() > kMaxRetainedTextObjects)
        return fail(kInvalidRetainedTextObjects);
    if (objects->empty()) return json::array();
    return fail(kRetainedTextUnavailable);
}

}  // namespace corv
