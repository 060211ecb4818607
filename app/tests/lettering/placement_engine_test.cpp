// The lettering placement engine with the page's own fonts: the rules the studio relies on for every
// mode, layout and alignment, the modes and layouts themselves, the clamps, the failures, the report
// and the one-entry cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "common/exact_rounding.hpp"
#include "common/refused_threads.hpp"
#include "common/scoped_workers.hpp"
#include "common/utf8_text.hpp"
#include "lettering/glyph_shaping.hpp"
#include "lettering/lettering_placement.hpp"
#include "shell/asset_table.hpp"

namespace corv {
namespace {

// These strings serve twice: as keys into the embedded asset table and as the font path that the
// report gives back.
constexpr std::string_view kSans = "/assets/LiberationSans-Regular.ttf";
constexpr std::string_view kSansBold = "/assets/LiberationSans-Bold.ttf";

// Each font is decompressed on its first use and kept in the map for the rest of the run, as the
// tests place text many times over. Callers get a copy of the bytes. An unknown key and a failed
// decompression both give nullopt, and neither is remembered.
const LetteringFontLookup& page_fonts() {
    static const LetteringFontLookup lookup = [](std::string_view key) -> std::optional<std::string> {
        // The transparent comparator lets find take the string_view key without building a string
        // first.
        static std::map<std::string, std::string, std::less<>> decoded;
        if (const auto it = decoded.find(key); it != decoded.end()) return it->second;
        const AssetEntry* entry = embedded_asset_table().find(key);
        if (entry == nullptr) return std::nullopt;
        auto bytes = decompress_asset(*entry);
        if (!bytes) return std::nullopt;
        return decoded.emplace(std::string(key), std::move(*bytes)).first->second;
    };
    return lookup;
}

LetteringSettings lettering(std::string text, std::string_view font, double w, double h) {
    LetteringSettings s;
    s.text = std::move(text);
    s.font = std::string(font);
    s.color = "#112233";
    s.frame_width = w;
    s.frame_height = h;
    s.hole_radius = 1.1;
    s.gap = 0.6;
    return s;
}

// Every call starts with an empty cache, so each result is computed afresh and never served from
// an earlier call. On failure the test is marked and an empty result is returned, so callers that
// go on to read stones must cope with none.
LetteringResult place(const LetteringSettings& settings) {
    LetteringCacheContents cache;
    auto result = place_lettering(settings, cache, page_fonts());
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return result ? std::move(*result) : LetteringResult{};
}

// Turns millimetres into whole units of 0.0001 mm, so that distances can be compared in exact
// integers: 2.8 mm is 28000. Rounding absorbs the error of a decimal fraction held in a double.
std::int64_t units(double mm) { return std::llround(mm * 10000.0); }

// ---- the rules the studio relies on, for every mode, layout and alignment ----

struct PropertyCase {
    std::string text;
    std::string_view font;
    double w, h;
    // Without a value the engine chooses the letter size from the frame; with one, the size is
    // fixed.
    std::optional<double> height;
};

class LetteringEngineProperty : public ::testing::TestWithParam<PropertyCase> {};

// Runs all 45 combinations of five modes, three layouts and three alignments for one text and
// frame. The checks on stones are ASSERTs, so the first broken stone ends the case instead of
// flooding the log with one line for each pair.
TEST_P(LetteringEngineProperty, EveryStoneKeepsTheGridRadiusFrameAndClearance) {
    const PropertyCase& c = GetParam();
    const std::array<double, 4> radii{1.1, 1.3, 1.5, 2.0};
    const std::array<double, 2> gaps{0.6, 0.75};
    int combo = 0;
    for (int mode = 0; mode < 5; ++mode) {
        for (int layout = 0; layout < 3; ++layout) {
            for (int alignment = 0; alignment < 3; ++alignment, ++combo) {
                LetteringSettings s = lettering(c.text, c.font, c.w, c.h);
                s.height = c.height;
                s.mode = static_cast<LetteringMode>(mode);
                s.layout = static_cast<LetteringLayout>(layout);
                s.alignment = static_cast<LetteringAlignment>(alignment);
                // Every radius meets every gap across the combinations.
                s.hole_radius = radii[static_cast<std::size_t>(combo % 4)];
                // Radius and gap move at different speeds, so eight combinations in a row hold all
                // eight pairs. Combination 6, for example, takes radius 1.5 (6 % 4 = 2) and gap
                // 0.75 (6 / 4 = 1).
                s.gap = gaps[static_cast<std::size_t>((combo / 4) % 2)];
                SCOPED_TRACE(::testing::Message() << kLetteringModeNames[mode] << " " << kLetteringLayoutNames[layout] << " "
                                                << kLetteringAlignmentNames[alignment] << " r " << s.hole_radius
                                                << " g " << s.gap);
                const LetteringResult result = place(s);
                // Only the 254 mm frames must yield stones. In the 60 by 40 frame a combination
                // may place none, and the loops over stones then have nothing to check.
                if (c.w == 254) {
                    EXPECT_FALSE(result.stones.empty());
                }
                const double r = s.hole_radius;
                // The least allowed distance between centres in whole units: two radii plus the
                // gap rounded up. The small subtraction keeps floating noise just above 6000 from
                // being rounded up to 6001. Radius 1.1 with gap 0.6 gives 22000 + 6000 = 28000.
                const std::int64_t pitch = 2 * units(r) + std::llround(std::ceil(s.gap * 10000 - 1e-6));
                for (const LetteringStone& stone : result.stones) {
                    // Centres must be equal to their own four-decimal rounding. That makes the
                    // conversion to units in the distance check below free of loss.
                    ASSERT_EQ(round_to_4_decimals(stone.x), stone.x);
                    ASSERT_EQ(round_to_4_decimals(stone.y), stone.y);
                    ASSERT_EQ(stone.radius, r);
                    ASSERT_EQ(stone.color, "#112233");
                    // The whole stone must lie inside the frame, not only its centre, and the
                    // comparison has no tolerance.
                    ASSERT_GE(stone.x - r, 0.0);
                    ASSERT_GE(stone.y - r, 0.0);
                    ASSERT_LE(stone.x + r, c.w);
                    ASSERT_LE(stone.y + r, c.h);
                }
                for (std::size_t i = 0; i < result.stones.size(); ++i) {
                    for (std::size_t j = i + 1; j < result.stones.size(); ++j) {
                        const std::int64_t dx = units(result.stones[i].x) - units(result.stones[j].x);
                        const std::int64_t dy = units(result.stones[i].y) - units(result.stones[j].y);
                        // Squared distances avoid a square root and stay exact. The widest frame
                        // is 2540000 units, whose square is about 6.5e12, far inside 64 bits.
                        ASSERT_GE(dx * dx + dy * dy, pitch * pitch) << i << " " << j;
                    }
                }
                const double long_side = std::max(c.w, c.h), short_side = std::min(c.w, c.h);
                // The longer side of the raster has 640 cells and the other follows the frame's
                // proportions, with at least one cell. A 254 by 100 frame gives 251.97, so 252; a
                // 60 by 40 frame gives 426.67, so 427.
                const auto other = static_cast<std::uint64_t>(std::max(1.0, std::round(640 * short_side / long_side)));
                EXPECT_EQ(result.raster_width, c.w >= c.h ? 640u : other);
                EXPECT_EQ(result.raster_height, c.w >= c.h ? other : 640u);
                EXPECT_EQ(result.raster.size(), result.raster_width * result.raster_height);
                EXPECT_FALSE(result.segments.empty());
                for (const LetteringSegment& seg : result.segments) {
                    // Both ends of every outline segment are tested, and points on the frame's
                    // edge are allowed.
                    for (const auto& [x, y] : {std::pair{seg.x0, seg.y0}, std::pair{seg.x1, seg.y1}}) {
                        ASSERT_TRUE(x >= 0 && x <= c.w && y >= 0 && y <= c.h) << x << " " << y;
                    }
                }
            }
        }
    }
}

// Each text runs at fitted size, at a set height of 20 mm, and in a small frame. Six cases of 45
// combinations make 270 placements, so another entry here costs more time than one line suggests.
INSTANTIATE_TEST_SUITE_P(
    LetteringEngineTexts, LetteringEngineProperty,
    ::testing::Values(PropertyCase{"SHINE", kSansBold, 254, 100, std::nullopt},
                      PropertyCase{"SHINE", kSansBold, 254, 100, 20.0},
                      PropertyCase{"SHINE", kSansBold, 60, 40, std::nullopt},
                      PropertyCase{"Love & Light\nFOREVER", kSans, 254, 100, std::nullopt},
                      PropertyCase{"Love & Light\nFOREVER", kSans, 254, 100, 20.0},
                      PropertyCase{"Love & Light\nFOREVER", kSans, 60, 40, std::nullopt}));

// ---- modes ----

TEST(LetteringEngineModes, AutomaticChoiceFollowsTheStrokeWidth) {
    struct Case {
        std::string text;
        double height, radius;
        std::string resolved;
    };
    // The two cases lie far apart on purpose: 50 mm letters have room for several rows of 1.1 mm
    // stones, while strokes of 12.7 mm letters take only one row of 2.0 mm stones. The mode is
    // left at its default, which the report must name as auto.
    for (const Case& c : {Case{"SHINE", 50, 1.1, "multi_row"}, Case{"shine", 12.7, 2.0, "single_row"}}) {
        LetteringSettings s = lettering(c.text, kSansBold, 400, 100);
        s.height = c.height;
        s.hole_radius = c.radius;
        const LetteringResult result = place(s);
        EXPECT_EQ(result.report.requested_mode, "auto") << c.text;
        EXPECT_EQ(result.report.resolved_mode, c.resolved) << c.text;
        EXPECT_EQ(result.report.recommended_mode, c.resolved) << c.text;
        EXPECT_FALSE(result.report.mode_reason.empty());
        EXPECT_FALSE(result.stones.empty());
    }
}

// Distance from a point to the nearest outline segment: the inside distance measured on the
// outlines themselves, independent of the grid the engine works on.
double outline_distance(const LetteringResult& result, double x, double y) {
    // Stays infinite when there are no segments, so a text without outlines would fail an upper
    // bound instead of passing it.
    double best = std::numeric_limits<double>::infinity();
    for (const LetteringSegment& s : result.segments) {
        const double dx = s.x1 - s.x0, dy = s.y1 - s.y0, len2 = dx * dx + dy * dy;
        // Projects the point onto the segment and clamps to its ends; a segment of no length takes
        // its start point, which avoids dividing by zero. For a segment from (0,0) to (10,0) and
        // the point (13,4), t is 1.3, clamped to 1, and the distance is hypot(3,4) = 5.
        const double t = len2 > 0 ? std::clamp(((x - s.x0) * dx + (y - s.y0) * dy) / len2, 0.0, 1.0) : 0.0;
        best = std::min(best, std::hypot(x - s.x0 - t * dx, y - s.y0 - t * dy));
    }
    return best;
}

// With a cap of two rows, the first row lies about one radius inside the outline and the second
// about one pitch deeper. The distance is unsigned, so this test bounds depth only and does not
// tell inside from outside.
TEST(LetteringEngineModes, RowCapBoundsTheDepthOfMultiRowStones) {
    LetteringSettings s = lettering("SHINE", kSansBold, 400, 100);
    s.height = 50;
    s.mode = LetteringMode::multi_row;
    s.row_cap = 2;
    const LetteringResult capped = place(s);
    ASSERT_FALSE(capped.stones.empty());
    const double pitch = 2 * 1.1 + 0.6;
    // The allowance for the engine's grid: min(0.25, 0.7) = 0.25. The bound below is therefore 1.1
    // + 2.8 + 0.25 = 4.15 mm.
    const double fine_cell = std::min(0.25, pitch / 4);
    double deepest = 0;
    for (const LetteringStone& stone : capped.stones) deepest = std::max(deepest, outline_distance(capped, stone.x, stone.y));
    EXPECT_LE(deepest, 1.1 + pitch + fine_cell);
    // Without the cap the rows go on inwards.
    s.row_cap.reset();
    // The filled mode serves as the comparison: in strokes this wide it must place more stones
    // than two rows can hold.
    s.mode = LetteringMode::filled;
    const LetteringResult filled = place(s);
    EXPECT_GT(filled.stones.size(), capped.stones.size());
}

// Compares counts between modes on letters of simple shape, so that the expected number can be
// worked out from the geometry and not copied from a run.
TEST(LetteringEngineModes, OutlineFilledAndSingleRowCounts) {
    LetteringSettings o = lettering("O", kSansBold, 200, 120);
    o.height = 100;
    o.mode = LetteringMode::outline;
    const std::size_t outline = place(o).stones.size();
    o.mode = LetteringMode::filled;
    const std::size_t filled = place(o).stones.size();
    EXPECT_LT(outline, filled);

    LetteringSettings i = lettering("I", kSansBold, 100, 80);
    i.height = 60;
    i.mode = LetteringMode::single_row;
    const LetteringResult column = place(i);
    const double pitch = 2 * 1.1 + 0.6;
    // A 60 mm stem at 2.8 mm per stone has room for 21.4. With the tolerance of 3, any count from
    // 19 to 24 passes, which leaves room for what happens at the two ends.
    const double expected = 60 / pitch;
    EXPECT_NEAR(static_cast<double>(column.stones.size()), expected, 3.0);
    // One column: every stone within half a stem of the stem's middle.
    double min_x = 1e9, max_x = -1e9;
    for (const LetteringStone& stone : column.stones) {
        min_x = std::min(min_x, stone.x);
        max_x = std::max(max_x, stone.x);
    }
    // Two stones side by side at the same height need a full pitch between centres, so a spread
    // below one pitch rules out a second column beside the first.
    EXPECT_LT(max_x - min_x, pitch);
    i.mode = LetteringMode::filled;
    // Filling the same stem must add at least half as many stones again: with 21 in the single
    // column, at least 32.
    EXPECT_GE(static_cast<double>(place(i).stones.size()), 1.5 * static_cast<double>(column.stones.size()));
}

// ---- layouts ----

// Mean centre height of the stones of each letter of "OOOOO", letters told apart by x.
std::vector<double> letter_heights(const LetteringResult& result) {
    double min_x = 1e9, max_x = -1e9;
    for (const LetteringStone& s : result.stones) {
        min_x = std::min(min_x, s.x);
        max_x = std::max(max_x, s.x);
    }
    std::vector<double> sum(5, 0), count(5, 0);
    for (const LetteringStone& s : result.stones) {
        // Cuts the span between the outermost stones into five equal parts, one for each letter.
        // The tiny addition prevents division by zero, and the cap of 4 keeps the rightmost stone
        // in the last part. With stones from 0 to 500, x = 250 gives 2.5 and so part 2.
        const auto k = static_cast<std::size_t>(std::min(4.0, std::floor((s.x - min_x) / (max_x - min_x + 1e-9) * 5)));
        sum[k] += s.y;
        count[k] += 1;
    }
    // A letter without stones divides zero by zero and yields NaN. Comparisons with NaN are false,
    // so the expectations on that letter fail instead of passing unnoticed.
    for (std::size_t k = 0; k < 5; ++k) sum[k] /= count[k];
    return sum;
}

TEST(LetteringEngineLayouts, ArcsLiftTheMiddleLetterStraightKeepsTheBaseline) {
    // Strokes wide enough that the outer and inner rows of each O never compete for room.
    LetteringSettings s = lettering("OOOOO", kSansBold, 560, 200);
    s.height = 60;
    s.mode = LetteringMode::outline;
    const std::vector<double> straight = letter_heights(place(s));
    // On a straight baseline five equal letters should carry their stones at equal mean heights; a
    // quarter of a millimetre is allowed for uneven placement.
    for (const double y : straight) EXPECT_NEAR(y, straight[0], 0.25);
    std::array<double, 2> lift{};
    for (const auto layout : {LetteringLayout::curved_arc, LetteringLayout::arched}) {
        s.layout = layout;
        const std::vector<double> ys = letter_heights(place(s));
        // y grows downward: the middle letter is higher when its y is smaller.
        EXPECT_LT(ys[2], ys[0]);
        EXPECT_LT(ys[2], ys[4]);
        // Slot 0 holds the curved arc and slot 1 the arched layout. The lift is the mean height of
        // the two end letters less that of the middle one, so it is positive when the middle is
        // raised: ends at 120 and 122 with the middle at 100 give 21 mm.
        lift[layout == LetteringLayout::arched ? 1 : 0] = (ys[0] + ys[4]) / 2 - ys[2];
    }
    // The two layouts must differ in strength as well: arched raises the middle letter more than
    // the curved arc does.
    EXPECT_GT(lift[1], lift[0]);
}

// ---- reading direction, tabs and line ends ----

// The glyph that `c` shapes to on its own, left to right: the expected drawings below are written
// character by character in drawing order (left to right), with mirrored brackets already turned.
std::vector<std::uint32_t> drawn_glyphs(std::string_view font, std::string_view drawing) {
    std::vector<std::uint32_t> glyphs;
    for_each_code_point(drawing, [&](std::uint32_t c) {
        std::string one;
        append_utf8(one, c);
        // Every character is shaped alone, so neither its neighbours nor the direction of a line
        // can influence the glyph. A character that does not give exactly one line with one glyph
        // is entered as 0.
        const auto shaped = shape_lettering_text(font, one);
        glyphs.push_back(shaped && shaped->lines.size() == 1 && shaped->lines[0].size() == 1 ? shaped->lines[0][0].glyph
                                                                                               : 0);
    });
    return glyphs;
}

// Compares glyph numbers in drawing order and not positions, so spacing and kerning have no part
// in the result. In a right-to-left line such as a Hebrew letter followed by 123, the number moves
// to the left of the letter but its digits keep their order.
TEST(LetteringEngineDirection, RunsOfEachDirectionAreDrawnInReadingOrder) {
    struct Case {
        std::string text;
        std::vector<std::string> drawn;  // per line, left to right
    };
    // Each line takes the direction of its first strong letter; runs of the other direction keep
    // their own order inside it, and brackets at a right-to-left level are mirrored.
    const std::vector<Case> cases{
        {"\u05D0\u05D1", {"\u05D1\u05D0"}},
        {"abc def", {"abc def"}},
        {"\u05D0 123", {"123 \u05D0"}},
        {"\u05D0\u05D1 12 \u05D2\u05D3", {"\u05D3\u05D2 12 \u05D1\u05D0"}},
        {"\u05D0\u05D1 abc", {"abc \u05D1\u05D0"}},
        {"\u05D0\u05D1 abc def \u05D2", {"\u05D2 abc def \u05D1\u05D0"}},
        {"abc \u05D0\u05D1", {"abc \u05D1\u05D0"}},
        {"ab \u05D0\u05D1 \u05D2 cd", {"ab \u05D2 \u05D1\u05D0 cd"}},
        {"12 \u05D0\u05D1", {"\u05D1\u05D0 12"}},
        {"(\u05D0\u05D1)", {"(\u05D1\u05D0)"}},
        {"\u05D0 (abc)", {"(abc) \u05D0"}},
        {"\u05D0 (\u05D1) c", {"c (\u05D1) \u05D0"}},
        {"abc (\u05D0\u05D1)", {"abc (\u05D1\u05D0)"}},
        {"abc \u05D0!", {"abc \u05D0!"}},
        {"\u05D0\u05D1!", {"!\u05D1\u05D0"}},
        {"abc \u05D0\u05D1\n\u05D0\u05D1 abc\n123", {"abc \u05D1\u05D0", "abc \u05D1\u05D0", "123"}},
    };
    const std::string font = *page_fonts()(kSans);
    for (const Case& c : cases) {
        const auto shaped = shape_lettering_text(font, c.text);
        ASSERT_TRUE(shaped.has_value()) << c.text;
        // ASSERT, because the loop below uses the expected line count to index the shaped lines.
        ASSERT_EQ(shaped->lines.size(), c.drawn.size()) << c.text;
        for (std::size_t k = 0; k < c.drawn.size(); ++k) {
            std::vector<std::uint32_t> got;
            for (const ShapedGlyph& g : shaped->lines[k]) got.push_back(g.glyph);
            EXPECT_EQ(got, drawn_glyphs(font, c.drawn[k])) << c.text << " line " << k;
            // Glyph 0 also stands for a failed lookup in drawn_glyphs, so two zeros would compare
            // as equal. Ruling zeros out separately keeps a missing glyph from passing as a match.
            EXPECT_EQ(std::ranges::count(got, 0u), 0) << c.text;
        }
    }
}

TEST(LetteringEngineDirection, MixedLinesKeepTheCountsWidthsAndSpacingOfTheirLetters) {
    // Reordering moves letters, never adds, drops or resizes them: the same letters written in two
    // directions give the same width, and word spacing still widens every space of the line.
    LetteringSettings s = lettering("\u05D0\u05D1 abc", kSans, 254, 100);
    s.height = 20;
    const LetteringReport mixed = place(s).report;
    // Two Hebrew letters, a space and three Latin letters: the space counts both as a character
    // and as a shaped glyph.
    EXPECT_EQ(mixed.char_count, 6u);
    EXPECT_EQ(mixed.shaped_glyph_count, 6u);
    s.text = "abc \u05D0\u05D1";
    const LetteringReport other = place(s).report;
    EXPECT_NEAR(mixed.word_width_mm, other.word_width_mm, 1e-9);
    s.word_spacing = 10;
    // The line has one space, so a word spacing of 10 mm widens it by exactly 10 mm. The set
    // height keeps the letters from being fitted again to the wider text.
    EXPECT_NEAR(place(s).report.word_width_mm - other.word_width_mm, 10, 1e-6);
}

TEST(LetteringEngineLineEnds, CarriageReturnsEndLinesAndTabsAreBlanks) {
    // A carriage return before a line feed is part of the line end: the placement is that of the
    // bare line feed, and it counts as no character.
    LetteringSettings lf = lettering("AB\nC", kSansBold, 254, 100);
    // Besides the carriage returns this text also ends with a line end. The equal heights below
    // show that no empty third line is added for it.
    LetteringSettings crlf = lettering("AB\r\nC\r\n", kSansBold, 254, 100);
    const LetteringResult a = place(lf), b = place(crlf);
    EXPECT_EQ(a.segments.size(), b.segments.size());
    EXPECT_EQ(a.stones.size(), b.stones.size());
    EXPECT_EQ(a.report.word_width_mm, b.report.word_width_mm);
    EXPECT_EQ(a.report.word_height_mm, b.report.word_height_mm);
    // Only A, B and C count; the characters that end lines do not.
    EXPECT_EQ(b.report.char_count, 3u);

    // A tab is a blank like a space, as the page measures and draws lettering: the same room, the
    // same tracking and word spacing, wherever it stands in the line.
    const std::string font = *page_fonts()(kSans);
    // Measures through shaping and layout alone, at a fixed scale. Fitting to a frame could hide a
    // difference in width by resizing the letters. With left alignment the largest x is the right
    // end of the line, so a blank of another width shifts it. A text that cannot be shaped marks
    // the test and gives 0.
    auto right_end = [&](std::string_view text, double tracking, double word_spacing) {
        const auto shaped = shape_lettering_text(font, text);
        EXPECT_TRUE(shaped.has_value()) << text;
        LetteringLayoutParams params;
        params.scale = 0.1;  // 10 mm per em
        params.tracking = tracking;
        params.word_spacing = word_spacing;
        params.alignment = LetteringAlignment::left;
        return shaped ? lay_out_lettering(*shaped, params).max_x : 0.0;
    };
    const struct {
        const char* tabbed;
        const char* spaced;
    } blanks[] = {{"A\tB", "A B"}, {"\tB", " B"}, {"AAAAAAA\tB", "AAAAAAA B"}, {"A\t\tB", "A  B"},
                  {"A \tB", "A  B"}, {"\u05D0\t\u05D1", "\u05D0 \u05D1"}};
    for (const auto& c : blanks) {
        // No spacing, tracking alone and word spacing alone: a tab that missed just one of the two
        // would show under that pair.
        const std::pair<double, double> spacings[] = {{0, 0}, {1, 0}, {0, 5}};
        for (const auto& [tracking, word_spacing] : spacings) {
            EXPECT_NEAR(right_end(c.tabbed, tracking, word_spacing), right_end(c.spaced, tracking, word_spacing), 1e-9)
                << c.spaced << " tracking " << tracking << " word spacing " << word_spacing;
        }
    }
    // "A\tB" is no wider than "A B": fitted into a frame, its letters are as large.
    EXPECT_NEAR(place(lettering("A\tB", kSansBold, 254, 100)).report.word_width_mm,
                place(lettering("A B", kSansBold, 254, 100)).report.word_width_mm, 1e-9);
    LetteringSettings tab = lettering("A\tB", kSansBold, 254, 100);
    EXPECT_EQ(place(tab).report.char_count, 3u);
}

// ---- clamps and settings ----

TEST(LetteringEngineSettings, RasterResolutionAndExtraMarginAreClamped) {
    struct Case {
        int resolution;
        std::uint64_t long_side;
    };
    // The first two cases lie outside the accepted range and come back as its ends, 128 and 2048;
    // the third lies within it and is kept.
    for (const Case c : {Case{64, 128}, Case{4096, 2048}, Case{640, 640}}) {
        LetteringSettings s = lettering("SHINE", kSansBold, 254, 100);
        s.raster_resolution = c.resolution;
        const LetteringResult result = place(s);
        EXPECT_EQ(result.raster_width, c.long_side) << c.resolution;
        // The short side follows from the clamped long side, not from the requested one: 128 * 100
        // / 254 = 50.4, so 50 cells, and 2048 gives 806.
        EXPECT_EQ(result.raster_height, static_cast<std::uint64_t>(std::round(c.long_side * 100.0 / 254.0)));
    }
    LetteringSettings s = lettering("SHINE", kSansBold, 254, 100);
    s.extra_margin = 3;
    s.mode = LetteringMode::filled;
    const LetteringResult result = place(s);
    ASSERT_FALSE(result.stones.empty());
    for (const LetteringStone& stone : result.stones) {
        // Measured at the edge of the stone, not at its centre. The test demands 2.5 mm of the
        // requested 3 mm margin on all four sides, plus a small allowance for floating error.
        EXPECT_GE(stone.x - stone.radius, 2.5 - 1e-9);
        EXPECT_GE(stone.y - stone.radius, 2.5 - 1e-9);
        EXPECT_LE(stone.x + stone.radius, 254 - 2.5 + 1e-9);
        EXPECT_LE(stone.y + stone.radius, 100 - 2.5 + 1e-9);
    }
}

TEST(LetteringEngineSettings, TrackingAndWordSpacingWidenTheWordInMillimetres) {
    struct Case {
        std::string text;
        double tracking, word_spacing, wider;
    };
    // Tracking applies between neighbouring characters, the space included, and not after the last
    // one. "II" has one such place, so 20 mm. "I I" has two, so 2 * 5 mm of tracking and 10 mm for
    // its one space make 20 mm.
    for (const Case& c : {Case{"II", 20, 0, 20}, Case{"I I", 0, 10, 10}, Case{"I I", 5, 10, 20}}) {
        LetteringSettings s = lettering(c.text, kSansBold, 254, 100);
        // A fixed height is needed here: a fitted text would change its letter size with the
        // spacing, and the difference in width would no longer equal the spacing.
        s.height = 20;
        const double plain = place(s).report.word_width_mm;
        s.tracking = c.tracking;
        s.word_spacing = c.word_spacing;
        EXPECT_NEAR(place(s).report.word_width_mm - plain, c.wider, 1e-6) << c.text;
    }
}

TEST(LetteringEngineSettings, LetterHeightIsTheCapHeight) {
    LetteringSettings s = lettering("H", kSansBold, 254, 100);
    s.height = 40;
    // H has a flat top and bottom, so its drawn height is the capital height itself without the
    // overshoot of round letters.
    EXPECT_NEAR(place(s).report.word_height_mm, 40, 0.05);
}

// ---- failures ----

TEST(LetteringEngineFailures, FontsCharactersAndSizes) {
    struct Case {
        LetteringSettings settings;
        std::string_view sentence;
    };
    LetteringSettings too_big = lettering("WWWWWWWWWWWWWWWWWWWWWWWWW\nWWWWWWWWWWWWWWWWWWWWWWWWW\nWWWWWWWWWWWWWWWWWWWWWWWWW\n"
                                          "WWWWWWWWWWWWWWWWWWWWWWWWW",
                                          kSans, 100, 60);
    // The set height stops the engine from shrinking the text to fit: four lines of 50 mm capitals
    // cannot stand in a frame 60 mm high.
    too_big.height = 50;
    LetteringSettings no_radius = lettering("A", kSans, 100, 60);
    no_radius.hole_radius = 0;
    // A carriage return without a line feed after it is not a line end, so it is looked up as a
    // character and reported as a missing glyph. A key that names a page instead of a font gives
    // the same sentence as a key that does not exist.
    const std::vector<Case> cases{
        {lettering("\u6F22", kSans, 100, 60), kLetteringMissingGlyph},
        {lettering("A\rB", kSans, 100, 60), kLetteringMissingGlyph},
        {lettering("A", "/assets/NoSuchFont.ttf", 100, 60), kLetteringFontNotLoaded},
        {lettering("A", "/START.html", 100, 60), kLetteringFontNotLoaded},
        {too_big, kLetteringTooLarge},
        {no_radius, kLetteringSettingsOutOfRange},
    };
    for (const Case& c : cases) {
        LetteringCacheContents cache;
        const auto result = place_lettering(c.settings, cache, page_fonts());
        ASSERT_FALSE(result.has_value()) << c.settings.text;
        EXPECT_EQ(result.error(), c.sentence) << c.settings.text;
        // A failed placement must leave the empty cache empty, or a later call with equal settings
        // could be served from it.
        EXPECT_EQ(cache, nullptr);
    }
}

// Spaces have no outlines, so there is nothing to place, yet the call succeeds and the three
// spaces are counted. Callers must therefore accept a successful result without stones or
// segments.
TEST(LetteringEngineFailures, TextWithoutInkPlacesNoStonesAndFailsNothing) {
    const LetteringResult result = place(lettering("   ", kSans, 100, 60));
    EXPECT_TRUE(result.stones.empty());
    EXPECT_TRUE(result.segments.empty());
    EXPECT_EQ(result.report.char_count, 3u);
}

// ---- report ----

TEST(LetteringEngineReport, EveryMemberIsWrittenWithItsType) {
    LetteringSettings s = lettering("Love & Light\nFOREVER", kSans, 254, 100);
    const LetteringResult result = place(s);
    const nlohmann::json json = lettering_report_to_json(result.report).value();
    // The kinds keep integers and floating values apart: a count must be written as an unsigned
    // integer, and a measure as a floating number even when its value is whole. Only
    // optional_number may be null.
    enum Kind { text, boolean, count, number, optional_number, texts, object };
    const std::vector<std::pair<std::string, Kind>> members{
        {"engine_version", text}, {"cache_hit", boolean}, {"font_path", text}, {"text", text},
        {"char_count", count}, {"shaped_glyph_count", count}, {"ligatures_applied", boolean},
        {"kerning_delta_mm", number}, {"contour_count", count}, {"segment_count", count},
        {"fg_components", count}, {"connected_script_detected", boolean}, {"stroke_w_p10_mm", number},
        {"stroke_w_med_mm", number}, {"stroke_w_p90_mm", number}, {"stroke_contrast_ratio", number},
        {"counter_count", count}, {"min_counter_inradius_mm", optional_number}, {"ss6_viable", boolean},
        {"ss10_viable", boolean}, {"ss16_viable", boolean}, {"requested_mode", text}, {"resolved_mode", text},
        {"mode_reason", text}, {"recommended_mode", text}, {"recommended_min_width_mm", optional_number},
        {"recommended_stroke_comp_mm", number}, {"stroke_compensation_applied_mm", number},
        {"word_width_mm", number}, {"word_height_mm", number}, {"actual_stones_width_mm", number},
        {"actual_stones_height_mm", number}, {"compatibility", object}, {"leakage", object},
        {"quality", object}, {"warnings", texts}};
    ASSERT_EQ(members.size(), 36u);
    // Together with the lookup of every listed name below, the equal size proves that the report
    // has no member beyond the list. A new member must be added to the list and to both numbers.
    EXPECT_EQ(json.size(), 36u);
    auto check = [](const nlohmann::json& value, Kind kind, const std::string& name) {
        switch (kind) {
        case text: EXPECT_TRUE(value.is_string()) << name; break;
        case boolean: EXPECT_TRUE(value.is_boolean()) << name; break;
        case count: EXPECT_TRUE(value.is_number_unsigned()) << name; break;
        case number: EXPECT_TRUE(value.is_number_float()) << name; break;
        case optional_number: EXPECT_TRUE(value.is_null() || value.is_number_float()) << name; break;
        case texts: EXPECT_TRUE(value.is_array() && std::ranges::all_of(value, [](const auto& t) { return t.is_string(); })) << name; break;
        case object: EXPECT_TRUE(value.is_object()) << name; break;
        }
    };
    for (const auto& [name, kind] : members) {
        ASSERT_TRUE(json.contains(name)) << name;
        check(json.at(name), kind, name);
    }
    const nlohmann::json& compatibility = json.at("compatibility");
    EXPECT_EQ(compatibility.at("grade"), "unrated");
    check(compatibility.at("recommended_mode"), text, "recommended_mode");
    EXPECT_TRUE(compatibility.at("recommended_stone_size").is_null() || compatibility.at("recommended_stone_size").is_string());
    EXPECT_TRUE(compatibility.at("recommended_min_height_mm").is_null());
    check(compatibility.at("recommended_stroke_comp_mm"), number, "recommended_stroke_comp_mm");
    check(compatibility.at("advisories"), texts, "advisories");
    // All six members of this section are named in the lines above, so the size check excludes a
    // seventh.
    EXPECT_EQ(compatibility.size(), 6u);
    const nlohmann::json& leakage = json.at("leakage");
    EXPECT_EQ(leakage.size(), 10u);
    for (const char* name : {"total_stones", "stone_centers_outside_glyph", "counter_center_intrusions",
                             "strictly_contained_stones", "thin_stroke_unavoidable_stones", "intentional_tip_or_wall_stones"}) {
        check(leakage.at(name), count, name);
    }
    // These four shares are expected to be null in a real placement. With the six counts above
    // they make up the ten members of the section.
    for (const char* name : {"cutting_hole_area_outside_pct", "cutting_hole_gt45r_outside_pct",
                             "nominal_crystal_area_outside_pct", "nominal_crystal_gt45r_outside_pct"}) {
        EXPECT_TRUE(leakage.at(name).is_null()) << name;
    }
    const nlohmann::json& quality = json.at("quality");
    // Three counts and seven measures are checked for type below. The other four of the fourteen
    // are percentages, which the next test covers by value.
    EXPECT_EQ(quality.size(), 14u);
    for (const char* name : {"dw_fg_components", "stone_visual_components", "extra_script_splits"}) {
        check(quality.at(name), count, name);
    }
    for (const char* name : {"nn1_med_p", "nn1_cv", "iso_gt_1_5p_pct", "broken_nn2_gt_1_6p_pct", "min_bridge_mm",
                             "actual_stones_width_mm", "actual_stones_height_mm"}) {
        check(quality.at(name), number, name);
    }
    EXPECT_EQ(json.at("font_path"), kSans);
    EXPECT_EQ(json.at("engine_version"), "rc2");
    EXPECT_EQ(json.at("leakage").at("total_stones"), result.stones.size());
    // The smallest bridge between stones may not be less than the gap of 0.6 mm in the settings;
    // the subtraction only allows for floating error.
    EXPECT_GE(json.at("quality").at("min_bridge_mm").get<double>(), 0.6 - 1e-9);
    // Some values are written in two places, at the top and in a section, and the two must agree.
    EXPECT_EQ(json.at("fg_components"), json.at("quality").at("dw_fg_components"));
    EXPECT_EQ(json.at("actual_stones_width_mm"), json.at("quality").at("actual_stones_width_mm"));
}

// Every number of the report, its sections included, set to a value of its own: each must come
// out exactly once and under its own member's name, so a member written from another's value shows
// as a repeat and a missing value, and two names swapped show at both names.
TEST(LetteringEngineReport, EveryNumberCarriesItsOwnMembersValue) {
    LetteringReport r;
    LetteringLeakage& l = r.leakage;
    LetteringQuality& q = r.quality;
    struct Member {
        const char* section;  // "" for the report itself
        const char* name;
        // Points into the report r above, so writing through the table fills the report itself,
        // and the alternative held tells whether the member is a count or a measure.
        std::variant<std::uint64_t*, double*> value;  // member k: k + 1 as a count, k + 0.5 as a measure
    };
    // The 15 counts come first and the 28 measures after them. A member's position decides its
    // value, so entries can be added or moved without touching any expected number.
    const std::vector<Member> members{
        {"", "char_count", &r.char_count},
        {"", "shaped_glyph_count", &r.shaped_glyph_count},
        {"", "contour_count", &r.contour_count},
        {"", "segment_count", &r.segment_count},
        {"", "fg_components", &r.fg_components},
        {"", "counter_count", &r.counter_count},
        {"leakage", "total_stones", &l.total_stones},
        {"leakage", "stone_centers_outside_glyph", &l.stone_centers_outside_glyph},
        {"leakage", "counter_center_intrusions", &l.counter_center_intrusions},
        {"leakage", "strictly_contained_stones", &l.strictly_contained_stones},
        {"leakage", "thin_stroke_unavoidable_stones", &l.thin_stroke_unavoidable_stones},
        {"leakage", "intentional_tip_or_wall_stones", &l.intentional_tip_or_wall_stones},
        {"quality", "dw_fg_components", &q.dw_fg_components},
        {"quality", "stone_visual_components", &q.stone_visual_components},
        {"quality", "extra_script_splits", &q.extra_script_splits},
        {"", "kerning_delta_mm", &r.kerning_delta_mm},
        {"", "stroke_w_p10_mm", &r.stroke_w_p10_mm},
        {"", "stroke_w_med_mm", &r.stroke_w_med_mm},
        {"", "stroke_w_p90_mm", &r.stroke_w_p90_mm},
        {"", "stroke_contrast_ratio", &r.stroke_contrast_ratio},
        {"", "recommended_min_width_mm", &r.recommended_min_width_mm},
        {"", "recommended_stroke_comp_mm", &r.recommended_stroke_comp_mm},
        {"", "stroke_compensation_applied_mm", &r.stroke_compensation_applied_mm},
        {"", "word_width_mm", &r.word_width_mm},
        {"", "word_height_mm", &r.word_height_mm},
        {"", "actual_stones_width_mm", &r.actual_stones_width_mm},
        {"", "actual_stones_height_mm", &r.actual_stones_height_mm},
        {"compatibility", "recommended_stroke_comp_mm", &r.compatibility.recommended_stroke_comp_mm},
        {"leakage", "cutting_hole_area_outside_pct", &l.cutting_hole_area_outside_pct},
        {"leakage", "cutting_hole_gt45r_outside_pct", &l.cutting_hole_gt45r_outside_pct},
        {"leakage", "nominal_crystal_area_outside_pct", &l.nominal_crystal_area_outside_pct},
        {"leakage", "nominal_crystal_gt45r_outside_pct", &l.nominal_crystal_gt45r_outside_pct},
        {"quality", "stroke_continuity_pct", &q.stroke_continuity_pct},
        {"quality", "boundary_continuity_pct", &q.boundary_continuity_pct},
        {"quality", "corner_anchor_pct", &q.corner_anchor_pct},
        {"quality", "counter_preserved_pct", &q.counter_preserved_pct},
        {"quality", "nn1_med_p", &q.nn1_med_p},
        {"quality", "nn1_cv", &q.nn1_cv},
        {"quality", "iso_gt_1_5p_pct", &q.iso_gt_1_5p_pct},
        {"quality", "broken_nn2_gt_1_6p_pct", &q.broken_nn2_gt_1_6p_pct},
        {"quality", "min_bridge_mm", &q.min_bridge_mm},
        {"quality", "actual_stones_width_mm", &q.actual_stones_width_mm},
        {"quality", "actual_stones_height_mm", &q.actual_stones_height_mm},
    };
    for (std::size_t k = 0; k < members.size(); ++k) {
        // The table is const, which fixes the pointers but not what they point to; hence the
        // double dereference to write the field. Counts get 1 to 15 and measures 15.5 to 42.5, so
        // no two values can meet, and all of them are exact in a double.
        if (auto* const* count = std::get_if<std::uint64_t*>(&members[k].value)) {
            **count = k + 1;
        } else {
            *std::get<double*>(members[k].value) = 0.5 + static_cast<double>(k);
        }
    }
    // These two are set by hand, outside the table. Values below 0.5 cannot collide with those
    // given out by the loop.
    r.min_counter_inradius_mm = 0.25;
    r.compatibility.recommended_min_height_mm = 0.125;

    std::map<double, int> seen;
    // Counts the numbers directly inside one object and skips text, booleans, nulls and nested
    // objects. The sections therefore have to be gathered one by one after the report itself.
    auto gather = [&seen](const nlohmann::json& object) {
        for (const auto& [name, value] : object.items()) {
            if (value.is_number()) ++seen[value.get<double>()];
        }
    };
    const nlohmann::json json = lettering_report_to_json(r).value();
    gather(json);
    for (const char* section : {"compatibility", "leakage", "quality"}) gather(json.at(section));
    // The 43 members of the table and the two values set by hand make 45 distinct numbers. A
    // number written to the report but absent from the table would add to this count or repeat a
    // value.
    EXPECT_EQ(seen.size(), members.size() + 2);
    for (const auto& [value, times] : seen) EXPECT_EQ(times, 1) << value;
    for (std::size_t k = 0; k < members.size(); ++k) {
        const Member& m = members[k];
        // An empty section name selects the report itself, any other name the nested object.
        const nlohmann::json& value = (*m.section == '\0' ? json : json.at(m.section)).at(m.name);
        if (std::holds_alternative<std::uint64_t*>(m.value)) {
            ASSERT_TRUE(value.is_number_unsigned()) << m.section << " " << m.name;
            EXPECT_EQ(value.get<std::uint64_t>(), k + 1) << m.section << " " << m.name;
        } else {
            ASSERT_TRUE(value.is_number_float()) << m.section << " " << m.name;
            EXPECT_EQ(value.get<double>(), 0.5 + static_cast<double>(k)) << m.section << " " << m.name;
        }
    }
    EXPECT_EQ(json.at("min_counter_inradius_mm"), 0.25);
    EXPECT_EQ(json.at("compatibility").at("recommended_min_height_mm"), 0.125);
}

TEST(LetteringEngineReport, CountersCharactersAndShaping) {
    struct Case {
        std::string text;
        std::uint64_t chars, counters;
    };
    // Counters are the enclosed openings of letters: one in each O, one in A, two in B and none in
    // C, which makes 3 for the last text. Its line feed does not count as a character.
    for (const Case& c : {Case{"II", 2, 0}, Case{"OO", 2, 2}, Case{"AB\nC", 3, 3}}) {
        LetteringSettings s = lettering(c.text, kSansBold, 254, 100);
        const LetteringReport report = place(s).report;
        EXPECT_EQ(report.char_count, c.chars) << c.text;
        EXPECT_EQ(report.counter_count, c.counters) << c.text;
        // The smallest counter radius is present exactly when there is a counter to measure.
        EXPECT_EQ(report.min_counter_inradius_mm.has_value(), c.counters > 0) << c.text;
        if (report.min_counter_inradius_mm) {
            EXPECT_GT(*report.min_counter_inradius_mm, 0) << c.text;
        }
        EXPECT_GT(report.stroke_w_med_mm, 0) << c.text;
        EXPECT_LE(report.stroke_w_p10_mm, report.stroke_w_med_mm);
        EXPECT_LE(report.stroke_w_med_mm, report.stroke_w_p90_mm);
    }
    const LetteringReport ii = place(lettering("II", kSansBold, 254, 100)).report;
    // Without counters the member is still written, as null and not as 0, which would read as a
    // measured size.
    EXPECT_TRUE(lettering_report_to_json(ii).value().at("min_counter_inradius_mm").is_null());
    EXPECT_EQ(ii.fg_components, 2u);
    EXPECT_EQ(ii.contour_count, 2u);
    EXPECT_EQ(ii.shaped_glyph_count, 2u);
    // "fi" in Liberation Sans shapes to one glyph; "AV" is kerned closer.
    const LetteringReport fi = place(lettering("fi", kSans, 254, 100)).report;
    EXPECT_EQ(fi.char_count, 2u);
    // Ties the flag to the glyph count instead of demanding a ligature: two characters with fewer
    // than two glyphs mean that one was applied.
    EXPECT_EQ(fi.ligatures_applied, fi.shaped_glyph_count < 2);
    EXPECT_LT(place(lettering("AV", kSans, 254, 100)).report.kerning_delta_mm, 0);
    // A pair without kerning must give exactly zero, so no rounding residue may remain in the sum.
    EXPECT_EQ(place(lettering("II", kSans, 254, 100)).report.kerning_delta_mm, 0);
}

TEST(LetteringEngineReport, SmallStonesInLargeStrokesLeaveNoWarningTinyLettersDo) {
    LetteringSettings s = lettering("SHINE", kSansBold, 254, 100);
    s.mode = LetteringMode::filled;
    const LetteringReport fine = place(s).report;
    EXPECT_TRUE(fine.warnings.empty());
    // In bold letters of this size every centre of the filled mode must fall inside a glyph.
    EXPECT_EQ(fine.leakage.stone_centers_outside_glyph, 0u);
    // The dot of an "i" at 12.7 mm is smaller than the hole needs, yet its own letter part.
    LetteringSettings tiny = lettering("i.i", kSans, 254, 100);
    tiny.height = 12.7;
    tiny.hole_radius = 2.0;
    tiny.mode = LetteringMode::outline;
    const LetteringReport sparse = place(tiny).report;
    // ASSERT, because front() on an empty list would be undefined.
    ASSERT_FALSE(sparse.warnings.empty());
    EXPECT_EQ(sparse.warnings.front(), kWarningStonelessLetterParts);
}

// ---- the one-entry cache ----

TEST(LetteringEngineCache, EqualSettingsReuseTheStoredPlacement) {
    // This cache lives through the whole test, unlike the one in place(), so the order of the
    // calls below matters: every miss that succeeds replaces the single stored entry.
    LetteringCache cache;
    LetteringSettings s = lettering("SHINE", kSansBold, 254, 100);
    const auto first = place_lettering_locked(s, cache, page_fonts()).value();
    EXPECT_FALSE(first.report.cache_hit);
    const auto second = place_lettering_locked(s, cache, page_fonts()).value();
    EXPECT_TRUE(second.report.cache_hit);
    // A hit must return the whole placement, raster and outlines included; only the cache_hit flag
    // in the report differs.
    EXPECT_EQ(second.stones, first.stones);
    EXPECT_EQ(second.raster, first.raster);
    EXPECT_EQ(second.segments, first.segments);

    // Settings without an effect on the stones are still part of the key.
    LetteringSettings fifth = s;
    fifth.switches[4] = false;
    const auto third = place_lettering_locked(fifth, cache, page_fonts()).value();
    EXPECT_FALSE(third.report.cache_hit);
    EXPECT_EQ(third.stones, first.stones);
    LetteringSettings tag = fifth;
    // Starts from the settings of the last stored entry and changes the tag alone, so the miss
    // below can come only from the tag being part of the key.
    tag.engine_tag = "rc3";
    const auto fourth = place_lettering_locked(tag, cache, page_fonts()).value();
    EXPECT_FALSE(fourth.report.cache_hit);
    EXPECT_EQ(fourth.report.engine_version, "rc3");
    // A failure leaves the stored entry alone.
    LetteringSettings missing = tag;
    missing.text = "\u6F22";
    EXPECT_FALSE(place_lettering_locked(missing, cache, page_fonts()).has_value());
    // A hit here shows that the failed call neither cleared nor replaced the entry stored for the
    // fourth placement.
    EXPECT_TRUE(place_lettering_locked(tag, cache, page_fonts()).value().report.cache_hit);
}

TEST(LetteringEngineCache, AHolderThatFailsUnderTheLockBreaksTheCache) {
    LetteringCache cache;
    const LetteringSettings s = lettering("SHINE", kSansBold, 254, 100);
    // Throws instead of returning nullopt: a font that is not found is an ordinary failure, while
    // an exception leaves the call in the middle of its work under the lock.
    const LetteringFontLookup throwing = [](std::string_view) -> std::optional<std::string> {
        throw std::runtime_error("font store failed");
    };
    EXPECT_THROW((void)place_lettering_locked(s, cache, throwing), std::runtime_error);
    const auto next = place_lettering_locked(s, cache, page_fonts());
    // The second call has working fonts and valid settings, so its failure can come only from the
    // state of the cache. A break is lasting and is not repaired by the next good call.
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), kLetteringCacheUnavailable);
}

