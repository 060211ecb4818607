#pragma once
// The original-colour analysis: the colour the source shows under every stone of a finished layout
// (an alpha-weighted Oklab mean over the stone's round footprint), reduced to at most `cap` colours
// by weighted seeding and up to 20 k-means rounds in Oklab.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "color/color_request_head.hpp"
#include "color/footprint_records.hpp"
#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::string_view kOriginalColorAlgorithm = "original-footprint64-70-v1";
inline constexpr std::string_view kOriginalColorCancelled = "Color analysis cancelled.";

// "struct Request with 10 elements"; `captureTiming` may be left out (false).
struct OriginalColorRequest : ColorRequestHead {
    FootprintOptions options;
    std::vector<FootprintPoint> points;
    std::uint64_t cap = 0;
    bool capture_timing = false;
};

// {"colors", "palette", "targets"} and, with captureTiming, "sampleMS", "selectionMS", "totalMS";
// or the first failure. The request is only read.
std::expected<nlohmann::json, std::string> analyze_original_colors(const OriginalColorRequest& request,
                                                                   const CancelFlag& cancel);

// The analysis's kernels: the baseline one (every processor), four lanes a register (AVX2 with
// fused multiply-add) and eight (AVX-512); each gives the same reply to the bit.
// analyze_original_colors runs the widest the processor has; tests run each one it has.
namespace original_color_kernels {
enum class Kernel { plain, four_lanes, eight_lanes };
bool supported(Kernel kernel);
// analyze_original_colors by the given kernel, which must be supported.
std::expected<nlohmann::json, std::string> analyze_with(Kernel kernel, const OriginalColorRequest& request,
                                                        const CancelFlag& cancel);
}  // namespace original_color_kernels

}  // namespace corv
