#include "filled/field_fill_color.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/json.hpp"

#include "common/scoped_workers.hpp"
#include "filled/field_fill_palette.hpp"
#include "filled/field_fill_smoothing.hpp"
#include "filled/field_fill_votes.hpp"

namespace corv {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point& from) {
    const Clock::time_point now = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - from).count();
    from = now;
    return ms;
}

ColorStageResult one_color(std::string text, std::size_t n, std::vector<nlohmann::json> clusters,
                           std::string_view regime) {
    ColorStageResult out;
    out.palette.push_back(std::move(text));
    out.stone_colors.assign(n, 0);
    out.clusters = std::move(clusters);
    out.detected_regime = std::string(regime);
    return out;
}

bool raster_matches(const ColorStageInput& in, std::size_t& total) {
    std::uint64_t pixels = 0;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(in.width, in.height, &pixels) || __builtin_mul_overflow(pixels, 4u, &bytes)) {
        return false;
    }
    total = static_cast<std::size_t>(pixels);
    // Pixel coordinates of the region flood are 32-bit.
    constexpr std::uint64_t kMaxSide = 0xFFFF'FFFFu;
    return in.width <= kMaxSide && in.height <= kMaxSide && in.mask.size() >= pixels && in.rgba.size() >= bytes;
}

}  // namespace

