#pragma once
// The program's own engines and apply step of the owned generation: the filled engine, the
// prepared-source pipeline, the manual workflow and the project authority's generation apply, wired
// once here for the command.

#include "owned/owned_generation_job.hpp"

namespace corv {

// The engines the core runs in the program. An engine this build does not hold is left empty, and
// the core then answers "Approved generation engine is unavailable." for its route.
GenerationEngines program_generation_engines();

// The project authority's apply of a generation preview.
GenerationApplyStep program_generation_apply();

// Both, with the command's clock.
OwnedGenerationServices program_generation_services(MonotonicClock clock);

}  // namespace corv
