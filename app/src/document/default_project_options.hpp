#pragma once
// The options record that new projects start from, and the member-by-member overlay with which a
// project's own "options" take precedence over it wherever effective settings are read.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corv {

// 35 members, two-space indentation, CR LF line ends (639 bytes). Integers stay integers and
// decimals stay decimals when the text is read.
extern const std::string_view kDefaultProjectOptionsText;

// The template as a JSON object, or the reader's failure text (every caller reports its own
// sentence instead).
std::expected<nlohmann::json, std::string> parse_default_project_options();

// Every member of `options` (an object) replaces or adds the member of the same name in `base`;
// values are copied whole, never merged deeper.
void overlay_project_options(nlohmann::json& base, const nlohmann::json& options);

}  // namespace corv
