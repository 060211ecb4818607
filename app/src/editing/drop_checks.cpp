/*
 * Judges whether a set of changes can stand together, by running them one by one through
 * check_each against the context's stones and then against an index of the changes accepted before
 * them. The public checks differ in how they prepare the changes: as given, built from bare
 * centres, moved home or translated. One DropWorkCounter runs through a whole call, so the
 * neighbour budget covers the set and not each change. A change that does not fit ends the loop
 * with false, while cancellation, limits and arithmetic trouble come back as error text.
 */
#include "editing/drop_checks.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "common/json.hpp"

#include "common/json_access.hpp"
#include "common/safe_hypot.hpp"

namespace corv {

using nlohmann::json;

namespace {

// The accepted change as later changes of the same call meet it: the copy the caller gave, never
// rounded. The page keeps the numbers it sent, so a later change is judged against those; a caller
// that keeps its stones on the grid passes them already rounded (judged_drop_change).
IndexedStone indexed_copy(const json& change) {
    // NAN only stands in for a coordinate that is_drop_inside_frame would already have refused,
    // since check_each indexes a change after that test has passed.
    return IndexedStone{finite_number_member(change, "x").value_or(NAN), finite_number_member(change, "y").value_or(NAN),
                        drop_record_id(change)};
}

// The shared loop of the selection and translated checks: frame, context, then earlier changes.
std::expected<bool, std::string> check_each(const OrdinaryDropContext& context, std::span<const json> changes,
                                            DropWorkCounter& work) {
    // The cell must be set before the first insertion, and to the same pitch as context.index,
    // because the clearance test measures its search reach in pitches.
    DropStoneIndex accepted;
    accepted.cell = context.pitch;
    const bool several = changes.size() > 1;
    for (const json& change : changes) {
        if (is_cancelled(context.cancel)) return std::unexpected(std::string(kDropCancelledText));
        if (!is_drop_inside_frame(context, change)) return false;
        auto clear = check_stone_clearance(context, change, context.index, work);
        if (!clear) return std::unexpected(std::move(clear.error()));
        if (!*clear) return false;
        // With one change there is no earlier one to meet, so the second test and the index are
        // skipped.
        if (!several) continue;
        clear = check_stone_clearance(context, change, accepted, work);
        if (!clear) return std::unexpected(std::move(clear.error()));
        if (!*clear) return false;
        // Inserted only after its own tests, otherwise a change would meet itself at distance zero
        // and be refused.
        insert_indexed_stone(accepted, indexed_copy(change));
    }
    return true;
}

}  // namespace

std::expected<bool, std::string> check_drop_selection(const OrdinaryDropContext& context,
                                                      std::span<const json> changes, DropWorkCounter* work) {
    if (is_cancelled(context.cancel)) return std::unexpected(std::string(kDropCancelledText));
    if (changes.size() > kMaxDropChanges) return std::unexpected(std::string(kDropSelectionLimitText));
    DropWorkCounter counter;
    auto result = check_each(context, changes, counter);
    // The counts are handed over for a false answer or a failure inside the loop too, but the two
    // early returns above leave the caller's counter untouched.
    if (work != nullptr) *work = counter;
    return result;
}

// With a diameter of 2.8, zoom 4 gives 8 / 4 = 2, capped at 1.4; zoom 8 gives 1.0; zoom 20 gives
// 0.4, raised to 0.7.
double drop_snap_radius(double diameter, double zoom) {
    return std::max(0.25 * diameter, std::min(0.5 * diameter, 8.0 / std::max(zoom, 0.15)));
}

std::vector<json> place_changes_at_home(std::span<const json> changes) {
    std::vector<json> out;
    out.reserve(changes.size());
    for (const json& change : changes) {
        json copy = change.is_object() ? change : json::object();
        // For a non-object the iterator is end(), which the tests below turn into null
        // coordinates.
        const auto home_x = change.is_object() ? change.find("homeX") : change.end();
        const auto home_y = change.is_object() ? change.find("homeY") : change.end();
        copy["x"] = home_x != change.end() ? *home_x : json(nullptr);
        copy["y"] = home_y != change.end() ? *home_y : json(nullptr);
        out.push_back(std::move(copy));
    }
    return out;
}

std::expected<json, std::string> propose_drop_home(const OrdinaryDropContext& context, std::span<const json> changes,
                                                   double zoom) {
    if (is_cancelled(context.cancel)) return std::unexpected(std::string(kDropCancelledText));
    if (!std::isfinite(zoom) || zoom < 0 || zoom > kMaxDropZoom) {
        return std::unexpected(std::string(kUnsupportedDropZoomText));
    }
    if (changes.empty()) return json(nullptr);
    const double radius = drop_snap_radius(context.settings.diameter, zoom);
    for (const json& change : changes) {
        // All four members are proved finite numbers here, which the unchecked reads in offset_of
        // rely on.
        if (!finite_number_member(change, "homeX") || !finite_number_member(change, "homeY") || !finite_number_member(change, "x") ||
            !finite_number_member(change, "y")) {
            return json(nullptr);
        }
    }
    const auto offset_of = [](const json& change) {
        return std::pair{change["homeX"].get<double>() - change["x"].get<double>(),
                         change["homeY"].get<double>() - change["y"].get<double>()};
    };
    const auto [ox, oy] = offset_of(changes.front());
    // Only the first offset is measured against the radius; the loop below ties the others to it.
    // The negated comparison also refuses NaN.
    if (!(safe_hypot(ox, oy) <= radius + 1e-9)) return json(nullptr);
    for (const json& change : changes) {
        const auto [dx, dy] = offset_of(change);
        // Each offset is compared with the first, not with its predecessor, so small differences
        // cannot add up along the group.
        if (!(std::fabs(dx - ox) <= 1e-7) || !(std::fabs(dy - oy) <= 1e-7)) return json(nullptr);
    }
    std::vector<json> home = place_changes_at_home(changes);
    auto fits = check_drop_selection(context, home);
    if (!fits) return std::unexpected(std::move(fits.error()));
    if (!*fits) return json(nullptr);
    return json{{"kind", "home"},
                {"changes", std::move(home)},
                {"offset", {{"x", finite_or_null(ox)}, {"y", finite_or_null(oy)}}},
                {"radius", finite_or_null(radius)}};
}

std::expected<bool, std::string> check_drop_points(const OrdinaryDropContext& context,
                                                   std::span<const std::pair<double, double>> centres) {
    std::vector<json> changes;
    changes.reserve(centres.size());
    for (const auto& [x, y] : centres) changes.push_back(json{{"x", finite_or_null(x)}, {"y", finite_or_null(y)}});
    return check_drop_selection(context, changes);
}

std::expected<bool, std::string> check_translated_drop(const OrdinaryDropContext& context,
                                                       std::span<const json> changes, double dx, double dy) {
    if (is_cancelled(context.cancel)) return std::unexpected(std::string(kDropCancelledText));
    // The copies keep their other members, so indexed_copy still finds what drop_record_id reads
    // from a change.
    std::vector<json> moved;
    moved.reserve(changes.size());
    for (const json& change : changes) {
        json copy = change.is_object() ? change : json::object();
        // A group one pitch apart moved off the grid would otherwise be refused whenever a later
        // stone rounds towards an earlier one, although as kept the two stand a pitch apart.
        const double x = judged_drop_coordinate(context, finite_number_member(change, "x").value_or(NAN) + dx);
        const double y = judged_drop_coordinate(context, finite_number_member(change, "y").value_or(NAN) + dy);
        copy["x"] = finite_or_null(x);
        copy["y"] = finite_or_null(y);
        moved.push_back(std::move(copy));
    }
    DropWorkCounter work;
    return check_each(context, moved, work);
}

}  // namespace corv
