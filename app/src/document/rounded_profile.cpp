/*
 * Sorts a saved profile value by type first, then by exact text.
 */
#include "document/rounded_profile.hpp"

#include "common/json.hpp"

namespace corv {

bool is_unrounded_profile_value(const nlohmann::json& value) {
    if (value.is_null()) return false;
    if (!value.is_string()) return true;
    // get_ref throws on any value that is not a string.
    const auto& text = value.get_ref<const std::string&>();
    return text != kRoundedStaticProfile && text != kPortableRoundedProfile;
}

}  // namespace corv
