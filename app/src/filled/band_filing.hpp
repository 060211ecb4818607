#pragma once
// The two walks of a band's filing that the seed grid and the stone runs share: the band's listed
// points counted in their cells, and placed back last to first at their cells' starts, so that a
// cell's points ascend whatever the cut into parts. Cells come through `cell_of` (an index array of
// either width), and each placement through `place`, the records differing between the two.

#include <cstddef>
#include <cstdint>

#include "filled/field_fill_point_grid.hpp"

namespace corv {

// The places before band b: the points the bands below it hold, over every part.
inline std::uint32_t places_below_band(const FilingBands& bands, std::size_t b) {
    std::uint32_t below = 0;
    const std::size_t parts = bands.listed.size();
    for (std::size_t k = 0; k < parts; ++k) below += bands.band_start[k][b];
    return below;
}

// Adds one to `counts` at the cell of each point band b lists.
template <class Cell>
inline __attribute__((always_inline)) void count_band_points(const FilingBands& bands, std::size_t b,
                                                             const Cell* cell_of, std::uint32_t* counts) {
    const std::size_t parts = bands.listed.size();
    for (std::size_t k = 0; k < parts; ++k) {
        const std::uint32_t* const list = bands.listed[k].data();
        for (std::uint32_t j = bands.band_start[k][b]; j < bands.band_start[k][b + 1]; ++j) {
            ++counts[static_cast<std::size_t>(cell_of[list[j]])];
        }
    }
}

// With `start` at each cell's end, places band b's points from the last part's last down: each at
// its cell's start brought down by one (place(point, place)), which leaves `start` at the cells'
// first places.
template <class Cell, class Place>
inline __attribute__((always_inline)) void place_band_points_back(const FilingBands& bands, std::size_t b,
                                                                  const Cell* cell_of, std::uint32_t* start,
                                                                  Place place) {
    for (std::size_t k = bands.listed.size(); k-- > 0;) {
        const std::uint32_t* const list = bands.listed[k].data();
        for (std::uint32_t j = bands.band_start[k][b + 1]; j-- > bands.band_start[k][b];) {
            const std::uint32_t i = list[j];
            place(i, --start[static_cast<std::size_t>(cell_of[i])]);
        }
    }
}

}  // namespace corv
