#include "owned/owned_generation_engines.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/failure.hpp"
#include "editing/native_manual59_70z.hpp"
#include "filled/filled_v5_engine.hpp"
#include "project/generation_apply.hpp"

namespace corv {

GenerationEngines program_generation_engines() {
    GenerationEngines engines;
    engines.filled = [](const FilledEngineCall& call) {
        const SourcePreparationRequest& source = call.source;
        return generate_filled_nextgen_v5(source.rgba, call.mask, source.width, source.height, source.physical,
                                          source.settings.detail, call.color_settings, call.job, call.cancel,
                                          call.source_ms);
    };
    // The prepared-source pipeline (outline and contour layouts) is not part of this build: the
    // prepared route refuses with the core's own sentence.
    engines.manual_workflow = [](const nlohmann::json& workflow,
                                 const CancelFlag& cancel) -> std::expected<nlohmann::json, std::string> {
        auto request = read_manual_workflow_request(workflow);
        if (!request) return fail("Unsupported native retained preservation contract");
        return run_manual_workflow(std::move(*request), cancel);
    };
    return engines;
}

GenerationApplyStep program_generation_apply() {
    return [](DocumentSessions& sessions, const OwnedGenerationContext& context, SharedJson preview,
              const CancelFlag& cancel) {
        return apply_generation_result_g143(sessions, GenerationApplyJob{context, std::move(preview), cancel});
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
