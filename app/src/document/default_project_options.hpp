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

// The settings in force for a project body: the template with the body's "options" laid over it.
// `invalid_defaults` when the template does not read, `missing` when the body has no "options"
// object (each caller names its own sentences).
std::expected<nlohmann::json, std::string> effective_project_options(const nlohmann::json& body,
                                                                     std::string_view invalid_defaults,
                                                                     std::string_view missing);

}  // namespace corv
