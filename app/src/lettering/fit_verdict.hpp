#pragma once
// The last step of a final fit assessment: the generator's own audit adds its reasons, and the
// state follows from the measured issues, the audit and the host's feature evaluation.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lettering/fit_audit_filters.hpp"

namespace corv {

inline constexpr std::string_view kFitRepresentable = "representable";
inline constexpr std::string_view kFitDegraded = "degraded";
inline constexpr std::string_view kFitUnsuitable = "unsuitable";

// The sentence the page shows for a state; any other text reads as unsuitable.
std::string_view fit_label(std::string_view state) noexcept;

// Some glyph has coverage below 0.55 or fewer than two centres.
bool any_weak_glyph(const nlohmann::json& glyphs);
// Some reason begins with "Actual cutting" (cutting circles outside the text rectangle).
bool any_cutting_outside_reason(const nlohmann::json& reasons);

// "A[3]" for each glyph, "T top bar" for each feature record.
std::vector<std::string> glyph_labels(const JsonEntries& glyphs);
std::vector<std::string> feature_labels(const JsonEntries& features);

// Appends the audit's reasons to `reasons` (a list of texts) and returns the state. The saved
// glyphs have passed validate_saved_glyphs; features and counters come from the feature evaluation.
std::string decide_fit_state(const nlohmann::json& glyphs, const nlohmann::json& features,
                             const nlohmann::json& counters, const nlohmann::json& issues, nlohmann::json& reasons);

}  // namespace corv
