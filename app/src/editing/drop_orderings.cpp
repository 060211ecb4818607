/*
 * Puts candidates, records and offsets into their fixed trial order, in place. The distance-keyed
 * sorts reduce each item to a small key, sort the keys and then move every item once, so distances
 * and JSON members are read once per item instead of at each comparison. The other sorts compare
 * their structs directly. Both routes end in `sort_drop_stable`, so full ties keep their input
 * order.
 */
#include "editing/drop_orderings.hpp"

#include <cmath>
#include <limits>

#include "common/json.hpp"
#include "common/json_access.hpp"
#include "common/safe_hypot.hpp"

namespace corv {

using nlohmann::json;

namespace {

// A list item reduced to its keys: the distance, the id and where it came from.
struct DistanceKey {
    double distance = 0;
    std::optional<std::uint64_t> id;
    // Index in the unsorted list, by which `reorder_by` finds the item; it is not a tie-breaker.
    std::size_t position = 0;
};

// A NaN distance passes neither test, so the id decides: NaN with id 7 comes after 3.0 with id 2.
bool distance_before(const DistanceKey& a, const DistanceKey& b) {
    if (a.distance < b.distance) return true;
    if (a.distance > b.distance) return false;
    return drop_id_before(a.id, b.id);
}


// Sorts the keys and puts the items in the keys' order.
template <class T>
void reorder_by(std::vector<T>& items, std::vector<DistanceKey>& keys) {
    sort_drop_stable(keys, distance_before);
    std::vector<T> sorted;
    sorted.reserve(items.size());
    // Each item is moved from here, so the keys must hold every position exactly once; a repeated
    // one would yield a moved-from item.
    for (const DistanceKey& key : keys) sorted.push_back(std::move(items[key.position]));
    items = std::move(sorted);
}

// Incomparable values count as equal and fall through to the next key.
int compare_numbers(double a, double b) {
    if (a < b) return -1;
    if (a > b) return 1;
    return 0;
}

}  // namespace

void sort_drop_candidates(std::vector<IndexedStone>& stones, double px, double py) {
    if (stones.size() < 2) return;
    std::vector<DistanceKey> keys;
    keys.reserve(stones.size());
    for (std::size_t i = 0; i < stones.size(); ++i) {
        keys.push_back({safe_hypot(stones[i].x - px, stones[i].y - py), stones[i].id, i});
    }
    reorder_by(stones, keys);
}

void sort_drop_candidates(std::vector<json>& records, double px, double py) {
    if (records.size() < 2) return;
    std::vector<DistanceKey> keys;
    keys.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const double x = number_or_nan(records[i], "x");
        const double y = number_or_nan(records[i], "y");
        keys.push_back({safe_hypot(x - px, y - py), drop_record_id(records[i]), i});
    }
    reorder_by(records, keys);
}

void sort_slot_candidates(std::vector<json>& candidates) {
    if (candidates.size() < 2) return;
    std::vector<DistanceKey> keys;
    keys.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        keys.push_back({number_or_nan(candidates[i], "distance"), drop_record_id(candidates[i]), i});
    }
    reorder_by(candidates, keys);
}

void sort_pattern_candidates(std::vector<PatternCandidate>& candidates) {
    sort_drop_stable(candidates, [](const PatternCandidate& a, const PatternCandidate& b) {
        // A nonzero result settles the order, zero falls through. With equal scores, (3, 4) and
        // (0, 5) both have length 5, so the smaller dx puts (0, 5) first.
        if (int c = compare_numbers(a.score, b.score)) return c < 0;
        if (int c = compare_numbers(safe_hypot(a.dx, a.dy), safe_hypot(b.dx, b.dy))) return c < 0;
        if (int c = compare_numbers(a.dx, b.dx)) return c < 0;
        return compare_numbers(a.dy, b.dy) < 0;
    });
}

void sort_edge_translations(std::vector<EdgeTranslation>& translations) {
    sort_drop_stable(translations, [](const EdgeTranslation& a, const EdgeTranslation& b) {
        // Mirrored shifts often tie on cost: (1, 2) and (2, 1) both have squared length 5, and dx
        // puts (1, 2) first.
        if (int c = compare_numbers(a.cost, b.cost)) return c < 0;
        if (int c = compare_numbers(a.dx, b.dx)) return c < 0;
        return compare_numbers(a.dy, b.dy) < 0;
    });
}

void sort_even_keys(std::vector<EvenKey>& keys) {
    sort_drop_stable(keys, [](const EvenKey& a, const EvenKey& b) {
        if (int c = compare_numbers(a.key, b.key)) return c < 0;
        // Reached when the keys tie or do not compare; both pointers must then be non-null.
        return a.point->i < b.point->i;
    });
}

}  // namespace corv
