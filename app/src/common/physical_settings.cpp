/*
 * Turns JSON physical settings into one `PhysicalSettings` record and back, and holds the range
 * check and gap arithmetic for those values. Each reader hands its input to a constant declaration
 * built from shared field descriptors, so the shapes differ only in which descriptors they list.
 * Members a shape doesn't list are not filled by its reader. Reading judges no range;
 * `frame_physical_in_range` is a separate step for the caller. The gap functions build on one
 * another: rounding, then the floor, then the gap in force.
 */
#include "common/physical_settings.hpp"

#include <algorithm>
#include <cmath>

#include "common/json.hpp"

#include "common/finite_range.hpp"
#include "common/json_access.hpp"

namespace corv {

using json = nlohmann::json;
using P = PhysicalSettings;

namespace {

constexpr auto kWidth = field<&P::width, read_f64, P>("width");
constexpr auto kHeight = field<&P::height, read_f64, P>("height");
constexpr auto kDiameter = field<&P::diameter, read_f64, P>("diameter");
constexpr auto kHoleExtra = field<&P::hole_extra, read_f64, P>("holeExtra");
constexpr auto kGap = field<&P::gap, read_f64, P>("gap");
constexpr auto kDensity = field<&P::density, read_f64, P>("density");
constexpr auto kSpaceX = field<&P::space_x, read_f64, P>("spaceX");
constexpr auto kSpaceY = field<&P::space_y, read_f64, P>("spaceY");
constexpr auto kSize = field<&P::size, read_string, P>("size");

// `density` gets its own descriptor here because the shared one requires the key; when it is left
// out, the record's initial 100 stands.
const RecordDecl<P, 6> kOptions{
    "Physical", {kWidth, kHeight, kDiameter, kHoleExtra, kGap, field<&P::density, read_f64, P>("density", false)}, 5};
const RecordDecl<P, 6> kStyle{"Physical", {kWidth, kHeight, kDiameter, kHoleExtra, kGap, kDensity}};
// Only the key's spelling differs: the value still lands in `hole_extra`, so later code need not
// know which shape was read.
const RecordDecl<P, 6> kEditor{
    "Physical", {kWidth, kHeight, kDiameter, field<&P::hole_extra, read_f64, P>("hole_extra"), kGap, kDensity}};
const RecordDecl<P, 7> kSized{"Physical", {kWidth, kHeight, kDiameter, kHoleExtra, kGap, kDensity, kSize}};
const RecordDecl<P, 8> kSpaced{"Physical", {kWidth, kHeight, kDiameter, kHoleExtra, kGap, kDensity, kSpaceX, kSpaceY}};
const RecordDecl<P, 9> kPortrait{
    "Physical", {kWidth, kHeight, kDiameter, kHoleExtra, kGap, kDensity, kSpaceX, kSpaceY, kSize}};

}  // namespace

std::expected<P, std::string> read_physical_options(const json& v, RepeatCursor at) { return kOptions.read(v, at); }
std::expected<P, std::string> read_style_physical(const json& v, RepeatCursor at) { return kStyle.read(v, at); }
std::expected<P, std::string> read_editor_physical(const json& v, RepeatCursor at) { return kEditor.read(v, at); }
std::expected<P, std::string> read_sized_physical(const json& v, RepeatCursor at) { return kSized.read(v, at); }
std::expected<P, std::string> read_spaced_physical(const json& v, RepeatCursor at) { return kSpaced.read(v, at); }
std::expected<P, std::string> read_portrait_physical(const json& v, RepeatCursor at) { return kPortrait.read(v, at); }

json frame_stone_json(double width, double height, double diameter, double hole_extra) {
    json out = json::object();
    out["width"] = finite_or_null(width);
    out["height"] = finite_or_null(height);
    out["diameter"] = finite_or_null(diameter);
    out["holeExtra"] = finite_or_null(hole_extra);
    return out;
}

// `space_x` and `space_y` are not written, so offsets held in `physical` are lost in a round trip
// through this object.
json write_physical_options(const FramePhysical& physical) {
    json out = frame_stone_json(physical.width, physical.height, physical.diameter, physical.hole_extra);
    out["gap"] = finite_or_null(physical.gap);
    out["density"] = finite_or_null(physical.density);
    return out;
}

// Passing does not mean the gap is used as set: 0.1 is accepted here, yet `effective_stone_gap`
// raises it to at least 0.51.
bool frame_physical_in_range(const FramePhysical& p) noexcept {
    constexpr auto in = [](double v, SettingRange range) { return finite_within(v, range.low, range.high); };
    return in(p.width, design_setting_range("width")) && in(p.height, design_setting_range("height")) &&
           in(p.diameter, design_setting_range("diameter")) && in(p.hole_extra, design_setting_range("holeExtra")) &&
           in(p.gap, design_setting_range("gap")) && in(p.density, design_setting_range("density"));
}

// Copied member by member because assigning the whole `FramePhysical` base would also carry the
// spacing offsets, which must stay 0.
PhysicalSettings inspection_physical(const FramePhysical& physical) {
    PhysicalSettings options;
    options.width = physical.width;
    options.height = physical.height;
    options.diameter = physical.diameter;
    options.hole_extra = physical.hole_extra;
    options.gap = physical.gap;
    options.density = physical.density;
    return options;
}

// For example, 0.1 * 6 comes out a hair above 0.6 in binary; the subtraction brings it to about
// 59.9999999 hundredths, which rounds up to 60, not 61.
double round_up_hundredth(double v) noexcept { return std::ceil((v - 0.000000001) * 100.0) / 100.0; }

// The constant decides up to a hole of 5.08 mm, giving 0.51. The argument order matters: a NaN
// hole passes through `std::max` as NaN, which `effective_stone_gap` relies on to keep the set
// gap.
double minimum_stone_gap(double hole) noexcept { return round_up_hundredth(std::max(0.1 * hole, 0.508)); }

// std::max keeps the set gap when the floor is not a number.
double effective_stone_gap(double gap, double hole) noexcept { return std::max(gap, minimum_stone_gap(hole)); }

}  // namespace corv
