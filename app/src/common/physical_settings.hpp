#pragma once
// The physical settings of a design as the requests carry them, in six shapes that differ in their
// keys, in the spelling of the hole allowance (`hole_extra` in the editor shape) and in whether
// `density` may be left out. All six read into one value record; reading checks presence, spelling
// and JSON kind only, never a range. Failure texts call every shape "struct Physical". The ranges
// the checks hold each numeric setting to are one table below.

#include <array>
#include <expected>
#include <string>
#include <string_view>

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

// A numeric design setting and the range it is accepted in, both bounds inclusive.
struct SettingRange {
    std::string_view key;
    double low;
    double high;
};

// Every numeric setting of a design's options, in the order a check of the whole options object
// takes them.
inline constexpr std::array<SettingRange, 28> kDesignSettingRanges = {{
    {"width", 10, 600},       {"height", 10, 600},     {"diameter", 0.8, 12},     {"holeExtra", 0, 2},
    {"gap", 0.1, 10},         {"spaceX", 0, 10},       {"spaceY", 0, 10},         {"density", 10, 100},
    {"detail", 0, 100},       {"threshold", 0, 255},   {"edge", 1, 255},          {"minFeature", 0, 20},
    {"colors", 1, 8},         {"white", 0, 255},       {"brightness", -100, 100}, {"contrast", -100, 100},
    {"rotation", -180, 180},  {"scale", 10, 200},      {"offsetX", -100, 100},    {"offsetY", -100, 100},
    {"cropL", 0, 45},         {"cropR", 0, 45},        {"cropT", 0, 45},          {"cropB", 0, 45},
    {"fontSize", 20, 300},    {"letterSpacing", -10, 40}, {"bagPrice", 0, 100'000}, {"bagQty", 1, 10'000'000},
}};

// The range of `key`, one of the table's keys; asked at compile time, so a key that is not one
// does not build.
consteval SettingRange design_setting_range(std::string_view key) {
    for (const SettingRange& range : kDesignSettingRanges) {
        if (range.key == key) return range;
    }
    throw "not a numeric design setting";
}

// Whether width, height, diameter, holeExtra, gap and density are each finite and in their design
// ranges (spaceX and spaceY are not looked at).
bool frame_physical_in_range(const FramePhysical& physical) noexcept;

// The settings a spacing inspection is asked with: width, height, diameter, holeExtra, gap and
// density of `physical`; no spacing offsets and no size name.
PhysicalSettings inspection_physical(const FramePhysical& physical);

// `v` mm rounded up to the next 0.01 mm after taking off 0.000000001, so that a residue of the
// arithmetic just above a hundredth does not raise it: the rounding of the gap floor and of the
// spacing presets.
double round_up_hundredth(double v) noexcept;

// The smallest gap (mm) between the holes of two stones whose cutting hole is `hole` mm wide: a
// tenth of the hole, never below 0.508 mm, rounded up as round_up_hundredth does (3 -> 0.51,
// 6 -> 0.60, 6.05 -> 0.61).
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
