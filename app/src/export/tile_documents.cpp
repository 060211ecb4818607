/*
 * Turns a cutter plan into the documents that go with its tiles: the plan as JSON, a plain text
 * note and a PDF assembly guide. The JSON runs through one PlanWriter, which keeps track of open
 * brackets and remembers a failed string until the end, when the whole text is given up. The guide
 * takes two steps: assembly_guide_lines makes unescaped lines, then write_assembly_guide_pdf
 * splits them into pages, escapes them and lays out the PDF objects with their byte offsets. The
 * plan is only read, and the results are returned as strings.
 */
#include "export/tile_documents.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <span>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <array>
#include <utility>
#include <vector>

#include "common/failure.hpp"
#include "common/number_text.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/utf8_text.hpp"

namespace corv {

namespace {

// Writes one JSON value member by member, compact or pretty.
class PlanWriter {
public:
    PlanWriter(bool pretty, std::size_t expected_bytes) : pretty_(pretty) { out_.reserve(expected_bytes); }

    // Opens a level. The caller has already placed the value with key() or next(), so no comma or
    // line break is written here.
    void begin(char bracket) {
        out_.push_back(bracket);
        firsts_.push_back(true);
    }
    void end(char bracket) {
        // The flag is still true when nothing was written at this level, and then the brackets
        // stay together as "[]" or "{}". It is popped before newline() so that the closing bracket
        // is indented like the line that opened it.
        const bool empty = firsts_.back();
        firsts_.pop_back();
        if (pretty_ && !empty) newline();
        out_.push_back(bracket);
    }
    // Before every array element or object member.
    void next() {
        if (!firsts_.back()) out_.push_back(',');
        firsts_.back() = false;
        if (pretty_) newline();
    }
    // The comma, line break and indent, quoted key and colon in one append (a plan writes five keys
    // a stone); a deep level or a long key takes the pieces one by one.
    void key(std::string_view k) {
        // The line break plus two spaces a level; at depth 3 that is 7 bytes. The 5 in the test
        // below covers the comma, two quotes, the colon and the space, so at that depth keys of up
        // to 148 bytes take the fast path. Both paths must write the same bytes.
        const std::size_t indent = pretty_ ? 1 + 2 * firsts_.size() : 0;
        char piece[160];
        if (indent + k.size() + 5 > sizeof piece) {
            next();
            out_.push_back('"');
            out_ += k;
            out_.append(pretty_ ? "\": " : "\":", pretty_ ? 3 : 2);
            return;
        }
        char* p = piece;
        if (!firsts_.back()) *p++ = ',';
        firsts_.back() = false;
        if (pretty_) {
            *p++ = '\n';
            std::memset(p, ' ', indent - 1);
            p += indent - 1;
        }
        *p++ = '"';
        std::memcpy(p, k.data(), k.size());
        p += k.size();
        *p++ = '"';
        *p++ = ':';
        if (pretty_) *p++ = ' ';
        out_.append(piece, static_cast<std::size_t>(p - piece));
    }
    // A plan repeats its rows' and columns' coordinates and its radii: their texts are remembered.
    void number(double v) {
        char scratch[kJsonDoubleTextRoom];
        out_ += numbers_.text_of(v, scratch);
    }
    void number(std::uint64_t v) { append_decimal(out_, v); }
    void boolean(bool v) { out_ += v ? "true" : "false"; }
    // The append stands left of the && so that it still runs after an earlier failure, and ok_
    // never returns to true.
    void text(std::string_view s) { ok_ = append_json_string(out_, s) && ok_; }
    template <typename T>
    void number_field(std::string_view k, T v) {
        key(k);
        number(v);
    }
    void boolean_field(std::string_view k, bool v) {
        key(k);
        boolean(v);
    }
    void text_field(std::string_view k, std::string_view s) {
        key(k);
        text(s);
    }

