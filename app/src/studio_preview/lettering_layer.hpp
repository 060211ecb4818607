#pragma once
// The lettering layer stage: one lettering layer's settings checked against the studio's limits and
// handed to the lettering placement engine under the shared cache's lock.

#include <expected>
#include <string>
#include <string_view>

#include "lettering/lettering_placement.hpp"
#include "studio/studio_records.hpp"
#include "studio_preview/studio_catalog.hpp"

namespace corv {

inline constexpr std::string_view kChooseInstalledLetteringFont = "Choose an installed lettering font.";
inline constexpr std::string_view kChooseSupportedLetteringSize = "Choose a supported lettering stone size.";
inline constexpr std::string_view kCheckLetteringSettings = "Check the lettering, frame, position, height and spacing.";

// The placement request of a lettering layer in a frame of w x h mm with the working gap, or the
// sentence of the first check that fails (font, stone size, the limits, colour).
std::expected<LetteringSettings, std::string> lettering_placement_settings(const Lettering& settings, double w,
                                                                           double h, double gap,
                                                                           const AssetPresence& fonts);

// The placement of those settings; the engine's sentences and "Lettering cache unavailable." pass
// through unchanged.
std::expected<LetteringResult, std::string> run_lettering_layer(const Lettering& settings, double w, double h,
                                                                double gap, LetteringCache& cache,
                                                                const StudioAssets& assets);

}  // namespace corv
