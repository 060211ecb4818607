#pragma once
// Corridor test of a link between two stones: both stand on the same 8-connected part of the region's
// mask, the straight line between them stays on it (diagonal steps between pixels that touch only at
// a corner allowed), and a path through that part joins them within 1.35 times the line plus 1.5
// pixels.

#include <cstdint>
#include <span>

namespace corv {

// Borrows the mask and its 8-connected component labels (w*h, 0 on background, as `label_components`
// numbers them): a region's analysis has labelled its mask already, and the test reads only whether two
// pixels carry the same label.
struct CorridorMap {
    std::span<const std::uint32_t> labels;
    std::span<const std::uint8_t> mask;
    std::uint64_t w = 0;
    std::uint64_t h = 0;
    double frame_w = 0;
    double frame_h = 0;
};

CorridorMap corridor_map(std::span<const std::uint8_t> mask, std::span<const std::uint32_t> labels, std::uint64_t w,
                         std::uint64_t h, std::int64_t frame_w, std::int64_t frame_h);
bool corridor_connects(const CorridorMap& map, std::int64_t ax, std::int64_t ay, std::int64_t bx, std::int64_t by);

}  // namespace corv
