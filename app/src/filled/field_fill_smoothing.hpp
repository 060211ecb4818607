#pragma once
// The last steps of the filled v5 colour stage: stones of textured areas are linked to nearby
// stones that no image edge separates them from, and two passes let the neighbours' colours pull an
// uncertain stone toward them; then the unused colours are dropped and the rest numbered in the
// order the stones first use them.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "filled/field_fill_color_base.hpp"
#include "filled/field_fill_palette.hpp"
#include "filled/field_fill_votes.hpp"

namespace corv {

// A link from one stone to a neighbour it found itself.
struct StoneLink {
    std::uint32_t stone = 0;
    double weight = 0;
};

// The links of every stone that is neither flat nor a region stone (the others get none), from a
// grid of 1.5 P cells over the frame.
std::vector<std::vector<StoneLink>> link_stone_neighbours(const StoneVotes& votes, std::span<const SeedPoint> centres,
                                                          double pitch, double frame_width, double frame_height,
                                                          const PixelPlanes& planes);

// The final colour of every stone; the vote's colours when no stone is non-flat.
std::vector<std::uint32_t> smooth_stone_colors(const StoneVotes& votes, std::span<const SeedPoint> centres,
                                               double pitch, double frame_width, double frame_height,
                                               const PixelPlanes& planes, std::size_t k);

ColorStageResult compact_stone_palette(std::span<const std::uint32_t> colors, std::span<const StageColor> stage_colors,
                                       std::string_view single_color, std::string_view regime);

}  // namespace corv