// A thread the system will not start for the depth field fails that placement alone: nothing under
// the lock was half done, so the cache is not broken, and once threads start again the placement is
// made (not found: the failure stored nothing).
TEST(LetteringEngineCache, AThreadTheSystemRefusesFailsThePlacementAndLeavesTheCache) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own mappings need the address space this test takes away";
#endif
    const LetteringSettings s = lettering("SHINE", kSansBold, 254, 100);
    // Computed here, where threads still start, so that the child has a complete placement to
    // compare its own with.
    const LetteringResult expected = place(s);
    (void)page_fonts()(kSansBold);  // decoded before the child: its room is for the placement
    // The child reports through its exit code, because expectations that fail there would not
    // reach this process. Each way to fail has its own number, which the message at the end
    // explains.
    const int code = exit_code_where_threads_are_refused([&] {
        LetteringCache cache;
        const auto refused = place_lettering_locked(s, cache, page_fonts());
        // Both a success and a failure with another sentence count as wrong, since either would
        // mean that the refused thread was not what stopped the placement.
        if (refused || refused.error() != kScopedWorkerSpawnFailed) return 5;
        if (!let_threads_start_again()) return 6;
        const auto placed = place_lettering_locked(s, cache, page_fonts());
        if (!placed) return placed.error() == kLetteringCacheUnavailable ? 7 : 8;
        // The retry must be computed, not found, and must equal the placement made beforehand
        // stone for stone.
        if (placed->report.cache_hit || placed->stones != expected.stones) return 9;
        return 0;
    });
    EXPECT_EQ(code, 0) << "2: a failure thrown, 3: no limit set, 4: a thread started, 5: not the start failure, 6: "
                          "the room not given back, 7: the cache broken, 8: another failure, 9: another placement";
}

}  // namespace
}  // namespace corv
