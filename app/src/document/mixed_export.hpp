#pragma once
// Mixed-size projects for export and job use: the accepted form of the mixed-size record, the
// hole radius of every stone, and the export of a mixed-size layout as cutting SVG, materials CSV
// or PNG preview after an exact collision check of all holes.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "spacing/radius_request.hpp"
#include "document/owner_model.hpp"

namespace corv {

// The cancel sentence of every cutting export, the cut-test cards included.
inline constexpr std::string_view kCuttingExportCancelled = "Native cutting export cancelled";

inline constexpr std::size_t kMaxMixedOwners = 13;
inline constexpr std::size_t kMaxMixedExportBytes = 55'000'000;

enum class MixedExportFormat : int { svg = 0, csv = 1, png = 2 };

struct MixedExportResult {
    std::string owner;
    std::string bytes;
    std::string format;  // "svg", "csv" or "png"
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
};

// The layout preview renderer of the export subsystem: effective options, stones, layers, one hole
// radius per stone, the mirror flag and the cancel flag to the PNG bytes or its failure sentence.
using MixedPngRenderer = std::function<std::expected<std::string, std::string>(
    const nlohmann::json& options, const nlohmann::json& stones, const nlohmann::json& layers,
    const std::vector<double>& radii, bool mirror, const CancelFlag& cancel)>;

// Asked for a PNG while no renderer is wired in.
inline constexpr std::string_view kMixedPngUnavailable = "Native mixed PNG preview unavailable";

// Nothing, or "Native cutting export cancelled" when the export job's flag is raised; every export
// builder polls it between steps.
std::expected<void, std::string> check_cutting_export_cancelled(const CancelFlag& cancel);

// The hole radius (mm) of every stone, in stone order. Failures: "Missing retained mixed size
// owner", "Missing retained mixed owners", "Retained mixed export requires its accepted owner model,
// full density and zero axis spacing", "Invalid retained mixed owner identity", and those of the
// size catalog and of the per-stone radius.
std::expected<std::vector<double>, std::string> read_mixed_project_g155(const DocumentOwnerModel& model);

// Whether an "inspect" report of the exact spacing check passed and was complete: `pass` true,
// `truncated` not true and `checked` equal to the number of stones.
bool mixed_report_passes_all(const nlohmann::json& report, std::size_t stones);

// Per stone, in order; the first failure ends the list.
std::expected<std::vector<double>, std::string> collect_mixed_hole_radii(const nlohmann::json& stones,
                                                                         const nlohmann::json& record,
                                                                         const DocumentOwnerModel& model);

// A finite JSON number (any kind) as a double, or "Invalid native export numeric setting".
std::expected<double, std::string> read_export_number(const nlohmann::json* v);

// The cutting hole (mm) of export settings: "diameter" plus "holeExtra", each read by
// read_export_number.
std::expected<double, std::string> export_hole_diameter(const nlohmann::json& settings);

// The radii an export uses: (diameter + holeExtra) / 2 of the options for every stone of a uniform
// layout ("Invalid native export numeric setting" when either is not a finite number), the mixed
// project's radii otherwise.
std::expected<std::vector<double>, std::string> stone_hole_radii(const DocumentOwnerModel& model);

// Copies of the stones whose layer says it is shown (layer_is_explicitly_shown: "hidden" is the
// boolean false), in stone order. A layer without "hidden", or with any other value there, leaves
// its stones out: the bill of materials counts only what the file plainly shows.
nlohmann::json collect_visible_mixed_stones(const nlohmann::json& stones, const nlohmann::json& layers);

// The request borrows the stones and the model's values: use it while they live. Stones that are
// not a sequence give "Invalid retained mixed export contract".
std::expected<RadiusRequest, std::string> build_mixed_radius_request(const DocumentOwnerModel& model,
                                                                     const nlohmann::json& stones,
                                                                     std::string_view operation, bool mirror);

// Formats other than 0..2 fail with "Route through native export authority"; a PNG without a
// renderer fails with kMixedPngUnavailable.
std::expected<MixedExportResult, std::string> export_mixed_layout_g155(const DocumentOwnerModel& model, int format,
                                                                       bool mirror, const CancelFlag& cancel,
                                                                       const MixedPngRenderer& render_png = {});

// The materials CSV text of materials rows; the cancel check runs before every row. Failures:
// "Missing mixed materials", "Native cutting export cancelled".
std::expected<std::string, std::string> write_mixed_materials_csv(const nlohmann::json& rows,
                                                                  const CancelFlag& cancel);

}  // namespace corv
