// Letter separation and the occupied rectangle of a generated layout: which stones a glyph box
// claims, when neighbours pair, the hole gap they report, and the grid's nearest search agreeing
// with the comparison of every pair.

#include "lettering/letter_separation.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/safe_hypot.hpp"

namespace corv::letter_separation_test {
namespace {

using json = nlohmann::json;

// Stones and glyph boxes written by hand are passed to the separation code, and the pairs, gaps
// and rectangles that come back are compared with worked values. Stones are first brought into the
// text's own frame, then claimed by the glyph boxes, and the two groups of a neighbouring pair are
// searched for their closest stones. This unturned spec makes design and local coordinates the
// same, so the points in the pair tests can be read directly against the boxes. The closest-stone
// search is also run on random layouts against a loop over every pair.
LetteringSpec upright() {
    LetteringSpec s;
    s.co = 1;
    return s;
}

// By default the box reaches from 10 above the baseline to the baseline itself, as y grows
// downwards.
json glyph(const char* ch, int line, int index, double left, double right, double top = -10, double bottom = 0) {
    return json{{"char", ch}, {"line", line}, {"index", index},
                {"box", json{{"left", left}, {"right", right}, {"top", top}, {"bottom", bottom}}}};
}

TEST(LetterSeparation, PairsAndGaps) {
    // The boxes meet at x = 2. The gap is the centre distance less the hole of 3 + 0.5 = 3.5 mm: 5
    // - 3.5 = 1.5, and 3 - 3.5 = -0.5 when holes overlap. A stone at 9 lies outside B, so the pair
    // is still reported but its gap is null.
    const json two = json::array({glyph("A", 1, 1, -1, 2), glyph("B", 1, 2, 2, 8)});
    const struct {
        const char* what;
        std::vector<FitPoint> points;
        json gap;
    } cases[] = {
        {"5 mm apart", {{0, -5}, {5, -5}}, 1.5},
        {"overlapping holes", {{0, -5}, {3, -5}}, -0.5},
        {"second box empty", {{0, -5}, {9, -5}}, nullptr},
    };
    for (const auto& c : cases) {
        const json pairs = measure_letter_separation(upright(), 3, 0.5, c.points, two);
        ASSERT_EQ(pairs.size(), 1u) << c.what;
        EXPECT_EQ(pairs[0]["minimumHoleGapMM"], c.gap) << c.what;
        EXPECT_EQ(pairs[0]["left"], "A");
        EXPECT_EQ(pairs[0]["right"], "B");
        EXPECT_EQ(pairs[0]["line"], 1);
        EXPECT_EQ(pairs[0]["note"],
                  "Adjacent advance-box center groups; approximate kerning ownership. Global SVG spacing validation "
                  "is authoritative.");
    }

    // The index jump from 3 to 5 marks a word space between A and B; 5 to 6 does not. No stones
    // are needed for pairing.
    const json spaced = measure_letter_separation(
        upright(), 3, 0.5, {}, json::array({glyph("A", 1, 3, 0, 1), glyph("B", 1, 5, 1, 2), glyph("C", 1, 6, 2, 3)}));
    ASSERT_EQ(spaced.size(), 2u);
    EXPECT_EQ(spaced[0]["wordSpace"], true);
    EXPECT_EQ(spaced[1]["wordSpace"], false);

    // A and B have consecutive indices but lie on different lines, so only B and C pair.
    const json lines = measure_letter_separation(
        upright(), 3, 0.5, {}, json::array({glyph("A", 1, 1, 0, 1), glyph("B", 2, 2, 1, 2), glyph("C", 2, 3, 2, 3)}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["left"], "B");
}

TEST(LetterSeparation, GlyphBoxEdges) {
    // Vertically the box has a tolerance that takes in 0.1 but not 0.2. Horizontally the left edge
    // belongs to it and the right does not, so a stone on the edge shared by two neighbours is
    // claimed once.
    const GlyphBox box{0, 10, -10, 0};
    const struct {
        const char* what;
        FitPoint local;
        bool inside;
    } cases[] = {
        {"0.1 above the top", {5, -10.1}, true}, {"0.2 above the top", {5, -10.2}, false},
        {"0.1 below the bottom", {5, 0.1}, true}, {"on the right edge", {10, -5}, false},
        {"on the left edge", {0, -5}, true},     {"NaN", {std::numeric_limits<double>::quiet_NaN(), -5}, false},
    };
    for (const auto& c : cases) {
        const FitPoint one[] = {c.local};
        // The search starts at index 0 and returns the index found, so 0 means the only point was
        // claimed.
        EXPECT_EQ(next_point_in_glyph_box(one, box, 0) == 0, c.inside) << c.what;
    }

    LetteringSpec turned;
    turned.x = 10;
    turned.y = 20;
    turned.si = 1;
    // A quarter turn about (10, 20): the offset (0, 4) runs along the turned text, giving local
    // (4, 0).
    const FitPoint design[] = {{10, 24}};
    const auto local = text_local_points(turned, design);
    EXPECT_EQ(local[0].x, 4.0);
    EXPECT_EQ(local[0].y, 0.0);
}

TEST(LetterSeparation, OccupiedRectangle) {
    // Half the diameter is added on every side, so 10 - 2 = 8 and 20 - 2 = 18.
    const FitPoint one[] = {{10, 20}};
    EXPECT_EQ(occupied_rectangle(one, 4), (json{{"x", 8.0}, {"y", 18.0}, {"width", 4.0}, {"height", 4.0}}));
    EXPECT_TRUE(occupied_rectangle({}, 4).is_null());
}

// Stones are skipped by index, not by position, so two different stones at one place give 0.
// Infinity remains when no pair exists.
double every_pair(std::span<const FitPoint> points, std::span<const std::size_t> a, std::span<const std::size_t> b) {
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t i : a)
        for (std::size_t j : b)
            if (i != j) best = std::min(best, safe_hypot(points[i].x - points[j].x, points[i].y - points[j].y));
    return best;
}

// Random layouts on a coarse lattice make ties and coincident stones common; overlapping groups
// share stones, which must never pair with themselves.
TEST(LetterSeparation, GridSearchMatchesEveryPair) {
    std::mt19937 random(1021);
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = 1 + random() % 60;
        std::vector<FitPoint> points;
        for (std::size_t i = 0; i < n; ++i) {
            const double scale = round % 3 == 0 ? 0.25 : 1.7;
            points.push_back({static_cast<double>(random() % 12) * scale, static_cast<double>(random() % 12) * scale});
        }
        std::vector<std::size_t> a, b;
        for (std::size_t i = 0; i < n; ++i) {
            // 0 puts a stone in the first group, 1 in the second, 2 in both and 3 in neither. A
            // group may stay empty, and both searches must then return infinity.
            const unsigned pick = random() % 4;
            if (pick == 0 || pick == 2) a.push_back(i);
            if (pick == 1 || pick == 2) b.push_back(i);
        }
        // Exact equality is intended: the grid may skip pairs, but must not change the distance by
        // even a rounding step.
        EXPECT_EQ(nearest_group_distance(points, a, b), every_pair(points, a, b)) << "round " << round;
    }
    const FitPoint shared[] = {{1, 1}};
    const std::size_t only[] = {0};
    EXPECT_EQ(nearest_group_distance(shared, only, only), std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace corv::letter_separation_test
