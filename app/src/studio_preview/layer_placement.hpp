#pragma once
// Where a new studio layer goes: the options and design area it is made in, the boxes of the
// stones it is placed against, the offsets of a lettering position, and the field of the artwork
// that a Scatter layer surrounds.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "scatter/scatter_field.hpp"
#include "scatter/scatter_stone.hpp"
#include "studio/studio_records.hpp"

namespace corv {

inline constexpr std::string_view kChooseDesignArea = "Choose a design area between 10 and 600 mm.";

// The member `key` of the effective options as a finite number (integers converted); anything else
// fails with "Invalid project <key>.".
std::expected<double, std::string> read_option_number(const nlohmann::json& options, std::string_view key);

// The pair unchanged when both lie within 10..600 mm; NaN never does.
std::expected<std::pair<double, double>, std::string> check_design_area(double width, double height);

// The box the stones' holes cover.
struct StoneBounds {
    double min_x = 0;
    double min_y = 0;
    double max_x = 0;
    double max_y = 0;

    bool operator==(const StoneBounds&) const = default;
};

// The box of the holes, skipping stones whose centre or radius is not a number; none when no stone
// counts.
std::optional<StoneBounds> stone_bounds(std::span<const ScatterStone> records);

// stone_bounds over the stones whose colour row is not hidden. `records` are the resolved
// `stones`, one for one.
std::optional<StoneBounds> visible_reference_bounds(std::span<const ScatterStone> records, const nlohmann::json& stones,
                                                    const nlohmann::json& rows);

// Every centre moved by (dx, dy), on the 0.0001 mm grid (the product rounded half away from zero).
void translate_stones_rounded(std::vector<ScatterStone>& records, double dx, double dy);

// The offsets that put lettering whose holes cover `lettering` at `position` beside the reference
// box, `distance` apart (the working gap plus 1 mm); "center" centres it on the W x H area. Both
// on the 0.0001 mm grid.
std::pair<double, double> text_position_offsets(TextPosition position, const StoneBounds& lettering,
                                                const StoneBounds& reference, double distance, double width,
                                                double height);

// The records of the stones that no layer made (no `layerRR06`), in order, without copying them
// while every stone is artwork (a design before its first layer, 40,000 records at the studio's
// scale): then the first of `records` themselves; from the first stone a layer made, copies held in
// `kept`, which the answer then views.
std::span<const ScatterStone> artwork_records(const nlohmann::json& stones, std::span<const ScatterStone> records,
                                              std::vector<ScatterStone>& kept);

// The artwork's holes as a field over the W x H area, about two cells per millimetre (48 to 1024
// cells a side).
std::expected<ScatterField, std::string> build_artwork_field(std::span<const ScatterStone> artwork, double width,
                                                             double height);

// An exact copy of the lettering settings.
inline Lettering clone_lettering_settings(const Lettering& settings) { return settings; }

}  // namespace corv
