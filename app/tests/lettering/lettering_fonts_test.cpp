// The page's twelve lettering fonts as the program embeds them: each file read back from the asset
// table with FreeType's Unicode character map must draw every character the host's own coverage table
// promises for its id, except exactly the known gaps of the Debian face chosen for that id (a package
// update that opens or closes a gap fails here); the page's generated code point lists must be that
// character map; and every font travels with its licence text.

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lettering/font_coverage.hpp"
#include "shell/asset_table.hpp"

namespace corv {
namespace {

// Reads the embedded font files back and compares them with two other records of the same
// characters, the host's coverage table and the page's generated lists. One table of rows drives
// the three tests, so adding a font means adding a row here as well as an entry in both of those
// sources, whose sizes are compared with it. Bytes go from the asset table through decompression
// to FreeType, which reads them in memory. A key that is not found gives an empty string, which
// then shows as a failed check.
struct LetteringFontRow {
    const char* id;
    const char* key;
    const char* licence;
    // An empty string means the file draws its whole coverage row. A point listed here that the
    // coverage row does not contain would also fail the test, because it can never turn up among
    // the missing ones.
    const char* gaps;  // code points of the host's coverage row the shipped file does not draw (hexadecimal ranges)
};

const std::vector<LetteringFontRow>& lettering_font_rows() {
    static const std::vector<LetteringFontRow> rows{
        {"sans", "/assets/LiberationSans-Regular.ttf", "/assets/LiberationSans-OFL.txt", ""},
        {"sansbold", "/assets/LiberationSans-Bold.ttf", "/assets/LiberationSans-OFL.txt", ""},
        {"lora", "/assets/fonts65/lora.ttf", "/assets/fonts65/lora-OFL.txt", ""},
        {"lorabold", "/assets/fonts65/lorabold.ttf", "/assets/fonts65/lorabold-OFL.txt", ""},
        {"cormorantgaramond", "/assets/fonts65/cormorantgaramond.ttf", "/assets/fonts65/cormorantgaramond-OFL.txt", ""},
        {"cinzel", "/assets/fonts65/cinzel.ttf", "/assets/fonts65/cinzel-OFL.txt", ""},
        {"breeserif", "/assets/fonts65/breeserif.otf", "/assets/fonts65/breeserif-LICENSE.txt", ""},
        {"barlowcondensed", "/assets/fonts65/barlowcondensed.ttf", "/assets/fonts65/barlowcondensed-LICENSE.txt", ""},
        {"bebasneue", "/assets/fonts65/bebasneue.otf", "/assets/fonts65/bebasneue-OFL.txt", "14A-14B 192"},
        {"dancingscript", "/assets/fonts65/dancingscript.otf", "/assets/fonts65/dancingscript-OFL.txt",
         "100-130 132-151 154-15F 162-177 179-17C 18F 1A0-1A1 1AF-1B0 1C4-1CC 1E6-1E7 1EA-1EB 1FA-21B 22A-22D 230-233 "
         "237"},
        {"pacifico", "/assets/fonts65/pacifico.otf", "/assets/fonts65/pacifico-OFL.txt",
         "100-103 10A-10B 10E-110 112-117 11A-11D 120-130 134-140 145-14F 154-159 15C-15F 162-16F 172-177 18F 1A0-1A1 "
         "1AF-1B0 1C4-1CC 1E6-1E7 1EA-1EB 1FA-21B 22A-22D 230-233 237"},
        {"greatvibes", "/assets/fonts65/greatvibes.ttf", "/assets/fonts65/greatvibes-LICENSE.txt",
         "180 187-188 18F 193 196-197 19A-19C 19E-19F 1A4-1A5 1A9 1AC-1AE 1B1 1B5-1B6 1B8-1B9 1C4-1C7 1C9-1CA 1CC "
         "1F0 21E-220 222-223 237 23A-23E 241-24B 24E-24F"},
    };
    return rows;
}

// Splits at white space and takes both ends of a range as included, so "14A-14B 192" gives 0x14A,
// 0x14B and 0x192. Digits that are not hexadecimal make std::stoul throw, which fails the running
// test.
std::set<std::uint32_t> hex_ranges(const char* text) {
    std::set<std::uint32_t> points;
    std::istringstream in(text);
    std::string part;
    while (in >> part) {
        const std::size_t dash = part.find('-');
        // Without a dash, `dash` is npos and substr takes the whole part, so a lone point becomes
        // a range of one.
        const auto first = static_cast<std::uint32_t>(std::stoul(part.substr(0, dash), nullptr, 16));
        const auto last = dash == std::string::npos ? first : static_cast<std::uint32_t>(std::stoul(part.substr(dash + 1), nullptr, 16));
        for (std::uint32_t p = first; p <= last; ++p) points.insert(p);
    }
    return points;
}

// A missing key and a failed decompression both come back as "", so callers have to treat an empty
// result as a failure.
std::string embedded_bytes(std::string_view key) {
    const AssetEntry* entry = embedded_asset_table().find(key);
    if (entry == nullptr) return {};
    return decompress_asset(*entry).value_or(std::string());
}

// The code points the font's Unicode character map gives a glyph, ascending.
std::vector<std::uint32_t> character_map(const std::string& bytes) {
    std::vector<std::uint32_t> points;
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return points;
    FT_Face face = nullptr;
    // FreeType does not copy memory given to it this way. `bytes` has to stay alive and unchanged
    // until FT_Done_Face, which runs before this function returns.
    if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()), static_cast<FT_Long>(bytes.size()), 0,
                           &face) == 0) {
        if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) == 0) {
            FT_UInt glyph = 0;
            // The walk ends on glyph 0, which FreeType sets when no further character is mapped;
            // the returned code is no end marker. Codes come out in ascending order, and the
            // comparison with the page's lists relies on that.
            for (FT_ULong code = FT_Get_First_Char(face, &glyph); glyph != 0; code = FT_Get_Next_Char(face, code, &glyph)) {
                points.push_back(static_cast<std::uint32_t>(code));
            }
        }
        FT_Done_Face(face);
    }
    // The face is released first because closing the library would leave its handle invalid.
    FT_Done_FreeType(library);
    return points;
}

