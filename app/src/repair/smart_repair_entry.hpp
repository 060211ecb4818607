#pragma once
// The one entry of every Smart Repair calculation, for the run command and the owned repair jobs
// alike: "analyze" measures the layout and classifies its pockets, "propose" builds a proposal and
// attaches its apply validation, "validate" checks a proposal the page wants to apply (gap
// refinement or redistribution), "redistribute" previews a count-preserving redistribution.
// Reads the stones and settings only; keeps nothing between calls.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/shared_arg_records.hpp"
#include "repair/smart_repair_settings.hpp"

namespace corv {

// The reply of `operation` ("analyze", "validate", "redistribute" or "propose", byte for byte) or a
// failure sentence: "Smart Repair cancelled", "Unsupported SmartRepair operation", "Missing
// SmartRepair proposal", "Missing redistribution identity proof", "Missing SmartRepair identity
// proof", "Unsupported Smart Repair array", or a callee's own. A validation's refusal is an answer.
std::expected<nlohmann::json, std::string> build_smart_repair_proposal(std::span<const nlohmann::json> stones,
                                                                       const SmartRepairSettings& settings,
                                                                       const nlohmann::json& run_settings,
                                                                       std::string_view operation,
                                                                       const nlohmann::json* proposal,
                                                                       const IdentityProof* proofs);

// The analysis reply alone: the assessment with the pocket figures, "gaps" when discovery ran, and
// "budget".
std::expected<nlohmann::json, std::string> analyze_smart_repair(std::span<const nlohmann::json> stones,
                                                                const SmartRepairSettings& settings,
                                                                const nlohmann::json& run_settings);

}  // namespace corv
