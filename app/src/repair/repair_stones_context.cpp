/*
 * Prepares JSON stones for the exact edit checks and supplies the index and list helpers that an
 * edit of selected stones needs. In build_repair_stones_context one hole radius is read from the
 * settings first, given to each stone as it is parsed, and the resulting points are handed with
 * the physical settings to run_edit_checks. The first failure ends the work and its text is passed
 * up unchanged. The list helpers read stones by index without reporting errors, so their indices
 * have to be in range beforehand, which is what check_stone_selection establishes for a selection.
 */
#include "repair/repair_stones_context.hpp"

#include <cmath>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/stone_protection.hpp"
#include "repair/repair_stones_settings.hpp"

namespace corv {
namespace repair_context_steps {
namespace {

using nlohmann::json;

}  // namespace
}  // namespace repair_context_steps

using namespace repair_context_steps;

std::expected<double, std::string> check_repair_coordinate(double value) {
    // The comparison is negated so that NaN, which compares false with everything, is refused
    // along with infinities. The bound is inclusive on both sides: 1200 and -1200 pass.
    if (!(std::fabs(value) <= kMaxRepairCoordinate)) return fail("Invalid native Repair Stones coordinate");
    return value;
}

std::expected<EditStone, std::string> read_repair_stone(const json& stone, double radius) {
    const json* x = member(stone, "x");
    if (x == nullptr || !x->is_number()) return fail("Missing native x");
    auto checked_x = check_repair_coordinate(x->get<double>());
    if (!checked_x) return std::unexpected(std::move(checked_x.error()));
    const json* y = member(stone, "y");
    if (y == nullptr || !y->is_number()) return fail("Missing native y");
    auto checked_y = check_repair_coordinate(y->get<double>());
    if (!checked_y) return std::unexpected(std::move(checked_y.error()));
    return EditStone{*checked_x, *checked_y, radius};
}

std::expected<void, std::string> check_stone_selection(std::size_t stone_count, std::span<const std::uint64_t> indices) {
    if (indices.empty() || indices.size() > kMaxRepairSelection) return fail(kRepairSelectionSentence);
    std::unordered_set<std::uint64_t> seen;
    for (const std::uint64_t index : indices) {
        // The range test runs first, so an index beyond the list is never inserted. insert reports
        // false for a value already present, so {3, 3} fails even when stone 3 exists.
        if (index >= stone_count || !seen.insert(index).second) return fail(kRepairSelectionSentence);
    }
    return {};
}

std::vector<std::uint64_t> collect_unselected_indices(std::uint64_t first, std::uint64_t end,
                                                      const std::unordered_set<std::uint64_t>& selected) {
    std::vector<std::uint64_t> out;
    // The range is half-open and the result ascends: first 2, end 6 and selected {3} give 2, 4, 5.
    // When first is not below end the result is empty.
    for (std::uint64_t i = first; i < end; ++i) {
        if (!selected.contains(i)) out.push_back(i);
    }
    return out;
}

json collect_edited_stones(std::span<const std::uint64_t> indices, const std::map<std::uint64_t, json>& replacements,
                           const json& stones) {
    json out = json::array();
    for (const std::uint64_t index : indices) {
        const auto replacement = replacements.find(index);
        // Replacements are looked up by stone index, not by position in the selection. The output
        // keeps the order of the indices.
        out.push_back(replacement != replacements.end() ? replacement->second : stones.at(index));
    }
    return out;
}

json build_even_points(std::span<const std::uint64_t> indices, const json& stones, double radius) {
    json out = json::array();
    for (const std::uint64_t index : indices) {
        const json& stone = stones.at(index);
        out.push_back(json{{"i", index},
                           {"x", member_or_null(stone, "x")},
                           {"y", member_or_null(stone, "y")},
                           {"radius", finite_or_null(radius)},
                           {"locked", stone_has_protection_flag(stone)}});
    }
    return out;
}

std::expected<json, std::string> build_repair_stones_context(const json& stones, const json& settings,
                                                             const CancelFlag& cancel) {
    auto radius = read_stone_hole_settings(settings);
    if (!radius) return std::unexpected(std::move(radius.error()));
    EditCheckRequest request;
    request.schema = 1;
    request.algorithm = std::string(kEditCheckAlgorithm);
    // Anything but an array leaves the request without points, yet the settings are still read and
    // the checks still run.
    if (stones.is_array()) {
        request.points.reserve(stones.size());
        for (const json& stone : stones) {
            auto point = read_repair_stone(stone, *radius);
            if (!point) return std::unexpected(std::move(point.error()));
            request.points.push_back(*point);
        }
    }
    request.ignore.reserve(request.points.size());
    request.changes.reserve(request.points.size());
    // Each stone is ignored at its own index and brought back as a change with the same index. The
    // two lists must stay parallel to points: two stones give ignore {0, 1} and changes for 0 and
    // 1.
    for (std::size_t i = 0; i < request.points.size(); ++i) {
        request.ignore.push_back(i);
        request.changes.push_back(EditChange{static_cast<std::int64_t>(i), request.points[i]});
    }
    // Read after the stones, so a bad stone is reported before a missing gap or an unusable width.
    auto options = read_edit_physical_settings(settings);
    if (!options) return std::unexpected(std::move(options.error()));
    request.options = *options;
    return run_edit_checks(request, cancel);
}

}  // namespace corv