TEST(LetteringFonts, EachFileDrawsItsCoverageRowBarTheKnownGaps) {
    const nlohmann::json* coverage = font_coverage_table();
    ASSERT_NE(coverage, nullptr);
    // Equal sizes together with the lookup of each distinct row id below mean that the two tables
    // hold the same ids.
    ASSERT_EQ(coverage->size(), lettering_font_rows().size());
    for (const LetteringFontRow& row : lettering_font_rows()) {
        ASSERT_TRUE(coverage->contains(row.id)) << row.id;
        const std::vector<std::uint32_t> drawn = character_map(embedded_bytes(row.key));
        // Stops here when the font could not be read; otherwise its whole coverage row would be
        // reported as missing.
        ASSERT_FALSE(drawn.empty()) << row.id << ": " << row.key;
        const std::set<std::uint32_t> have(drawn.begin(), drawn.end());
        std::set<std::uint32_t> missing;
        for (const std::uint32_t point : coverage->at(row.id).get<std::vector<std::uint32_t>>()) {
            if (!have.contains(point)) missing.insert(point);
        }
        // Set equality works in both directions: an unlisted gap fails, and so does a listed gap
        // that the file now draws.
        EXPECT_EQ(missing, hex_ranges(row.gaps)) << row.id;
    }
}

// The list is a script, not plain JSON. The text from the first opening brace to the last closing
// one is parsed, so that object has to be strict JSON with no other braces around it in the file.
TEST(LetteringFonts, ThePageCodePointsAreEachFontsCharacterMap) {
    const std::string script = embedded_bytes("/assets/lettering-font-points.js");
    const std::size_t open = script.find('{');
    const std::size_t close = script.rfind('}');
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos && open < close);
    const nlohmann::json lists = nlohmann::json::parse(script.substr(open, close - open + 1));
    ASSERT_EQ(lists.size(), lettering_font_rows().size());
    for (const LetteringFontRow& row : lettering_font_rows()) {
        ASSERT_TRUE(lists.contains(row.id)) << row.id;
        // Vectors are compared, so order and repeats count as well as membership.
        EXPECT_EQ(lists.at(row.id).get<std::vector<std::uint32_t>>(), character_map(embedded_bytes(row.key))) << row.id;
    }
}

TEST(LetteringFonts, EveryFontTravelsWithItsLicence) {
    for (const LetteringFontRow& row : lettering_font_rows()) {
        const std::string licence = embedded_bytes(row.licence);
        EXPECT_NE(licence.find("License"), std::string::npos) << row.licence;
        const std::string name(row.licence);
        // Files named this way must also contain "OFL"; the ones ending in -LICENSE.txt need just
        // the word "License", spelled with that capital.
        if (name.ends_with("-OFL.txt")) {
            EXPECT_NE(licence.find("OFL"), std::string::npos) << row.licence;
        }
    }
}

}  // namespace
}  // namespace corv
