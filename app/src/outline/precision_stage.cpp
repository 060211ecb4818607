/*
 * Runs an outline layout through three calls supplied by the caller: an inspection of the stones
 * as placed, the finaliser, and an inspection of what it returned. The three requests share one
 * builder, so they differ only in algorithm tag and points. The outcome starts with the solvers'
 * rings and takes rebuilt ones only after the finaliser's reply has the expected shape and count.
 * Problems end up as prefixed text in the outcome's error, the prefix telling which step failed.
 */
#include "outline/precision_stage.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/physical_settings.hpp"
#include "outline/precision_finalize.hpp"
#include "outline/precision_contract.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// A coordinate of the finaliser's reply as a double (NaN for anything but a number).
double reply_coordinate(const json& point, const char* key) {
    if (!point.is_object()) return NAN;
    const auto it = point.find(key);
    // get<double> throws on a string or null, so the kind is tested first.
    if (it == point.end() || !it->is_number()) return NAN;
    return it->get<double>();
}

// The finaliser's count of stones whose centre changed: its "modified" metric when that is a
// non-negative integer.
std::uint64_t moved_count_of(const json& reply) {
    // Zero can mean that nothing moved or that the reply held no usable count.
    return unsigned_value(member(member(reply, "metrics"), "modified")).value_or(0);
}

std::string with_detail(std::string_view prefix, std::string_view detail) {
    std::string out(prefix);
    out += detail;
    return out;
}

}  // namespace

// The solvers' rings are the fallback result, so every early exit of the stage still returns a
// full layout.
PrecisionOutcome precision_not_attempted(const OutlineAccumulator& acc) {
    PrecisionOutcome out;
    out.final_rings = acc.rings;
    return out;
}

json outline_precision_request(std::string_view algorithm, const json& points, const OutlineLayoutInput& input) {
    json options = write_physical_options(
        FramePhysical{input.frame_width, input.frame_height, input.diameter, input.hole_extra, input.gap, input.density});
    json request = json::object();
    request["schema"] = std::uint64_t{1};
    request["algorithm"] = std::string(algorithm);
    request["points"] = points;
    request["options"] = std::move(options);
    request["enabled"] = true;
    request["maxMovementMM"] = kDefaultMaxMovementMM;
    // Null reads as no contour domain.
    request["paths"] = nullptr;
    return request;
}

PrecisionOutcome run_outline_precision_stage(const PrecisionCalls& calls, const OutlineAccumulator& acc,
                                             const OutlineLayoutInput& input) {
    PrecisionOutcome out = precision_not_attempted(acc);
    out.attempted = true;
    // One array feeds both the first inspection and the finaliser, so both see the same stones in
    // the same order.
    const json stones(acc.stones);

    // Inspection of the stones as placed; its failure does not keep the finaliser from running.
    if (auto request = calls.read(outline_precision_request(kPrecisionAlgorithm, stones, input)); !request) {
        out.error = with_detail("pre_inspect_req_err: ", request.error());
    } else if (auto reply = calls.inspect(std::move(*request), input.cancel); !reply) {
        out.error = with_detail("pre_inspect_err: ", reply.error());
    } else if (reply->is_object() && reply->contains("pass") && (*reply)["pass"].is_boolean()) {
        // A reply without a boolean "pass" leaves pre_pass at its initial value and records no
        // error.
        out.pre_pass = (*reply)["pass"].get<bool>();
    }

    // Replaces any error text from the first inspection and returns a copy of the outcome, whose
    // rings are still the solvers'. A moved count already read stays in it.
    const auto refuse = [&](std::string text) {
        out.error = std::move(text);
        out.finalised = false;
        out.post_pass = false;
        return out;
    };

    auto request = calls.read(outline_precision_request(kGridFinalizationAlgorithm, stones, input));
    if (!request) return refuse(with_detail("finalizer_req_err: ", request.error()));
    auto reply = calls.finalize(std::move(*request), input.cancel);
    if (!reply) return refuse(with_detail("finalizer_err: ", reply.error()));
    out.moved_count = moved_count_of(*reply);
    if (!reply->is_object() || !reply->contains("points")) return refuse("finalizer_missing_points");
    const json& points = (*reply)["points"];
    if (!points.is_array()) return refuse("finalizer_points_not_array");
    // The points come back as one flat list matched to rings by position alone, so a missing or
    // extra one would shift the stones after it into the wrong ring.
    if (points.size() != acc.stones.size()) {
        return refuse("finalizer_count_mismatch: " + std::to_string(points.size()) + " vs " +
                      std::to_string(acc.stones.size()));
    }

    // The rings again, from the finalised positions on the 0.0001 mm grid.
    std::vector<std::vector<OutlinePoint>> rebuilt;
    rebuilt.reserve(acc.rings.size());
    std::size_t next = 0;
    // `next` runs on across rings: with rings of 3 and 2 stones, the first takes points 0 to 2 and
    // the second 3 and 4.
    for (const std::vector<OutlinePoint>& ring : acc.rings) {
        std::vector<OutlinePoint> r;
        r.reserve(ring.size());
        for (std::size_t k = 0; k < ring.size() && next < points.size(); ++k, ++next) {
            const json& p = points[next];
            r.push_back({round_to_4_decimals(reply_coordinate(p, "x")), round_to_4_decimals(reply_coordinate(p, "y"))});
        }
        rebuilt.push_back(std::move(r));
    }
    // From here a failed closing inspection no longer brings the old rings back: the outcome stays
    // finalised with post_pass false.
    out.finalised = true;
    out.final_rings = std::move(rebuilt);

    // The inspection gets the reply's points themselves, not the rounded coordinates in the rings.
    auto after = calls.read(outline_precision_request(kPrecisionAlgorithm, points, input));
    if (!after) {
        out.error = with_detail("post_inspect_req_err: ", after.error());
        out.post_pass = false;
        return out;
    }
    auto inspected = calls.inspect(std::move(*after), input.cancel);
    if (!inspected) {
        out.error = with_detail("post_inspect_err: ", inspected.error());
        out.post_pass = false;
        return out;
    }
    if (!inspected->is_object() || !inspected->contains("pass") || !(*inspected)["pass"].is_boolean()) {
        out.error = "post_inspect_missing_pass_bool";
        out.post_pass = false;
        return out;
    }
    // Set only once a verdict was read, which separates a layout that failed inspection from an
    // inspection that gave no answer. Error text from the first inspection may still be present.
    out.post_inspected = true;
    out.post_pass = (*inspected)["pass"].get<bool>();
    return out;
}

}  // namespace corv
