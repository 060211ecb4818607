#pragma once
// Aligned material SVGs: one cutting SVG per material (colour, stone size, hole diameter) of the
// visible stones, each keeping the whole design area and the stones' global positions so that the
// sheets cut from different materials line up when stacked, packed with a Readme.txt that gives
// each file's hole count, a reference hole and the visible bounds.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/job_registry.hpp"
#include "export/export_file.hpp"

namespace corv {

inline constexpr std::size_t kMaxMaterialGroups = 512;
inline constexpr std::size_t kMaxMaterialSvgBytes = 54'000'000;

// The number after the first `{name}="` of the tag (no space needed before the name), up to the
// next double quote; a missing attribute or a text that is not a finite number gives "Missing
// native circle coordinate".
std::expected<double, std::string> read_circle_coordinate(std::string_view tag, std::string_view name);

// The "zip" package of the material SVGs and Readme.txt. Failures: "Native cutting export
// cancelled", "There are no visible stones to export", "Too many material groups for one aligned
// export", "Aligned material ZIP exceeds supported size", "Invalid native SVG UTF8", "Missing native
// circle coordinate", "Invalid native radius", "Separated export hole count mismatch", and those of
// the visibility and size resolvers, the layout export and the ZIP writer.
std::expected<ExportFile, std::string> export_aligned_materials(const ExportInput& input, bool mirror,
                                                                const CancelFlag& cancel);

}  // namespace corv
