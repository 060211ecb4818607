#pragma once
// Answers for the page's own origin: embedded files with their content types and, for HTML, the
// policy header. Shared by the desktop scheme handler and the browser test host.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/asset_table.hpp"

namespace corv {

struct HttpAnswer {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // besides the content type
    std::string body;
};

std::string_view content_type_for_key(std::string_view key);

// The entry for a request path (query already removed, percent-encoding still in place): the path
// as key with "/" added in front where missing, then the key with ".html", then "index.html".
const AssetEntry* resolve_asset(const AssetTable& table, std::string_view path);

// The Content-Security-Policy header of an HTML answer: the configured directives, script-src
// extended with the script hash list and the page's own hash list when either holds any.
std::string policy_header_for(const AssetTable& table, std::span<const std::string> policy, std::string_view key);

// GET and HEAD of one path. 404 when nothing resolves, 500 when the stored stream is damaged.
HttpAnswer serve_asset_request(const AssetTable& table, std::span<const std::string> policy, std::string_view path);

// Percent-decoding of a URL path; false on a malformed escape or an encoded NUL.
bool percent_decode_path(std::string_view in, std::string& out);

}  // namespace corv
