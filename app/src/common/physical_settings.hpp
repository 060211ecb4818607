#pragma once
// The physical settings of a design as the requests carry them, in six shapes that differ in their
// keys, in the spelling of the hole allowance (`hole_extra` in the editor shape) and in whether
// `density` may be left out. All six read into one value record; reading checks presence, spelling
// and JSON kind only, never a range. Failure texts call every shape "struct Physical".

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"

namespace corv {

// The frame and stone values themselves, as the engines take them.
struct FramePhysical {
    double width = 0;       // mm, design frame
    double height = 0;      // mm
    double diameter = 0;    // mm, stone
    double hole_extra = 0;  // mm; cutting hole = diameter + hole_extra
    double gap = 0;         // mm between hole edges
    double density = 100;   // percent
    double space_x = 0;     // mm added to the horizontal pitch
    double space_y = 0;     // mm added to the row spacing
};

struct PhysicalSettings : FramePhysical {
    std::string size;  // stone size name, unchecked here
};

// The smallest gap (mm) between the holes of two stones whose cutting hole is `hole` mm wide: a
// tenth of the hole, never below 0.508 mm, rounded up to the next 0.01 mm after taking off
// 0.000000001 (3 -> 0.51, 6 -> 0.60, 6.05 -> 0.61).
double minimum_stone_gap(double hole) noexcept;
// The gap in force: the set gap, raised to minimum_stone_gap(hole).
double effective_stone_gap(double gap, double hole) noexcept;

// {width, height, diameter, holeExtra}, each a number, or null where it is not finite: the frame and
// stone members every physical options object starts with.
nlohmann::json frame_stone_json(double width, double height, double diameter, double hole_extra);

// {width, height, diameter, holeExtra, gap, density}, each a number, or null where it is not finite:
// the physical options object as read_physical_options reads it.
nlohmann::json write_physical_options(const FramePhysical& physical);

// width, height, diameter, holeExtra, gap, density (density optional, default 100; array 5 or 6).
std::expected<PhysicalSettings, std::string> read_physical_options(const nlohmann::json& v, RepeatCursor at = {});
// width, height, diameter, holeExtra, gap, density.
std::expected<PhysicalSettings, std::string> read_style_physical(const nlohmann::json& v, RepeatCursor at = {});
// width, height, diameter, hole_extra, gap, density.
std::expected<PhysicalSettings, std::string> read_editor_physical(const nlohmann::json& v, RepeatCursor at = {});
// width, height, diameter, holeExtra, gap, density, size.
std::expected<PhysicalSettings, std::string> read_sized_physical(const nlohmann::json& v, RepeatCursor at = {});
// width, height, diameter, holeExtra, gap, density, spaceX, spaceY.
std::expected<PhysicalSettings, std::string> read_spaced_physical(const nlohmann::json& v, RepeatCursor at = {});
// width, height, diameter, holeExtra, gap, density, spaceX, spaceY, size.
std::expected<PhysicalSettings, std::string> read_portrait_physical(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
