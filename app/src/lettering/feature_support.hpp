#pragma once
// Whether the stones of a layout actually cover each anatomical part of its glyphs, judged on the
// rendered ink of the page's raster, and how much room the stones leave around each counter centre.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "common/physical_settings.hpp"
#include "lettering/fit_layout.hpp"
#include "lettering/lettering_records.hpp"
#include "lettering/work_budget.hpp"

namespace corv {

inline constexpr std::uint64_t kFitRasterPixelLimit = 3'000'000;
inline constexpr std::uint8_t kInkAlpha = 128;

// The rendered text's alpha: a full raster, or the page's answers for the pixels the host asked for.
struct FitAlphaSource {
    std::span<const std::uint8_t> raster;                          // used when `samples` is null
    const std::unordered_map<std::uint64_t, std::uint8_t>* samples = nullptr;
};

// A stone centre at this length or nearer supports an ink point: 0.28 × pitch + hole radius.
double feature_reach(const PhysicalSettings& physical) noexcept;

// {features: [{char, line, index, feature, samples, support, weak, note}], counters: [copies with
// remainingCenterClearanceMM]}. `physical` gives the design frame and stones; `glyphs` and
// `counters` are JSON lists. Work is checked before each glyph and each counter and inside the
// anatomy sampling.
std::expected<nlohmann::json, std::string> assess_feature_support(const FitAlphaSource& alpha, std::uint64_t width,
                                                                  std::uint64_t height, const LetteringSpec& spec,
                                                                  const PhysicalSettings& physical,
                                                                  std::span<const FitPoint> centres,
                                                                  const nlohmann::json& glyphs,
                                                                  const nlohmann::json& counters, WorkBudget& work);

}  // namespace corv
