#pragma once
// The read-only validation packet ("validation-packet70w-v1"): everything a caller needs to accept or
// refuse a uniform-hole layout before it is saved, exported or committed, without changing it: the
// exact inspection, the quick legacy and physical grid checks, and the layout serialised for export
// unmirrored and mirrored.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "outline/precision_request.hpp"

namespace corv {

inline constexpr std::string_view kValidationPacketAlgorithm = "validation-packet70w-v1";
inline constexpr std::size_t kMaxValidationPacketStones = 50'000;

// {"algorithm", "diagnostics": {"legacy", "physical"}, "exact", "mirror", "normal", "schema": 1}, or a
// failure: "Unsupported read-only validation packet" for more than 50,000 stones, any paths or
// enabled true; the precision contract's and the diagnostics' sentences pass through.
std::expected<nlohmann::json, std::string> build_layout_diagnostics70w(PrecisionRequest request,
                                                                       const CancelFlag& cancel);

}  // namespace corv
