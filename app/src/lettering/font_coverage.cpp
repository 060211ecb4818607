/*
 * Answers whether a font may be used for a text, from runs of code points that the compiler turns
 * into one JSON text and the program parses on first use. write_coverage_text is evaluated twice
 * during compilation, first to count characters and then to fill an array of exactly that size.
 * font_covers_text gets the parsed table through font_coverage_table and looks up each code point
 * by binary search. That search needs ascending lists, so the runs of a font must stay in order
 * and above the shared letters.
 */
#include "lettering/font_coverage.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "lettering/lettering_measure.hpp"

namespace corv {
namespace {

using nlohmann::json;

struct CodePointRun {
    std::uint16_t first;
    std::uint16_t last;  // inclusive
};

// Both members are views of constants with static storage, so copies of this record stay valid.
struct FontCoverage {
    std::string_view font;
    std::span<const CodePointRun> runs;  // after kLatinLetters
};

// Every font covers printable ASCII and the Latin-1 letters (no multiplication or division sign).
constexpr CodePointRun kLatinLetters[] = {{32, 126}, {192, 214}, {216, 246}};

// What each font adds from 248 on, in runs of consecutive code points; a bold face covers what its
// regular face does.
constexpr CodePointRun kSansRuns[] = {{248, 383}, {402, 402}, {506, 511}, {536, 539}};
// A single code point is a run with equal ends, such as {399, 399}. Gaps are code points the font
// is not used for, here 276 and 277 between the first two runs.
constexpr CodePointRun kBarlowcondensedRuns[] = {
    {248, 275}, {278, 299}, {301, 305}, {307, 311}, {313, 318}, {320, 328}, {330, 333}, {335, 382}, {399, 399},
    {402, 402}, {416, 417}, {431, 432}, {461, 462}, {468, 468}, {485, 485}, {487, 487}, {489, 489}, {495, 495},
    {511, 511}, {536, 539}, {543, 543}, {552, 553}, {567, 567}
};
constexpr CodePointRun kBebasneueRuns[] = {{248, 382}, {402, 402}, {508, 511}, {536, 539}, {567, 567}};
constexpr CodePointRun kLoraRuns[] = {
    {248, 311}, {313, 383}, {399, 399}, {402, 402}, {416, 417}, {431, 432}, {439, 439}, {461, 462}, {467, 468},
    {484, 489}, {494, 495}, {510, 511}, {536, 539}, {542, 543}, {567, 567}
};
constexpr CodePointRun kCormorantgaramondRuns[] = {
    {248, 383}, {399, 399}, {402, 402}, {407, 407}, {416, 417}, {431, 432}, {461, 476}, {482, 483}, {486, 491},
    {504, 539}, {562, 563}, {567, 567}, {580, 580}
};
constexpr CodePointRun kCinzelRuns[] = {
    {248, 263}, {266, 275}, {278, 283}, {286, 291}, {294, 295}, {298, 299}, {302, 307}, {310, 311}, {313, 328},
    {330, 333}, {336, 347}, {350, 359}, {362, 363}, {366, 382}, {402, 402}, {536, 539}
};
constexpr CodePointRun kBreeserifRuns[] = {{248, 383}, {402, 402}, {506, 511}, {536, 539}, {567, 567}};
constexpr CodePointRun kPacificoRuns[] = {
    {248, 305}, {308, 382}, {399, 399}, {402, 402}, {416, 417}, {431, 432}, {452, 460}, {486, 487}, {490, 491},
    {506, 539}, {554, 557}, {560, 563}, {567, 567}
};
constexpr CodePointRun kGreatvibesRuns[] = {
    {248, 328}, {330, 382}, {384, 385}, {390, 394}, {398, 404}, {406, 417}, {420, 421}, {425, 425}, {428, 441},
    {448, 455}, {457, 458}, {460, 496}, {500, 501}, {504, 539}, {542, 544}, {546, 547}, {550, 563}, {567, 567},
    {570, 574}, {577, 591}
};
constexpr CodePointRun kDancingscriptRuns[] = {
    {248, 382}, {399, 399}, {402, 402}, {416, 417}, {431, 432}, {452, 460}, {486, 487}, {490, 491}, {506, 539},
    {554, 557}, {560, 563}, {567, 567}
};

// The fonts in table order.
constexpr FontCoverage kFonts[] = {
    {"sans", kSansRuns},
    {"sansbold", kSansRuns},
    {"barlowcondensed", kBarlowcondensedRuns},
    {"bebasneue", kBebasneueRuns},
    {"lora", kLoraRuns},
    {"cormorantgaramond", kCormorantgaramondRuns},
    {"cinzel", kCinzelRuns},
    {"breeserif", kBreeserifRuns},
    {"pacifico", kPacificoRuns},
    {"greatvibes", kGreatvibesRuns},
    {"dancingscript", kDancingscriptRuns},
    {"lorabold", kLoraRuns},
};

// Writes the table as compact JSON, keys in table order, each list ascending, then CR LF.
template <class Put>
constexpr void write_coverage_text(Put put) {
    // Text goes through put one character at a time, so the counting pass and the filling pass see
    // the same sequence.
    const auto put_text = [&](std::string_view s) {
        for (const char c : s) put(c);
    };
    put('{');
    for (const FontCoverage& font : kFonts) {
        // The loop binds by reference, so comparing addresses finds the first font, the one that
        // takes no comma before it.
        if (&font != &kFonts[0]) put(',');
        put('"');
        put_text(font.font);
        put_text("\":[");
        // Shared by both put_runs calls below, so the comma between the last shared letter, 246,
        // and the font's first own one, 248, is written too.
        bool first = true;
        const auto put_runs = [&](std::span<const CodePointRun> runs) {
            for (const CodePointRun run : runs) {
                // The counter is wider than the 16-bit bounds, so it can pass the last value and
                // end the loop even for a run up to 65535.
                for (unsigned c = run.first; c <= run.last; ++c) {
                    if (!first) put(',');
                    first = false;
                    // The highest code point in the tables is 591, so three digits are enough. As
                    // the text is made during compilation, a four-digit value would stop the
                    // build.
                    char digits[3];
                    int n = 0;
                    // Digits are produced lowest first and put in reverse: 248 is stored as 8, 4,
                    // 2 and written as 248.
                    for (unsigned v = c; v != 0 || n == 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
                    while (n > 0) put(digits[--n]);
                }
            }
        };
        put_runs(kLatinLetters);
        put_runs(font.runs);
        put(']');
    }
    put_text("}\r\n");
}

consteval std::size_t coverage_text_size() {
    std::size_t n = 0;
    write_coverage_text([&](char) { ++n; });
    return n;
}

constexpr auto kCoverageChars = [] {
    std::array<char, coverage_text_size()> chars{};
    std::size_t i = 0;
    write_coverage_text([&](char c) { chars[i++] = c; });
    return chars;
}();

// The array has no terminating null, so the view must carry the size.
constexpr std::string_view kCoverageText{kCoverageChars.data(), kCoverageChars.size()};

std::once_flag g_parse_once;
std::optional<json> g_table;  // written once under g_parse_once, read-only afterwards
// Counts attempts and publishes no other data, so relaxed order is enough; the once flag is what
// orders access to g_table.
std::atomic<std::uint64_t> g_parses{0};

bool covers_code_point(const json& points, char32_t c) {
    // Each list is ascending: a binary search over the integers.
    const auto target = static_cast<std::int64_t>(c);
    const auto found = std::lower_bound(points.begin(), points.end(), target, [](const json& v, std::int64_t t) {
        // An entry that is not an integer compares as not less, so get is not called on it, and
        // the equality test below rejects it.
        return v.is_number_integer() && v.get<std::int64_t>() < t;
    });
    // The search stops at the first entry not below the target, which may be a later one: looking
    // for 247 stops at 248 and must answer false.
    return found != points.end() && found->is_number_integer() && found->get<std::int64_t>() == target;
}

}  // namespace

std::string_view font_coverage_text() noexcept { return kCoverageText; }

const json* font_coverage_table() {
    std::call_once(g_parse_once, [] {
        g_parses.fetch_add(1, std::memory_order_relaxed);
        auto parsed = read_json(kCoverageText);
        // A text that does not read leaves g_table empty with the flag already spent, so later
        // calls return nullptr without another parse.
        if (parsed && parsed->is_object()) g_table = std::move(*parsed);
    });
    return g_table ? &*g_table : nullptr;
}

std::uint64_t font_coverage_parse_count() noexcept { return g_parses.load(std::memory_order_relaxed); }

bool font_covers_text(std::string_view font, std::string_view text) {
    const json* table = font_coverage_table();
    if (table == nullptr) return false;
    const auto it = table->find(font);
    if (it == table->end() || !it->is_array()) return false;
    std::size_t i = 0;
    while (i < text.size()) {
        // The loop has no step of its own and relies on this call to move i past the character it
        // reads.
        const auto c = next_code_point(text, i);
        if (!c) return false;
        // Only the line feed is exempt. The runs start at 32, so a tab or a carriage return makes
        // the text uncovered.
        if (*c == U'\n') continue;
        if (!covers_code_point(*it, *c)) return false;
    }
    return true;
}

}  // namespace corv
