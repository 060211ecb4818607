// The drop orderings: keys, tie-breaks and the order of incomparable (NaN) keys.

#include "editing/drop_orderings.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// The tag is dumped before it is added, so it holds just the coordinates and, unless null, the id.
// A record made without an id lacks the key altogether.
json record_at(double x, double y, json id = nullptr) {
    json s = {{"x", x}, {"y", y}};
    if (!id.is_null()) s["id"] = id;
    s["tag"] = s.dump();
    return s;
}

std::vector<std::string> tags(const std::vector<json>& records) {
    std::vector<std::string> out;
    for (const json& r : records) out.push_back(r["tag"]);
    return out;
}

TEST(DropOrderings, TieBreaks) {
    struct Case {
        const char* what;
        std::vector<json> input;
        std::vector<std::size_t> expected;  // input positions in sorted order
    };
    // In the id rows the records all lie 1 from the origin, so the ids decide: a record without a
    // usable id goes first, then the smaller number. Text ids are not compared, so "9" stays ahead
    // of "4". In the distance row, 1 beats 2 and 3 although its record is the one with an id.
    const Case records[] = {
        {"id 5 vs none", {record_at(1, 0, 5), record_at(0, 1)}, {1, 0}},
        {"ids 9 and 4", {record_at(1, 0, 9), record_at(0, 1, 4)}, {1, 0}},
        {"ids as texts", {record_at(1, 0, "9"), record_at(0, 1, "4")}, {0, 1}},
        {"negative and fractional ids are none", {record_at(1, 0, 3), record_at(0, 1, -2), record_at(0, -1, 1.5)}, {1, 2, 0}},
        {"distance first", {record_at(3, 0), record_at(1, 0, 7), record_at(2, 0)}, {1, 2, 0}},
        {"one element", {record_at(1, 1)}, {0}},
        {"empty", {}, {}},
    };
    for (const Case& c : records) {
        std::vector<json> sorted = c.input;
        sort_drop_candidates(sorted, 0, 0);
        std::vector<json> expected;
        for (std::size_t i : c.expected) expected.push_back(c.input[i]);
        EXPECT_EQ(tags(sorted), tags(expected)) << c.what;
    }

    std::vector<IndexedStone> indexed = {{1, 0, 9}, {0, 1, std::nullopt}, {0, -1, 4}};
    sort_drop_candidates(indexed, 0, 0);
    EXPECT_FALSE(indexed[0].id);
    EXPECT_EQ(indexed[1].id, 4u);

    // Slots bring their own distance: id 1 is the smallest but comes last with distance 2, while
    // ids 8 and 3 tie at 1.
    std::vector<json> slots = {{{"distance", 2}, {"id", 1}}, {{"distance", 1}, {"id", 8}}, {{"distance", 1}, {"id", 3}}};
    sort_slot_candidates(slots);
    EXPECT_EQ(slots[0]["id"], 3);
    EXPECT_EQ(slots[1]["id"], 8);

    // Both shifts have score 2 and length 1, and the expected order reverses the input, so a
    // further tie-break has to act.
    std::vector<PatternCandidate> pattern = {{1, 0, 2}, {0, -1, 2}};
    sort_pattern_candidates(pattern);
    EXPECT_EQ(pattern[0].dx, 0);
    EXPECT_EQ(pattern[0].dy, -1);
    pattern = {{0.5, 0, 2}, {0.3, 0, 2}, {0, 0, 1}};
    sort_pattern_candidates(pattern);
    EXPECT_EQ(pattern[0].score, 1);
    EXPECT_EQ(pattern[1].dx, 0.3);

    // The third value ranks first, so the entry with 0 leads despite its larger dx; the other two
    // tie on 1 and on dx 2, and dy puts 3 before 5.
    std::vector<EdgeTranslation> edges = {{2, 5, 1}, {2, 3, 1}, {9, 9, 0}};
    sort_edge_translations(edges);
    EXPECT_EQ(edges[0].dx, 9);
    EXPECT_EQ(edges[1].dy, 3);

    const EditPoint seven{7, 0, 0, 1, false};
    const EditPoint two{2, 0, 0, 1, false};
    // The keys point at the two local points, which must outlive the list. Both values are 0.5, so
    // the smaller index goes first.
    std::vector<EvenKey> even = {{&seven, 0.5}, {&two, 0.5}};
    sort_even_keys(even);
    EXPECT_EQ(even[0].point->i, 2u);
}

// NaN keys compare equal to everything, which no strict weak order allows: the one fixed sort must
// still give the same order every time, on both sides of the 20-element switch.
TEST(DropOrderings, IncomparableKeysSortTheSameWayTwice) {
    for (std::size_t n : {std::size_t{18}, std::size_t{25}}) {
        std::vector<PatternCandidate> list;
        for (std::size_t i = 0; i < n; ++i) {
            // Every fourth score is NaN and the others repeat within 0 to 4: i = 1 and i = 6 both
            // give 2.
            const double score = i % 4 == 0 ? NAN : static_cast<double>((i * 7) % 5);
            list.push_back({static_cast<double>(i), static_cast<double>(n - i), score});
        }
        std::vector<PatternCandidate> first = list;
        std::vector<PatternCandidate> second = list;
        sort_pattern_candidates(first);
        sort_pattern_candidates(second);
        // dx is the input position, so equal dx throughout means the two runs gave the same
        // permutation; no particular order is asked for.
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(first[i].dx, second[i].dx) << n << " at " << i;
    }
    // Without NaN the merge sort keeps equal keys in input order.
    std::vector<EdgeTranslation> edges;
    for (int i = 0; i < 30; ++i) edges.push_back({static_cast<double>(i % 3), 0, 1});
    std::vector<EdgeTranslation> sorted = edges;
    sort_edge_translations(sorted);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(sorted[i].dx, i / 10) << i;
}

}  // namespace
}  // namespace corv
