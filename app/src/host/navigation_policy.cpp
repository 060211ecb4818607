/*
 * Decides whether a navigation stays in the view, goes to the system browser or is refused. The
 * origin test comes first, so the app's own pages pass with or without a user gesture, and only
 * then does the gesture matter for web addresses.
 */
#include "host/navigation_policy.hpp"

#include <cctype>

namespace corv {

namespace {

// Empty means no usable scheme: no colon at all, or another character before it, as in "/a:b".
std::string lower_scheme(std::string_view uri) {
    std::string scheme;
    for (const char c : uri) {
        if (c == ':') return scheme;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
        scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return {};
}

}  // namespace

bool is_app_origin_uri(std::string_view uri) {
    if (lower_scheme(uri) != kAppScheme) return false;
    // In range, because the scheme just matched and a colon followed it.
    const std::string_view rest = uri.substr(kAppScheme.size() + 1);
    if (!rest.starts_with("//")) return false;
    const std::string_view authority_and_path = rest.substr(2);
    const std::size_t end = authority_and_path.find_first_of("/?#");
    const std::string_view authority = authority_and_path.substr(0, end);
    // Equal length keeps the loop inside kAppHost, and already rules out "app:80" and "user@app".
    if (authority.size() != kAppHost.size()) return false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(authority[i])) != kAppHost[i]) return false;
    }
    return true;
}

NavigationVerdict classify_navigation(std::string_view uri, bool user_initiated) {
    if (is_app_origin_uri(uri)) return NavigationVerdict::allow;
    const std::string scheme = lower_scheme(uri);
    // Only web addresses leave the app: any other scheme could start a local program.
    if (user_initiated && (scheme == "https" || scheme == "http")) {
        return NavigationVerdict::open_externally;
    }
    return NavigationVerdict::refuse;
}

std::string app_page_uri(std::string_view page) {
    std::string uri(kAppOrigin);
    uri += '/';
    uri += page;
    return uri;
}

}  // namespace corv
