#pragma once
// Where the main view may go: only the app's own origin. Outside links go to the system browser
// when the user followed them; everything else is refused.

#include <string>
#include <string_view>

namespace corv {

inline constexpr std::string_view kAppScheme = "corvenstead";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppOrigin = "corvenstead://app";

enum class NavigationVerdict { allow, open_externally, refuse };

// True for "corvenstead://app" followed by nothing, "/", "?" or "#" (no userinfo, no port).
bool is_app_origin_uri(std::string_view uri);

// A navigation of the main view to `uri`; `user_initiated` when it comes from a user gesture.
NavigationVerdict classify_navigation(std::string_view uri, bool user_initiated);

// "corvenstead://app/" + page.
std::string app_page_uri(std::string_view page);

}  // namespace corv
