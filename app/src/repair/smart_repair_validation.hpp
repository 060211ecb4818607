#pragma once
// The last check before a Smart Repair proposal may change the design: against the layout it was
// made from, the proposal must be complete, physically sound, leave protected stones and every
// stone's identity alone, respect the protected source, and stay sound once rounded to the
// exported precision of 0.0001 mm. Refusals are ordinary answers; failures are sentences.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/shared_arg_records.hpp"
#include "repair/smart_repair_settings.hpp"

namespace corv {

inline constexpr std::string_view kReviewProposalVersion = "3-gap-refinement-review";
inline constexpr std::size_t kMaxProposalStones = 50000;

// Whether both stones have the same "x" and the same "y": equal JSON numbers (10 and 10.0 are
// equal), or both absent or not numbers.
bool same_stone_position(const nlohmann::json& a, const nlohmann::json& b);

// The stone without "x" and "y"; "Unsupported repair identity" for a stone that is not an object.
std::expected<nlohmann::json, std::string> stone_identity(const nlohmann::json& stone);

// {"reason": text, "valid": false}.
nlohmann::json validation_refusal(std::string_view text);

// The frame and overlap rule of the layout validator that a one-size layout must also pass: true
// when every centre lies within 0.001 mm outside the frame inset by the standard hole radius and
// no two centres are nearer than the nominal hole diameter plus min(gap, 0.1) less 0.0002 mm.
// Failures: the point sentence.
std::expected<bool, std::string> existing_geometry_accepts(std::span<const nlohmann::json> stones,
                                                           const SmartRepairSettings& settings);

// Layout assessments, with the settings and run settings of a validation, of the original stones
// and of the stones a proposal lists, as assess_repair_layout gave them: the proposal that was
// built from them hands them on so that its validation does not assess the same stones again.
struct KnownAssessments {
    nlohmann::json before;
    nlohmann::json after;
};

// The answer {"after", "before", "valid": true}, or a refusal (with "after" for the two that rest
// on it). `proof`, when given, holds the page's identity texts of the original and proposed
// stones; `known`, when given, the two assessments (taken from it). Failures: the identity proof
// sentences, "Unsupported repair identity" and those of the assessments, readers, protection rule,
// source check and stone index.
std::expected<nlohmann::json, std::string> validate_repair_proposal(std::span<const nlohmann::json> original,
                                                                    const nlohmann::json& proposal,
                                                                    const SmartRepairSettings& settings,
                                                                    const nlohmann::json& run_settings,
                                                                    const IdentityProof* proof,
                                                                    KnownAssessments* known = nullptr);

}  // namespace corv
