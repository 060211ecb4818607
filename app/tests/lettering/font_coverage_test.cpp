// The font coverage table: its stored text, the code points of each font, the coverage test and
// the one parse that concurrent first callers share.

#include "lettering/font_coverage.hpp"

#include <array>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Holds the expected code points as inclusive ranges and checks the coverage table against them in
// two ways, through the raw stored text and through the parsed JSON. The raw text gives the key
// order and exact layout, the parsed table gives the points of each font. The concurrency test
// relies on the table being parsed once per process, and the last test asks the coverage function
// about texts at the edges and gaps of the ranges.
struct FontRanges {
    const char* font;
    std::vector<std::pair<int, int>> ranges;  // inclusive
    // Written out separately so that a slip in the ranges shows up on its own. For sans the ranges
    // add up to 95 + 23 + 31 + 136 + 1 + 6 + 4 = 296.
    std::size_t count;
};

// The table as the lettering fonts cover it, in stored order.
const std::vector<FontRanges>& expected_fonts() {
    // Used for both sans and sansbold, which must cover the same points.
    static const std::vector<std::pair<int, int>> sans = {{0x20, 0x7E}, {0xC0, 0xD6}, {0xD8, 0xF6}, {0xF8, 0x17F},
                                                          {0x192, 0x192}, {0x1FA, 0x1FF}, {0x218, 0x21B}};
    static const std::vector<std::pair<int, int>> lora = {
        {0x20, 0x7E},   {0xC0, 0xD6},   {0xD8, 0xF6},   {0xF8, 0x137},  {0x139, 0x17F}, {0x18F, 0x18F},
        {0x192, 0x192}, {0x1A0, 0x1A1}, {0x1AF, 0x1B0}, {0x1B7, 0x1B7}, {0x1CD, 0x1CE}, {0x1D3, 0x1D4},
        {0x1E4, 0x1E9}, {0x1EE, 0x1EF}, {0x1FE, 0x1FF}, {0x218, 0x21B}, {0x21E, 0x21F}, {0x237, 0x237}};
    // The order of the entries matters: the stored text is searched for the keys in this sequence,
    // so a new font has to be inserted where the text has it.
    static const std::vector<FontRanges> fonts = {
        {"sans", sans, 296},
        {"sansbold", sans, 296},
        {"barlowcondensed",
         {{0x20, 0x7E},   {0xC0, 0xD6},   {0xD8, 0xF6},   {0xF8, 0x113},  {0x116, 0x12B}, {0x12D, 0x131},
          {0x133, 0x137}, {0x139, 0x13E}, {0x140, 0x148}, {0x14A, 0x14D}, {0x14F, 0x17E}, {0x18F, 0x18F},
          {0x192, 0x192}, {0x1A0, 0x1A1}, {0x1AF, 0x1B0}, {0x1CD, 0x1CE}, {0x1D4, 0x1D4}, {0x1E5, 0x1E5},
          {0x1E7, 0x1E7}, {0x1E9, 0x1E9}, {0x1EF, 0x1EF}, {0x1FF, 0x1FF}, {0x218, 0x21B}, {0x21F, 0x21F},
          {0x228, 0x229}, {0x237, 0x237}},
         298},
        {"bebasneue",
         {{0x20, 0x7E}, {0xC0, 0xD6}, {0xD8, 0xF6}, {0xF8, 0x17E}, {0x192, 0x192}, {0x1FC, 0x1FF}, {0x218, 0x21B},
          {0x237, 0x237}},
         294},
        {"lora", lora, 312},
        {"cormorantgaramond",
         {{0x20, 0x7E},   {0xC0, 0xD6},   {0xD8, 0xF6},   {0xF8, 0x17F},  {0x18F, 0x18F}, {0x192, 0x192},
          {0x197, 0x197}, {0x1A0, 0x1A1}, {0x1AF, 0x1B0}, {0x1CD, 0x1DC}, {0x1E2, 0x1E3}, {0x1E6, 0x1EB},
          {0x1F8, 0x21B}, {0x232, 0x233}, {0x237, 0x237}, {0x244, 0x244}},
         356},
        {"cinzel",
         {{0x20, 0x7E},   {0xC0, 0xD6},   {0xD8, 0xF6},   {0xF8, 0x107},  {0x10A, 0x113}, {0x116, 0x11B},
          {0x11E, 0x123}, {0x126, 0x127}, {0x12A, 0x12B}, {0x12E, 0x133}, {0x136, 0x137}, {0x139, 0x148},
          {0x14A, 0x14D}, {0x150, 0x15B}, {0x15E, 0x167}, {0x16A, 0x16B}, {0x16E, 0x17E}, {0x192, 0x192},
          {0x218, 0x21B}},
         265},
        {"breeserif",
         {{0x20, 0x7E}, {0xC0, 0xD6}, {0xD8, 0xF6}, {0xF8, 0x17F}, {0x192, 0x192}, {0x1FA, 0x1FF}, {0x218, 0x21B},
          {0x237, 0x237}},
         297},
        {"pacifico",
         {{0x20, 0x7E},   {0xC0, 0xD6},   {0xD8, 0xF6},   {0xF8, 0x131},  {0x134, 0x17E}, {0x18F, 0x18F},
          {0x192, 0x192}, {0x1A0, 0x1A1}, {0x1AF, 0x1B0}, {0x1C4, 0x1CC}, {0x1E6, 0x1E7}, {0x1EA, 0x1EB},
          {0x1FA, 0x21B}, {0x22A, 0x22D}, {0x230, 0x233}, {0x237, 0x237}},
         344},
        {"greatvibes",
         {{0x20, 0x7E},   {0xC0, 0xD6},   {0xD8, 0xF6},   {0xF8, 0x148},  {0x14A, 0x17E}, {0x180, 0x181},
          {0x186, 0x18A}, {0x18E, 0x194}, {0x196, 0x1A1}, {0x1A4, 0x1A5}, {0x1A9, 0x1A9}, {0x1AC, 0x1B9},
          {0x1C0, 0x1C7}, {0x1C9, 0x1CA}, {0x1CC, 0x1F0}, {0x1F4, 0x1F5}, {0x1F8, 0x21B}, {0x21E, 0x220},
          {0x222, 0x223}, {0x226, 0x233}, {0x237, 0x237}, {0x23A, 0x23E}, {0x241, 0x24F}},
         451},
        {"dancingscript",
         {{0x20, 0x7E},   {0xC0, 0xD6},   {0xD8, 0xF6},   {0xF8, 0x17E},  {0x18F, 0x18F}, {0x192, 0x192},
          {0x1A0, 0x1A1}, {0x1AF, 0x1B0}, {0x1C4, 0x1CC}, {0x1E6, 0x1E7}, {0x1EA, 0x1EB}, {0x1FA, 0x21B},
          {0x22A, 0x22D}, {0x230, 0x233}, {0x237, 0x237}},
         346},
        {"lorabold", lora, 312},
    };
    return fonts;
}

