#pragma once
// The selections the fit verdict makes from the generator's saved glyph audit and from its own
// feature and counter records. Each returns the selected entries of a JSON list in list order, by
// reference into that list; an entry that lacks the member or holds another kind is not selected.

#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corv {

using JsonEntries = std::vector<const nlohmann::json*>;

// Glyphs whose `strokeWidthMM.fractionBelowHole` is above 0.35.
JsonEntries read_fit_audit(const nlohmann::json& glyphs);
// Glyphs whose `components` is above 1.
JsonEntries read_fit_components(const nlohmann::json& glyphs);
// Glyphs whose `coverage` is below 0.9.
JsonEntries read_fit_coverage(const nlohmann::json& glyphs);
// Feature records whose `weak` is true.
JsonEntries read_fit_weak_entries(const nlohmann::json& features);
// Counter records whose `remainingCenterClearanceMM` is below 0.
JsonEntries read_fit_clearance(const nlohmann::json& counters);

}  // namespace corv
