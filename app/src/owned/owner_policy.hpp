#pragma once
// The image owner policy of a retained mixed project: whether its image stones may be regenerated
// at another stone size and hole allowance without discarding work, and with what. It recalibrates
// the image owner for the new size and hands the generation the size model and physical options
// to use, with the lettering that has to survive (the text objects and their stones). It works on
// copies and never writes the project.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/stone_sizes.hpp"
#include "document/activation_context.hpp"

namespace corv {

inline constexpr std::string_view kOwnerPolicyAlgorithm = "owner-policy-g159-v1";
inline constexpr std::string_view kOwnerPolicyCancelled = "Native owner preparation cancelled";
inline constexpr std::size_t kMaxRetainedImagePoints = 50'000;

// The policy result {"schema", "algorithm", "model", "options", "source", "textObjects",
// "textStones", "generationCompleted": false, "canApply": false}. Failures, in check order:
// kOwnerPolicyCancelled, "Native image-owner preparation requires an existing mixed envelope",
// "Invalid image hole allowance or precision", "Load image or sample artwork first", "Restore
// exclusions before image regeneration", "Invalid retained image points", "Image overrides, manual
// edits or protected stones cannot be discarded", "Missing retained image owner", "Unknown
// mixed-size catalog", the size catalog's.
std::expected<nlohmann::json, std::string> apply_owner_policy(const ActivationContext& context, StoneSizeName size,
                                                              double hole_extra, const CancelFlag& cancel);

}  // namespace corv
