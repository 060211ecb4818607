#pragma once
// A reviewable Smart Repair proposal for one preset: boundary stones brought back inside the frame
// and the outline, conflicting pairs pushed apart, pockets filled by the local solve, spacing-only
// changes that did not help undone, and the result kept only when it introduces no new defect.
// Works on a copy; the session's stones are never changed.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "repair/smart_repair_settings.hpp"
#include "repair/smart_repair_validation.hpp"

namespace corv {

inline constexpr std::size_t kProposalMoveLimit = 128;

inline constexpr std::string_view kSpacingOnlyReason =
    "Spacing-only changes did not improve the measured arrangement; original positions retained.";
inline constexpr std::string_view kAmbiguousColorsReason =
    "Approved source color metadata is unavailable; existing positions are retained rather than guessing color "
    "boundaries.";
inline constexpr std::string_view kNoGeometryReason = "Source geometry unavailable: no gap filling or style redistribution.";
inline constexpr std::string_view kGapFillingOffReason =
    "Gap filling disabled for outlines, explicit wider pitches, excluded sources or your setting.";
inline constexpr std::string_view kNoImprovementReason =
    "No safely improved arrangement found within the local search budget.";
inline constexpr std::string_view kIsolatedReason =
    "Isolated elements are visual warnings; no stones are proposed for removal.";
inline constexpr std::string_view kDiscardedReason = "Candidate introduced a new defect; proposal discarded.";
inline constexpr std::string_view kIncompleteAnalysisReason =
    "Dense-neighborhood analysis reached its safety budget. No incomplete repair is proposed.";

// Whether the layout options and run settings let a calculation look for pockets: a filled or
// silhouette layout at ordinary spacing whose user did not switch gap filling off ("fillGaps" the
// boolean false). The source outline and colours are the caller's own conditions.
bool gap_filling_requested(const SmartRepairSettings& settings, const nlohmann::json& run_settings);

// The proposal: accepted, discarded (a new defect; the original stones) or, for an assessment that
// reached its budget, the incomplete-analysis form. `assessed`, when given, receives the
// assessments of the stones given and of the stones the proposal lists, for its validation.
// Failures are those of the stages' callees, "Smart Repair cancelled" and "Unsupported Smart Repair
// array".
std::expected<nlohmann::json, std::string> build_preset_proposal(std::span<const nlohmann::json> stones,
                                                                 const SmartRepairSettings& settings,
                                                                 const nlohmann::json& run_settings,
                                                                 KnownAssessments* assessed = nullptr);

}  // namespace corv
