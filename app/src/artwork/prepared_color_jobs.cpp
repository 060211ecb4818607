/*
 * Runs the colour analysis and the final colour policies for sources kept in a
 * PreparedSourceRegistry, and shapes the JSON around those steps. The original-colour job holds
 * the registry lock from lookup to reply, because for that time the source's pixels and mask are
 * moved out of it. The configured job locks just long enough to take the attributed layout, then
 * runs the policies on its own copy of the data with the lock released. Both jobs test
 * cancellation and age once more after the work, so a late result is dropped in favour of a
 * failure.
 */
#include "artwork/prepared_color_jobs.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "color/color_policies.hpp"
#include "common/color_text.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// A byte that is not a hexadecimal digit counts as 0.
int hex_digit(char c) { return std::max(hex_digit_value(c), 0); }

// JSON has no NaN or infinity, so a bad coordinate turns into null while its point stays in the
// list and keeps its position.
json write_report_points(const std::vector<PlanePoint>& points) {
    json out = json::array();
    for (const PlanePoint& p : points) out.push_back({{"x", finite_or_null(p.x)}, {"y", finite_or_null(p.y)}});
    return out;
}

}  // namespace

json serialize_prepared_layout_report(const FilledResult& result) {
    json trace = json::array();
    for (const TraceSnapshot& t : result.trace) trace.push_back({{"name", t.name}, {"points", write_report_points(t.points)}});
    return json{{"schema", result.schema},
                {"jobId", result.job_id},
                {"kernel", result.kernel},
                {"points", write_report_points(result.points)},
                {"candidateTests", result.candidate_tests},
                {"relaxations", result.relaxations},
                {"repairAdded", result.repair_added},
                {"cleanup", result.cleanup},
                {"nativeMs", finite_or_null(result.native_ms)},
                {"trace", std::move(trace)}};
}

// Takes both buffers by value so the caller has to give them up; the moves hand over the storage
// without copying pixels.
void restore_color_request_buffers(ColorAnalysisRequest& request, ByteBuffer rgba,
                                   std::vector<std::uint8_t> mask) {
    request.rgba = std::move(rgba);
    request.mask = std::move(mask);
}

// A text of any other length than 7 gives 0, and the leading character is not looked at. For
// "#ff8000" the bytes are 255, 128 and 0, so the result is 0 + (91.5456 + 54.213) = 145.7586. The
// brackets fix the order of the floating-point additions; regrouping them can change the last bit.
double source_hex_luma(std::string_view hex) {
    if (hex.size() != 7) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<double>(hex_digit(hex[i]) * 16 + hex_digit(hex[i + 1])); };
    return (byte(5) * 0.0722) + ((byte(3) * 0.7152) + (byte(1) * 0.2126));
}

// Output i belongs to input i: a value without a colour yields a null entry and is not skipped, so
// callers can pair the two lists by index.
std::vector<json> collect_color_members(const std::vector<json>& values) {
    std::vector<json> out;
    out.reserve(values.size());
    for (const json& v : values) out.push_back(member_or_null(v, "color"));
    return out;
}

// Keeps one output per input in the same order. Other members of the input are dropped, and a
// colour already present is replaced by 0.
std::vector<json> encode_prepared_points_xy(const std::vector<json>& values) {
    std::vector<json> out;
    out.reserve(values.size());
    for (const json& v : values)
        out.push_back({{"x", member_or_null(v, "x")}, {"y", member_or_null(v, "y")}, {"color", 0}, {"placementRole", "packed"}});
    return out;
}