std::expected<ColorStageResult, std::string> color_nextgen_v5(const ColorStageInput& in,
                                                              const nlohmann::json& color_settings,
                                                              const CancelFlag& cancel, ColorStageTuning tuning) {
    const std::size_t n = in.centres.size();
    const ColorStageSettings settings = read_color_stage_settings(color_settings);
    if (n == 0 || settings.mode == "single") return one_color(settings.single_color, n, {}, "single");

    const std::vector<AllowedColor> allowed = build_allowed_palette(settings);
    if (is_cancelled(cancel)) return std::unexpected(std::string(kNextGenCancelled));

    std::size_t total = 0;
    if (!raster_matches(in, total)) return std::unexpected(std::string(kNextGenRasterMismatch));
    // An empty raster has no colour samples; no worker is started for it.
    if (total == 0) return one_color(settings.single_color, n, {}, "continuous_tone");

    ColorStageTimings timings;
    Clock::time_point mark = Clock::now();
    const std::size_t workers = tuning.workers != 0 ? tuning.workers : nextgen_worker_limit(reported_processor_count());
    // The regime's counts and the palette's samples are taken in consecutive pixel ranges on the
    // workers: the counts add up, and each range's count-down starts where the ranges before it
    // leave it (the interior pixels the strict pick takes all lie inside the mask, where the counts
    // count them). The counts are made with the planes, for short ranges, several a band, from which
    // the pick's ranges are cut to share its work out evenly.
    // Until the palette has more than one colour only pixels of the mask are read (the gradient's
    // blocks, the picks), and a palette of one colour or none ends the stage: the planes' background,
    // most of the Oklab plane's bytes on artwork with a margin, is written only once a second colour
    // calls for the steps that read it.
    PlaneRegimeCounts plane_counts;
    auto planes = build_pixel_planes(in.rgba, in.mask, in.width, in.height, workers, cancel, tuning.beside_planes,
                                     &plane_counts, PlaneBackground::left_unset);
    if (!planes) return std::unexpected(std::move(planes.error()));
    const std::vector<ItemRange>& counted_ranges = plane_counts.ranges;
    const std::vector<ImageStatistics>& counted = plane_counts.counts;
    ImageStatistics sums;
    for (const ImageStatistics& part : counted) {
        sums.mask_pixels += part.mask_pixels;
        sums.flat += part.flat;
        sums.mid += part.mid;
        sums.low += part.low;
    }
    const ImageStatistics stats = classify_regime_counts(sums);
    timings.planes_ms = ms_since(mark);

    const double ux = static_cast<double>(in.width) / in.frame_width;
    const double uy = static_cast<double>(in.height) / in.frame_height;
    const double r = 0.5 * in.diameter * std::min(ux, uy);

    const bool strict = strict_color_sampling(stats);
    std::vector<std::uint64_t> taken(counted.size());
    for (std::size_t j = 0; j < counted.size(); ++j) taken[j] = strict ? counted[j].low : counted[j].mask_pixels;
    const SampleRanges sample_picks = cut_sample_ranges(counted_ranges, taken, workers);
    std::expected<std::vector<StageColor>, std::string> extracted = std::unexpected(std::string());
    // The result when the palette alone settles it: one colour (no pruning or votes follow) or none.
    const auto settled_by_palette = [&](const std::vector<StageColor>& colors) -> std::optional<ColorStageResult> {
        if (colors.empty()) return one_color(settings.single_color, n, {}, stats.regime);
        if (colors.size() == 1) {
            return one_color(colors.front().text, n, {cluster_record(colors.front().cluster)}, stats.regime);
        }
        return std::nullopt;
    };
    std::optional<ColorStageResult> settled;
    std::vector<ColorSample> samples;
    try {
        if (tuning.beside_palette) {
            // The picks open the palette's round: each worker picks its range before the caller's
            // work, and this thread extracts the palette once every range is picked (picking those no
            // worker has reached yet itself), where a round of their own would wake the workers
            // twice.
            ColorSamplePicks picks(*planes, in.mask, stats, sample_picks.ranges, sample_picks.taken_before);
            run_scoped_workers(
                workers,
                [&](std::size_t k) {
                    picks.pick(k);
                    tuning.beside_palette(k);
                },
                [&] {
                    samples = picks.wait_for_all();
                    extracted = extract_palette(samples, settings.budget, settings.original, allowed, cancel);
                    if (extracted) settled = settled_by_palette(*extracted);
                    if (tuning.after_palette) tuning.after_palette(settled ? &*settled : nullptr);
                });
        } else {
            samples = collect_color_samples(*planes, in.mask, stats, sample_picks.ranges, sample_picks.taken_before);
        }
    } catch (...) {
        return std::unexpected(nextgen_worker_failure(std::current_exception()));
    }
    if (!tuning.beside_palette) {
        extracted = extract_palette(samples, settings.budget, settings.original, allowed, cancel);
    }
    if (!extracted) return std::unexpected(std::move(extracted.error()));
    std::vector<StageColor> colors = std::move(*extracted);
    if (colors.empty()) return settled ? std::move(*settled) : *settled_by_palette(colors);
    if (colors.size() >= 2) {
        if (auto cleared = clear_plane_background(*planes, in.mask, workers); !cleared) {
            return std::unexpected(std::move(cleared.error()));
        }
    }
    if (colors.size() > 2) {
        colors = prune_blended_colors(std::move(colors), *planes, stats.flat_fraction, stats.mid_fraction, r);
    }
    timings.palette_ms = ms_since(mark);
    if (colors.size() < 2) {
        if (tuning.timings != nullptr) *tuning.timings = timings;
        // Settled beside the palette, or pruned down to one colour here.
        return settled ? std::move(*settled) : *settled_by_palette(colors);
    }

    auto labels = label_pixels_by_color(*planes, in.mask, colors, cancel);
    if (!labels) return std::unexpected(std::move(labels.error()));
    auto regions = find_detail_regions(*labels, *planes, stats.mask_pixels, cancel);
    if (!regions) return std::unexpected(std::move(regions.error()));
    timings.labels_regions_ms = ms_since(mark);

    const VoteInputs vote_inputs{*labels, *regions, colors, stats.flat_fraction, stats.global_flat, r, ux, uy};
    const StoneVotes votes = vote_stone_colors(in.centres, *planes, vote_inputs);
    const std::vector<std::uint32_t> final_colors =
        smooth_stone_colors(votes, in.centres, in.pitch, in.frame_width, in.frame_height, *planes, colors.size());
    ColorStageResult result = compact_stone_palette(final_colors, colors, settings.single_color, stats.regime);
    timings.votes_smoothing_ms = ms_since(mark);
    if (tuning.timings != nullptr) *tuning.timings = timings;
    return result;
}

}  // namespace corv
