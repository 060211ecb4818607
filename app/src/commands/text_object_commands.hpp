#pragma once
// native_text_composition_g135 and native_text_preservation_g137: the page's lettering asks the
// host how text rows merge into a design and what becomes of a text object's stones. Each runs one
// action at a time in the whole process, listed in FilledJobs under the page's job id so that
// native_filled_cancel reaches it; the core runs on the blocking pool.

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "lettering/text_composition.hpp"
#include "lettering/text_preservation.hpp"
#include "shell/command_table.hpp"

namespace corv {

using TextCompositionCore = std::function<std::expected<nlohmann::json, std::string>(CompositionRequest,
                                                                                     const CancelFlag&)>;
using TextPreservationCore = std::function<std::expected<nlohmann::json, std::string>(PreservationRequest,
                                                                                      const CancelFlag&)>;

// The rows, with the core they run (tests hold a core on a latch or make it throw).
CommandRow declare_text_composition_command(TextCompositionCore core = run_text_composition);
CommandRow declare_text_preservation_command(TextPreservationCore core = run_text_preservation);

std::expected<void, std::string> register_text_object_commands(CommandTable& table);

}  // namespace corv
