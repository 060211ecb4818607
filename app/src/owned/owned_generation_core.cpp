#include "owned/owned_generation_core.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "common/json.hpp"

#include "artwork/source_preparation.hpp"
#include "color/color_math_profile.hpp"
#include "color/color_math_selftest.hpp"
#include "common/elapsed_time.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/project_formats.hpp"
#include "common/scoped_workers.hpp"
#include "document/default_project_options.hpp"
#include "owned/owned_source_frame.hpp"
#include "project/source_settings.hpp"

namespace corv {
namespace {

using nlohmann::json;
using GenerationClock = std::chrono::steady_clock;

constexpr std::string_view kPendingAuto = "pendingAuto147";

// (whole seconds + nanoseconds / 1e9) x 1000 of a monotonic duration.
// A member that is a number of any kind, as a double; 0 otherwise.
double number_or_zero(const json& object, std::string_view key) {
    const json value = member_or_null(object, key);
    return value.is_number() ? value.get<double>() : 0.0;
}

std::optional<std::string_view> options_mode(const json& options) {
    if (!options.is_object()) return std::nullopt;
    const auto it = options.find("mode");
    if (it == options.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

json shared_or_empty_array(const SharedJson& value) { return value ? *value : json::array(); }

// The preservation step both routes end with: the workflow request, the engine's result carried
// through the manual workflow, and the time it took.
struct Preserved {
    json result;
    double workflow_ms = 0;
};

// The project's stones as the workflow is lent them, or nullptr when they are not an array.
SharedJson lent_stones(const GenerationRun& run) {
    return run.context.stones && run.context.stones->is_array() ? run.context.stones : nullptr;
}

// `read_ahead`: what the engines' previous_stones_ahead read of the lent stones, or nullptr;
// `written`: what the engine wrote into the result's stones, or nullptr.
std::expected<Preserved, std::string> preserve_manual_work(const GenerationRun& run, const GenerationEngines& engines,
                                                           json engine_result, json new_settings,
                                                           std::shared_ptr<PreviousStonesAhead> read_ahead = nullptr,
                                                           std::shared_ptr<const WrittenStones> written = nullptr) {
    const auto start = GenerationClock::now();
    const json& options = shared_or_null(run.context.options);
    // The project's stones stay with the job: the workflow reads them where they are (an empty array
    // stands in for them in the request), so that neither a copy of them nor its release is paid here.
    SharedJson lent = lent_stones(run);
    json core = {
        {"schema", 1},
        {"algorithm", "manual59-preserve70w-v1"},
        {"result", std::move(engine_result)},
        {"oldPoints", lent ? json::array() : shared_or_empty_array(run.context.stones)},
        {"oldLayers", shared_or_empty_array(run.context.layers)},
        {"cfg", new_settings},
        {"oldCfg", shared_or_null(run.context.color_settings)},
        {"options", copied_members(options, {"width", "height", "diameter", "holeExtra", "gap", "density"})},
        {"sameSource", true},
    };
    json workflow = {
        {"schema", 1},
        {"algorithm", "manual70w-workflow-v1"},
        {"core", std::move(core)},
        {"currentCfg", std::move(new_settings)},
        {"cap", 8},
        {"hasText", false},
        {"prepared", json::array()},
    };
    if (!engines.manual_workflow) return fail(std::string(kEngineUnavailable));
    auto preserved = engines.manual_workflow(std::move(workflow), std::move(lent), std::move(read_ahead),
                                             std::move(written), run.cancel);
    if (!preserved) return std::unexpected(std::move(preserved.error()));
    // The annotations below are members of the result object; anything else is not a result.
    if (!preserved->is_object()) return fail("Unsupported native retained preservation contract");
    return Preserved{std::move(*preserved), elapsed_ms(start)};
}

std::expected<json, std::string> run_filled_route(GenerationRun& run, const GenerationEngines& engines,
                                                  GenerationClock::time_point call_start) {
    const auto& profile = run.context.color_math_profile;
    if (profile && *profile != kRoundedStaticProfile) {
        return fail("Saved color profile belongs to a different generation route; layout retained");
    }
    json settings = shared_or_null(run.context.color_settings);
    if (settings.is_object()) settings.erase(std::string(kPendingAuto));
    if (is_cancelled(run.cancel)) return fail("Native NextGen V4 generation cancelled");
    const json foreground = member_or_null(settings, "foreground70d");
    const bool artwork = !(foreground.is_string() && foreground.get_ref<const std::string&>() == "stencil");

    // The source stage: cancellation, validation and the raster stages, timed together. What the
    // engine wrote into its result's stones goes with the result to the workflow, which then need
    // not read every new stone's members for the same values.
    auto written = std::make_shared<WrittenStones>();
    const auto generate = [&]() -> std::expected<json, std::string> {
        auto prepared = prepare_source_preview70y(run.source, artwork, run.cancel);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        if (!engines.filled) return fail(std::string(kEngineUnavailable));
        return engines.filled(FilledEngineCall{run.source, prepared->mask, settings, run.job, run.cancel,
                                               prepared->native_ms, run.final_inspection, written.get()});
    };
    // The workflow's reading of the project's stones needs those stones alone (nothing changes them
    // while the job holds them), so it runs on a worker beside the source stage and the engine,
    // whose stages use at most eight workers: on a machine with more processors the read leaves the
    // road, on a smaller one it takes a share of theirs instead of a wake of its own after the
    // engine. It stops at its next block once they return: the job then waits for that block alone,
    // and the workflow reads the blocks left in its own wake, watching the run's cancel.
    std::expected<json, std::string> result = fail(std::string(kEngineUnavailable));
    std::shared_ptr<PreviousStonesAhead> read_ahead;
    const SharedJson lent = lent_stones(run);
    if (lent && !lent->empty() && engines.previous_stones_ahead && engines.manual_workflow) {
        std::atomic<bool> stop{false};
        bool generated = false;
        try {
            run_scoped_workers(
                1,
                [&](std::size_t) {
                    try {
                        read_ahead = engines.previous_stones_ahead(lent, stop);
                    } catch (...) {
                        read_ahead = nullptr;  // the workflow reads the stones itself
                    }
                },
                [&] {
                    generated = true;
                    try {
                        result = generate();
                    } catch (...) {
                        stop.store(true, std::memory_order_relaxed);
                        throw;
                    }
                    stop.store(true, std::memory_order_relaxed);
                });
        } catch (...) {
            if (generated) throw;
            // No worker could be started for the read: the engine runs alone.
            read_ahead = nullptr;
            result = generate();
        }
    } else {
        result = generate();
    }
    if (!result) return std::unexpected(std::move(result.error()));

    json timings = member_or_null(*result, "qaEngineTimings");
    json new_settings = member_or_null(*result, "sourceColorSettings");
    if (written->stones == nullptr) written = nullptr;  // the engine wrote no record
    auto preserved = preserve_manual_work(run, engines, std::move(*result), std::move(new_settings),
                                          std::move(read_ahead), std::move(written));
    if (!preserved) return std::unexpected(std::move(preserved.error()));

    json out = std::move(preserved->result);
    out["colorMathProfile70z"] = kRoundedStaticProfile;
    out["qaEngine"] = run.engine;
    if (!timings.is_object()) timings = json::object();
    timings["manualWorkflowMs"] = finite_or_null(preserved->workflow_ms);
    timings["totalNativeMs"] = finite_or_null(elapsed_ms(call_start));
    out["qaEngineTimings"] = std::move(timings);
    return out;
}

// `maxColors` when the colour mode is "limited" and it is a non-negative integer; otherwise 8.
json assignment_limit(const json& settings) {
    const json* mode = member(settings, "mode");
    if (mode != nullptr && mode->is_string() && mode->get_ref<const std::string&>() == "limited") {
        if (const auto max_colors = unsigned_value(member(settings, "maxColors"))) return *max_colors;
    }
    return 8;
}

std::expected<json, std::string> run_prepared_route(GenerationRun& run, const GenerationEngines& engines,
                                                    GenerationClock::time_point call_start) {
    auto profile = resolve_color_math_profile(run.context.color_math_profile
                                                  ? std::optional<std::string_view>(*run.context.color_math_profile)
                                                  : std::nullopt);
    if (!profile) return std::unexpected(std::move(profile.error()));
    const std::string profile_name(color_math_profile_name(*profile));

    const json& options = shared_or_null(run.context.options);
    const json run_settings = shared_or_null(run.context.color_settings);
    json assignment = {
        {"schema", 1},
        {"algorithm", "source-color-assignment70z-v1"},
        {"mathProfile", profile_name},
        {"width", run.source.width},
        {"height", run.source.height},
        {"rgba", json::array()},
        {"mask", json::array()},
        {"options", copied_members(options, {"width", "height", "diameter", "holeExtra", "ignoreWhite", "white"})},
        {"gap", member_or_null(options, "gap")},
        {"limit", assignment_limit(run_settings)},
        {"detail59", true},
        {"attributionMethod", "hybrid"},
        {"manualGuard", true},
        {"settings", run_settings},
        {"result", {{"stones", json::array()}}},
    };
    auto typed = read_color_analysis_request(assignment);
    if (!typed) return fail("Invalid native single-color contract");

    const auto mode = options_mode(options);
    Identity identity;
    identity.schema = 1;
    identity.job_id = run.job;
    identity.project_id = "owned-" + std::to_string(run.context.session);
    identity.project_revision = run.context.revision;
    identity.source_revision = run.context.revision;
    identity.source_identity =
        "owned-" + std::to_string(run.context.session) + "-source-" + std::to_string(run.context.revision);
    if (mode == "outline") {
        identity.strategy = "outline-generation70w-v1";
        identity.framing = make_shared_json(json{{"outlineSize", member_or_null(options, "size")}});
    } else if (mode == "contour") {
        identity.strategy = "contour-generation70w-v1";
        identity.framing = make_shared_json(
            json{{"contourSize", member_or_null(options, "size")}, {"contourEdge", member_or_null(options, "edge")}});
    } else {
        identity.strategy = "integrated-packed70w-v1";
        identity.framing = make_shared_json(json::object());
    }
    if (!engines.prepared) return fail(std::string(kEngineUnavailable));
    std::unique_ptr<PreparedGenerationPipeline> pipeline = engines.prepared();
    if (!pipeline) return fail(std::string(kEngineUnavailable));
    identity.source_policy = make_shared_json(pipeline->source_preparation(run.source));
    identity.dependencies = make_shared_json(pipeline->color_analysis_request(*typed));

    const auto create_start = GenerationClock::now();
    auto created = pipeline->create(identity, std::move(run.source), *typed, run.cancel);
    if (!created) return std::unexpected(std::move(created.error()));
    const double create_ms = elapsed_ms(create_start);
    const double dist_contour_ms = number_or_zero(*created, "nativeSourceMS");
    const auto handle = unsigned_value(member(*created, "handle"));
    if (!handle) return fail("Missing native prepared handle");
    const std::uint64_t handle_value = *handle;

    const json pending_flag = member_or_null(run_settings, kPendingAuto);
    const bool pending = run.context.saved_colors && pending_flag.is_boolean() && pending_flag.get<bool>();
    auto mapped = pipeline->map_colors(handle_value, identity, pending, run.automatic_color_mode);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    if (!mapped->is_object()) return fail("Missing native color settings");
    mapped->erase(std::string(kPendingAuto));

    PreparedFinalization input{profile_name, make_shared_json(options), make_shared_json(*mapped)};
    auto finalized = pipeline->finalize(handle_value, identity, input, run.cancel, run.started);
    pipeline->release(handle_value, identity);  // whatever the finalisation gave
    if (!finalized) return std::unexpected(std::move(finalized.error()));
    const json final_timings = member_or_null(*finalized, "qaEngineTimings");

    json new_settings = pending ? std::move(*mapped) : run_settings;
    auto preserved = preserve_manual_work(run, engines, std::move(*finalized), std::move(new_settings));
    if (!preserved) return std::unexpected(std::move(preserved.error()));

    const double color_prep_ms = std::max(0.0, create_ms - dist_contour_ms);
    json color_ms = color_prep_ms;
    const json final_color = member_or_null(final_timings, "colorMs");
    if (final_color.is_number()) color_ms = color_prep_ms + final_color.get<double>();
    json timings = {
        {"maskPrepMs", 0},
        {"distContourMs", finite_or_null(dist_contour_ms)},
        {"colorPrepMs", finite_or_null(color_prep_ms)},
        {"placementMs", finite_or_null(number_or_zero(final_timings, "placementMs"))},
        {"colorMs", finite_or_null(color_ms.get<double>())},
        {"finalizeMs", finite_or_null(number_or_zero(final_timings, "finalizeMs"))},
        {"manualWorkflowMs", finite_or_null(preserved->workflow_ms)},
        {"totalNativeMs", finite_or_null(elapsed_ms(call_start))},
    };
    json out = std::move(preserved->result);
    out["colorMathProfile70z"] = profile_name;
    out["qaEngine"] = run.engine;
    out["qaEngineTimings"] = std::move(timings);
    return out;
}

bool is_filled_engine(std::string_view engine) {
    return engine == "nextgen_v1" || engine == "nextgen_v2" || engine == kEngineFilled;
}

}  // namespace

std::expected<json, std::string> run_owned_generation(GenerationRun run, const GenerationEngines& engines) {
    const auto call_start = GenerationClock::now();
    const auto mode = options_mode(shared_or_null(run.context.options));
    if ((mode == "silhouette" || mode == "fill") && is_filled_engine(run.engine)) {
        return run_filled_route(run, engines, call_start);
    }
    if (run.engine == kEngineOutline || (run.engine == kEngineContour && mode == "contour")) {
        return run_prepared_route(run, engines, call_start);
    }
    return fail(std::string(kEngineUnavailable));
}

// ---------------------------------------------------------------------------------------------
// Lettering raster

namespace {

std::optional<double> lettering_stone_diameter(std::string_view size) {
    if (size == "SS10") return 2.8;
    if (size == "SS6") return 2.0;
    return std::nullopt;
}

bool within(double value, double low, double high) { return value >= low && value <= high; }  // NaN: false

json lettering_color_settings() {
    return {
        {"foreground70d", "artwork"},
        {"mode", "auto"},
        {"maxColors", 8},
        {"onlySelected", false},
        {"allowedIds", {"black", "purple", "orange", "green"}},
        {"singleColor", "#111111"},
        {"outlineColor", "source"},
        {"clusters", json::array()},
        {kPendingAuto, true},
    };
}

}  // namespace

std::expected<json, std::string> lettering_generation_settings(const LetteringRaster& raster, double diameter) {
    auto settings = parse_default_project_options();
    if (!settings || !settings->is_object()) return fail("Invalid lettering defaults");
    json& s = *settings;
    s["width"] = raster.width_mm;
    s["height"] = raster.height_mm;
    s["size"] = raster.stone_size;
    s["diameter"] = diameter;
    s["holeExtra"] = 0.2;
    s["gap"] = raster.gap_mm;
    s["mode"] = raster.mode;
    s["colors"] = 8;
    s["ignoreWhite"] = false;
    s["threshold"] = 255;
    return std::move(*settings);
}

std::expected<json, std::string> begin_owned_generation_from_settings(LetteringRaster raster, CancelFlag cancel,
                                                                      const GenerationEngines& engines) {
    auto engine = engine_contract_for_mode(raster.mode);
    if (!engine) return std::unexpected(std::move(engine.error()));
    const auto diameter = lettering_stone_diameter(raster.stone_size);
    if (!diameter) return fail("Unsupported Text Studio stone size.");
    const bool mode_ok = raster.mode == "outline" || raster.mode == "contour" || raster.mode == "fill";
    if (!mode_ok || !within(raster.width_mm, 10, 600) || !within(raster.height_mm, 10, 600) ||
        !within(raster.gap_mm, 0.6, 12)) {
        return fail("Invalid lettering frame or spacing.");
    }
    const OwnedSourceFrame expected = owned_source_frame(raster.width_mm, raster.height_mm);
    std::uint64_t pixels = 0;
    std::uint64_t bytes = 0;
    if (raster.width != expected.width || raster.height != expected.height ||
        __builtin_mul_overflow(raster.width, raster.height, &pixels) ||
        __builtin_mul_overflow(pixels, std::uint64_t{4}, &bytes) || raster.rgba.size() != bytes) {
        return fail("Lettering raster does not match the project frame.");
    }
    auto settings = lettering_generation_settings(raster, *diameter);
    if (!settings) return std::unexpected(std::move(settings.error()));

    const json request = {
        {"schema", 1},
        {"jobId", kLetteringRasterJob},
        {"preparation", kSourcePreparation},
        {"width", raster.width},
        {"height", raster.height},
        {"rgba", json::array()},
        {"physical", copied_members(*settings, {"width", "height", "diameter", "holeExtra", "gap", "density",
                                                "spaceX", "spaceY"})},
        {"settings", copied_members(*settings, {"threshold", "brightness", "contrast", "white", "ignoreWhite",
                                                "invert", "minFeature", "detail"})},
        {"mode", raster.mode},
        {"trace", false},
    };
    auto source = read_source_preparation_request(request);
    if (!source) return fail("Invalid lettering raster contract");
    source->rgba = std::move(raster.rgba);

    GenerationRun run;
    run.context.owner = std::string(kLetteringRasterOwner);
    run.context.single_color = "#111111";
    run.context.stones = make_shared_json(json::array());
    run.context.layers = make_shared_json(json::array());
    run.context.source = make_shared_json(json{{"type", "image"}});
    run.context.options = make_shared_json(*settings);
    run.context.color_settings = make_shared_json(lettering_color_settings());
    run.context.session = 0;
    run.context.revision = 0;
    run.context.saved_colors = true;
    run.source = std::move(*source);
    run.engine = std::string(*engine);
    run.started = std::chrono::steady_clock::now();
    run.cancel = std::move(cancel);
    run.job = kLetteringRasterJob;
    // The lettering's own colours, matched to stone colours, in every mode: a source the analysis
    // finds to be of one colour would otherwise be laid in the settings' single colour, which for
    // lettering stands for no colour chosen (black stones for letters of any colour), where the
    // filled mode lays the same letters in their nearest stone colour.
    run.automatic_color_mode = "auto";
    return run_owned_generation(std::move(run), engines);
}

}  // namespace corv
