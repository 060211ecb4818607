/*
 * Runs the planner, then rebuilds every sheet's circles as decimal texts and has them inspected
 * before the plan is handed out, so one failing sheet costs the whole plan.
 */
#include "export/cutter_plan_task.hpp"

#include <utility>

#include "common/number_text.hpp"

namespace corv {

SvgDecimalRequest sheet_inspection_request(const CutterTile& tile, double gap) {
    SvgDecimalRequest request;
    request.width = plain_decimal_text(tile.width);
    request.height = plain_decimal_text(tile.height);
    request.gap = plain_decimal_text(gap);
    request.density = "100";
    request.stones.reserve(tile.stones.size());
    for (const CutterStone& s : tile.stones)
        request.stones.push_back({plain_decimal_text(s.x), plain_decimal_text(s.y), plain_decimal_text(s.r)});
    return request;
}

std::expected<CutterPlan, std::string> run_cutter_plan_task(const CutterRequest& request) {
    auto plan = plan_cutter_ct01(request);
    if (!plan) return plan;
    // Sheets are checked in plan order and the first failure ends the loop; a plan without tiles
    // is returned as it came.
    for (const CutterTile& tile : plan->tiles) {
        auto inspection = inspect_svg_decimal_r19(sheet_inspection_request(tile, request.gap));
        // An inspection that could not finish passes its own sentence on; only a finished one with
        // pass false names the sheet.
        if (!inspection) return std::unexpected(std::move(inspection.error()));
        if (!inspection->pass)
            return std::unexpected("Template " + std::to_string(tile.number) +
                                   " failed exact serialized circle geometry; original design retained");
    }
    return plan;
}

}  // namespace corv
