#pragma once
// The layout export: one file of a project's committed layout in the requested format. Every format
// first checks the physical and pricing settings, the stone size, the cutting-hole calibration and
// the colour layers, so all of them refuse the same broken layouts; cut-test cards, aligned
// materials and mixed-size layouts then go to their own builders, and a uniform layout is written
// here as the layout SVG (millimetres), the stone bill CSV or the 300-ppi PNG. SVG and PNG are
// written only after the exact precision inspection proved every visible hole clear and inside the
// frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/typed_reader.hpp"
#include "export/export_file.hpp"
#include "outline/precision_request.hpp"

namespace corv {

struct KnownInspection;  // outline/precision_contract.hpp

enum class ExportFormat : std::uint8_t { svg, csv, png, calibration, groups };
inline constexpr std::array<std::string_view, 5> kExportFormatNames = {"svg", "csv", "png", "calibration",
                                                                       "groups"};
std::expected<ExportFormat, std::string> read_export_format(const nlohmann::json& v, RepeatCursor at = {});

// The default file-name stem the save dialog offers for the format.
std::string_view export_file_stem(ExportFormat format);

inline constexpr std::size_t kMaxExportStones = 50'000;
inline constexpr std::size_t kMaxExportLayers = 8;
// Layouts whose mixed-size record carries the built-in size layers: more layers, still at most
// eight distinct colours.
inline constexpr std::size_t kMaxSizeLayerExportLayers = 48;
inline constexpr std::size_t kMaxSizeLayerExportColours = 8;
inline constexpr std::size_t kMaxExportTextBytes = 12'000'000;
inline constexpr std::size_t kMaxCalibrationProfileUnits = 80;
inline constexpr double kCalibrationHoleTolerance = 1e-9;

// True when some layer is not an object or has a "color" that is not "#" and six hexadecimal digits
// of either case. Any "hidden", or none, is accepted and read by layer_is_hidden.
bool check_export_layers(const nlohmann::json& layers);

// The distinct "color" texts of the objects (a non-text colour is skipped).
std::set<std::string> group_stones_by_color(const nlohmann::json& objects);

// The stones whose "color" is that unsigned integer.
std::uint64_t count_stones_of_color(const nlohmann::json& stones, std::uint64_t layer);

// Whether the calibration's hole differs from diameter + holeExtra by more than 1e-9 mm.
bool calibration_hole_mismatch(double hole_diameter, double diameter, double hole_extra);

// Whether the mixed-size record's "objects" name one of the built-in size layers.
bool has_rr06_size_objects(const nlohmann::json& mixed);

// {schema 1, algorithm "precision57b-v1", points, options, enabled true} through the precision
// reader, or "Unsupported native cutting precision contract". The request shares `stones`: keep
// them alive while it is used.
std::expected<PrecisionRequest, std::string> build_export_precision_request(const nlohmann::json& options,
                                                                            const nlohmann::json& stones);

// The whole validation in its order; the first failure is the answer.
std::expected<void, std::string> validate_export_input(const ExportInput& input, const CancelFlag& cancel);

// One file of the layout. Failures: "Native cutting export cancelled", the validation's sentences,
// "Invalid native export color index", "There are no visible native stones to export", "Native
// export rejected overlapping or out-of-frame holes", "Missing native export centers", "Missing
// native cutting radius", "Native cutting output exceeds supported size", and those of the
// precision operations, the PNG renderer and the builders it hands formats to.
// `known`: an inspection the caller already ran; a uniform layout whose visible stones and options
// are exactly what it inspected takes its report instead of inspecting again (same_inspection).
std::expected<ExportFile, std::string> export_layout_g150(ExportInput input, ExportFormat format, bool mirror,
                                                          const CancelFlag& cancel,
                                                          const KnownInspection* known = nullptr);

}  // namespace corv
