#pragma once
// The colour stage of the filled v5 engine, its common part: the colour settings it reads, the
// allowed palette, the result record, and the three per-pixel planes (Oklab colour, Oklab gradient,
// interior flag) with the image regime that every later colour step reads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "color/oklab.hpp"
#include "common/field_storage.hpp"
#include "common/job_registry.hpp"
#include "common/scoped_workers.hpp"
#include "filled/field_fill_model.hpp"

namespace corv {

inline constexpr std::size_t kMaxStageColors = 8;
// The raster and mask do not hold W x H pixels (the callers guarantee they do).
inline constexpr std::string_view kNextGenRasterMismatch = "Native NextGen V4 raster size mismatch";
inline constexpr std::string_view kDefaultSingleColor = "#181818";

struct ColorStageSettings {
    std::string mode = "auto";  // compared byte for byte: "limited", "original", "single"
    bool original = false;
    std::string single_color{kDefaultSingleColor};  // unchecked
    bool only_selected = false;
    std::vector<std::string> allowed_ids;
    std::size_t budget = 8;  // 1 to 8 stage colours
};

// Never fails: missing, malformed or out-of-range values give the defaults and clamps.
ColorStageSettings read_color_stage_settings(const nlohmann::json& settings);

struct AllowedColor {
    std::string_view name;
    std::string_view hex;
    Oklab lab;
};

// The named stone colours in table order, or only those named by the allowed ids when the
// settings ask for the selected ones and at least one id names a row.
std::vector<AllowedColor> build_allowed_palette(const ColorStageSettings& settings);

struct ColorStageResult {
    std::vector<std::string> palette;          // 1 to 8 texts, no two equal
    std::vector<std::uint32_t> stone_colors;   // one index into palette per centre
    std::vector<nlohmann::json> clusters;      // one record per palette entry, or none
    std::string detected_regime;               // "single", "flat_graphic", "mixed_regime", "continuous_tone"
};

// Per-pixel storage of megabytes; every element is written by the step that makes it. The planes of
// one generation end before the next one's are made at the same size: a plane's block is kept for
// the next, whose workers then write pages still mapped. A heap block of megabytes freed in between
// may instead come back partly as fresh pages, thousands of faults on the workers of one stage.
template <class T>
using PlaneValues = std::vector<T, KeptFieldAllocator<T>>;

// The planes of one raster, each W x H in pixel-index order (i = y * W + x).
struct PixelPlanes {
    std::size_t width = 0;
    std::size_t height = 0;
    PlaneValues<Oklab> lab;               // 0, 0, 0 outside the mask (unless made PlaneBackground::left_unset)
    PlaneValues<float> gradient;          // Sobel magnitude over L, a, b; 0 unless the 3 x 3 block is in the mask
                                          // (a row with no mask pixel: unless made PlaneBackground::left_unset)
    PlaneValues<std::uint8_t> interior;  // 1: not on the raster border, alpha >= 240, 3 x 3 block in the mask
};

struct ImageStatistics {
    std::uint64_t mask_pixels = 0;  // M
    std::uint64_t flat = 0;         // interior, gradient < 0.015
    std::uint64_t mid = 0;          // interior, 0.015 <= gradient < 0.085
    std::uint64_t low = 0;          // interior, gradient < 0.045
    double flat_fraction = 0;       // flat / max(M, 1)
    double mid_fraction = 0;        // mid / max(M, 1)
    bool global_flat = false;       // regime is "flat_graphic"
    std::string_view regime;
};

// The regime's counts (count_regime_pixels) of consecutive pixel ranges that cover the raster, taken
// as the planes are made: one range for each block of whole rows.
struct PlaneRegimeCounts {
    std::vector<ItemRange> ranges;
    std::vector<ImageStatistics> counts;  // one for each range
};
// The planes' blocks of rows: about this many for each worker, of at least this many rows.
inline constexpr std::size_t kPlaneBlocksPerWorker = 6;
inline constexpr std::size_t kLeastPlaneBlockRows = 16;

// The planes in blocks of rows on `workers` threads, each block taken by whichever is free: a block
// converts its rows to Oklab, makes their gradient and interior flags and counts them (when `counts`
// is given), row by row while the rows are still in the processor's caches, converting the edge rows
// of the blocks beside it for itself; then the cancel poll. The planes do not depend on the worker
// count. Fails with the cancellation sentence or the
// worker-failure text. `beside`, when given, runs on the calling thread while the workers make the
// planes (run_scoped_workers' beside), and the calling thread then takes blocks as well.
// Whether build_pixel_planes writes the planes' values outside the mask (the Oklab plane's 0, 0, 0,
// and the gradient's 0 on rows with no pixel in the mask), or leaves them unset for
// clear_plane_background: a caller that may end reading pixels of the mask alone spares the
// background's stores (most of the Oklab plane's bytes on artwork with a margin). Each page of the
// background is still touched, so that the planes' pages are faulted in with the planes, on their
// threads. The interior flags are written either way.
enum class PlaneBackground { cleared, left_unset };
std::expected<PixelPlanes, std::string> build_pixel_planes(std::span<const std::uint8_t> rgba,
                                                           std::span<const std::uint8_t> mask, std::size_t width,
                                                           std::size_t height, std::size_t workers,
                                                           const CancelFlag& cancel,
                                                           const std::function<void()>& beside = {},
                                                           PlaneRegimeCounts* counts = nullptr,
                                                           PlaneBackground background = PlaneBackground::cleared);
// Sets the values outside the mask of planes made with PlaneBackground::left_unset, in blocks of rows
// on up to `workers` threads (the calling thread one of them); the planes are then those made with
// PlaneBackground::cleared. Fails with the worker-failure text.
std::expected<void, std::string> clear_plane_background(PixelPlanes& planes, std::span<const std::uint8_t> mask,
                                                     std::size_t workers);

ImageStatistics classify_image_regime(const PixelPlanes& planes, std::span<const std::uint8_t> mask);
// The counts of classify_image_regime over the pixels [begin, end) alone; counts of consecutive
// ranges add up to those of the whole raster. The fractions and the regime are left unset.
ImageStatistics count_regime_pixels(const PixelPlanes& planes, std::span<const std::uint8_t> mask, std::size_t begin,
                                    std::size_t end);
// The fractions and the regime of the counts of the whole raster.
ImageStatistics classify_regime_counts(ImageStatistics counts);

// "#rrggbb"-like texts (longer than 6 bytes, starting with "#"): each pair that is no two-digit
// hexadecimal number reads as 24; any other text is #181818.
Oklab parse_hex_oklab(std::string_view text);

// The inverse transform: "#" and six lower-case hexadecimal digits, channels clamped.
std::string oklab_color_text(Oklab lab);

// Comparisons of one pixel's gradient with a threshold happen in single precision.
inline bool gradient_below(float g, double threshold) { return g < static_cast<float>(threshold); }

}  // namespace corv
