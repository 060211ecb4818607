/*
 * Runs the mixed-size check on a layout, judges its report and fills the lists a preview reply
 * carries. The functions share no state: a caller can hand the report of the first, with its stone
 * count, to mixed_report_covers.
 */
#include "owned/mixed_hole_check.hpp"

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/stone_protection.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "spacing/radius_request.hpp"

namespace corv {

using nlohmann::json;

std::expected<json, std::string> inspect_mixed_layout(const json& options, const json& stones, const json& model,
                                                      const CancelFlag& cancel, std::string_view refused) {
    auto read = read_mixed_inspect_request(stones, options, model);
    if (!read) return fail(refused);
    return run_mixed_size_validation(*read, cancel);
}

void put_mixed_preview_lists(json& reply, const json& layers, const std::vector<double>& radii) {
    json visible = json::array();
    json palette = json::array();
    if (layers.is_array()) {
        // Both lists get one entry per layer, even for a layer without a colour, so an index means
        // the same layer in each.
        for (const json& layer : layers) {
            visible.push_back(layer_is_explicitly_shown(layer));
            palette.push_back(member_or_null(layer, "color"));
        }
    }
    json radius_list = json::array();
    for (const double r : radii) radius_list.push_back(finite_or_null(r));
    reply["visible"] = std::move(visible);
    reply["palette"] = std::move(palette);
    reply["radii"] = std::move(radius_list);
}

bool mixed_report_covers(const json& report, std::size_t stones) {
    const json* pass = member(report, "pass");
    const auto checked = unsigned_value(member(report, "checked"));
    // A true "pass" alone is not enough: a report that checked 9 of 10 stones is refused, as is
    // one without a readable "checked".
    return is_true_boolean(pass) && checked && *checked == stones;
}

}  // namespace corv
