#pragma once
// The orderings that make drop searches and even spacing repeatable: candidates, neighbour stones
// and offsets are tried in one fixed order, tie-breaks included, so one request always yields one
// placement.
//
// Every ordering is one stable sort (insertion sort up to 20 elements, a top-down merge sort with a
// scratch buffer above) with a rule of several keys, a later key consulted only when the earlier
// ones are equal. Floating-point keys that do not compare (NaN) count as equal. That is not a
// strict weak order, so a library sort may order such lists differently; these never use one.
//
// Other names of the same orderings: `sort_records_by_distance` is the stone ordering
// (`compare_by_point_distance`), `sort_slot_candidates` the candidate ordering
// (`compare_by_candidate_distance`), `sort_offset_candidates` the pattern ordering and
// `sort_edge_offsets` the edge ordering.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "editing/drop_records.hpp"
#include "editing/drop_stone_index.hpp"

namespace corv {

inline constexpr std::size_t kDropInsertionSortLimit = 20;

// The one stable sort; `before(a, b)` is true when a must come before b.
template <class T, class Before>
void sort_drop_stable(std::vector<T>& items, Before before);

// Stones without an id come before stones with one; ids ascending; two without are equal.
inline bool drop_id_before(const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) {
    if (!b) return false;
    return !a || *a < *b;
}

// Neighbour stones around (px, py): scaled distance ascending, then id.
void sort_drop_candidates(std::vector<IndexedStone>& stones, double px, double py);
// The same over stone objects with numeric `x`, `y` and an optional `id`.
void sort_drop_candidates(std::vector<nlohmann::json>& records, double px, double py);
// Slot candidates and blockers: `distance` ascending, then `id`.
void sort_slot_candidates(std::vector<nlohmann::json>& candidates);

// A shift of the moved stones with its pattern-vacancy measures.
struct PatternCandidate {
    double dx = 0;
    double dy = 0;
    double score = 0;
    double rms = 0;
    double coherence = 0;
    std::uint64_t support = 0;
};
// score, then the scaled length of (dx, dy), then dx, then dy, all ascending.
void sort_pattern_candidates(std::vector<PatternCandidate>& candidates);

// A translation against the existing stones; its cost is the squared length the search computed.
struct EdgeTranslation {
    double dx = 0;
    double dy = 0;
    double cost = 0;
};
// cost, then dx, then dy, all ascending.
void sort_edge_translations(std::vector<EdgeTranslation>& translations);

// A selected stone of even spacing with its position along the stroke.
struct EvenKey {
    const EditPoint* point = nullptr;
    double key = 0;
};
// key, then the point's `i`, ascending.
void sort_even_keys(std::vector<EvenKey>& keys);

// ---------------------------------------------------------------------------------------------

namespace drop_order_detail {

template <class T, class Before>
void merge_sort(std::vector<T>& items, std::vector<T>& scratch, std::size_t lo, std::size_t hi, Before& before) {
    if (hi - lo < 2) return;
    const std::size_t mid = lo + (hi - lo) / 2;
    merge_sort(items, scratch, lo, mid, before);
    merge_sort(items, scratch, mid, hi, before);
    std::size_t i = lo, j = mid, k = lo;
    // The right element goes first only when it is strictly before the left one: equal (and
    // incomparable) elements keep their input order.
    while (i < mid && j < hi) {
        if (before(items[j], items[i])) scratch[k++] = std::move(items[j++]);
        else scratch[k++] = std::move(items[i++]);
    }
    while (i < mid) scratch[k++] = std::move(items[i++]);
    while (j < hi) scratch[k++] = std::move(items[j++]);
    for (std::size_t m = lo; m < hi; ++m) items[m] = std::move(scratch[m]);
}

}  // namespace drop_order_detail

template <class T, class Before>
void sort_drop_stable(std::vector<T>& items, Before before) {
    const std::size_t n = items.size();
    if (n < 2) return;
    if (n <= kDropInsertionSortLimit) {
        for (std::size_t i = 1; i < n; ++i) {
            std::size_t j = i;
            while (j > 0 && before(items[i], items[j - 1])) --j;
            if (j == i) continue;
            T moving = std::move(items[i]);
            for (std::size_t m = i; m > j; --m) items[m] = std::move(items[m - 1]);
            items[j] = std::move(moving);
        }
        return;
    }
    std::vector<T> scratch(n);
    drop_order_detail::merge_sort(items, scratch, 0, n, before);
}

}  // namespace corv
