#include "scatter/scatter_field.hpp"

#include <cmath>

#include "common/int128.hpp"

namespace corv {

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
    u128 columns = 0;
    u128 rows = 0;
    std::uint64_t covered = 0;
    for (std::uint64_t row = 0; row < gh; ++row) {
        const std::uint8_t* line = field.mask.data() + row * gw;
        for (std::uint64_t column = 0; column < gw; ++column) {
            if (line[column] == 0) continue;
            columns += column;
            rows += row;
            ++covered;
        }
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
