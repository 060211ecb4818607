/*
 * Puts the engine's records into one fixed order, whichever sorting algorithm runs underneath.
 * Each sort hands v5_sort a comparison that goes through its keys in turn and leaves a tie only
 * between elements equal in all of them. Floating-point keys are compared as unsigned integers
 * through total_order_key, stone positions as whole units of the kind position_units computes.
 */
#include "filled/field_fill_orderings.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace corv {

// A plain comparison would leave NaN unordered and break the ordering std::sort requires. Here
// -0.0 becomes 0x7FFFFFFFFFFFFFFF and +0.0 becomes 0x8000000000000000, one above it.
std::uint64_t total_order_key(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    // Negative values reverse their order; positive ones go above every negative.
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

std::uint32_t total_order_key(float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    return (bits >> 31) != 0 ? ~bits : bits | (std::uint32_t{1} << 31);
}

void sort_color_clusters_by_count(std::span<std::uint64_t> indices, std::span<const std::uint64_t> counts) {
    v5_sort(
        indices,
        [counts](std::uint64_t a, std::uint64_t b) {
            if (counts[a] != counts[b]) return counts[a] > counts[b];
            return a < b;
        },
        true);
}

void sort_v5_records(std::span<V5CandidateRecord> records) {
    v5_sort(
        records,
        [](const V5CandidateRecord& a, const V5CandidateRecord& b) {
            // Descending on the key puts a NaN clearance with a clear sign first, ahead of
            // infinity.
            const auto ca = total_order_key(a.clearance), cb = total_order_key(b.clearance);
            if (ca != cb) return ca > cb;
            const auto ya = total_order_key(a.y), yb = total_order_key(b.y);
            if (ya != yb) return ya < yb;
            return total_order_key(a.x) < total_order_key(b.x);
        },
        false);
}

void sort_filled_v5_values(std::span<NeighbourRecord> records) {
    v5_sort(
        records,
        [](const NeighbourRecord& a, const NeighbourRecord& b) {
            const auto da = total_order_key(a.d2), db = total_order_key(b.d2);
            if (da != db) return da < db;
            return a.index < b.index;
        },
        false);
}

void sort_total_order_records(std::span<CellValueRecord> records) {
    v5_sort(
        records,
        [](const CellValueRecord& a, const CellValueRecord& b) {
            const auto va = total_order_key(a.value), vb = total_order_key(b.value);
            if (va != vb) return va > vb;
            return a.index < b.index;
        },
        false);
}

i128 position_units(double v) {
    const double product = v * 10000.0;
    // NaN and out-of-range values are settled before the cast, which is undefined for them.
    if (std::isnan(product)) return 0;
    const double rounded = std::round(product);
    constexpr double kLimit = 170141183460469231731687303715884105728.0;  // 2^127
    // 2^127 is one more than the largest i128, so it saturates too; -2^127 is itself an i128, so
    // the lower test is strict.
    if (rounded >= kLimit) return ~(i128{1} << 127);
    if (rounded < -kLimit) return i128{1} << 127;
    return static_cast<i128>(rounded);
}

void sort_stone_records_by_position(std::span<StonePositionRecord> records) {
    v5_sort(
        records,
        [](const StonePositionRecord& a, const StonePositionRecord& b) {
            if (a.y != b.y) return a.y < b.y;
            if (a.x != b.x) return a.x < b.x;
            return a.index < b.index;
        },
        false);
}

std::vector<std::vector<SeedPoint>> repeat_point_lists(std::size_t n, std::vector<SeedPoint> list) {
    std::vector<std::vector<SeedPoint>> lists;
    if (n == 0) return lists;
    lists.reserve(n);
    // Stops one short so that the last list can be moved in.
    for (std::size_t i = 0; i + 1 < n; ++i) lists.push_back(list);
    lists.push_back(std::move(list));
    return lists;
}

std::vector<std::vector<SeedPoint>> repeat_point_lists(std::vector<SeedPoint> list, std::size_t n) {
    return repeat_point_lists(n, std::move(list));
}

}  // namespace corv
