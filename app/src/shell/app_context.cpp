/*
 * Assembles the fixed settings the desktop host starts from and answers access queries against
 * such a table. The builder parses the version text first and passes a parse error straight to its
 * caller, so a context exists only with a valid version. It then adds one window, the content
 * policy and a single grant. The access check reads grants of that form, matching window labels
 * through the glob matcher. No function here keeps state between calls.
 */
#include "shell/app_context.hpp"

#include <algorithm>

namespace corv {

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    std::uint64_t* parts[3] = {&version.major, &version.minor, &version.patch};
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t start = pos;
        std::uint64_t value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            const std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
            // Tested before the multiplication, since unsigned arithmetic would wrap silently.
            // With value 1844674407370955161, digit 5 gives exactly UINT64_MAX and passes, while
            // digit 6 lowers the limit to 1844674407370955160 and is refused.
            if (value > (UINT64_MAX - digit) / 10) return std::unexpected("invalid version: number too large");
            value = value * 10 + digit;
            ++pos;
        }
        if (pos == start) return std::unexpected("invalid version: expected a number");
        // The length test lets a lone "0" through, so "1.0.17" parses but "1.01.7" does not.
        if (pos - start > 1 && text[start] == '0') return std::unexpected("invalid version: leading zero");
        *parts[i] = value;
        if (i < 2) {
            if (pos >= text.size() || text[pos] != '.') return std::unexpected("invalid version: expected '.'");
            ++pos;
        }
    }
    if (pos != text.size()) return std::unexpected("invalid version: unexpected characters after the patch number");
    return version;
}

std::vector<std::string> configured_security_policy() {
    // The command channel is a fetch to the page's own origin, so connect-src needs no source
    // beyond 'self'.
    return {"default-src 'self'", "script-src 'self'", "style-src 'self'", "img-src 'self' data: blob:",
            "font-src 'self'",    "connect-src 'self'", "worker-src 'self' blob:", "object-src 'none'",
            "base-uri 'none'",    "form-action 'none'"};
}

std::expected<AppContext, std::string> build_app_context(const AssetTable& assets) {
    AppContext context;
    context.product_name = std::string(kProductName);
    context.main_program_name = std::string(kMainProgramName);
    context.version_text = std::string(kVersionText);
    auto version = parse_semantic_version(kVersionText);
    if (!version) return std::unexpected(version.error());
    context.version = *version;
    context.identifier = std::string(kIdentifier);

    WindowConfig main;
    main.label = std::string(kMainWindowLabel);
    main.url = std::string(kMainPage);
    main.title = std::string(kProductName);
    main.width = 1440;
    main.height = 1000;
    main.min_width = 1100;
    main.min_height = 760;
    main.center = false;
    main.create = false;  // the setup step opens it
    main.devtools = false;
    context.windows.push_back(std::move(main));

    context.security_policy = configured_security_policy();
    // Only the address is stored, so the table must outlive the context and its copies.
    context.assets = &assets;
    context.access.allowed.push_back(
        {std::string(kMainWindowLabel), true, {std::string(kHostListen), std::string(kHostUnlisten)}});
    return context;
}

bool label_glob_matches(std::string_view pattern, std::string_view label) {
    // Iterative matcher with one backtrack point for the last '*'.
    std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = l;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last '*' takes one more character and matching restarts just after
            // it. For "*ab" against "aab", the first try fails at the second 'a'; resume becomes 1
            // and "ab" then matches.
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars may match nothing; any other pattern character left over means the label was
    // too short.
    return p == pattern.size();
}

bool host_operation_allowed(const CommandAccessTable& table, std::string_view window_label, bool local_origin,
                            std::string_view operation) {
    const auto matches = [&](const AccessGrant& grant) {
        return (local_origin || !grant.local_origin_only) && label_glob_matches(grant.window_pattern, window_label) &&
               std::ranges::find(grant.operations, operation) != grant.operations.end();
    };
    // A matching denial overrides any number of matching grants, and an empty allowed list refuses
    // everything.
    return std::ranges::any_of(table.allowed, matches) && std::ranges::none_of(table.denied, matches);
}

}  // namespace corv
