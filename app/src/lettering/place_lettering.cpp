/*
 * Turns lettering settings into stone centres, outline segments, a filled raster and a report. A
 * placement runs as one chain: check the settings, fetch and shape the font, lay out and centre
 * the outlines, fill the raster, build the depth field, choose a mode, then place and measure the
 * stones. Later steps read what earlier ones made, so their order matters. One cache entry keeps
 * the last successful placement beside its settings; place_lettering reads and replaces it without
 * locking, and place_lettering_locked makes the same call under the cache's mutex.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/scoped_workers.hpp"
#include "lettering/glyph_shaping.hpp"
#include "lettering/letter_stones.hpp"
#include "lettering/lettering_placement.hpp"
#include "lettering/placement_report.hpp"

namespace corv {
namespace place_lettering_detail {

constexpr double kOutlineToleranceMm = 0.02;

// The finite tests matter because infinity would pass a plain "> 0". A gap of 0 is accepted, and
// tracking and word spacing may be negative. The margin and the raster resolution are not refused
// here: they are clamped later.
bool settings_in_range(const LetteringSettings& s) {
    auto finite = [](double v) { return std::isfinite(v); };
    return finite(s.frame_width) && s.frame_width > 0 && finite(s.frame_height) && s.frame_height > 0 &&
           finite(s.hole_radius) && s.hole_radius > 0 && finite(s.gap) && s.gap >= 0 && finite(s.tracking) &&
           finite(s.word_spacing) && (!s.height || (finite(*s.height) && *s.height > 0));
}

// Written as !(extra > 0) so that NaN also becomes 0; std::min would hand a NaN on into the room
// and the stone rules. Infinity comes out as the maximum.
double clamped_margin(double extra) {
    if (!(extra > 0)) return 0;
    return std::min(extra, kLetteringMaxExtraMargin);
}

int clamped_resolution(int resolution) {
    return std::clamp(resolution, kLetteringMinRasterResolution, kLetteringMaxRasterResolution);
}

// Characters of the text, line ends (a line feed, with the carriage return just before it) left out.
std::uint64_t scalar_values_without_line_feeds(std::string_view text) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool line_end = c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
        // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
        // characters: the two bytes C3 A9 add one. "a", carriage return, line feed, "b" gives 2,
        // while a carriage return with no line feed after it still counts.
        if (!line_end && (static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::expected<LetteringResult, std::string> compute_placement(const LetteringSettings& settings,
                                                              const LetteringFontLookup& fonts) {
    if (!settings_in_range(settings)) return std::unexpected(std::string(kLetteringSettingsOutOfRange));
    // An empty lookup function gets the same answer as a font the lookup does not know.
    const std::optional<std::string> font = fonts ? fonts(settings.font) : std::nullopt;
    if (!font) return std::unexpected(std::string(kLetteringFontNotLoaded));
    auto shaped = shape_lettering_text(*font, settings.text);
    if (!shaped) return std::unexpected(shaped.error());

    const double w = settings.frame_width, h = settings.frame_height;
    const double r = settings.hole_radius;
    const double pitch = 2 * r + settings.gap;
    const double margin = clamped_margin(settings.extra_margin);
    // A hole must stay inside the frame, so centres keep a radius plus the margin from its sides:
    // a 100 mm width with radius 1 and margin 0.5 leaves 97 mm. The room turns negative in a frame
    // smaller than two edges, and with a fixed height any ink is then too large.
    const double edge = r + margin;
    const double room_w = w - 2 * edge, room_h = h - 2 * edge;

    LetteringLayoutParams params;
    params.tracking = settings.tracking;
    params.word_spacing = settings.word_spacing;
    params.layout = settings.layout;
    params.alignment = settings.alignment;
    params.tolerance_mm = kOutlineToleranceMm;
    // A given height is the height of the capitals, so a cap height of 700 units at 14 mm gives a
    // scale of 0.02. With no height, the scale is fitted to the room, which is why only a fixed
    // height is checked against it below.
    if (settings.height) {
        params.scale = *settings.height / shaped->cap_height;
    } else {
        params.scale = fitting_lettering_scale(*shaped, params, room_w, room_h);
    }
    LaidOutLettering laid = lay_out_lettering(*shaped, params);
    if (laid.has_ink) {
        const double ink_w = laid.max_x - laid.min_x, ink_h = laid.max_y - laid.min_y;
        if (settings.height && (ink_w > room_w || ink_h > room_h)) {
            return std::unexpected(std::string(kLetteringTooLarge));
        }
        // Moves the middle of the ink box to the middle of the frame: ink from 10 to 50 in a 100
        // mm frame shifts by 20, to 30 to 70. It must come before the segments, the raster and the
        // field, which all read these coordinates.
        translate_lettering(laid, w / 2 - (laid.min_x + laid.max_x) / 2, h / 2 - (laid.min_y + laid.max_y) / 2);
    }

    LetteringResult result;
    for (const auto& contour : laid.contours) {
        for (std::size_t k = 0; k < contour.size(); ++k) {
            // The modulo joins the last point to the first, so a contour of four points gives four
            // segments and is closed.
            const PlanePoint a = contour[k], b = contour[(k + 1) % contour.size()];
            result.segments.push_back({a.x, a.y, b.x, b.y});
        }
    }

    const int resolution = clamped_resolution(settings.raster_resolution);
    const double long_side = std::max(w, h), short_side = std::min(w, h);
    // The longer side gets the full resolution and the other its share, never under one pixel: at
    // 1000, a 200 by 50 mm frame becomes 1000 by 250. Rounding can make pixels slightly unsquare,
    // so the fill takes a separate pixel size for each axis.
    const auto other = static_cast<std::uint64_t>(
        std::max(1.0, std::round(static_cast<double>(resolution) * short_side / long_side)));
    result.raster_width = w >= h ? static_cast<std::uint64_t>(resolution) : other;
    result.raster_height = w >= h ? other : static_cast<std::uint64_t>(resolution);
    const PixelBytes raster = fill_lettering_nonzero(laid.contours, 0, 0, w / static_cast<double>(result.raster_width),
                                                     h / static_cast<double>(result.raster_height),
                                                     result.raster_width, result.raster_height);
    result.raster.assign(raster.begin(), raster.end());

    const LetterField field = build_letter_field(laid, pitch, r);
    LetteringReport& report = result.report;
    measure_letter_strokes(field, r, pitch, report);
    const LetteringMode automatic = automatic_lettering_mode(field, r, pitch);
    const LetteringMode resolved = settings.mode == LetteringMode::automatic ? automatic : settings.mode;
    report.requested_mode = std::string(lettering_mode_name(settings.mode));
    report.resolved_mode = std::string(lettering_mode_name(resolved));
    if (settings.mode != LetteringMode::automatic) {
        report.mode_reason = "requested";
    } else if (resolved == LetteringMode::single_row) {
        report.mode_reason = "median stroke narrower than two hole radii and one pitch: one row";
    } else {
        report.mode_reason = "median stroke at least two hole radii and one pitch wide: several rows";
    }

    StoneRules rules{w, h, r, settings.gap, margin, settings.row_cap};
    const PlacedCentres centres = place_letter_stones(field, rules, resolved);
    result.stones.reserve(centres.xs.size());
    for (std::size_t i = 0; i < centres.xs.size(); ++i) {
        // Centres are held in ten-thousandths of a millimetre, so 123456 becomes 12.3456 mm.
        // measure_placed_stones divides by the same number, and the two must agree for the report
        // to describe these stones.
        result.stones.push_back({settings.color, static_cast<double>(centres.xs[i]) / 10000.0,
                                 static_cast<double>(centres.ys[i]) / 10000.0, r});
    }
    measure_placed_stones(field, centres, rules, report);

    report.engine_version = settings.engine_tag;
    report.cache_hit = false;
    report.font_path = settings.font;
    report.text = settings.text;
    report.char_count = scalar_values_without_line_feeds(settings.text);
    report.shaped_glyph_count = shaped->shaped_glyph_count;
    report.ligatures_applied = shaped->ligatures_applied;
    report.kerning_delta_mm = shaped->kerning_delta * params.scale;
    report.contour_count = laid.contours.size();
    report.segment_count = result.segments.size();
    const LabelPlane raster_labels = label_components(result.raster, result.raster_width, result.raster_height);
    // Slot 0 belongs to the background, so four slots mean three separate parts.
    report.fg_components = raster_labels.label_pixels.empty() ? 0 : raster_labels.label_pixels.size() - 1;
    report.quality.dw_fg_components = report.fg_components;
    report.word_width_mm = laid.max_x - laid.min_x;
    report.word_height_mm = laid.max_y - laid.min_y;
    report.recommended_stroke_comp_mm = 0;
    report.stroke_compensation_applied_mm = 0;
    return result;
}

}  // namespace place_lettering_detail

std::expected<LetteringResult, std::string> place_lettering(const LetteringSettings& settings,
                                                            LetteringCacheContents& cache,
                                                            const LetteringFontLookup& fonts) {
    // A hit needs equal settings and answers without calling the font lookup. The result is copied
    // first, so the flag set on it leaves the stored entry at false.
    if (cache && cache->settings == settings) {
        LetteringResult hit = cache->result;
        hit.report.cache_hit = true;
        return hit;
    }
    auto computed = place_lettering_detail::compute_placement(settings, fonts);
    // A failed placement is not remembered: the earlier entry stays and can still be hit.
    if (!computed) return computed;
    cache = std::make_shared<LetteringCacheEntry>(LetteringCacheEntry{settings, *computed});
    return computed;
}

std::expected<LetteringResult, std::string> place_lettering_locked(const LetteringSettings& settings,
                                                                   LetteringCache& cache,
                                                                   const LetteringFontLookup& fonts) {
    // The guard lives until the function returns, so placements sharing this cache run one after
    // another, computing included.
    auto guard = cache.mutex.lock();
    if (!guard) return std::unexpected(std::string(kLetteringCacheUnavailable));
    try {
        return place_lettering(settings, cache.contents, fonts);
    } catch (const std::system_error&) {
        // A thread the system would not start for the fill or the depth field fails this placement
        // alone: the entry is replaced only once a placement is made, so nothing under the lock was
        // half done and the next placement may use the cache.
        return std::unexpected(std::string(kScopedWorkerSpawnFailed));
    }
}

}  // namespace corv
