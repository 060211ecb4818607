/*
 * Turns one lettering layer's settings into a request for the placement engine and runs it. The
 * settings pass a chain of checks, and the first that fails ends the work with its sentence, so
 * the engine and the shared cache are reached only with a complete request. Font and size names
 * are resolved on the way to a font file and a hole radius; the remaining engine values are fixed
 * here or copied from the settings.
 */
#include "studio_preview/lettering_layer.hpp"

#include <algorithm>

#include "common/failure.hpp"
#include "common/utf8_text.hpp"
#include "common/unicode_white_space.hpp"
#include "studio/studio_sizes.hpp"
#include "studio_preview/stage_checks.hpp"

namespace corv {
namespace {

constexpr std::size_t kMaxLetteringUnits = 100;  // UTF-16 code units, as the page counts them
constexpr std::size_t kMaxLetteringLines = 4;
constexpr double kMinLetterHeight = 12.7;

// Lines end at a line feed; one at the very end starts no further line.
std::size_t line_count(std::string_view text) {
    // "A", feed, "B" has one feed and counts 2 lines; with a second feed at the end it has two and
    // still counts 2. Empty text counts as 1.
    const auto feeds = static_cast<std::size_t>(std::ranges::count(text, '\n'));
    return text.ends_with('\n') ? feeds : feeds + 1;
}

// Trimming serves the blank test alone: outer spaces and line feeds still count towards the 100
// units. An unset height or row cap passes; a set height must fit the frame, so in a frame 12 mm
// high every set height fails the 12.7 minimum.
bool within_studio_limits(const Lettering& s, double w, double h) {
    return !trim_unicode_white_space(s.text).empty() && utf16_length(s.text) <= kMaxLetteringUnits &&
           line_count(s.text) <= kMaxLetteringLines && within_range(s.x, -w, w) && within_range(s.y, -h, h) &&
           within_range(s.tracking, -2, 20) && within_range(s.word_spacing, -2, 40) &&
           (!s.height || within_range(*s.height, kMinLetterHeight, h)) && (!s.row_cap || *s.row_cap == 2 || *s.row_cap == 3);
}

}  // namespace

std::expected<LetteringSettings, std::string> lettering_placement_settings(const Lettering& settings, double w,
                                                                           double h, double gap,
                                                                           const AssetPresence& fonts) {
    auto font = find_studio_font_file(settings.font, fonts);
    if (!font) return fail(kChooseInstalledLetteringFont);
    const auto size = lookup_studio_size(settings.size);
    if (!size) return fail(kChooseSupportedLetteringSize);
    if (!within_studio_limits(settings, w, h)) return fail(kCheckLetteringSettings);
    auto color = normalize_studio_color(settings.color);
    if (!color) return std::unexpected(std::move(color.error()));

    LetteringSettings out;
    out.height = settings.height;
    out.text = settings.text;
    out.font = std::move(*font);
    out.engine_tag = "rc2";
    out.color = std::move(*color);
    out.frame_width = w;
    out.frame_height = h;
    out.raster_resolution = 640;
    out.shape_factor_narrow = 0.62;
    out.shape_factor_wide = 1.25;
    out.tracking = settings.tracking;
    out.word_spacing = settings.word_spacing;
    out.hole_radius = size->hole_radius;
    out.gap = gap;
    out.extra_margin = 0;
    // Without a cap in the settings, the request keeps its own default.
    if (settings.row_cap) out.row_cap = *settings.row_cap;
    out.switches = {false, false, true, true, true};
    out.layout = settings.layout;
    out.alignment = settings.alignment;
    out.mode = settings.mode;
    return out;
}

std::expected<LetteringResult, std::string> run_lettering_layer(const Lettering& settings, double w, double h,
                                                                double gap, LetteringCache& cache,
                                                                const StudioAssets& assets) {
    auto request = lettering_placement_settings(settings, w, h, gap, assets.contains);
    if (!request) return std::unexpected(std::move(request.error()));
    return place_lettering_locked(*request, cache, assets.read);
}

}  // namespace corv
