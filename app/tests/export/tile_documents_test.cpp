// The plan's documents: the coordinates JSON layout and number forms, the information text, and
// the assembly guide PDF's lines, pages, objects and cross-reference offsets.

#include "export/tile_documents.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include "common/reason.hpp"
#include "common/test_file_support.hpp"

namespace corv {
namespace {

using test::reason;

// The parentheses in the name are there for the PDF tests, where they have to be escaped inside a
// string.
Profile profile() { return {"Maker (12)", "Cricut", "Maker", 304.8, 304.8, 292.1, 292.1, 2, "mat"}; }

// This returns a value, so ASSERT_TRUE cannot be used. A failed plan is recorded and an empty one
// returned, which avoids dereferencing an error.
CutterPlan planned(std::vector<CutterStone> stones, double width = 254, double height = 200.5, bool split = true) {
    CutterRequest r;
    r.profile = profile();
    r.width = width;
    r.height = height;
    r.gap = 0.6;
    r.stones = std::move(stones);
    r.split = split;
    auto plan = plan_cutter_ct01(r);
    EXPECT_TRUE(plan) << reason(plan);
    return plan ? *plan : CutterPlan{};
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Every xref entry points at its "N 0 obj"; startxref points at "xref".
void expect_consistent_pdf(const std::string& pdf, std::size_t objects) {
    // The leading newline keeps the search from matching inside "startxref"; the offset then skips
    // it, so that xref points at the keyword itself.
    const std::size_t line = pdf.rfind("\nxref\n");
    ASSERT_NE(line, std::string::npos);
    const std::size_t xref = line + 1;
    EXPECT_NE(pdf.find("startxref\n" + std::to_string(xref) + "\n%%EOF\n"), std::string::npos);
    // The table also holds entry 0, the head of the free list, so its size is one more than the
    // number of objects.
    const std::string head = "xref\n0 " + std::to_string(objects + 1) + "\n0000000000 65535 f \n";
    ASSERT_EQ(pdf.substr(xref, head.size()), head);
    for (std::size_t i = 1; i <= objects; ++i) {
        // A cross-reference entry takes exactly 20 bytes: ten offset digits, then the ten
        // characters checked next. That fixed width lets object i be found at 20 * (i - 1) past
        // the header.
        const std::string entry = pdf.substr(xref + head.size() + 20 * (i - 1), 20);
        ASSERT_EQ(entry.substr(10), " 00000 n \n") << i;
        const std::size_t offset = std::stoul(entry.substr(0, 10));
        // " 0 obj" has six characters, so the slice is the number's own digits plus 6.
        EXPECT_EQ(pdf.substr(offset, std::to_string(i).size() + 6), std::to_string(i) + " 0 obj") << i;
    }
    EXPECT_NE(pdf.find("trailer\n<< /Size " + std::to_string(objects + 1) + " /Root 1 0 R >>\n"), std::string::npos);
}

TEST(AssemblyGuide, OneSheetOneColour) {
    // Both holes share y = 30, so x decides: the second one, at 10, must be named although it is
    // listed later.
    const CutterPlan plan = planned({{3, 20, 30, 1.5, "#ff0000"}, {5, 10, 30, 1.5, "#ff0000"}});
    const std::vector<std::string> lines = assembly_guide_lines(plan);
    // Twelve general lines, then one line for the sheet and one for its single colour.
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[2], "Design 254.0000 x 200.5000 mm | 1 sections");
    EXPECT_EQ(lines[3], "Machine: Maker (12)");
    EXPECT_EQ(lines[4], "Extra margin 2.0000 mm | full-hole halo 1.5000 mm");
    // The one sheet grows by the margin alone: it starts at -2 and measures 254 + 4 by 200.5 + 4.
    // The halo is not added here.
    EXPECT_EQ(lines[12], "1 / 1,1 | -2.0000, -2.0000 | 258.0000, 204.5000");
    // Same row: the leftmost, in global design millimetres.
    EXPECT_EQ(lines[13], "  #ff0000 reference hole: global 10.0000, 30.0000 mm");

    const std::string pdf = write_assembly_guide_pdf(plan);
    EXPECT_EQ(pdf.substr(0, 9), "%PDF-1.4\n");
    // Objects 1 to 3 are the catalog, the page tree and the font. Each page then takes two, itself
    // and its content, so one page makes five objects.
    EXPECT_NE(pdf.find("2 0 obj\n<< /Type /Pages /Kids [4 0 R] /Count 1 >>\nendobj\n"), std::string::npos);
    EXPECT_NE(pdf.find("4 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 "
                       "0 R >> >> /Contents 5 0 R >>\nendobj\n"),
              std::string::npos);
    EXPECT_NE(pdf.find("stream\nBT /F1 10 Tf 14 TL 36 750 Td (CORVENSTEAD | TEMPLATE ASSEMBLY) Tj\nT* (Assembly "
                       "guide only - never use it as cutting holes.) Tj\n"),
              std::string::npos);
    EXPECT_NE(pdf.find("T* (Machine: Maker \\(12\\)) Tj"), std::string::npos);
    EXPECT_NE(pdf.find(" mm) Tj ET\nendstream\nendobj\n"), std::string::npos);
    EXPECT_EQ(count(pdf, " 0 obj\n"), 5u);
    expect_consistent_pdf(pdf, 5);
    // The stream's declared length is its content's.
    const std::size_t start = pdf.find("stream\n") + 7;
    // The newline before endstream is not part of the content, so the length stops short of it.
    const std::size_t end = pdf.find("\nendstream");
    const std::size_t length_at = pdf.find("<< /Length ") + 11;
    EXPECT_EQ(std::stoul(pdf.substr(length_at)), end - start);
}

// A machine without a margin puts the one sheet at the design's own corner: the guide and the
// coordinates file say 0 there, not a minus zero.
TEST(AssemblyGuide, ZeroMarginSheetStartsAtZero) {
    // Minus zero compares equal to zero but prints with its sign, so only the text can show it.
    // Trying both signs covers an origin that negates the margin as well as one that takes it as
    // it stands.
    for (const double margin : {0.0, -0.0}) {
        CutterRequest r;
        r.profile = profile();
        r.profile.margin = margin;
        r.width = 100;
        r.height = 80;
        r.gap = 0.6;
        r.stones = {{0, 50, 40, 1.5, "#ff0000"}};
        r.split = true;
        auto plan = plan_cutter_ct01(r);
        ASSERT_TRUE(plan) << reason(plan);
        // Here at() throws on a list that is too short, which the test reports as a failure; plain
        // indexing would be undefined.
        EXPECT_EQ(assembly_guide_lines(*plan).at(12), "1 / 1,1 | 0.0000, 0.0000 | 100.0000, 80.0000") << margin;
        auto coordinates = write_tile_coordinates_json(*plan);
        ASSERT_TRUE(coordinates) << reason(coordinates);
        EXPECT_NE(coordinates->find("\"originX\": 0.0,"), std::string::npos) << margin;
        EXPECT_NE(coordinates->find("\"originY\": 0.0,"), std::string::npos) << margin;
    }
}

TEST(AssemblyGuide, ThirtyOneSheetsMakeTwoPages) {
    // 31 columns of 10 mm each with one hole: manual seams force the section path.
    CutterRequest r;
    r.profile = profile();
    r.width = 310;
    r.height = 20;
    r.gap = 0.6;
    r.split = true;
    // The seam list is optional, so it has to be created before anything is pushed into it.
    r.seams_x.emplace();
    for (int i = 0; i < 31; ++i) {
        // Each hole sits in the middle of its column, at 5, 15, 25 and so on, 4 mm clear of the
        // seams with its radius of 1.
        r.stones.push_back({static_cast<std::uint64_t>(i), 5.0 + 10 * i, 10, 1, "#00ff00"});
        // No seam is set at 0, the design's edge: 30 inner seams make 31 columns.
        if (i > 0) r.seams_x->push_back(10.0 * i);
    }
    auto plan = plan_cutter_ct01(r);
    ASSERT_TRUE(plan) << reason(plan);
    ASSERT_EQ(plan->tiles.size(), 31u);
    // Twelve general lines plus two for each sheet: 12 + 2 * 31 = 74.
    EXPECT_EQ(assembly_guide_lines(*plan).size(), 74u);
    // A split sheet grows by margin and halo, 2 + 1 = 3 on each side. The second column starts at
    // 10 - 3 = 7 and is 10 + 6 = 16 wide; the height is 20 + 6 = 26.
    EXPECT_EQ(assembly_guide_lines(*plan)[14], "2 / 1,2 | 7.0000, -3.0000 | 16.0000, 26.0000");
    const std::string pdf = write_assembly_guide_pdf(*plan);
    EXPECT_NE(pdf.find("/Kids [4 0 R 6 0 R] /Count 2"), std::string::npos);
    const std::size_t second = pdf.find("7 0 obj\n");
    ASSERT_NE(second, std::string::npos);
    // Object 7 is the second page's content. Cutting at its own endstream keeps other objects out
    // of the count.
    const std::string page2 = pdf.substr(second, pdf.find("endstream", second) - second);
    EXPECT_EQ(count(page2, ") Tj"), 32u);
    expect_consistent_pdf(pdf, 7);
}

TEST(AssemblyGuide, ReferenceHoleOrder) {
    CutterPlan plan;
    plan.profile = profile();
    CutterTile tile;
    tile.number = 1;
    tile.origin_x = 100;
    tile.origin_y = 200;
    // Colours must come out sorted although #bbbbbb is listed first. Within a colour the lowest y
    // wins, then the lowest x, so #aaaaaa gives (3, 4), or 103 and 204 with the origin added.
    // Stones 3 and 4 coincide, so either gives the same line. For #bbbbbb the -0.0 beats 1 and 5.
    tile.stones = {{1, 5, 9, 1, "#bbbbbb"}, {2, 7, 4, 1, "#aaaaaa"}, {3, 3, 4, 1, "#aaaaaa"},
                   {4, 3, 4, 1, "#aaaaaa"}, {5, 1, 9, 1, "#bbbbbb"}, {6, -0.0, 9, 1, "#bbbbbb"}};
    plan.tiles.push_back(tile);
    const auto lines = assembly_guide_lines(plan);
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[13], "  #aaaaaa reference hole: global 103.0000, 204.0000 mm");
    EXPECT_EQ(lines[14], "  #bbbbbb reference hole: global 100.0000, 209.0000 mm");
}

TEST(AssemblyGuide, Escaping) {
    // The backslash is doubled as well, since it introduces the escapes itself.
    EXPECT_EQ(escape_pdf_text("a(b)c\\d"), "a\\(b\\)c\\\\d");
    // The font's WinAnsi characters are written by their codes: é 0xE9, — 0x97, × 0xD7, € 0x80;
    // a character it lacks (a gem, DEL, a tab, a byte that is not UTF-8) prints as "?".
    EXPECT_EQ(escape_pdf_text("Caf\xC3\xA9 \xE2\x80\x94 12 \xC3\x97 12 \xE2\x82\xAC"),
              "Caf\\351 \\227 12 \\327 12 \\200");
    // The gem takes four bytes but yields a single question mark; the tilde, the last printable
    // ASCII character, stays.
    EXPECT_EQ(escape_pdf_text("\xF0\x9F\x92\x8E~\x7F"), "?~?");
    EXPECT_EQ(escape_pdf_text("tab\there"), "tab?here");
    // The literal is split because b is a hex digit and would otherwise join the \x80 escape. The
    // stray byte and the cut-off sequence give one question mark each.
    EXPECT_EQ(escape_pdf_text("a\xFF\xE2\x80" "b"), "a??b");
}

// The text a PDF reader shows for one string of a content stream in a WinAnsi font: escapes
// undone, then each byte read as code page 1252 (WinAnsi's characters at the codes it uses).
std::string shown_text(const std::string& escaped) {
    std::string bytes;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\') {
            bytes.push_back(escaped[i]);
        } else if (i + 3 < escaped.size() && std::isdigit(static_cast<unsigned char>(escaped[i + 1]))) {
            // The three digits are octal: \351 is 3 * 64 + 5 * 8 + 1 = 233, or 0xE9. The index
            // skips them here and the loop steps past the backslash.
            bytes.push_back(static_cast<char>(std::stoi(escaped.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            // Otherwise the character after the backslash stands for itself, and the index moves
            // so it is not read twice.
            bytes.push_back(escaped[++i]);
        }
    }
    iconv_t to_utf8 = iconv_open("UTF-8", "CP1252");
    EXPECT_NE(to_utf8, reinterpret_cast<iconv_t>(-1));
    // UTF-8 needs at most four bytes for a character and each input byte is one character, so the
    // output cannot run out of room.
    std::string out(4 * bytes.size(), '\0');
    // iconv moves these pointers and lowers the counts as it goes, so it needs writable variables
    // rather than the string's own pointers.
    char* in = bytes.data();
    std::size_t in_left = bytes.size();
    char* at = out.data();
    std::size_t out_left = out.size();
    EXPECT_NE(iconv(to_utf8, &in, &in_left, &at, &out_left), static_cast<std::size_t>(-1));
    iconv_close(to_utf8);
    // What is left in out_left was never written; cutting it off leaves just the converted text.
    out.resize(out.size() - out_left);
    return out;
}

TEST(AssemblyGuide, MachineNamesReadBackAsTyped) {
    CutterPlan plan = planned({{1, 10, 10, 1, "#ff0000"}});
    // The name changes after planning, so this test touches the guide's text and not the layout.
    plan.profile.name = "Cricut Maker \xE2\x80\x94 12 \xC3\x97 24 mat";
    const std::string pdf = write_assembly_guide_pdf(plan);
    EXPECT_NE(pdf.find("3 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"),
              std::string::npos);
    const std::size_t start = pdf.find("T* (Machine: ");
    ASSERT_NE(start, std::string::npos);
    const std::size_t end = pdf.find(") Tj", start);
    // "T* (" has four characters; skipping them leaves what stands between the string's outer
    // parentheses.
    EXPECT_EQ(shown_text(pdf.substr(start + 4, end - start - 4)),
              "Machine: Cricut Maker \xE2\x80\x94 12 \xC3\x97 24 mat");
    for (const char c : pdf) EXPECT_LT(static_cast<unsigned char>(c), 0x80);  // the file stays ASCII
    expect_consistent_pdf(pdf, 5);
}

TEST(AssemblyGuide, QpdfAcceptsTheFile) {
    if (std::system("command -v qpdf >/dev/null 2>&1") != 0) GTEST_SKIP() << "qpdf is not installed";
    const test::ScratchTestFolder scratch("corv-guide");
    const auto file = scratch.path() / "guide.pdf";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before qpdf opens it.
    std::ofstream(file, std::ios::binary) << write_assembly_guide_pdf(planned({{1, 10, 10, 1, "#ff0000"}}));
    // qpdf also exits with a nonzero status for warnings, so 0 demands a file without them.
    EXPECT_EQ(std::system(("qpdf --check " + file.string() + " >/dev/null").c_str()), 0);
}

TEST(CuttingInformation, Text) {
    CutterPlan plan = planned({{1, 10, 10, 1, "#ff0000"}});
    // Unlike the guide, this text is plain UTF-8: the accent and the parentheses must appear
    // unescaped, and sizes print as 254 and 200.5 without padding to four decimals.
    plan.profile.name = "Caf\xC3\xA9 (home)";
    EXPECT_EQ(write_cutting_information(plan),
              "Corvenstead private native cutter package\nDesign 254 x 200.5 mm\nMachine Caf\xC3\xA9 (home)\n"
              "Geometry checks are not physical cutter certification. Import at original mm size, preserve grouping, "
              "and cut a material test. Guides are separate; do not trim through holes in overlapping sheet halos.\n"
              "Only numbered SVG files are cutting files. Keep original mm size. PNG/PDF are assembly guides, not "
              "cutting templates. Colors and original identities are preserved in coordinate JSON. Cricut: Attach "
              "each file/color group; grouping alone is insufficient. Guides and blank borders may be cropped by "
              "third-party import; align reference-hole global coordinates.\n");
}

TEST(TileCoordinates, CompactAndPretty) {
    CutterPlan plan;
    // The values probe the number forms: 1e-6 and 1e16 are written with an exponent, 0.0001
    // without one. Whole doubles keep a decimal, as in 254.0, while the integer id stays 4.
    plan.original_stones = {{4, 1e-6, 1e16, 0.0001, "#ff0000"}};
    plan.profile = profile();
    plan.profile.name = "Caf\xC3\xA9";
    plan.width = 254;
    // JSON has no infinity, so this height must be written as null instead of failing the
    // document.
    plan.height = std::numeric_limits<double>::infinity();
    plan.geometry_bounds = {0, 1.25e-7, 254, 0.5};
    plan.notice = "n";
    auto compact = write_cutter_plan_json(plan, false);
    ASSERT_TRUE(compact) << reason(compact);
    EXPECT_EQ(*compact,
              R"({"version":1,"originalStones":[{"id":4,"x":1e-6,"y":1e16,"r":0.0001,"color":"#ff0000"}],)"
              R"("profile":{"name":"Caf)"
              "\xC3\xA9"
              R"(","manufacturer":"Cricut","model":"Maker","materialWidth":304.8,"materialHeight":304.8,)"
              R"("usableWidth":292.1,"usableHeight":292.1,"margin":2.0,"operation":"mat"},"width":254.0,)"
              R"("height":null,"geometryBounds":[0.0,1.25e-7,254.0,0.5],"geometryFits":false,"canvasFits":false,)"
              R"("nearLimit":false,"fitWidth":0.0,"fitHeight":0.0,"tiles":[],"seamsX":[],"seamsY":[],"halo":0.0,)"
              R"("notice":"n"})");

