/*
 * Pins the table of named stone colours, the lookup from colour text to name, and the orderings
 * used to sort names, scored colours and search states. The table test checks the form of each row
 * and feeds its text back through the lookup, which ties the two together. The ordering tests
 * build up from the text comparison to keys that put a score, and for assignment states a change
 * count, before the colour text. They compare single pairs first and then run stable sorts, where
 * equivalent keys must keep their input order.
 */
#include "color/named_stone_colors.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using corv::AssignmentStateKey;
using corv::FidelityStateKey;
using corv::ScoredColorKey;

TEST(NamedStoneColors, TableShape) {
    // An ASSERT, because the checks below index row 11 and read both ends of the table.
    ASSERT_EQ(corv::NAMED_STONE_COLORS.size(), 22u);
    EXPECT_EQ(corv::NAMED_STONE_COLORS.front().name, "black");
    EXPECT_EQ(corv::NAMED_STONE_COLORS[11].name, "teal");
    EXPECT_EQ(corv::NAMED_STONE_COLORS[11].hex, "#008a91");
    EXPECT_EQ(corv::NAMED_STONE_COLORS.back().name, "gold");
    // Sets drop duplicates, so a size of 22 at the end proves that no name and no colour text
    // occurs twice.
    std::set<std::string_view> names, texts;
    for (const auto& row : corv::NAMED_STONE_COLORS) {
        names.insert(row.name);
        texts.insert(row.hex);
        // Stops before `row.hex[0]` and the digit scan if a text has the wrong length, an empty
        // one included.
        ASSERT_EQ(row.hex.size(), 7u) << row.name;
        EXPECT_EQ(row.hex[0], '#');
        EXPECT_TRUE(std::all_of(row.hex.begin() + 1, row.hex.end(),
                                [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            << row.hex;
        EXPECT_EQ(corv::name_stone_color(row.hex), row.name);
    }
    EXPECT_EQ(names.size(), 22u);
    EXPECT_EQ(texts.size(), 22u);
}

TEST(NamedStoneColors, NameLookupIsExact) {
    EXPECT_EQ(corv::name_stone_color("#181818"), "black");
    EXPECT_EQ(corv::name_stone_color("#c9a227"), "gold");
    // Each text breaks one condition of an exact match: upper case, one digit short, one too many,
    // empty, an unknown colour, no number sign, a trailing space. The first is gold's own text in
    // upper case, so the lookup does not fold case.
    for (const char* none : {"#C9A227", "#c9a22", "#c9a2270", "", "#123456", "c9a227", "#f5f5f5 "}) {
        EXPECT_FALSE(corv::name_stone_color(none)) << none;
    }
}

TEST(ColourOrders, CaseInsensitiveNameOrder) {
    struct Case {
        const char* x;
        const char* y;
    };
    // x before y in every row.
    const Case less[] = {
        {"blue", "Brown"}, {"navy", "Navy"}, {"dark", "dark-red"}, {"abc", "Abc"}, {"aBc", "ABc"},
        {"", "a"},         {"a", "B"},       {"A", "b"},           {"_", "Z"},     {"z", "\xc3\xa9"},
        {"#181818", "#f5f5f5"}, {"#FF8800", "#ffa800"}, {"ab", "aB"},
    };
    for (const auto& c : less) {
        EXPECT_EQ(corv::cmp_ascii_case_insensitive(c.x, c.y), std::strong_ordering::less) << c.x << " < " << c.y;
        EXPECT_EQ(corv::cmp_ascii_case_insensitive(c.y, c.x), std::strong_ordering::greater) << c.y << " > " << c.x;
    }
    EXPECT_EQ(corv::cmp_ascii_case_insensitive("Navy", "Navy"), std::strong_ordering::equal);
    EXPECT_EQ(corv::cmp_ascii_case_insensitive("", ""), std::strong_ordering::equal);
}

TEST(ColourOrders, ScoredColours) {
    EXPECT_EQ(corv::cmp_scored_color({"#f5f5f5", 1.5}, {"#181818", 1.5}), std::weak_ordering::greater);
    EXPECT_EQ(corv::cmp_scored_color({"#f5f5f5", 1.0}, {"#181818", 1.5}), std::weak_ordering::less);
    // Zero and negative zero count as equal scores, so the text decides here and the lower-case
    // one comes first.
    EXPECT_EQ(corv::cmp_scored_color({"#abcdef", 0.0}, {"#ABCDEF", -0.0}), std::weak_ordering::less);
    EXPECT_EQ(corv::cmp_scored_color({"#abcdef", 0.0}, {"#abcdef", -0.0}), std::weak_ordering::equivalent);

    std::vector<ScoredColorKey> v = {{"#f5f5f5", 1.5}, {"#181818", 1.5}, {"#808080", 0.25}};
    std::stable_sort(v.begin(), v.end(), [](const auto& p, const auto& q) { return corv::cmp_scored_color(p, q) < 0; });
    EXPECT_EQ(v[0].color, "#808080");
    EXPECT_EQ(v[1].color, "#181818");
    EXPECT_EQ(v[2].color, "#f5f5f5");
}

TEST(ColourOrders, AssignmentStates) {
    const std::vector<std::string> one = {"#ff8800"};
    const std::vector<std::string> two = {"#008a91", "#00aa44"};
    // Changes decide before the colours.
    EXPECT_EQ(corv::cmp_assignment_state({one, 2.0, 1}, {two, 2.0, 2}), std::weak_ordering::less);
    // The lower score wins despite five changes against none, so the score ranks above the change
    // count.
    EXPECT_EQ(corv::cmp_assignment_state({one, 1.0, 5}, {two, 2.0, 0}), std::weak_ordering::less);
    // Then the joined colours "#008a91,#00aa44" against "#008a91,#00aa45".
    const std::vector<std::string> two_b = {"#008a91", "#00aa45"};
    EXPECT_EQ(corv::cmp_assignment_state({two_b, 2.0, 2}, {two, 2.0, 2}), std::weak_ordering::greater);
    // The joined text matters, not the list: "#0,#1" against "#0" followed by a comma-free suffix.
    const std::vector<std::string> split = {"#00aa44", "#0"};
    const std::vector<std::string> whole = {"#00aa44,#0"};
    EXPECT_EQ(corv::cmp_assignment_state({split, 1.0, 0}, {whole, 1.0, 0}), std::weak_ordering::equivalent);

    // Lists differing only in case keep the lower-case one first; identical keys keep input order.
    const std::vector<std::string> upper = {"#FF8800"};
    const std::vector<std::string> lower = {"#ff8800"};
    // Holds a pointer to its colours, so the lists above must outlive the sort. `id` is the input
    // position, which makes the order of equivalent states visible.
    struct State {
        const std::vector<std::string>* colors;
        double score;
        std::uint64_t changes;
        int id;
    };
    // States 3 and 4 tie on score, as -0.0 equals 0.0, and on changes, so "#008a91" goes before
    // "#ff8800". Among the three with score 3.0 the lower-case pair leads in input order, 1 then
    // 2, and the upper-case state 0 comes last.
    std::vector<State> states = {{&upper, 3.0, 1, 0}, {&lower, 3.0, 1, 1}, {&lower, 3.0, 1, 2}, {&two, -0.0, 4, 3},
                                 {&one, 0.0, 4, 4}};
    std::stable_sort(states.begin(), states.end(), [](const State& p, const State& q) {
        return corv::cmp_assignment_state({*p.colors, p.score, p.changes}, {*q.colors, q.score, q.changes}) < 0;
    });
    std::vector<int> order;
    for (const auto& s : states) order.push_back(s.id);
    EXPECT_EQ(order, (std::vector<int>{3, 4, 1, 2, 0}));
}

TEST(ColourOrders, FidelityStatesHaveNoChangesKey) {
    const std::vector<std::string> a = {"#ff8800", "#181818"};
    const std::vector<std::string> b = {"#008a91"};
    // With equal scores the text decides: "#ff8800,#181818" sorts after "#008a91", however many
    // colours each list has.
    EXPECT_EQ(corv::cmp_fidelity_state({a, 2.0}, {b, 2.0}), std::weak_ordering::greater);
    EXPECT_EQ(corv::cmp_fidelity_state({a, 1.0}, {b, 2.0}), std::weak_ordering::less);
    EXPECT_EQ(corv::cmp_fidelity_state({a, 2.0}, {a, 2.0}), std::weak_ordering::equivalent);
}

}  // namespace
