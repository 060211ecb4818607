#include "owned/owned_generation_engines.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace corv {

GenerationEngines program_generation_engines() {
    GenerationEngines engines;
    // The prepared-source pipeline (outline and contour layouts) is not part of this build: the
    // prepared route refuses with the core's own sentence.
    return engines;
}

GenerationApplyStep program_generation_apply() { return {}; }

OwnedGenerationServices program_generation_services(MonotonicClock clock) {
    OwnedGenerationServices services;
    services.engines = program_generation_engines();
    services.apply = program_generation_apply();
    services.clock = std::move(clock);
    return services;
}

}  // namespace corv
