#pragma once
// Cleanup of a foreground mask (one byte a pixel, rows top to bottom, 0 background, any other value
// foreground; 4-connected): filling enclosed holes, removing specks below a minimum area and the
// chamfer distance of every foreground pixel to the nearest background, the space outside the image
// counting as background. Source preparation runs the same routines under its work meter.
//
// Every routine expects mask.size() == width x height with width and height at least 1; a mask of
// another size is left alone (and has no distance map: the map returned is empty).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "artwork/level_crossings.hpp"
#include "artwork/preparation_budget.hpp"

namespace corv {

// Background that the image border does not reach becomes foreground; every foreground byte
// becomes 1.
void fill_mask_holes(std::span<std::uint8_t> mask, std::size_t width, std::size_t height);
// Clears every component with fewer pixels than `min_area` and returns how many it cleared;
// a minimum area of 1 or less clears nothing.
std::size_t remove_small_mask_components(std::span<std::uint8_t> mask, std::size_t width, std::size_t height,
                                         double min_area);
// Weights 1 (edge neighbours) and 1.4142 (diagonal ones); 0 on background, 1 next to background or
// on the image border.
std::vector<float> mask_chamfer_distance(std::span<const std::uint8_t> mask, std::size_t width, std::size_t height);

// The foreground runs of a mask, [begin, end) column pairs row after row: row r's are the entries
// [row_runs[r], row_runs[r + 1]) of `runs`. Empty (no row_runs) when not found.
struct ForegroundRuns {
    std::vector<std::size_t> runs;
    std::vector<std::size_t> row_runs;
};

// The same three under a preparation's meter. Hole filling ticks at queue positions 0, 1024, ...;
// component removal before pixels 0, 1024, ... of its scan and at queue positions 0, 1024, ... of
// each component; the distance once per row of each of its three passes. A failed tick ends the
// routine with the meter's sentence, the mask possibly half-changed.
std::expected<void, std::string> fill_mask_holes(std::span<std::uint8_t> mask, std::size_t width,
                                                 std::size_t height, PreparationBudget& budget);
// `kept`, when given, receives the runs of the mask the removal leaves, which it finds on the way
// (left empty when it removes nothing for a minimum area of 1 or less, or fails); `runs`, when
// given, are the mask's runs, so that it is not read again for them.
std::expected<std::size_t, std::string> remove_small_mask_components(std::span<std::uint8_t> mask,
                                                                     std::size_t width, std::size_t height,
                                                                     double min_area, PreparationBudget& budget,
                                                                     ForegroundRuns* kept = nullptr,
                                                                     const ForegroundRuns* runs = nullptr);
// `storage`, when given, is a buffer whose memory the field takes over (its values do not matter):
// a caller computing field after field reuses pages it has already touched. `crossings`, when
// given, receives the cells of the finished field that its level (above 0) crosses, found as the
// backward pass finishes each row; with a level that is not above 0 it stays incomplete.
std::expected<std::vector<float>, std::string> mask_chamfer_distance(std::span<const std::uint8_t> mask,
                                                                     std::size_t width, std::size_t height,
                                                                     PreparationBudget& budget,
                                                                     std::vector<float> storage = {},
                                                                     LevelCrossings* crossings = nullptr);
// The crossings of `crossings.level` with the distance field of `mask` when the field itself is not
// wanted: `scratch` (width x height floats of any values) is the passes' memory, holding only the
// foreground's values between them. When the record is not complete (too many crossings, or a level
// that is not above 0), `scratch` holds the whole field, for a tracer to read; on a failed tick,
// neither.
// `runs`, when found, are the mask's foreground runs, so that the mask is not read again for them.
std::expected<void, std::string> mask_chamfer_crossings(std::span<const std::uint8_t> mask, std::size_t width,
                                                        std::size_t height, PreparationBudget& budget,
                                                        std::span<float> scratch, LevelCrossings& crossings,
                                                        const ForegroundRuns* runs = nullptr);

}  // namespace corv