    // To be asked before take(): false means that at least one string could not be encoded and the
    // text is not usable.
    bool ok() const { return ok_; }
    // Moves the text out, so the writer is finished after this call.
    std::string take() { return std::move(out_); }

private:
    void newline() {
        // A line break and two spaces a level, in one append while the depth is small.
        static constexpr std::string_view kIndent =
            "\n                                                                ";
        // The depth is the number of open brackets. end() relies on this by popping its level
        // first.
        const std::size_t n = 1 + 2 * firsts_.size();
        if (n <= kIndent.size()) {
            out_.append(kIndent.data(), n);
            return;
        }
        out_.push_back('\n');
        out_.append(2 * firsts_.size(), ' ');
    }
    std::string out_;
    // One entry for each open bracket, true until its first element or member is written.
    std::vector<unsigned char> firsts_;
    CoordinatesDoubleTextMemo numbers_;
    bool pretty_;
    bool ok_ = true;
};

void write_stone(PlanWriter& w, const CutterStone& s) {
    w.begin('{');
    w.number_field("id", s.id);
    w.number_field("x", s.x);
    w.number_field("y", s.y);
    w.number_field("r", s.r);
    w.text_field("color", s.color);
    w.end('}');
}

// An array of `items`, each written by `write_item(w, item)`.
template <class Items, class WriteItem>
void write_array(PlanWriter& w, const Items& items, WriteItem&& write_item) {
    // next() goes before each item because array elements have no key to bring the comma. The
    // callback writes exactly one value.
    w.begin('[');
    for (const auto& item : items) {
        w.next();
        write_item(w, item);
    }
    w.end(']');
}

void write_stones(PlanWriter& w, const std::vector<CutterStone>& stones) {
    write_array(w, stones, [](PlanWriter& out, const CutterStone& s) { write_stone(out, s); });
}

void write_numbers(PlanWriter& w, std::span<const double> values) {
    write_array(w, values, [](PlanWriter& out, double v) { out.number(v); });
}

std::string fixed4(double v) { return fixed_decimal_text(v, 4); }

// The sheet stone of each colour with the smallest y, then x (total order), the earlier on a tie.
std::map<std::string_view, const CutterStone*> reference_holes(const CutterTile& tile) {
    // The keys and pointers refer into tile.stones, so the map is valid only while the tile lives
    // unchanged. Being ordered by key, it also fixes the order in which the guide lists the
    // colours.
    std::map<std::string_view, const CutterStone*> holes;
    const auto total_less = [](double a, double b) {
        // Maps a double's bits to an integer that sorts in the same order. Negative doubles grow
        // in magnitude as their bits grow, so all bits but the sign are flipped: -2.0 then sorts
        // below -1.0. It also puts -0.0 (key -1) before 0.0 (key 0) and gives a NaN a fixed place,
        // so the choice never depends on an unordered comparison.
        auto key = [](double v) {
            auto bits = std::bit_cast<std::int64_t>(v);
            return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
        };
        return key(a) < key(b);
    };
    for (const CutterStone& s : tile.stones) {
        auto [it, added] = holes.try_emplace(s.color, &s);
        if (added) continue;
        const CutterStone& kept = *it->second;
        // Equal y means that neither is less than the other, and only then does x decide. For (x,
        // y) of (5, 2), (3, 2) and (3, 2) the second replaces the first, and the third changes
        // nothing because both comparisons are strict.
        if (total_less(s.y, kept.y) || (!total_less(kept.y, s.y) && total_less(s.x, kept.x))) it->second = &s;
    }
    return holes;
}

}  // namespace

std::expected<std::string, std::string> write_cutter_plan_json(const CutterPlan& plan, bool pretty) {
    // Reserved once: a plan of 50,000 stones makes a text of many megabytes.
    std::size_t expected = 4096 + (plan.original_stones.size() * 2) * (pretty ? 160 : 90);
    // The SVG text is embedded as a JSON string, and the extra eighth leaves room for its escaped
    // quotes and line breaks.
    for (const CutterTile& tile : plan.tiles) expected += 512 + tile.svg.size() + tile.svg.size() / 8;
    PlanWriter w(pretty, expected);
    // The members appear in the order of the calls below, and every key() must be followed by
    // exactly one value, or the commas and colons no longer pair up.
    w.begin('{');
    w.number_field("version", plan.version);
    w.key("originalStones");
    write_stones(w, plan.original_stones);
    w.key("profile");
    w.begin('{');
    w.text_field("name", plan.profile.name);
    w.text_field("manufacturer", plan.profile.manufacturer);
    w.text_field("model", plan.profile.model);
    w.number_field("materialWidth", plan.profile.material_width);
    w.number_field("materialHeight", plan.profile.material_height);
    w.number_field("usableWidth", plan.profile.usable_width);
    w.number_field("usableHeight", plan.profile.usable_height);
    w.number_field("margin", plan.profile.margin);
    w.text_field("operation", plan.profile.operation);
    w.end('}');
    w.number_field("width", plan.width);
    w.number_field("height", plan.height);
    w.key("geometryBounds");
    write_numbers(w, plan.geometry_bounds);
    w.boolean_field("geometryFits", plan.geometry_fits);
    w.boolean_field("canvasFits", plan.canvas_fits);
    w.boolean_field("nearLimit", plan.near_limit);
    w.number_field("fitWidth", plan.fit_width);
    w.number_field("fitHeight", plan.fit_height);
    w.key("tiles");
    write_array(w, plan.tiles, [](PlanWriter& w, const CutterTile& tile) {
        w.begin('{');
        w.number_field("number", tile.number);
        w.number_field("row", tile.row);
        w.number_field("column", tile.column);
        w.number_field("originX", tile.origin_x);
        w.number_field("originY", tile.origin_y);
        w.number_field("width", tile.width);
        w.number_field("height", tile.height);
        w.key("stones");
        write_stones(w, tile.stones);
        w.text_field("svg", tile.svg);
        w.end('}');
    });
    w.key("seamsX");
    write_numbers(w, plan.seams_x);
    w.key("seamsY");
    write_numbers(w, plan.seams_y);
    w.number_field("halo", plan.halo);
    w.text_field("notice", plan.notice);
    w.end('}');
    // Failures from any text field, in the profile, a stone's colour or a tile's SVG, are gathered
    // in the one flag, so a single test at the end is enough.
    if (!w.ok()) return fail("Native tile coordinate encoding failed");
    return w.take();
}

std::expected<std::string, std::string> write_tile_coordinates_json(const CutterPlan& plan) {
    return write_cutter_plan_json(plan, true);
}

// Profile name and notice go in as they are, without escaping, because the result is plain text.
std::string write_cutting_information(const CutterPlan& plan) {
    std::string text = "Corvenstead private native cutter package\nDesign ";
    append_plain_decimal_text(text, plan.width);
    text += " x ";
    append_plain_decimal_text(text, plan.height);
    text += " mm\nMachine " + plan.profile.name + "\n" + plan.notice + "\n";
    text +=
        "Only numbered SVG files are cutting files. Keep original mm size. PNG/PDF are assembly guides, not cutting "
        "templates. Colors and original identities are preserved in coordinate JSON. Cricut: Attach each file/color "
        "group; grouping alone is insufficient. Guides and blank borders may be cropped by third-party import; align "
        "reference-hole global coordinates.\n";
    return text;
}

namespace {

// The characters of WinAnsiEncoding from 0x80 to 0x9F (0 where the code is unused); 0xA0 to 0xFF
// are U+00A0 to U+00FF.
constexpr std::array<std::uint16_t, 32> kWinAnsiHigh = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The guide font's code for a character above U+007E, or nothing when Helvetica's WinAnsi set lacks it.
std::optional<std::uint8_t> win_ansi_code(std::uint32_t cp) {
    // In this range the WinAnsi code equals the code point: é, U+00E9, gives 0xE9.
    if (cp >= 0xA0 && cp <= 0xFF) return static_cast<std::uint8_t>(cp);
    for (std::size_t i = 0; i < kWinAnsiHigh.size(); ++i) {
        // The table index is the distance from 0x80. The test for 0 keeps unused entries from
        // matching.
        if (kWinAnsiHigh[i] != 0 && kWinAnsiHigh[i] == cp) return static_cast<std::uint8_t>(0x80 + i);
    }
    return std::nullopt;
}

}  // namespace

// Makes a line fit between the parentheses of a PDF string. The result holds printable ASCII only,
// so its size in bytes is also what the stream length must count.
std::string escape_pdf_text(std::string_view line) {
    // Bytes that are not UTF-8 become U+FFFD first, which the font lacks like any other such character.
    const std::string text = utf8_lossy(line);
    std::string out;
    out.reserve(text.size());
    for_each_code_point(text, [&](std::uint32_t cp) {
        // Parentheses delimit the string and the backslash starts an escape, so all three need a
        // backslash in front.
        if (cp == '(' || cp == ')' || cp == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (cp >= 0x20 && cp <= 0x7E) {
            out.push_back(static_cast<char>(cp));
        } else if (const auto code = cp > 0x7E ? win_ansi_code(cp) : std::nullopt) {
            // An octal escape keeps the file itself ASCII.
            char escaped[5];
            // Codes here are 0x80 or more and so take exactly three octal digits: é becomes \351.
            // With the backslash and the closing zero that fills the five bytes.
            std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned>(*code));
            out += escaped;
        } else {
            // Reached by control characters, U+007F and characters the font set lacks; each code
            // point gives one question mark, however many bytes it had.
            out.push_back('?');
        }
    });
    return out;
}

std::vector<std::string> assembly_guide_lines(const CutterPlan& plan) {
    std::vector<std::string> lines = {
        "CORVENSTEAD | TEMPLATE ASSEMBLY",
        "Assembly guide only - never use it as cutting holes.",
        "Design " + fixed4(plan.width) + " x " + fixed4(plan.height) + " mm | " + std::to_string(plan.tiles.size()) +
            " sections",
        "Machine: " + plan.profile.name,
        "Extra margin " + fixed4(plan.profile.margin) + " mm | full-hole halo " + fixed4(plan.halo) + " mm",
        "Keep SVGs at their exported physical size. Never scale the holes.",
        "Origins locate the OUTER sheet top-left in global design millimeters.",
        "Sheet borders can overlap. Do not trim through any hole.",
        "Align reference-hole global coordinates if import crops blank borders.",
        "Cricut: Attach each file/color group to preserve hole arrangement.",
        "Geometry validation is not physical cutter certification. Cut a material test.",
        "Tile / row,column | global origin x,y mm | sheet width,height mm",
    };
    for (const CutterTile& tile : plan.tiles) {
        // Row and column are stored from 0 and shown from 1; the tile number is printed as stored.
        lines.push_back(std::to_string(tile.number) + " / " + std::to_string(tile.row + 1) + "," +
                        std::to_string(tile.column + 1) + " | " + fixed4(tile.origin_x) + ", " + fixed4(tile.origin_y) +
                        " | " + fixed4(tile.width) + ", " + fixed4(tile.height));
        // Stone positions are relative to their sheet, so the origin is added to give design
        // coordinates: x 12.5 on a sheet with origin 300 is listed as 312.5. The leading spaces
        // set these lines under their tile.
        for (const auto& [colour, hole] : reference_holes(tile)) {
            lines.push_back("  " + std::string(colour) + " reference hole: global " + fixed4(hole->x + tile.origin_x) +
                            ", " + fixed4(hole->y + tile.origin_y) + " mm");
        }
    }
    return lines;
}

std::string write_assembly_guide_pdf(const CutterPlan& plan) {
    const std::vector<std::string> lines = assembly_guide_lines(plan);
    // Division rounded up, so one line more than a full page opens another page.
    const std::size_t pages = std::max<std::size_t>(1, (lines.size() + kGuideLinesPerPage - 1) / kGuideLinesPerPage);
    std::vector<std::string> objects;
    // An object's number is its index in this list plus 1, and the references are written out by
    // hand: 1 is the catalog, 2 the page tree, 3 the font. Page k, counted from 0, is object 4 +
    // 2k and its content 5 + 2k. Adding or reordering objects means changing these numbers too.
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (std::size_t k = 0; k < pages; ++k) {
        if (k > 0) kids += ' ';
        // For two pages this gives "4 0 R 6 0 R", matching the order in which the loop below adds
        // them.
        kids += std::to_string(4 + 2 * k) + " 0 R";
    }
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    for (std::size_t k = 0; k < pages; ++k) {
        // Sets 10 point text with 14 points between lines, starting at (36, 750) on a page 792
        // high. Line n of a page stands at 750 - 14(n - 1), the tenth at 624, so
        // kGuideLinesPerPage and these figures have to be changed together.
        std::string content = "BT /F1 10 Tf 14 TL 36 750 Td ";
        const std::size_t first = k * kGuideLinesPerPage;
        const std::size_t last = std::min(lines.size(), first + kGuideLinesPerPage);
        for (std::size_t i = first; i < last; ++i) {
            // T* moves down one line and goes before each line but the first, which already stands
            // at the start position.
            if (i > first) content += "\nT* ";
            content += "(" + escape_pdf_text(lines[i]) + ") Tj";
        }
        content += " ET";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
                          ">> /Contents " +
                          std::to_string(5 + 2 * k) + " 0 R >>");
        // The length covers the content alone, not the line break before endstream. It is taken
        // after escaping, when the text is final.
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The offset is noted before the object is appended, since the cross-reference table must
        // point at the first byte of "1 0 obj" and its like. The header is already in the text and
        // so is counted.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // The count is one more than the objects because entry 0, the head of the free list, belongs
    // to the table.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char entry[32];
        // A PDF cross-reference entry is exactly 20 bytes, as readers find entries by multiplying.
        // Ten digits, a space, five digits, a space, the letter, a space and the line break add up
        // to that, so the space before the line break has to stay.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    // The number after startxref is the byte position of the word xref, saved before the table was
    // appended; readers start from it.
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace corv
