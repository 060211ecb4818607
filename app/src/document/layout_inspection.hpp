#pragma once
// Exact inspection of a uniform layout ("precision57b-v1"), as the document checks use it (save
// validation, the snapshot's legacy grid certification): every hole
// inside the design frame and every pair of stones at least the pitch apart, decided without any
// floating-point tolerance. Layouts whose values all lie on the 0.0001 mm grid (and whose hole
// radius does too) are inspected in 64/128-bit integers; any other layout at a common finer
// decimal scale with big integers.
//
// Only the request checks and the inspection itself live here; finalising, serialising and
// placement tests of a layout belong to the outline engine.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::string_view kPrecisionAlgorithm = "precision57b-v1";
inline constexpr std::size_t kMaxPrecisionStones = 100'000;
inline constexpr std::uint64_t kPrecisionWorkBudget = 10'000'000;
inline constexpr std::size_t kMaxPrecisionFindings = 100'000;

// The six physical options of the contract, as doubles.
struct PrecisionPhysical {
    double width = 0;
    double height = 0;
    double diameter = 0;
    double hole_extra = 0;
    double gap = 0;
    double density = 0;
};

// Reads "width", "height", "diameter", "holeExtra", "gap" and "density" from an options object;
// each must be a JSON number. Fails (with a reader's reason) otherwise; callers replace the reason
// with their own sentence.
std::expected<PrecisionPhysical, std::string> read_precision_physical(const nlohmann::json& options);

// The request as the document checks build it: schema 1, the contract's algorithm, the stones,
// the options, "enabled" false and no contour paths.
struct PrecisionInspectRequest {
    std::uint32_t schema = 1;
    std::string algorithm{kPrecisionAlgorithm};
    const nlohmann::json* points = nullptr;  // array of stone values; must outlive the call
    PrecisionPhysical options;
};

// The "inspect" report: {"pass", "pairs", "outside", "gridPrecisionMM"} on the 0.0001 mm grid,
// {"pass", "pairs", "outside", "coordinatePolicy", "decimalPrecision"} otherwise. Each finding has
// "a" < "b", "coordinates", "distanceMM", "requiredMM", "deficitMM".
// Failures, checked in this order: "Native finalization cancelled", "Unsupported native precision
// contract", "Physical values and positions must be finite.", "Unsupported native physical
// settings", "Invalid finite finalization coordinate x|y", "Mixed-radius finalization requires its
// separate native contract", then the inspection's own ("Physical settings require at most four
// decimal places.", "Unsupported grid finalization settings/radius; fine-decimal or mixed policy
// requires separate migration", "Invalid physical design dimensions.", "Invalid physical
// settings.", "Unsupported native fine-decimal pitch", "Native finalization work budget exceeded",
// "Native finalization finding budget exceeded").
std::expected<nlohmann::json, std::string> run_precision_inspect(const PrecisionInspectRequest& request,
                                                                 const CancelFlag& cancel);

}  // namespace corv
