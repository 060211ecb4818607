#pragma once
// The raster stages of source preparation: the foreground mask of a validated source request
// (threshold, silhouette fill, removal of small components) and the chamfer distance field of a
// mask. Both run under the preparation's work meter.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "artwork/mask_cleanup.hpp"
#include "artwork/preparation_budget.hpp"
#include "artwork/source_request.hpp"
#include "color/color_runs.hpp"
#include "common/upload_registry.hpp"

namespace corv {

// Masks are width x height bytes, 1 foreground (ink), 0 background, row after row.
struct StageMasks {
    std::vector<std::uint8_t> mask;
    std::optional<std::vector<std::uint8_t>> initial;       // right after thresholding; only with trace
    std::optional<std::vector<std::uint8_t>> before_small;  // before small components go; only with trace
    ForegroundRuns runs;  // of `mask`, when the threshold or the removal of small components found them
};

// `lenient` thresholds at threshold + 35 (capped at 255), which keeps paler ink; it has no effect
// with `invert`. The request must have passed validate_source70y_request.
// `received`, when given, is the reader the source's upload was read by (see below); its thresholds
// stand for the pixels' when it read them all under the request's settings.
std::expected<StageMasks, std::string> run_source70y_stages(const SourcePreparationRequest& request, bool lenient,
                                                            PreparationBudget& budget,
                                                            UploadPieceReader* received = nullptr);

// Both thresholds of a request, taken in one reading of its pixels: `strict` is the mask the stages
// threshold without `lenient`, `lenient` the one with it. Ticks as one threshold pass.
struct ThresholdMasks {
    std::vector<std::uint8_t> strict;
    std::vector<std::uint8_t> lenient;
    ForegroundRuns strict_runs;  // their runs, found on the way
    ForegroundRuns lenient_runs;
};
std::expected<ThresholdMasks, std::string> threshold_source_masks(const SourcePreparationRequest& request,
                                                                  PreparationBudget& budget,
                                                                  UploadPieceReader* received = nullptr);
// The stages after thresholding, continued from one of those masks (with its runs, when known).
std::expected<StageMasks, std::string> finish_source70y_stages(const SourcePreparationRequest& request,
                                                               std::vector<std::uint8_t> thresholded,
                                                               PreparationBudget& budget, ForegroundRuns runs = {});
// The ticks of one threshold pass, made without reading the pixels: for the second mask of a pair,
// so that the counter and the cancel checks run as when each variant thresholds on its own.
std::expected<void, std::string> tick_source_threshold(const SourcePreparationRequest& request,
                                                       PreparationBudget& budget);

// The reader a source upload declared as `declared` is read by: it takes both thresholds of the
// pixels while the bytes arrive, so that the finish need not read them again (the masks are the
// same). Null when the declaration's settings would be refused anyway.
std::shared_ptr<UploadPieceReader> make_received_threshold_reader(const SourcePreparationRequest& declared);
// The runs of one colour that reader found in `request`'s pixels, for their labelling: null unless it
// read them all and they changed seldom enough to keep. Handed out once.
std::shared_ptr<const ColorRuns> received_color_runs(UploadPieceReader* received,
                                                     const SourcePreparationRequest& request);

// The metered field of mask_chamfer_distance under the preparation's name.
inline std::expected<std::vector<float>, std::string> chamfer_distance_field(std::span<const std::uint8_t> mask,
                                                                             std::size_t width, std::size_t height,
                                                                             PreparationBudget& budget) {
    return mask_chamfer_distance(mask, width, height, budget);
}

}  // namespace corv
