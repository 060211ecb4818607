/*
 * Extracts the colour policy from a project document, giving back a copy once its shape, mode and
 * cap have been checked and an error string otherwise.
 */
#include "document/integration_policy.hpp"

#include "common/json.hpp"

#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "document/rounded_profile.hpp"

namespace corv {

using nlohmann::json;

namespace {

bool is_colour_budget(const json* cap) {
    const auto value = unsigned_value(cap);
    return value && is_whole_design_color_cap(*value);
}

}  // namespace

std::expected<json, std::string> read_integration_policy(const json& document) {
    const json* integration = member(document, "integration");
    const json* color = integration != nullptr ? member(*integration, "color") : nullptr;
    const json* mode = color != nullptr ? member(*color, "mode") : nullptr;
    const bool original = text_equals(mode, "original");
    const bool legacy = text_equals(mode, "legacy");
    // `color` is tested for null first because the cap lookup at the end dereferences it.
    if (color == nullptr || !color->is_object() || !(original || legacy) || !is_colour_budget(member(*color, "cap")))
        return std::unexpected(std::string("Unsupported retained whole-design color policy"));
    if (original) {
        // An absent profile is accepted; a present one has to pass the check. This applies in
        // "original" mode only, so a "legacy" policy is returned whatever this key holds.
        const json* profile = member(*color, "nativeColorProfile70z");
        if (profile != nullptr && is_unrounded_profile_value(*profile))
            return std::unexpected(std::string("Saved Original Image Colors profile is unavailable; layout retained"));
    }
    return *color;
}

}  // namespace corv
