#pragma once
// A bucket index of outline segments over a rectangular area, answering the distance from a point
// to the nearest segment. Segments may reach outside the area; a query finds the nearest one all
// the same, searching outward ring by ring and stopping once no unvisited cell can hold a nearer one.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corv {

// One outline segment, in mm.
struct ScatterSegment {
    double x0 = 0;
    double y0 = 0;
    double x1 = 0;
    double y1 = 0;

    bool operator==(const ScatterSegment&) const = default;
};

class OutlineDistanceIndex {
public:
    // Over the area 0..width x 0..height. Segments with a coordinate that is not finite lie nowhere
    // and are left out.
    OutlineDistanceIndex(std::span<const ScatterSegment> segments, double width, double height);

    std::size_t segment_count() const { return segments_.size(); }
    const std::vector<ScatterSegment>& segments() const { return segments_; }

    // The distance from (x, y) to the nearest segment when it is below `limit`; otherwise a value of
    // at least `limit` (infinity when there is no segment or the point is not finite).
    double distance_below(double x, double y, double limit) const;

private:
    std::int64_t column_of(double x) const;
    std::int64_t row_of(double y) const;
    void file_segment(std::uint32_t index, std::vector<std::uint32_t>* counts, bool fill);

    double cell_width_ = 1;
    double cell_height_ = 1;
    std::int64_t columns_ = 1;
    std::int64_t rows_ = 1;
    std::vector<ScatterSegment> segments_;
    std::vector<std::uint32_t> cell_start_;  // columns * rows + 1 offsets into cell_items_
    std::vector<std::uint32_t> cell_items_;
};

}  // namespace corv
