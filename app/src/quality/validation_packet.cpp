/*
 * Builds one reply from four checks run in sequence on the same request: an inspection, the
 * diagnostics, and two serialisations that differ in the mirror flag. The first failure ends the
 * run and its sentence is returned, so a packet exists only when all four succeeded. The request
 * is taken by value, read or copied by the earlier steps and moved into the last.
 */
#include "quality/validation_packet.hpp"

#include <cmath>
#include <utility>

#include "common/json.hpp"

#include "common/json_access.hpp"
#include "outline/precision_contract.hpp"
#include "quality/layout_diagnostics.hpp"

namespace corv {

using nlohmann::json;

namespace {

json counts_json(const ConflictCounts& c) {
    json out = json::object();
    out["overlaps"] = c.overlaps;
    out["outside"] = c.outside;
    return out;
}

// The request as the read-only operations take it: never enabled, no contour domain.
PrecisionRequest read_only_copy(const PrecisionRequest& r) {
    // Fields are copied one by one so that paths stay at their default and are not carried along.
    PrecisionRequest copy;
    copy.schema = r.schema;
    copy.algorithm = r.algorithm;
    copy.points = r.points;
    copy.options = r.options;
    copy.enabled = false;
    copy.max_movement_mm = r.max_movement_mm;
    return copy;
}

}  // namespace

std::expected<json, std::string> build_layout_diagnostics70w(PrecisionRequest request, const CancelFlag& cancel) {
    // Points that are missing or not an array count as 0 here, so this limit lets them through and
    // the steps below deal with them.
    const std::size_t count = request.points && request.points->is_array() ? request.points->size() : 0;
    if (count > kMaxValidationPacketStones || request.paths || request.enabled)
        return std::unexpected(std::string("Unsupported read-only validation packet"));

    auto exact = run_precision_operation(read_only_copy(request), "inspect", false, cancel);
    if (!exact) return std::unexpected(std::move(exact.error()));

    auto points = read_diagnostic_points(request.points ? stones_of(*request.points) : StoneSpan{});
    if (!points) return std::unexpected(std::move(points.error()));
    json physical = write_physical_options(request.options);
    const DiagnosticsRequest diagnostics_request{std::string(kLayoutDiagnosticsContract), std::move(*points),
                                                 std::make_shared<const json>(std::move(physical))};
    auto diagnostics = run_layout_diagnostics(diagnostics_request, cancel);
    if (!diagnostics) return std::unexpected(std::move(diagnostics.error()));

    auto normal = run_precision_operation(read_only_copy(request), "serialize", false, cancel);
    if (!normal) return std::unexpected(std::move(normal.error()));
    // Moving is possible only because this is the last use of the request. The guard at the top
    // has already refused paths and enabled, so no read-only copy is needed; a step added after
    // this one would find the request moved from.
    auto mirror = run_precision_operation(std::move(request), "serialize", true, cancel);
    if (!mirror) return std::unexpected(std::move(mirror.error()));

    json counts = json::object();
    counts["legacy"] = counts_json(diagnostics->legacy);
    counts["physical"] = counts_json(diagnostics->physical);
    json packet = json::object();
    packet["schema"] = 1;
    packet["algorithm"] = kValidationPacketAlgorithm;
    packet["diagnostics"] = std::move(counts);
    packet["exact"] = std::move(*exact);
    packet["normal"] = std::move(*normal);
    packet["mirror"] = std::move(*mirror);
    return packet;
}

}  // namespace corv
