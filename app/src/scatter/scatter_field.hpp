#pragma once
// The field a scatter run works over: a mask of cells marking the shape (artwork or lettering)
// across the design area, the centre of the shape, and optionally the shape's outline segments,
// which then measure the distance to the shape more finely than the cells.

#include <cmath>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/exact_rounding.hpp"

#include "scatter/outline_distance_index.hpp"

namespace corv {

struct ScatterField {
    std::vector<std::uint8_t> mask;  // gw x gh cells, row by row, non-zero = covered
    std::uint64_t gw = 0;
    std::uint64_t gh = 0;
    double width = 0;  // the design area, mm
    double height = 0;
    // The mean of the covered cells' top-left corners; the middle of the area without a covered cell.
    double cx = 0;
    double cy = 0;
    // Set by rebuild_field_distance; shared between copies, never changed once built.
    std::shared_ptr<const OutlineDistanceIndex> outline;
};

// Failure: "mask length must equal gw * gh".
std::expected<ScatterField, std::string> build_field(std::span<const std::uint8_t> mask, std::uint64_t gw,
                                                     std::uint64_t gh, double width, double height);

// Files the outline segments (mm, in the field's coordinates) over the field's area, replacing any
// index the field had.
void rebuild_field_distance(ScatterField& field, std::span<const ScatterSegment> segments);

// Whether (x, y) in mm lies in a covered cell (cell column floor(x * gw / width), row likewise).
bool field_covers(const ScatterField& field, double x, double y);

// The cell under (x, y) as field_covers takes it, column and row as whole numbers in doubles (NaN for
// an area without size); it may lie outside the mask.
struct FieldCell {
    double column = 0;
    double row = 0;
};
inline FieldCell field_cell_of(const ScatterField& field, double x, double y) {
    return {floor_in_line(x * static_cast<double>(field.gw) / field.width),
            floor_in_line(y * static_cast<double>(field.gh) / field.height)};
}

}  // namespace corv
