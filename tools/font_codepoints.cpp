// Build-time reader of the lettering fonts' character maps.
//
//   font_codepoints OUT.js ID=FONT_FILE ...
//
// Opens each font with FreeType, selects its Unicode character map and keeps every code point that
// maps to a glyph (glyph index other than 0), in ascending order. Writes OUT.js, a page script that
// publishes the lists as `window.QMS65FontPoints` ({id: [code points]}, ids in the order given), so
// that the page knows exactly which characters the shipped file draws: a character outside the list
// would be drawn by the canvas in a fallback face.

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Library {
    FT_Library handle = nullptr;
    ~Library() {
        if (handle != nullptr) FT_Done_FreeType(handle);
    }
};

struct Face {
    FT_Face handle = nullptr;
    ~Face() {
        if (handle != nullptr) FT_Done_Face(handle);
    }
};

bool plain_id(const std::string& id) {
    return !id.empty() && std::ranges::all_of(id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// The code points of `file` that have a glyph, ascending; an error text when the file has none to give.
bool read_points(FT_Library library, const std::string& file, std::vector<std::uint32_t>& points, std::string& error) {
    Face face;
    if (FT_New_Face(library, file.c_str(), 0, &face.handle) != 0) {
        error = "cannot open the font " + file;
        return false;
    }
    if (FT_Select_Charmap(face.handle, FT_ENCODING_UNICODE) != 0) {
        error = "the font " + file + " has no Unicode character map";
        return false;
    }
    FT_UInt glyph = 0;
    for (FT_ULong code = FT_Get_First_Char(face.handle, &glyph); glyph != 0; code = FT_Get_Next_Char(face.handle, code, &glyph)) {
        points.push_back(static_cast<std::uint32_t>(code));
    }
    std::ranges::sort(points);
    const auto [first, last] = std::ranges::unique(points);
    points.erase(first, last);
    if (points.empty()) {
        error = "the font " + file + " maps no character to a glyph";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: font_codepoints OUT.js ID=FONT_FILE ...\n";
        return 2;
    }
    Library library;
    if (FT_Init_FreeType(&library.handle) != 0) {
        std::cerr << "font_codepoints: FreeType does not start\n";
        return 1;
    }
    std::string script =
        "// The code points each lettering font draws, read from the font files' character maps when the\n"
        "// program was built. Generated; not edited by hand.\n"
        "window.QMS65FontPoints = Object.freeze({";
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::size_t eq = argument.find('=');
        const std::string id = eq == std::string::npos ? std::string() : argument.substr(0, eq);
        if (!plain_id(id) || eq + 1 >= argument.size()) {
            std::cerr << "font_codepoints: " << argument << " is not ID=FONT_FILE\n";
            return 2;
        }
        std::vector<std::uint32_t> points;
        std::string error;
        if (!read_points(library.handle, argument.substr(eq + 1), points, error)) {
            std::cerr << "font_codepoints: " << error << "\n";
            return 1;
        }
        script += (i == 2 ? "\n\"" : ",\n\"") + id + "\":[";
        for (std::size_t k = 0; k < points.size(); ++k) {
            if (k != 0) script += ',';
            script += std::to_string(points[k]);
        }
        script += ']';
    }
    script += "\n});\n";
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << script;
    if (!out) {
        std::cerr << "font_codepoints: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
