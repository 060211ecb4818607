/*
 * Writes the opening of an SVG root element and escapes text in one pass over its bytes.
 */
#include "spacing/xml_escape.hpp"

namespace corv {

void append_svg_sheet_opening(std::string& out, std::string_view width, std::string_view height) {
    out += "<svg xmlns=\"";
    out += kSvgNamespace;
    out += "\" width=\"";
    out += width;
    out += "mm\" height=\"";
    out += height;
    out += "mm\" viewBox=\"0 0 ";
    out += width;
    out += ' ';
    out += height;
    out += '"';
}

std::string escape_xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // One look per input character keeps the ampersands written here from being escaped again.
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            // Bytes of multibyte UTF-8 characters land here and pass unchanged.
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace corv