    // With a 2 mm margin the 20 mm design gives a 24 mm sheet starting at -2, the numbers looked
    // for below.
    CutterPlan sheet = planned({{1, 10, 10, 1, "#ff0000"}}, 20, 20);
    auto pretty = write_tile_coordinates_json(sheet);
    ASSERT_TRUE(pretty) << reason(pretty);
    EXPECT_EQ(pretty->substr(0, 61), "{\n  \"version\": 1,\n  \"originalStones\": [\n    {\n      \"id\": 1,\n");
    EXPECT_NE(pretty->find("\n  \"tiles\": [\n    {\n      \"number\": 1,\n      \"row\": 0,"), std::string::npos);
    EXPECT_NE(pretty->find("\"originX\": -2.0,"), std::string::npos);
    // The sheet's whole SVG travels as a JSON string, so its quotes must be escaped.
    EXPECT_NE(pretty->find("\"svg\": \"<svg xmlns=\\\"http://www.w3.org/2000/svg\\\" width=\\\"24mm\\\""),
              std::string::npos);
    EXPECT_EQ(pretty->back(), '}');
    // The notice string is the last member, and no newline follows the closing brace.
    EXPECT_EQ(pretty->substr(pretty->size() - 3), "\"\n}");

    // A lone 0xFF is not valid UTF-8, so encoding must fail as a whole rather than write a damaged
    // name.
    plan.profile.name = "\xFF";
    EXPECT_EQ(reason(write_tile_coordinates_json(plan)), "Native tile coordinate encoding failed");
}

}  // namespace
}  // namespace corv
