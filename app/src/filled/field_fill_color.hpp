#pragma once
// The colour stage of the filled v5 engine: from the stone centres and the source pixels it
// chooses a palette of at most eight stone colours and gives every stone one of them. It decides no
// stone sizes. Its only failure is cancellation (or a failed worker of its per-pixel phases).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "filled/field_fill_color_base.hpp"

namespace corv {

// Where the stage spent its time, in milliseconds.
struct ColorStageTimings {
    double planes_ms = 0;
    double palette_ms = 0;  // sampling, seeding, k-means and pruning
    double labels_regions_ms = 0;
    double votes_smoothing_ms = 0;
};

// How the stage runs, not what it computes.
struct ColorStageTuning {
    std::size_t workers = 0;                // 0: the processor count, at most 8
    ColorStageTimings* timings = nullptr;  // filled in when given
    // The caller's own work, which the stage neither reads nor changes, run where the stage leaves
    // processors idle: beside_planes() on the calling thread while the workers make the planes (the
    // calling thread then helps them), then beside_palette(k) for k = 0 .. workers-1, each on a
    // worker, while the calling thread extracts the palette, and after_palette() on the calling
    // thread once it has extracted it, before it waits for those workers. Each is skipped when the
    // stage ends before it; after_palette only runs beside beside_palette. When the palette alone
    // settles the stage (one colour or none: every stone then takes colour 0), after_palette is given
    // the result the stage will return, else nullptr.
    std::function<void()> beside_planes = nullptr;
    std::function<void(std::size_t)> beside_palette = nullptr;
    std::function<void(const ColorStageResult* settled)> after_palette = nullptr;
};

struct ColorStageInput {
    std::span<const SeedPoint> centres;
    std::span<const std::uint8_t> rgba;  // 4 bytes a pixel
    std::span<const std::uint8_t> mask;  // 1 byte a pixel, non-zero inside
    std::uint64_t width = 0;             // pixels
    std::uint64_t height = 0;
    double frame_width = 0;   // mm
    double frame_height = 0;  // mm
    double diameter = 0;      // mm, the stone without its hole allowance
    double pitch = 0;         // mm
};

std::expected<ColorStageResult, std::string> color_nextgen_v5(const ColorStageInput& input,
                                                              const nlohmann::json& color_settings,
                                                              const CancelFlag& cancel, ColorStageTuning tuning = {});

}  // namespace corv
