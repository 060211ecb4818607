#pragma once
// The cutter plan the page receives: the engine's plan, every template sheet re-checked exactly on
// the decimal texts that stand in its SVG, then the plan as compact JSON.

#include <expected>
#include <string>

#include "export/cutter_plan.hpp"
#include "export/svg_decimal_check.hpp"

namespace corv {

// The inspection request of one sheet: its size, the gap, density "100" and each stone's x, y, r in
// sheet coordinates, every number written as the grouped SVG writes it.
SvgDecimalRequest sheet_inspection_request(const CutterTile& tile, double gap);

// The plan, or the engine's sentence, the inspection's, or "Template {n} failed exact serialized
// circle geometry; original design retained" for the first sheet that fails.
std::expected<CutterPlan, std::string> run_cutter_plan_task(const CutterRequest& request);

}  // namespace corv
