#include "document/integration_policy.hpp"

#include "common/json.hpp"

#include "common/json_access.hpp"
#include "document/rounded_profile.hpp"

namespace corv {

using nlohmann::json;

namespace {

bool is_colour_budget(const json* cap) {
    if (cap == nullptr) return false;
    std::uint64_t value = 0;
    if (cap->is_number_unsigned()) {
        value = cap->get<std::uint64_t>();
    } else if (cap->is_number_integer() && cap->get<std::int64_t>() >= 0) {
        value = static_cast<std::uint64_t>(cap->get<std::int64_t>());
    } else {
        return false;
    }
    return value == 4 || value == 6 || value == 8;
}

}  // namespace

std::expected<json, std::string> read_integration_policy(const json& document) {
    const json* integration = member(document, "integration");
    const json* color = integration != nullptr ? member(*integration, "color") : nullptr;
    const json* mode = color != nullptr ? member(*color, "mode") : nullptr;
    const bool original = text_equals(mode, "original");
    const bool legacy = text_equals(mode, "legacy");
    if (color == nullptr || !color->is_object() || !(original || legacy) || !is_colour_budget(member(*color, "cap")))
        return std::unexpected(std::string("Unsupported retained whole-design color policy"));
    if (original) {
        const json* profile = member(*color, "nativeColorProfile70z");
        if (profile != nullptr && is_unrounded_profile_value(*profile))
            return std::unexpected(std::string("Saved Original Image Colors profile is unavailable; layout retained"));
    }
    return *color;
}

}  // namespace corv
