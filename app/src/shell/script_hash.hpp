#pragma once
// Hash sources of the page's scripts, as the content security policy names them.

#include <string>
#include <string_view>

namespace corv {

// Every CR LF pair and every lone CR becomes LF; other bytes stay as they are.
std::string normalize_script_line_ends(std::string_view script);

// "'sha256-" + padded standard base64 of SHA-256(normalized script) + "'" (53 characters).
std::string script_hash_source(std::string_view script);

}  // namespace corv
