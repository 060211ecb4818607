#pragma once
// The five orderings the next-generation filled engine sorts by. Each is a strict total order on the
// elements that occur (the last key is an index, or the element is compared whole), so any correct
// sort gives the same sequence. Floating-point keys follow the IEEE 754 total order (-0.0 below +0.0,
// NaN with the sign clear above +infinity). Lists of at most 20 elements are sorted by insertion.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/int128.hpp"
#include "filled/field_fill_model.hpp"

namespace corv {

inline constexpr std::size_t kV5InsertionSortLimit = 20;

// `before(a, b)`: a strictly precedes b. Insertion for short lists (stable), else the general sort.
// Here so that a caller whose keys are known finite can sort by a plain comparison in the same way.
template <class T, class Before>
void v5_sort(std::span<T> list, Before before, bool stable) {
    if (list.size() <= 1) return;
    if (list.size() <= kV5InsertionSortLimit) {
        for (std::size_t i = 1; i < list.size(); ++i) {
            const T moving = list[i];
            std::size_t at = i;
            while (at > 0 && before(moving, list[at - 1])) {
                list[at] = list[at - 1];
                --at;
            }
            list[at] = moving;
        }
        return;
    }
    if (stable) {
        std::stable_sort(list.begin(), list.end(), before);
    } else {
        std::sort(list.begin(), list.end(), before);
    }
}

// Keys whose unsigned order is the IEEE total order of the value.
std::uint64_t total_order_key(double v);
std::uint32_t total_order_key(float v);

// Cluster indices, most counted first; equal counts in ascending index. Every index is within
// counts. Stable.
void sort_color_clusters_by_count(std::span<std::uint64_t> indices, std::span<const std::uint64_t> counts);

// A candidate position and its clearance to the nearest stone (mm).
struct V5CandidateRecord {
    double clearance = 0.0;
    double x = 0.0;
    double y = 0.0;
};
// Clearance descending, then y ascending, then x ascending.
void sort_v5_records(std::span<V5CandidateRecord> records);

// A neighbour of one stone: squared distance, the stone minus the neighbour, the neighbour's index.
struct NeighbourRecord {
    double d2 = 0.0;
    double dx = 0.0;
    double dy = 0.0;
    std::uint64_t index = 0;
};
// Squared distance ascending, then index ascending.
void sort_filled_v5_values(std::span<NeighbourRecord> records);

// A cell of an f32 grid: its value and its row-major index.
struct CellValueRecord {
    float value = 0.0F;
    std::uint64_t index = 0;
};
// Value descending, then cell index ascending.
void sort_total_order_records(std::span<CellValueRecord> records);

// A stone on the 0.0001 mm grid.
struct StonePositionRecord {
    i128 y = 0;
    i128 x = 0;
    std::uint64_t index = 0;
};
// v * 10000 (the f64 product) rounded half away from zero, saturating at the 128-bit range; NaN
// gives 0.
i128 position_units(double v);
// y ascending, then x ascending, then stone index ascending.
void sort_stone_records_by_position(std::span<StonePositionRecord> records);

// n lists (n >= 1): n - 1 copies of the given list, then the list itself.
std::vector<std::vector<SeedPoint>> repeat_point_lists(std::size_t n, std::vector<SeedPoint> list);
std::vector<std::vector<SeedPoint>> repeat_point_lists(std::vector<SeedPoint> list, std::size_t n);

}  // namespace corv
