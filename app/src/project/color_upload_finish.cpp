/*
 * Turns a completed upload into a finished colour job: its bytes are parsed into one of three
 * request types, the matching operation runs, and the result goes into an envelope. The first
 * error text ends the job and is returned as it stands. The cancel flag is polled between the
 * steps and also handed to the operations, so a cancelled job gives an error even when its result
 * was already computed.
 */
#include "project/color_upload_finish.hpp"

#include <chrono>
#include <cmath>
#include <string_view>
#include <variant>

#include "color/source_color_analysis.hpp"
#include "color/color_pipeline.hpp"
#include "color/color_policies.hpp"
#include "color/configured_color.hpp"
#include "color/original_colors.hpp"
#include "common/elapsed_time.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/project_formats.hpp"
#include "jobs/color_analysis_dependencies.hpp"
#include "jobs/color_uploads.hpp"
#include "project/color_upload_request.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr std::string_view kConfiguredCancelled = "Native configured colors cancelled";

std::expected<json, std::string> run_analysis(AnalysisRequest& r, const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kCombinedColorCancelled);
    if (r.schema != 1 || r.algorithm != "standalone-source-analysis70z-v1")
        return fail("Unsupported standalone source-analysis contract");
    const ColorOptions& o = r.options;
    // The hole must fit the piece both ways: diameter 3 with 0.5 extra makes 3.5, so a width of 3
    // is refused.
    const double hole = o.diameter + o.hole_extra;
    // `white` has no range here, only the finite check; the comparisons bound the other values.
    const bool physical = std::isfinite(o.width) && std::isfinite(o.height) && std::isfinite(o.diameter) &&
                          std::isfinite(o.hole_extra) && std::isfinite(o.white) && hole <= o.width && o.width <= 600 &&
                          hole <= o.height && o.height <= 600 && o.diameter >= 0.8 && o.diameter <= 12 &&
                          o.hole_extra >= 0 && o.hole_extra <= 2;
    if (!physical) return fail("Unsupported standalone analysis physical settings");
    return analyze_request_source_colors(r, cancel);
}

// Consumes the request: `r.source` is moved into the configuring step, so whatever the policies
// need from it is copied out first.
std::expected<json, std::string> run_configured(ConfiguredColorRequest& r, const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kConfiguredCancelled);
    if (r.schema != 1 || r.algorithm != kConfiguredSourceColorAlgorithm || r.source.schema != 1 ||
        r.source.algorithm != "source-color-assignment70z-v1")
        return fail("Unsupported configured source-color contract");
    if (r.color58) return fail(kColor58Disabled);
    const json settings = r.source.settings ? *r.source.settings : json();
    const std::string math_profile = r.source.math_profile;
    json physical = write_physical_json(r.source.options);
    physical["gap"] = finite_or_null(r.source.gap);

    json output;
    // In single mode the supplied result, or null when there is none, goes straight to the
    // policies and the three vote and label entries stay null. Absent settings are a null value,
    // fail the object test and take the other branch.
    if (settings.is_object() && settings.contains("mode") && settings["mode"] == "single") {
        output = {{"result", r.source.result ? *r.source.result : json()},
                  {"placementVotes", nullptr},
                  {"colorVotes", nullptr},
                  {"regionLabels", nullptr}};
    } else {
        auto configured = configure_source_colors(std::move(r.source), cancel);
        if (!configured) return configured;
        output = std::move(*configured);
    }
    if (is_cancelled(cancel)) return fail(kConfiguredCancelled);
    // The layout is moved out rather than copied; the entry is held at null until the policies'
    // answer replaces it.
    json layout = std::move(output["result"]);
    output["result"] = nullptr;
    FinalColorPolicyRequest policy;
    policy.algorithm = "final-color-policies70z-v1";
    policy.mathProfile = math_profile;
    policy.mode = "configured";
    policy.layout = std::make_unique<json>(std::move(layout));
    policy.physical = std::make_unique<json>(std::move(physical));
    policy.settings = std::make_unique<json>(settings);
    policy.schema = 1;
    policy.enabled57b = r.enabled57b;
    policy.enabled60 = r.enabled60;
    policy.color58 = false;
    auto applied = apply_color_policies70z(std::move(policy), cancel);
    if (!applied) return applied;
    output["result"] = std::move(*applied);
    if (is_cancelled(cancel)) return fail(kConfiguredCancelled);
    return output;
}

}  // namespace

std::expected<json, std::string> finish_color_upload(PendingUpload upload, const CancelFlag& cancel,
                                                     const MonotonicClock& now) {
    if (is_cancelled(cancel)) return fail(kColorsCancelled);
    if (upload_expired(upload, now ? now() : std::chrono::steady_clock::now()))
        return fail(kUploadExpired);
    if (upload.bytes.size() != upload.declared_total) return fail("Incomplete native color upload");
    // Declared outside the block so that the request outlives the received bytes, which are freed
    // at the closing brace, before the operation allocates its own memory.
    std::expected<ColorJobRequest, std::string> request;
    {
        const ByteBuffer received = std::move(upload.bytes);
        request = read_color_job_document(
            std::string_view(reinterpret_cast<const char*>(received.data()), received.size()));
    }
    if (!request) return std::unexpected(std::move(request.error()));
    if (is_cancelled(cancel)) return fail(kColorsCancelled);
    // Timing starts after parsing, so `nativeMS` covers the operation but not the reading of the
    // document.
    const auto started = std::chrono::steady_clock::now();
    std::expected<json, std::string> result;
    std::string_view operation;
    if (auto* original = std::get_if<OriginalColorRequest>(&*request)) {
        operation = "original";
        result = analyze_original_colors(*original, cancel);
    } else if (auto* analysis = std::get_if<AnalysisRequest>(&*request)) {
        operation = "analysis";
        result = run_analysis(*analysis, cancel);
    } else {
        operation = "configured";
        // With the other two types ruled out, `std::get` takes the remaining one; another
        // alternative in the variant would need its own branch, or this would throw.
        result = run_configured(std::get<ConfiguredColorRequest>(*request), cancel);
    }
    if (!result) return result;
    if (is_cancelled(cancel)) return fail(kColorsCancelled);
    return json{{"schema", 1},
                {"transport", kColorUploadTransport},
                {"operation", operation},
                {"result", std::move(*result)},
                {"nativeMS", elapsed_ms(started)}};
}

}  // namespace corv
