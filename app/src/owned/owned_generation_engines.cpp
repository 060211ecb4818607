#include "owned/owned_generation_engines.hpp"

#include <utility>

#include "common/json.hpp"

#include "artwork/prepared_sources.hpp"
#include "artwork/prepared_generation.hpp"
#include "common/failure.hpp"
#include "editing/manual_workflow.hpp"
#include "filled/field_fill_engine.hpp"
#include "project/generation_apply.hpp"

namespace corv {
namespace {

// The prepared-source pipeline of one owned generation: a registry of its own, with the program's
// colour stages and layout engines, that lives for the one call. The source is created as an
// editor source; its layout is generated and finalised by the prepared finaliser.
class PrivatePreparedPipeline final : public PreparedGenerationPipeline {
public:
    nlohmann::json source_preparation(const SourcePreparationRequest& source) override {
        return build_source_preparation_json(source);
    }
    nlohmann::json color_analysis_request(const ColorAnalysisRequest& request) override {
        // Without a colour pipeline there is no record; the creation then refuses with its sentence.
        const PreparedColorStages& stages = registry_.table.stages;
        return stages.dependency_record ? stages.dependency_record(request) : nlohmann::json(nullptr);
    }
    std::expected<nlohmann::json, std::string> create(const Identity& identity, SourcePreparationRequest source,
                                                      const ColorAnalysisRequest& request,
                                                      const CancelFlag& cancel) override {
        auto guard = registry_.mutex.lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        return create_prepared_source(registry_.table, identity, std::move(source), request, cancel, true);
    }
    std::expected<nlohmann::json, std::string> map_colors(std::uint64_t handle, const Identity& identity,
                                                          bool pending_automatic,
                                                          const std::optional<std::string>& automatic_mode) override {
        auto guard = registry_.mutex.lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        return resolve_default_color_mode(registry_.table, handle, identity, pending_automatic, automatic_mode);
    }
    std::expected<nlohmann::json, std::string> finalize(std::uint64_t handle, const Identity& identity,
                                                        const PreparedFinalization& input, const CancelFlag& cancel,
                                                        MonotonicInstant started) override {
        PreparedJobParams params;
        params.math_profile = input.math_profile;
        params.physical = input.options ? *input.options : nlohmann::json(nullptr);
        params.settings = input.color_settings ? *input.color_settings : nlohmann::json(nullptr);
        params.enabled57b = input.precision;
        params.enabled60 = input.color;
        params.isolation = input.geometry;
        auto guard = registry_.mutex.lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        return finalize_prepared_job_r21(registry_.table, handle, identity, params, cancel, started);
    }
    void release(std::uint64_t handle, const Identity& identity) override {
        auto guard = registry_.mutex.lock();
        if (!guard) return;
        (void)release_prepared_source(registry_.table, handle, identity);
    }

private:
    PreparedSourceRegistry registry_;
};

}  // namespace

GenerationEngines program_generation_engines() {
    GenerationEngines engines;
    engines.filled = [](const FilledEngineCall& call) {
        const SourcePreparationRequest& source = call.source;
        FilledV5Stages stages = default_filled_v5_stages();
        if (call.final_inspection) {
            stages.finalize = [kept = call.final_inspection](PrecisionRequest request, const CancelFlag& cancel) {
                request.keep_final_inspection = kept;
                return finalize_filled_v5_layout(std::move(request), cancel);
            };
        }
        return generate_filled_nextgen_v5(source.rgba, call.mask, source.width, source.height, source.physical,
                                          source.settings.detail, call.color_settings, call.job, call.cancel,
                                          call.source_ms, stages, call.written);
    };
    engines.prepared = [] { return std::make_unique<PrivatePreparedPipeline>(); };
    engines.manual_workflow = [](nlohmann::json workflow, SharedJson old_points,
                                 std::shared_ptr<PreviousStonesAhead> read_ahead,
                                 std::shared_ptr<const WrittenStones> written,
                                 const CancelFlag& cancel) -> std::expected<nlohmann::json, std::string> {
        auto request = take_manual_workflow_request(workflow, std::move(old_points), std::move(read_ahead));
        if (!request) return fail("Unsupported native retained preservation contract");
        request->core.result_written = std::move(written);
        return run_manual_workflow(std::move(*request), cancel);
    };
    engines.previous_stones_ahead = [](SharedJson stones, const std::atomic<bool>& stop) {
        return read_previous_stones_ahead(std::move(stones), stop);
    };
    return engines;
}

GenerationApplyStep program_generation_apply() {
    return [](DocumentSessions& sessions, const OwnedGenerationContext& context, SharedJson& preview,
              const CancelFlag& cancel, std::shared_ptr<const KnownGridInspection> final_inspection) {
        // The job's stored preview is made as a value that is not const, and apply is its last use;
        // what is left of it comes back in `preview`.
        return apply_generation_result_g143(
            sessions, GenerationApplyJob{context, std::move(preview), cancel, true, &preview, std::move(final_inspection)});
    };
}

OwnedGenerationServices program_generation_services(MonotonicClock clock) {
    OwnedGenerationServices services;
    services.engines = program_generation_engines();
    services.apply = program_generation_apply();
    services.clock = std::move(clock);
    return services;
}

}  // namespace corv
