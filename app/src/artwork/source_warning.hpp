#pragma once
// The source warning of a proposed stone edit: does any proposed stone reach source whitespace, or
// leave the image, farther than the stones it replaces already did? The answer is no warning or
// the warning sentence; failures are separate sentences.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/job_registry.hpp"
#include "common/stone_disc.hpp"
#include "outline/design_mask.hpp"

namespace corv {

inline constexpr std::string_view kSourceWarningText =
    "This preview enters source whitespace or extends farther beyond source ink. Inspect loops, counters and the "
    "artwork overlay before allowing it.";
inline constexpr std::string_view kMissingFootprintText = "Missing original source footprint";
inline constexpr std::string_view kSourceWarningCancelledText = "Source warning cancelled";

inline constexpr std::size_t kMaxPreEditFootprints = 128;
inline constexpr std::uint64_t kMaxSourceWarningMaskPixels = 4'000'000;
inline constexpr double kMaxSourceWarningFrame = 600.0;
inline constexpr double kMaxFootprintCoordinate = 1200.0;
inline constexpr double kMaxFootprintRadius = 7.0;
// Mask bytes above this are ink.
inline constexpr std::uint8_t kInkThreshold = 199;

// A stone's disc in millimetres.
using SourceFootprint = StoneDisc;

// One byte per source pixel, rows top to bottom.
using InkMaskView = DesignMask;

// The footprints of the changed existing stones in change order; changes are given by the stone's
// index before the edit, negative for a stone the edit adds, and those are skipped. The first
// index the map does not hold fails with "Missing original source footprint".
std::expected<std::vector<SourceFootprint>, std::string> collect_pre_edit_footprints(
    std::span<const std::int64_t> change_indices, const std::unordered_map<std::uint64_t, SourceFootprint>& originals);

// nothing: no warning; otherwise the warning sentence. Each proposed stone is sampled at 49 points
// of its disc; a sample off ink (or outside the mask) must lie within one of the pre-edit
// footprints.
std::expected<std::optional<std::string>, std::string> check_source_warning70z(
    double frame_width, double frame_height, std::optional<InkMaskView> mask,
    std::span<const SourceFootprint> pre_edit, std::span<const SourceFootprint> proposed, const CancelFlag& cancel);

}  // namespace corv
