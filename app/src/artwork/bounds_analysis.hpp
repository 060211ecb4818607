#pragma once
// The bounds review of an imported raster: where the visible artwork lies, under one of two
// background rules. "alpha": every pixel with non-zero alpha is content. "white": the paper colour is
// the top-left pixel, and content is every pixel the image edge cannot reach through fully opaque
// pixels of exactly that colour. A decline (edge not paper, nothing distinguishable, too faint) is an
// answer, not a failure.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "artwork/bounds_gate.hpp"
#include "common/job_registry.hpp"
#include "common/typed_reader.hpp"

namespace corv {

inline constexpr std::size_t kBoundsCancelPollPixels = 4096;
inline constexpr std::string_view kBoundsAnalysisCancelled = "Native bounds analysis cancelled";
inline constexpr std::string_view kBoundsNotPaper =
    "The image edge is not uniform opaque white/off-white paper. Use transparent margins or the existing manual crop "
    "controls.";
inline constexpr std::string_view kBoundsEdgeVaries =
    "The image edge varies or contains artwork. White-background trimming is declined to protect pale or "
    "edge-connected content.";
inline constexpr std::string_view kBoundsNoContent =
    "No content is distinguishable under this background rule. Nothing was changed.";
inline constexpr std::string_view kBoundsLowContrast =
    "Low-contrast variation may be pale artwork, a gradient or JPEG noise. No white-paper suggestion is applied. Use "
    "manual framing or a genuinely transparent source.";
inline constexpr std::string_view kBoundsEveryPixelOpaque =
    "Every pixel is non-transparent. Alpha trimming cannot remove this opaque background.";

// The begin declaration, "struct Request with 6 elements"; `rgba` may be left out (five values).
struct BoundsDeclaration {
    BoundsRequest request;
    std::vector<std::uint8_t> rgba;  // must be empty: the pixels come in chunks
};

std::expected<BoundsDeclaration, std::string> read_bounds_declaration(const nlohmann::json& v, RepeatCursor at = {});

// The BoundsAnalysis object (keys sorted when written). Failures: the request gate's sentences
// (also for a pixel buffer that is not exactly width x height x 4 bytes) and "Native bounds
// analysis cancelled", polled every 4,096 pixels of the fill and of the content scan.
std::expected<nlohmann::json, std::string> run_bounds_analysis(const BoundsRequest& request,
                                                               std::span<const std::uint8_t> pixels,
                                                               const CancelFlag& cancel);

// {"algorithm", "jobId", "result", "schema": 1}
nlohmann::json bounds_finish_reply(std::uint64_t job_id, nlohmann::json analysis);

}  // namespace corv
