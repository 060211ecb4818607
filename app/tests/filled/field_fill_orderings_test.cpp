// The five orderings of the next-generation filled engine and repeat_point_lists.

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "filled/field_fill_orderings.hpp"

namespace corv {
namespace {

// The keys must give a strict order over values that plain < cannot separate or rank: NaN compares
// false with everything, and -0.0 equals 0.0. The sign decides where a NaN goes, so -nan comes
// below -inf and nan above inf.
TEST(FieldFillOrderings, TotalOrderKeys) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> ascending = {-nan, -inf, -1.0, -0.0, 0.0, 1e-300, 1.0, inf, nan};
    // Testing neighbours is enough, because < on the keys is transitive.
    for (std::size_t i = 1; i < ascending.size(); ++i)
        EXPECT_LT(total_order_key(ascending[i - 1]), total_order_key(ascending[i])) << i;
    EXPECT_LT(total_order_key(-0.0F), total_order_key(0.0F));
    EXPECT_LT(total_order_key(std::numeric_limits<float>::infinity()), total_order_key(std::nanf("")));
}

TEST(FieldFillOrderings, EmptyAndSingleListsStay) {
    std::vector<V5CandidateRecord> none;
    sort_v5_records(none);
    EXPECT_TRUE(none.empty());
    // A NaN distance in a list of one has nothing to be compared with, so the record must come
    // back untouched.
    std::vector<NeighbourRecord> one = {{std::nan(""), 1, 2, 7}};
    sort_filled_v5_values(one);
    EXPECT_EQ(one[0].index, 7u);
    std::vector<std::uint64_t> idx;
    sort_color_clusters_by_count(idx, {});
    EXPECT_TRUE(idx.empty());
}

// Every ordering on short (insertion) and long (general sort) lists.
TEST(FieldFillOrderings, Table) {
    // With 0 extras the lists hold 4 to 6 records, with 40 they hold 44 to 46. The extras rank
    // behind the records checked by position from the front, so the same expectations serve both
    // lengths.
    for (const std::size_t extra : {std::size_t{0}, std::size_t{40}}) {
        // Clusters: equal counts by index; zero counts last.
        std::vector<std::uint64_t> counts = {3, 0, 5, 3, 0, 5};
        for (std::size_t i = 0; i < extra; ++i) counts.push_back(1);
        std::vector<std::uint64_t> indices(counts.size());
        // Indices start in descending order, so equal counts come out ascending only if the index
        // breaks the tie. Clusters 2 and 5 both count 5, and 5 stands ahead of 2 in the input.
        for (std::size_t i = 0; i < indices.size(); ++i) indices[indices.size() - 1 - i] = i;
        sort_color_clusters_by_count(indices, counts);
        EXPECT_EQ(indices[0], 2u);
        EXPECT_EQ(indices[1], 5u);
        EXPECT_EQ(indices[2], 0u);
        EXPECT_EQ(indices[3], 3u);
        // The extras count 1 and land between the 3s and the zeros, so the zero clusters 1 and 4
        // are looked up from the back.
        EXPECT_EQ(indices[indices.size() - 2], 1u);
        EXPECT_EQ(indices.back(), 4u);

        // Candidates: clearance descending, +0 before -0, then y, then x.
        std::vector<V5CandidateRecord> c = {{-0.0, 0, 0}, {0.0, 0, 0}, {2.0, 5, 1}, {2.0, 1, 1}, {2.0, 9, 0}};
        for (std::size_t i = 0; i < extra; ++i) c.push_back({-1.0, 0, static_cast<double>(i)});
        sort_v5_records(c);
        // Three records share clearance 2.0. The one with y 0 leads despite its x of 9, then the
        // two with y 1 follow by x, 1 before 5.
        EXPECT_EQ(c[0].x, 9.0);
        EXPECT_EQ(c[1].x, 1.0);
        EXPECT_EQ(c[2].x, 5.0);
        // 0.0 == -0.0 holds, so only the sign bit shows which zero came first.
        EXPECT_FALSE(std::signbit(c[3].clearance));
        EXPECT_TRUE(std::signbit(c[4].clearance));

        // Neighbours: equal squared distances by index.
        std::vector<NeighbourRecord> n = {{4.0, 0, 0, 9}, {1.0, 0, 0, 8}, {4.0, 0, 0, 2}, {-0.0, 0, 0, 5}};
        for (std::size_t i = 0; i < extra; ++i) n.push_back({100.0 + static_cast<double>(i), 0, 0, 100 + i});
        sort_filled_v5_values(n);
        EXPECT_EQ(n[0].index, 5u);
        EXPECT_EQ(n[1].index, 8u);
        EXPECT_EQ(n[2].index, 2u);
        EXPECT_EQ(n[3].index, 9u);

        // Cells: value descending, equal values by cell index.
        std::vector<CellValueRecord> cells = {{1.0F, 7}, {3.0F, 4}, {1.0F, 2}, {3.0F, 1}};
        for (std::size_t i = 0; i < extra; ++i) cells.push_back({0.0F, 100 + i});
        sort_total_order_records(cells);
        EXPECT_EQ(cells[0].index, 1u);
        EXPECT_EQ(cells[1].index, 4u);
        EXPECT_EQ(cells[2].index, 2u);
        EXPECT_EQ(cells[3].index, 7u);

        // Stones: y, then x, then index; -0.00005 mm rounds to -1 unit.
        std::vector<StonePositionRecord> s = {{position_units(0.0), position_units(0.0), 3},
                                              {position_units(-0.00005), position_units(5.0), 4},
                                              {position_units(0.0), position_units(0.0), 1},
                                              {position_units(0.0), position_units(-1.0), 9}};
        for (std::size_t i = 0; i < extra; ++i) s.push_back({1000 + static_cast<i128>(i), 0, 50 + i});
        sort_stone_records_by_position(s);
        // Stone 4 leads although its x of 5.0 is the largest of the first four, since -1 unit in y
        // outranks x.
        EXPECT_EQ(s[0].index, 4u);
        EXPECT_TRUE(s[0].y == -1);
        EXPECT_EQ(s[1].index, 9u);
        EXPECT_EQ(s[2].index, 1u);
        EXPECT_EQ(s[3].index, 3u);
    }
}

// One unit is 0.0001 mm: 1.23456 mm is 12345.6 units and rounds to 12346, while 0.00005 mm is half
// a unit and rounds to 1.
TEST(FieldFillOrderings, PositionUnitsRoundHalfAway) {
    EXPECT_TRUE(position_units(0.00005) == 1);
    EXPECT_TRUE(position_units(1.23456) == 12346);
    EXPECT_TRUE(position_units(std::nan("")) == 0);
    // 1e304 units exceed any 128-bit integer, so only the sign of the result is checked.
    EXPECT_TRUE(position_units(1e300) > 0);
}

TEST(FieldFillOrderings, LongListsMatchAReferenceOrder) {
    std::mt19937_64 gen(7);
    std::vector<NeighbourRecord> n(500);
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = {static_cast<double>(gen() % 17), 0, 0, i};
    // The records are built with ascending indices, so without the shuffle a missing tie-break on
    // index could go unnoticed. Only 17 distances over 500 records make ties plentiful.
    std::shuffle(n.begin(), n.end(), gen);
    sort_filled_v5_values(n);
    for (std::size_t i = 1; i < n.size(); ++i) {
        EXPECT_TRUE(n[i - 1].d2 < n[i].d2 || (n[i - 1].d2 == n[i].d2 && n[i - 1].index < n[i].index));
    }
}

TEST(FieldFillOrderings, RepeatPointLists) {
    const std::vector<SeedPoint> list = {{1, 2}, {3, 4}};
    // Both argument orders must return the same type to share this braced list.
    for (const auto& lists : {repeat_point_lists(3, list), repeat_point_lists(list, 3)}) {
        ASSERT_EQ(lists.size(), 3u);
        for (const auto& l : lists) {
            ASSERT_EQ(l.size(), 2u);
            EXPECT_EQ(l[1].y, 4.0);
        }
    }
    // Repeating an empty list still yields four lists, each empty, not an empty result.
    const auto empty = repeat_point_lists(4, {});
    ASSERT_EQ(empty.size(), 4u);
    EXPECT_TRUE(empty[3].empty());
}

}  // namespace
}  // namespace corv
