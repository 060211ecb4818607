#pragma once
// Checks a whole edited layout of mixed stone sizes, hole against hole, before the activation and
// sizing jobs show or commit it.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"

namespace corv {

// The report of that check for `stones` under `options` and the mixed `model` (no colour layers). `refused`
// when the request cannot be read; the check's own failures pass through.
std::expected<nlohmann::json, std::string> inspect_mixed_layout(const nlohmann::json& options,
                                                                const nlohmann::json& stones,
                                                                const nlohmann::json& model, const CancelFlag& cancel,
                                                                std::string_view refused);

// The page's lists of a preview in `reply`: "visible" (per layer: its "hidden" is the boolean false;
// a missing or other flag shows it as not visible, as the jobs take it), "palette"
// (per layer: its "color", null where missing) and "radii" (per stone, null where not finite).
void put_mixed_preview_lists(nlohmann::json& reply, const nlohmann::json& layers, const std::vector<double>& radii);

// "pass" is true and "checked" covers all `stones`.
bool mixed_report_covers(const nlohmann::json& report, std::size_t stones);

}  // namespace corv
