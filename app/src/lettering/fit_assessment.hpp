#pragma once
// The fit assessment: whether one text object, laid out in stones of the requested size inside the
// available text rectangle, can be reproduced, and why not. The page drives it as a conversation
// of independent calls, each naming one operation:
//   "measure"   the text's ink and gates, and a larger canvas to study when the text has issues;
//   "projected" a diagnosis of that canvas through the glyph study (never offered for use);
//   "probes"    which pixels of the page's raster the host needs to judge the generated layout;
//   "final"     the verdict on the generated layout from those pixels.
// Nothing is kept between calls; every failure is one sentence and nothing is partly answered.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "lettering/fit_records.hpp"

namespace corv {

inline constexpr std::string_view kFitAlgorithm = "fit67-assessment-v1";
inline constexpr std::string_view kFitContractRefused = "Unsupported native fit assessment contract";
inline constexpr std::string_view kCuttingOutsideReason =
    "Actual cutting circles extend outside the available text rectangle.";
inline constexpr std::string_view kProjectedFitNote =
    "Unrotated isolated physical-stroke projection. Not actual requested-frame geometry and not offered for "
    "application. State remains unsuitable.";

// Tags, operation, list lengths and the ranges of the lettering settings, physical settings, region and boxes.
bool fit_request_in_contract(const FitRequest& request);

// The larger canvas a text with issues is re-rendered on for the projected diagnosis, from the
// ink measurement: null without issues or for ink of 560 × 300 mm and more.
nlohmann::json fit_diagnostic_canvas(const nlohmann::json& measured, const PhysicalSettings& physical);

// One assessment call. `clock` feeds the work guard (121 s); the default is the steady clock.
std::expected<nlohmann::json, std::string> assess_fit(const FitRequest& request, const CancelFlag& cancel,
                                                      const MonotonicClock& clock = steady_monotonic_clock());

}  // namespace corv
