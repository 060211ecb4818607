#pragma once
// Cutting SVGs are written in millimetres and reach the user in points: a small tag scanner that
// checks the one root tag and every circle, rewrites their lengths to points and copies every
// other byte unchanged. It is not a general SVG parser.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/job_registry.hpp"

namespace corv {

// Failures: "Invalid cutting SVG UTF8", "SVG export cancelled" (the flag is read once per tag),
// "Unterminated SVG tag", "Unexpected nested cutting SVG", "Expected mm SVG width", "Expected mm
// SVG height", "Invalid SVG millimeter value", "Unexpected cutting SVG viewBox", "Circle outside
// cutting SVG", "Invalid cutting radius", "Incomplete cutting SVG", "Invalid SVG attribute" and
// "Missing SVG " followed by the attribute name.
std::expected<std::string, std::string> convert_cutting_svg_to_points(std::string_view svg, const CancelFlag& cancel);

// The text between the quotes after the first ` name="` of the tag, or "Missing SVG " + name.
std::expected<std::string_view, std::string> read_svg_attribute(std::string_view tag, std::string_view name);

// The tag with that value replaced, or "Invalid SVG attribute" when the attribute is not there.
std::expected<std::string, std::string> replace_svg_attribute(std::string_view tag, std::string_view name,
                                                              std::string_view value);

// Pieces split at runs of white space (commas do not separate), each a finite number; otherwise
// "Invalid SVG millimeter value".
std::expected<std::vector<double>, std::string> parse_viewbox_numbers(std::string_view value);

}  // namespace corv
