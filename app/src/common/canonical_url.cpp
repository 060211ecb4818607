/*
 * Splits a configured address into scheme, host, port and path, and refuses it unless each part is
 * already in plain form. The parser cuts the text at the first "/" after the scheme and the host
 * at the first ":" before that, then hands the host to the IPv4 and name checks and the path to
 * the segment check. Nothing is rewritten: host and path stay views into the caller's text and are
 * copied only once the last check has passed.
 */
#include "common/canonical_url.hpp"

#include <cstddef>

namespace corv {
namespace {

bool is_url_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_url_digit(char c) { return c >= '0' && c <= '9'; }

bool is_unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_url_digit(c) || c == '-' || c == '.' || c == '_' ||
           c == '~';
}

// A dotted IPv4 address with four parts of 0..255 and no leading zero.
bool is_plain_ipv4(std::string_view host) {
    int parts = 0;
    std::size_t start = 0;
    // The bound includes size() so that a trailing dot is seen: "1.2.3.4." yields an empty fifth
    // part, which is refused.
    while (start <= host.size()) {
        const std::size_t dot = host.find('.', start);
        const std::string_view part = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        // The length is checked before the digits are summed, so value cannot pass 999.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        int value = 0;
        for (const char c : part) {
            if (!is_url_digit(c)) return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // "1.2.3" and "1.2.3.4.5" get this far with 3 and 5 parts and fail here.
    return parts == 4;
}

bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    std::string_view last;
    while (true) {
        const std::size_t dot = host.find('.', start);
        const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        if (label.empty() || label.size() > 63) return false;
        for (const char c : label) {
            if (!is_url_lower_alnum(c) && c != '-') return false;
        }
        // An encoded international label would be checked and possibly rewritten by a full parser.
        if (label.starts_with("xn--")) return false;
        // Kept for the final test, which looks at the first character only: "10.0.0" and "a.1b"
        // are refused, "1a.example" passes. Empty labels were refused above, so front() is valid.
        last = label;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // A parser reads a name whose last label is a number as an IPv4 address and rewrites it.
    return !is_url_digit(last.front());
}

bool is_plain_path(std::string_view path) {
    if (path.empty()) return true;
    if (path.front() != '/') return false;
    std::size_t start = 1;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        const bool last = slash == std::string_view::npos;
        // A trailing slash leaves an empty last segment, so "/a/" passes, while "/a//b" has one in
        // the middle and fails.
        if (segment.empty() && !last) return false;  // "//"
        if (segment == "." || segment == "..") return false;
        for (const char c : segment) {
            if (!is_unreserved(c)) return false;
        }
        if (last) break;
        start = slash + 1;
    }
    return true;
}

}  // namespace

std::optional<CanonicalUrl> parse_canonical_url(std::string_view text) {
    CanonicalUrl url;
    std::string_view rest;
    std::uint16_t default_port = 0;
    if (text.starts_with("https://")) {
        url.scheme = "https";
        rest = text.substr(8);
        default_port = 443;
    } else if (text.starts_with("http://")) {
        url.scheme = "http";
        rest = text.substr(7);
        default_port = 80;
    } else {
        return std::nullopt;
    }
    const std::size_t path_start = rest.find('/');
    // Without a "/" this takes the whole rest. A "?", "#" or "@" stays inside a part, where the
    // character checks refuse it.
    const std::string_view authority = rest.substr(0, path_start);
    const std::string_view path = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (!is_plain_ipv4(host) && !is_host_name(host)) return std::nullopt;
    if (colon != std::string_view::npos) {
        const std::string_view digits = authority.substr(colon + 1);
        // At most five digits keep the sum within 99999. Refusing a leading zero rules out "080"
        // and port 0 alike.
        if (digits.empty() || digits.size() > 5 || digits[0] == '0') return std::nullopt;
        unsigned value = 0;
        for (const char c : digits) {
            if (!is_url_digit(c)) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 65535 || value == default_port) return std::nullopt;
        url.port = static_cast<std::uint16_t>(value);
    }
    if (!is_plain_path(path)) return std::nullopt;
    url.host = std::string(host);
    url.path = std::string(path);
    return url;
}

}  // namespace corv
