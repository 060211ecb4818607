#pragma once
// The per-stone decision of isolated-stone removal: an isolated stone stays only when its hole
// clears the frame and every other stone by a pitch, the pixel under it is opaque foreground, the
// patch of that colour is small, closed and compact, the patch covers the whole cutting hole, it
// is enclosed by opaque contrasting non-background source, that enclosing colour forms a bounded
// local region, and some stone that stays lies within eight pitches. Each stage writes its
// measurements into the stone's record before it tests them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "artwork/source_isolation.hpp"

namespace corv {

inline constexpr std::string_view kClearanceFailedText = "Exact hole/spacing check failed";
inline constexpr std::string_view kNoSeedPixelText = "No opaque foreground seed";
inline constexpr std::string_view kComponentRejectedText = "Component too large, open, irregular or over budget";
inline constexpr std::string_view kFootprintRejectedText =
    "Full cutting-hole footprint not supported by coherent source";
inline constexpr std::string_view kEnclosureRejectedText = "Insufficient non-background enclosure or source contrast";
inline constexpr std::string_view kContextRegionRejectedText =
    "Enclosing source context reaches frame, local bounds or budget";
inline constexpr std::string_view kNoContextStonesText = "No retained local design context";
inline constexpr std::string_view kStoneAcceptedText =
    "Opaque coherent full-hole region, non-background enclosure, contrast, context and exact clearance";

inline constexpr std::uint8_t kOpaqueAlpha = 240;
inline constexpr double kComponentColorTolerance = 0.025;
inline constexpr double kContextColorTolerance = 0.035;
inline constexpr std::size_t kMaxComponentPixels = 8'192;
inline constexpr std::uint64_t kMaxContextPixels = 32'768;
inline constexpr double kMinCompactness = 0.55;
inline constexpr double kMaxAspect = 2.25;
inline constexpr double kMinEnclosure = 0.9;
inline constexpr double kMinContrast = 0.12;
inline constexpr double kBackgroundCap = 245.0;
inline constexpr double kContextReachPitches = 8.0;

// Everything one check reads and writes; the counters and lists belong to the whole isolation call.
struct IsolationCheckContext {
    const IsolationRequest& request;
    const IsolationGeometry& geometry;
    std::span<const IsolationPoint> points;  // every seed, by index
    std::size_t seed = 0;
    const SeedGrid& all_seeds;
    const SeedGrid& kept_seeds;  // the seeds that are not isolated
    PixelColorTable& colors;
    IsolationBudget& budget;
    std::uint64_t& visited;  // pixel visits of all checks of the call
    nlohmann::json& record;
    std::vector<std::size_t>& accepted;
};

// A reason sentence (the stone's verdict), or a failure sentence that ends the whole isolation
// call: cancellation, the work budget, or a pixel colour that cannot be found.
std::expected<std::string, std::string> check_isolated_stone_support(IsolationCheckContext& context);

// How many candidates lie at most 8 pitches from (x, y).
std::size_t count_context_neighbors(std::span<const std::size_t> candidates, std::span<const IsolationPoint> points,
                                    double x, double y, double pitch);

}  // namespace corv
