#pragma once
// The lettering placement engine: typed text shaped in one of the page's fonts (HarfBuzz shaping,
// FreeType outlines), laid out in the lettering frame and filled with stones in single row, outline,
// multi-row or filled rows (or the automatic choice between the first and third), with a diagnostic
// report, a raster of the letters and their outline segments. The studio holds the last placement in
// a one-entry cache and locks it around every call.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/poisonable_mutex.hpp"
#include "studio/studio_records.hpp"

namespace corv {

inline constexpr std::string_view kLetteringFontNotLoaded = "The lettering font could not be loaded.";
inline constexpr std::string_view kLetteringMissingGlyph = "The lettering font does not contain every character.";
inline constexpr std::string_view kLetteringTooLarge = "The lettering does not fit the frame at this letter height.";
inline constexpr std::string_view kLetteringSettingsOutOfRange = "The lettering frame or stone size is out of range.";
inline constexpr std::string_view kLetteringCacheUnavailable = "Lettering cache unavailable.";

// The raster resolution and the extra margin are clamped to these before use.
inline constexpr int kLetteringMinRasterResolution = 128;
inline constexpr int kLetteringMaxRasterResolution = 2048;
inline constexpr double kLetteringMaxExtraMargin = 2.5;
// One more than the studio accepts in a whole design, so an over-full lettering still reads as such.
inline constexpr std::size_t kLetteringMaxStones = 50'001;

// Everything one placement depends on; two requests with equal members (doubles compared with ==)
// give the same result, which is what lets the cache answer the second.
struct LetteringSettings {
    std::optional<double> height;  // cap height in mm; unset: the largest that fits the frame
    std::string text;
    std::string font;        // key of the font in the embedded assets ("/assets/LiberationSans-Bold.ttf")
    std::string engine_tag = "rc2";
    std::string color;
    double frame_width = 0;  // mm
    double frame_height = 0;
    int raster_resolution = 640;
    double shape_factor_narrow = 0.62;
    double shape_factor_wide = 1.25;
    double tracking = 0;      // mm after every cluster but a line's last
    double word_spacing = 0;  // mm added to every space
    double hole_radius = 0;   // mm
    double gap = 0;           // mm between hole edges
    double extra_margin = 0;  // mm kept free along the frame beyond the hole radius
    std::optional<int> row_cap;
    std::array<bool, 5> switches{false, false, true, true, true};
    LetteringLayout layout = LetteringLayout::straight;
    LetteringAlignment alignment = LetteringAlignment::center;
    LetteringMode mode = LetteringMode::automatic;

