#pragma once
// Text placed into XML attribute values and element content of the cutting files: stone
// identities, size names and layer colours come from project files and the page, so they are
// written as escaped text and never as markup. Also the root element every cutting file opens with.

#include <string>
#include <string_view>

namespace corv {

// The namespace every cutting file's root svg element declares.
inline constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";

// The root element's opening of a cutting file drawn one unit to the millimetre, without its closing
// ">": `<svg xmlns="…" width="<width>mm" height="<height>mm" viewBox="0 0 <width> <height>"`, the
// sizes given as the texts the file writes.
void append_svg_sheet_opening(std::string& out, std::string_view width, std::string_view height);

// "&" first, then "<", ">", the double quote and the apostrophe.
std::string escape_xml_text(std::string_view text);

}  // namespace corv
