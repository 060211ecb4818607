#pragma once
// The documents a cutter plan yields beside its cutting SVGs: the plan as JSON (compact for the
// page, pretty as the package's "Tile_Coordinates.json"), "Cutting_Information.txt" and the
// byte-exact "Assembly_Guide.pdf" that tells how the numbered sheets fit together.

#include <expected>
#include <string>
#include <string_view>

#include "export/cutter_plan.hpp"

namespace corv {

inline constexpr std::size_t kGuideLinesPerPage = 42;

// Members in the plan's own order (not sorted), floats in the coordinates form; pretty: two-space
// indent, "[]" for an empty array, no final line break. "Native tile coordinate encoding failed"
// when a text is not valid UTF-8.
std::expected<std::string, std::string> write_cutter_plan_json(const CutterPlan& plan, bool pretty);

std::expected<std::string, std::string> write_tile_coordinates_json(const CutterPlan& plan);
std::string write_cutting_information(const CutterPlan& plan);

// Per character: "(" and ")" and "\" escaped with a backslash; a character above U+007E that the
// guide font's WinAnsiEncoding holds as its octal code ("\227" for an em dash); any other "?".
std::string escape_pdf_text(std::string_view line);

// The guide's text lines, in order.
std::vector<std::string> assembly_guide_lines(const CutterPlan& plan);
std::string write_assembly_guide_pdf(const CutterPlan& plan);

}  // namespace corv
