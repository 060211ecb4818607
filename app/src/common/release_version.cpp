/*
 * Turns a version text into numbers and identifiers, and ranks two such results. Parsing cuts from
 * the right: the build part goes first, then the pre-release, and what remains must be three
 * numbers split by exactly two dots. A failure at any step yields nothing, never a half-filled
 * version. Ranking relies on the parser having refused leading zeros, because it compares numeric
 * identifiers as text.
 */
#include "common/release_version.hpp"

#include <algorithm>

#include "common/unsigned_decimal_text.hpp"

namespace corv {
namespace {

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones without leading zeros when
// `numeric_rule` (pre-release) holds.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool numeric_rule) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches an empty text, doubled dots and a trailing dot: after "rc." the search restarts
        // at the text's end, where substr gives an empty part.
        if (part.empty()) return std::nullopt;
        for (char c : part) {
            if (!is_identifier_char(c)) return std::nullopt;
        }
        if (numeric_rule && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
        out.emplace_back(part);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Digits are never converted, so a numeric identifier may exceed 64 bits: "9" is below "10" by
// length, and "10" below "11" by its characters.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_numeric = all_digits(a);
    const bool b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
        // Without leading zeros, the longer number is the larger one.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier ranks below one with a letter or hyphen, so "1" sorts before "alpha".
    if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
    ReleaseVersion version;
    std::string_view core = text;
    // The build part must go before the dash is looked for, since it may hold dashes itself:
    // "1.0.0+a-b" has no pre-release.
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        const auto build = identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        version.build = std::string(text.substr(plus + 1));
        core = text.substr(0, plus);
    }
    // Only the first dash separates; later ones belong to an identifier, so "1.0.0-rc-1" has the
    // single identifier "rc-1".
    if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(core.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        version.prerelease = std::move(*pre);
        core = core.substr(0, dash);
    }
    const std::size_t first = core.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = core.find('.', first + 1);
    if (second == std::string_view::npos || core.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    const auto major = read_canonical_unsigned_decimal(core.substr(0, first));
    const auto minor = read_canonical_unsigned_decimal(core.substr(first + 1, second - first - 1));
    const auto patch = read_canonical_unsigned_decimal(core.substr(second + 1));
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering compare_release_precedence(const ReleaseVersion& a, const ReleaseVersion& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // False orders before true, so the side with an empty list is the greater, and two releases
    // are equal.
    if (a.prerelease.empty() || b.prerelease.empty()) {
        // A release ranks above any of its pre-releases.
        return a.prerelease.empty() <=> b.prerelease.empty();
    }
    const std::size_t common = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (auto c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0) return c;
    }
    // With all shared identifiers equal, the longer list wins: "alpha" is below "alpha.1".
    return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace corv
