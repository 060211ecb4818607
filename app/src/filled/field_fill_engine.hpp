#pragma once
// The single entry of the next-generation filled engine (engine contract "nextgen_v5"; its
// messages call it "NextGen V4"): distance fields, placement, colour stage, exact finalisation by
// the precision contract, and the result record "prepared-filled-editor70z-v1". It runs on the
// caller's blocking worker thread from start to end and checks no generation mode; the callers do.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/physical_settings.hpp"
#include "common/written_stones.hpp"
#include "filled/field_fill_model.hpp"
#include "outline/precision_request.hpp"

namespace corv {

class GridInspectionParts;  // outline/precision_contract.hpp

inline constexpr std::string_view kFilledEditorContract = "prepared-filled-editor70z-v1";
inline constexpr std::string_view kNextGenEngine = "nextgen_v5";
inline constexpr std::string_view kNextGenPrecisionFailed = "NextGen V4 failed native precision57b validation";
inline constexpr double kNextGenMaxMovementMM = 0.001;
// The source colour id of a stone that no colour cluster coloured: every stone of a one-colour
// layout carries it.
inline constexpr std::string_view kSingleSourceColorId = "src-single";
// The result's warning when placement stopped at the stone limit: the layout is then cut off, and
// a layout that looks complete but is not must say so before anyone applies or cuts it.
inline constexpr std::string_view kNextGenStoneLimitWarning =
    "The design needs more than 50,000 stones; the layout stops there \u2014 choose larger stones, a wider gap or a "
    "smaller design area";

// The stages the entry hands work to. Production uses default_filled_v5_stages(); tests may
// replace a stage to observe what the entry does around it.
struct FilledV5Stages {
    // The placement core over the field stage's fields, cut by `processors`.
    std::function<std::expected<PlacementResult, std::string>(const PlacementFields& fields, std::uint64_t W,
                                                               std::uint64_t H, const PhysicalSettings& physical,
                                                               double detail, const CancelFlag& cancel,
                                                               std::size_t processors)>
        place;
    // The precision contract's "finalize": {"points", "metrics"} or its failure sentence.
    std::function<std::expected<nlohmann::json, std::string>(PrecisionRequest request, const CancelFlag& cancel)>
        finalize;
    // Processor count the per-pixel and per-line work is cut by; 0: what the system reports.
    std::size_t processors = 0;
};

FilledV5Stages default_filled_v5_stages();

// The precision contract's "finalize" of a request, unmirrored.
std::expected<nlohmann::json, std::string> finalize_filled_v5_layout(PrecisionRequest request,
                                                                     const CancelFlag& cancel);
// The finalisation's first inspection of the stones at `centres` (mm, on the 0.0001 mm grid) under
// `options`, cut into at most `parts` parts to be inspected on workers and put together for the
// request's `inspection_ahead`; none when it cannot be.
std::shared_ptr<GridInspectionParts> plan_filled_v5_inspection(std::span<const SeedPoint> centres,
                                                               const PhysicalSettings& options, std::size_t parts);
// Inspects part k of the plan (nothing when there is no such part).
void inspect_filled_v5_part(GridInspectionParts& parts, std::size_t k, const CancelFlag& cancel);
// The parts put together; none when any did not finish.
std::shared_ptr<const GridInspectionAhead> merge_filled_v5_inspection(GridInspectionParts& parts);
// rgba: 4 x W x H bytes; mask: W x H bytes, non-zero inside the design. `detail` is the detail
// percentage (65 when the source's settings carry none); `mask_prep_ms` the time the caller spent
// preparing the mask. Returns the result record, or one failure sentence.
std::expected<nlohmann::json, std::string> generate_filled_nextgen_v5(std::span<const std::uint8_t> rgba,
                                                                      std::span<const std::uint8_t> mask,
                                                                      std::uint64_t W, std::uint64_t H,
                                                                      const PhysicalSettings& physical, double detail,
                                                                      const nlohmann::json& color_settings,
                                                                      std::uint64_t job_id, const CancelFlag& cancel,
                                                                      double mask_prep_ms);

// With `written`, the record's stones as written (see WrittenStones) are left there when the
// finalisation kept every stone as it was made; otherwise it is left as it was.
std::expected<nlohmann::json, std::string> generate_filled_nextgen_v5(
    std::span<const std::uint8_t> rgba, std::span<const std::uint8_t> mask, std::uint64_t W, std::uint64_t H,
    const PhysicalSettings& physical, double detail, const nlohmann::json& color_settings, std::uint64_t job_id,
    const CancelFlag& cancel, double mask_prep_ms, const FilledV5Stages& stages, WrittenStones* written = nullptr);

}  // namespace corv
