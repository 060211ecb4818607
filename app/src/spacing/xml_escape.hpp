#pragma once
// Text placed into XML attribute values and element content of the cutting files: stone
// identities, size names and layer colours come from project files and the page, so they are
// written as escaped text and never as markup.

#include <string>
#include <string_view>

namespace corv {

// The namespace every cutting file's root svg element declares.
inline constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";

// "&" first, then "<", ">", the double quote and the apostrophe.
std::string escape_xml_text(std::string_view text);

}  // namespace corv