// First in the file, so that on its own the test sees the threads race the first parse.
TEST(FontCoverage, ConcurrentFirstCallersShareOneParse) {
    // Starts as null pointers. Each thread writes just its own element, so the array needs no
    // lock.
    std::array<const json*, 8> seen{};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = font_coverage_table(); });
    // Joining comes before the reads below: it makes the threads' writes visible here, and
    // destroying a thread that is still joinable would end the process.
    for (std::thread& t : threads) t.join();
    for (const json* table : seen) EXPECT_EQ(table, seen[0]);
    // Needed besides the equality loop, which would also pass if all callers had received null.
    EXPECT_NE(seen[0], nullptr);
    EXPECT_EQ(font_coverage_parse_count(), 1u);
}

TEST(FontCoverage, StoredTextReproducesTheTable) {
    const std::string_view text = font_coverage_text();
    // Pins the stored bytes exactly, including the closing CR LF that the next check looks for.
    EXPECT_EQ(text.size(), 14'826u);
    EXPECT_TRUE(text.ends_with("]}\r\n"));
    EXPECT_EQ(text.find(' '), std::string_view::npos);  // compact: "," and ":" only

    const json* table = font_coverage_table();
    ASSERT_NE(table, nullptr);
    // With equal sizes, finding each expected font below also proves that the table holds no
    // others.
    ASSERT_EQ(table->size(), expected_fonts().size());
    std::size_t previous = 0;  // keys stand in the stored order
    for (const FontRanges& font : expected_fonts()) {
        // The quotes and the ":[" tie the search to a whole key, so "sans" cannot match within
        // "sansbold", nor "lora" within "lorabold".
        const std::size_t at = text.find("\"" + std::string(font.font) + "\":[");
        ASSERT_NE(at, std::string_view::npos) << font.font;
        // The order is checked in the text because nlohmann::json keeps object keys sorted, which
        // loses the stored sequence. Starting from 0 works for the first key too, as the opening
        // brace stands before it.
        EXPECT_GT(at, previous) << font.font;
        previous = at;

        std::vector<std::int64_t> expected;
        for (const auto& [first, last] : font.ranges)
            for (int c = first; c <= last; ++c) expected.push_back(c);
        // Checks the expectation itself before it is used: a mistyped range fails here and is not
        // mistaken for a wrong table.
        EXPECT_EQ(expected.size(), font.count) << font.font;
        const json& points = table->at(font.font);
        // Stops the test here on a wrong type, since converting a non-array to a vector would
        // throw.
        ASSERT_TRUE(points.is_array()) << font.font;
        // Compares the sequence and not just the set, so the stored points must be ascending and
        // free of duplicates.
        EXPECT_EQ(points.get<std::vector<std::int64_t>>(), expected) << font.font;
    }
}

TEST(FontCoverage, WhichTextsAFontCovers) {
    struct Case {
        const char* font;
        const char* text;
        bool covered;
    };
    // Several rows aim at one-point or narrow gaps: U+00D7 lies between the ranges ending at D6
    // and starting at D8, U+0108 between 107 and 10A in cinzel, and U+00A9 between 7E and C0.
    const Case cases[] = {
        {"sans", "Ab\nC", true},          // the line feed is skipped
        {"sans", "A\tb", false},          // no font covers a tab
        {"greatvibes", "\t", false},
        {"sans", "\u015C", true},         // Ŝ
        {"cinzel", "\u015C", false},      // cinzel jumps from 150-15B to 15E-167
        {"sans", "\u015F", true},
        {"cinzel", "\u015F", true},
        {"sans", "\u00A9", false},        // the Latin-1 punctuation is covered by no font
        {"greatvibes", "\u00D7", false},
        {"cinzel", "\u0108", false},
        {"sans", "", true},
        {"\n", "", false},                // an unknown font covers nothing, not even the empty text
        {"Sans", "A", false},
        {"", "", false},
        {"sans", "\xC3", false},          // a cut sequence
    };
    for (const Case& c : cases)
        EXPECT_EQ(font_covers_text(c.font, c.text), c.covered) << c.font << " / " << c.text;
}

}  // namespace
}  // namespace corv
