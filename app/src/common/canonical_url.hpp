#pragma once
// A strict reader of the network addresses the program is configured with. It accepts only texts
// that are already in the form a standard URL parser would print, so "the configured text equals
// its parsed form" holds by construction without carrying a full URL parser:
//   "https://" or "http://", a lower-case host, an optional port, an optional path.
// Hosts are names of lower-case letters, digits, "-" and "." without empty labels, or a dotted
// IPv4 address in its plain form. Paths use unreserved characters and "/" only, with no "//" and
// no "." or ".." segment. This is a subset of what a full parser keeps unchanged: upper case, user
// names, queries, fragments, percent-escapes, IPv6 literals and international names are refused
// rather than normalised, and so are a scheme's default port and a numeric last label that is not
// a whole IPv4 address, which a parser would rewrite.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corv {

struct CanonicalUrl {
    std::string scheme;                // "https" or "http"
    std::string host;                  // as written (already lower case)
    std::optional<std::uint16_t> port; // only when written; never the scheme's default
    std::string path;                  // "" when the text ends after the host or port, else from "/"
};

std::optional<CanonicalUrl> parse_canonical_url(std::string_view text);

}  // namespace corv
