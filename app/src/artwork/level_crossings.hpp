#pragma once
// The cells of a sampled field that a level crosses: for each pair of neighbouring rows of samples
// (a row above the first and one below the last standing for the outside, which samples 0), the
// cells whose four corners are not all on one side of the level, with their corner samples. A
// tracer of iso-lines visits exactly these; finding them while the rows are still in cache spares
// it a second reading of the whole field.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/field_storage.hpp"

namespace corv {

// Cell i of a row pair is that of column c = i - 1, for i from 0 to width: corners (c, upper row),
// (c + 1, upper row), (c + 1, lower row) and (c, lower row), a sample outside the image being 0.
// `index` has bit 0 for the first corner at or above the level, bit 1 for the second, bit 2 for the
// third and bit 3 for the fourth; `value` holds the four samples in that order.
struct LevelCell {
    std::uint32_t i = 0;
    std::uint32_t index = 0;
    float value[4] = {};
};

inline constexpr std::size_t kMaxRecordedLevelCells = 1'000'000;

// Cells are appended one after another into room reserved at once for the most a field can record.
using LevelCells = std::vector<LevelCell, HugePagedAllocator<LevelCell>>;

// The crossed cells of a whole field, row pair by row pair. Row pair p (p = 0 to height) has the
// upper row p - 1 and the lower row p; its cells, left to right, are cells[begin[p], end[p]).
// Recording stops, with `complete` false, beyond `limit` cells: a tracer then reads the field
// itself.
struct LevelCrossings {
    double level = 1;  // in pixels, above 0
    std::size_t limit = kMaxRecordedLevelCells;
    bool complete = false;
    LevelCells cells;
    std::vector<std::size_t> begin;
    std::vector<std::size_t> end;
};

// The least float at or above `level`: for every float f, f >= it exactly when the double of f is
// at or above `level`.
float least_float_at_or_above(double level);

// The level test of one row of samples: bit c of `bits` (word c / 64, from its lowest bit) for
// column c, and every bit from `width` on set as the outside is. `bits` holds level_row_words(width)
// words; `samples` null stands for a row of the outside.
std::size_t level_row_words(std::size_t width);
void level_row_bits(const float* samples, std::size_t width, double level, std::uint64_t* bits);
// Sets the bits of columns [begin, end) of a row that are at or above `at_least` (the bits of the
// other columns are left as they are).
void level_run_bits(const float* samples, std::size_t width, float at_least, std::size_t begin, std::size_t end,
                    std::uint64_t* bits);

// Appends the crossed cells between an upper and a lower row (null: a row of the outside), given
// their bits as level_row_bits makes them.
void append_level_cells(const float* upper, const std::uint64_t* upper_bits, const float* lower,
                        const std::uint64_t* lower_bits, std::size_t width, LevelCells& out);

}  // namespace corv
