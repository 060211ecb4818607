#include "scatter/scatter_field.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "common/int128.hpp"

namespace corv {
namespace {

static_assert(std::endian::native == std::endian::little, "a word's byte k is the k-th cell in memory");

// 1 in each byte of `word` (read in memory order, byte k the k-th cell) that is not zero, 0 in the others.
std::uint64_t covered_cells(std::uint64_t word) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    // The top bit of each byte: set by its own top bit, or by the carry of its low seven bits.
    const std::uint64_t top = ((word & kLow7) + kLow7) | word;
    return (top >> 7) & 0x0101010101010101ULL;
}

}  // namespace

std::expected<ScatterField, std::string> build_field(std::span<const std::uint8_t> mask, std::uint64_t gw,
                                                     std::uint64_t gh, double width, double height) {
    if (static_cast<u128>(gw) * gh != mask.size()) return std::unexpected("mask length must equal gw * gh");
    ScatterField field;
    field.mask.assign(mask.begin(), mask.end());
    field.gw = gw;
    field.gh = gh;
    field.width = width;
    field.height = height;
    // Whole-number sums of columns and rows: the centre does not depend on the order of the cells.
    // Eight cells are counted at a time; a field of 1,200 x 1,200 cells is about half covered, so
    // skipping empty cells one by one saved little.
    u128 columns = 0;
    u128 rows = 0;
    std::uint64_t covered = 0;
    for (std::uint64_t row = 0; row < gh; ++row) {
        const std::uint8_t* line = field.mask.data() + row * gw;
        u128 row_columns = 0;
        std::uint64_t row_covered = 0;
        std::uint64_t column = 0;
        for (; column + 8 <= gw; column += 8) {
            std::uint64_t word;
            std::memcpy(&word, line + column, sizeof word);
            const std::uint64_t flags = covered_cells(word);
            if (flags == 0) continue;
            // With one flag a byte, the top byte of these products is the flags' count and the sum of
            // their places (byte k, the cell column + k, weighs k); no byte below it carries.
            const std::uint64_t count = (flags * 0x0101010101010101ULL) >> 56;
            const std::uint64_t places = (flags * 0x0001020304050607ULL) >> 56;
            row_columns += static_cast<u128>(column) * count + places;
            row_covered += count;
        }
        for (; column < gw; ++column) {
            if (line[column] == 0) continue;
            row_columns += column;
            ++row_covered;
        }
        columns += row_columns;
        rows += static_cast<u128>(row) * row_covered;
        covered += row_covered;
    }
    if (covered == 0) {
        field.cx = width / 2;
        field.cy = height / 2;
    } else {
        const auto count = static_cast<double>(covered);
        field.cx = static_cast<double>(columns) / count * (width / static_cast<double>(gw));
        field.cy = static_cast<double>(rows) / count * (height / static_cast<double>(gh));
    }
    return field;
}

void rebuild_field_distance(ScatterField& field, std::span<const ScatterSegment> segments) {
    field.outline = std::make_shared<const OutlineDistanceIndex>(segments, field.width, field.height);
}

bool field_covers(const ScatterField& field, double x, double y) {
    if (field.gw == 0 || field.gh == 0) return false;
    const auto [column, row] = field_cell_of(field, x, y);
    // Negated comparisons: NaN (a zero or non-finite area) is outside.
    if (!(column >= 0 && column < static_cast<double>(field.gw) && row >= 0 && row < static_cast<double>(field.gh))) {
        return false;
    }
    return field.mask[static_cast<std::uint64_t>(row) * field.gw + static_cast<std::uint64_t>(column)] != 0;
}

}  // namespace corv