    friend bool operator==(const LetteringSettings&, const LetteringSettings&) = default;
};

struct LetteringStone {
    std::string color;
    double x = 0;  // mm from the frame's top-left corner, a whole number of 0.0001 mm
    double y = 0;
    double radius = 0;  // the requested hole radius, unchanged
    friend bool operator==(const LetteringStone&, const LetteringStone&) = default;
};

struct LetteringSegment {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // mm from the frame's top-left corner, y downward
    friend bool operator==(const LetteringSegment&, const LetteringSegment&) = default;
};

// Values that are not measured by this engine are NaN (written as null) or their fixed value.
struct LetteringCompatibility {
    std::string grade = "unrated";
    std::string recommended_mode;
    std::optional<std::string> recommended_stone_size;
    std::optional<double> recommended_min_height_mm;
    double recommended_stroke_comp_mm = 0;
    std::vector<std::string> advisories;
    friend bool operator==(const LetteringCompatibility&, const LetteringCompatibility&) = default;
};

struct LetteringLeakage {
    std::uint64_t total_stones = 0;
    std::uint64_t stone_centers_outside_glyph = 0;
    std::uint64_t counter_center_intrusions = 0;
    std::uint64_t strictly_contained_stones = 0;
    std::uint64_t thin_stroke_unavoidable_stones = 0;
    std::uint64_t intentional_tip_or_wall_stones = 0;
    double cutting_hole_area_outside_pct = 0;
    double cutting_hole_gt45r_outside_pct = 0;
    double nominal_crystal_area_outside_pct = 0;
    double nominal_crystal_gt45r_outside_pct = 0;
};

struct LetteringQuality {
    std::uint64_t dw_fg_components = 0;
    std::uint64_t stone_visual_components = 0;
    std::uint64_t extra_script_splits = 0;
    double stroke_continuity_pct = 0;
    double boundary_continuity_pct = 0;
    double corner_anchor_pct = 0;
    double counter_preserved_pct = 0;
    double nn1_med_p = 0;
    double nn1_cv = 0;
    double iso_gt_1_5p_pct = 0;
    double broken_nn2_gt_1_6p_pct = 0;
    double min_bridge_mm = 0;
    double actual_stones_width_mm = 0;
    double actual_stones_height_mm = 0;
};

struct LetteringReport {
    std::string engine_version;
    bool cache_hit = false;
    std::string font_path;
    std::string text;
    std::uint64_t char_count = 0;
    std::uint64_t shaped_glyph_count = 0;
    bool ligatures_applied = false;
    double kerning_delta_mm = 0;
    std::uint64_t contour_count = 0;
    std::uint64_t segment_count = 0;
    std::uint64_t fg_components = 0;
    bool connected_script_detected = false;
    double stroke_w_p10_mm = 0;
    double stroke_w_med_mm = 0;
    double stroke_w_p90_mm = 0;
    double stroke_contrast_ratio = 0;
    std::uint64_t counter_count = 0;
    std::optional<double> min_counter_inradius_mm;
    bool ss6_viable = false;
    bool ss10_viable = false;
    bool ss16_viable = false;
    std::string requested_mode;
    std::string resolved_mode;
    std::string mode_reason;
    std::string recommended_mode;
    double recommended_min_width_mm = 0;
    double recommended_stroke_comp_mm = 0;
    double stroke_compensation_applied_mm = 0;
    double word_width_mm = 0;
    double word_height_mm = 0;
    double actual_stones_width_mm = 0;
    double actual_stones_height_mm = 0;
    LetteringCompatibility compatibility;
    LetteringLeakage leakage;
    LetteringQuality quality;
    std::vector<std::string> warnings;
};

struct LetteringResult {
    std::vector<LetteringStone> stones;
    LetteringReport report;
    std::vector<std::uint8_t> raster;  // raster_width * raster_height bytes, row-major, 1 inside a letter
    std::uint64_t raster_width = 0;
    std::uint64_t raster_height = 0;
    std::vector<LetteringSegment> segments;
};

// The font file behind an asset key, or none. The command layer answers from the embedded assets.
using LetteringFontLookup = std::function<std::optional<std::string>(std::string_view key)>;

// The cache's one entry: the settings of the last placement and what it gave.
struct LetteringCacheEntry {
    LetteringSettings settings;
    LetteringResult result;
};
// What the cache lock guards: empty until the first placement.
using LetteringCacheContents = std::shared_ptr<LetteringCacheEntry>;

struct LetteringCache {
    PoisonableMutex mutex;
    LetteringCacheContents contents;  // guarded by mutex
};

inline constexpr std::string_view kWarningStonelessLetterParts =
    "Some letter parts have no stones at this size. Try a larger letter height or smaller stones.";

// Called with the cache's lock held: settings equal to the stored ones answer the stored result
// with `cache_hit` true; otherwise the placement is computed, stored and answered with it false.
std::expected<LetteringResult, std::string> place_lettering(const LetteringSettings& settings,
                                                            LetteringCacheContents& cache,
                                                            const LetteringFontLookup& fonts);

// Takes the cache's lock for the whole placement; a lock an earlier holder broke answers
// kLetteringCacheUnavailable.
std::expected<LetteringResult, std::string> place_lettering_locked(const LetteringSettings& settings,
                                                                   LetteringCache& cache,
                                                                   const LetteringFontLookup& fonts);

// The report as the studio's diagnostics: every member present, unset and non-finite numbers null.
// Fails only on a text that is not UTF-8.
std::expected<nlohmann::json, std::string> lettering_report_to_json(const LetteringReport& report);
void write_report_compatibility(const LetteringCompatibility& compatibility, nlohmann::json& report);
void write_report_leakage(const LetteringLeakage& leakage, nlohmann::json& report);
void write_report_quality(const LetteringQuality& quality, nlohmann::json& report);

}  // namespace corv