std::expected<json, std::string> run_prepared_original_job(PreparedSourceRegistry& registry, std::uint64_t handle,
                                                           const Identity& identity, OriginalColorRequest request) {
    // The guard lives until the function returns. Another thread must not see the source while its
    // buffers are lent out below.
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    PreparedSourceTable& table = registry.table;
    auto found = find_prepared_source(table, handle, identity);
    if (!found) return std::unexpected(std::move(found.error()));
    PreparedSource& source = **found;
    if (!source.preparation) return fail("Missing original-color source domain");
    const PreparedSourceData& domain = *source.preparation;
    const json& profile = identity.dependencies ? member_or_null(*identity.dependencies, "mathProfile") : member_or_null(json(), "");
    // A missing or non-text profile becomes an empty text, which the comparison below then demands
    // of the request as well.
    const std::string expected_profile = profile.is_string() ? profile.get<std::string>() : std::string();
    // Exact comparisons: a frame that differs in its last bit is another frame.
    if (!request.rgba.empty() || request.width != domain.width || request.height != domain.height ||
        request.options.width != domain.physical.width || request.options.height != domain.physical.height ||
        request.options.diameter != domain.physical.diameter || request.math_profile != expected_profile)
        return fail("Retained Original color source/physical/profile mismatch or duplicate pixels");

    // The mask is set aside in a local and the pixels go into the request, so the analysis gets
    // the pixels without a copy. Both members are then reset to a plain empty state, since a
    // moved-from vector is merely valid but unspecified.
    ColorAnalysisRequest& retained = source.color.request;
    std::vector<std::uint8_t> mask = std::move(retained.mask);
    retained.mask = {};
    request.rgba = std::move(retained.rgba);
    retained.rgba = {};
    std::expected<json, std::string> reply;
    try {
        reply = analyze_original_colors(request, source.cancel);
    } catch (...) {
        // An exception must not leave the source without its pixels, or later jobs on the same
        // handle would find it empty. The buffers go back first, then the exception travels on.
        restore_color_request_buffers(retained, std::move(request.rgba), std::move(mask));
        throw;
    }
    // Runs before the reply is examined, so a failed analysis also gives the buffers back.
    restore_color_request_buffers(retained, std::move(request.rgba), std::move(mask));
    if (!reply) return reply;
    // An age equal to the expiry already counts as expired.
    if (is_cancelled(source.cancel) || table.clock() - source.created >= table.expiry)
        return fail("Retained Original color job cancelled or expired");
    return reply;
}

std::expected<json, std::string> apply_configured_color_policies(json layout, const std::string& math_profile,
                                                                const json& physical, const json& settings,
                                                                bool enabled57b, bool enabled60, CancelFlag cancel) {
    FinalColorPolicyRequest policy;
    policy.schema = 1;
    policy.algorithm = "final-color-policies70z-v1";
    policy.mathProfile = math_profile;
    policy.mode = "configured";
    policy.layout = std::make_unique<json>(std::move(layout));
    policy.physical = std::make_unique<json>(physical);
    policy.settings = std::make_unique<json>(settings);
    policy.enabled57b = enabled57b;
    policy.enabled60 = enabled60;
    policy.color58 = false;
    return apply_color_policies70z(std::move(policy), std::move(cancel));
}

std::expected<json, std::string> run_prepared_configured_job(PreparedSourceRegistry& registry, std::uint64_t handle,
                                                             const Identity& identity, const json& result,
                                                             const PreparedJobRecord& job, const MonotonicClock& now) {
    json attributed;
    {
        // This block bounds the lock: the guard is released at its closing brace, before the slow
        // policy step.
        auto guard = registry.mutex.lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        auto alive = check_prepared_source_alive(registry.table, handle, identity, result);
        if (!alive) return std::unexpected(std::move(alive.error()));
        attributed = std::move(*alive);
    }
    // Stays null when the attributed value is no object or has no "result"; the policies then
    // receive that null as their layout.
    json layout;
    if (attributed.is_object()) {
        if (auto it = attributed.find("result"); it != attributed.end()) layout = std::move(*it);
    }
    auto output = apply_configured_color_policies(std::move(layout), job.math_profile, job.options, job.settings,
                                                  job.policy.enabled57b, job.policy.enabled60, job.cancel);
    if (!output) return std::unexpected(std::move(output.error()));
    // Setting a text key on an array or a number would throw, so a value that is no object is
    // replaced by an empty one first.
    if (!attributed.is_object()) attributed = json::object();
    attributed["result"] = std::move(*output);
    if (is_cancelled(job.cancel) || now() - job.started >= kPreparedFinalColorJobLimit)
        return fail("Prepared final-color job cancelled or expired");
    return attributed;
}

}  // namespace corv
