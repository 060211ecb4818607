/*
 * Declares the two lettering commands as asynchronous rows around an exchangeable core. Each
 * handler passes its request, job id, job texts and core to run_exclusive_engine, which is
 * instantiated with a different state type for each command. That keeps the two kinds of work
 * apart while their argument layout is shared through ExclusiveEngineArgs.
 */
#include "commands/text_object_commands.hpp"

#include <cstdint>
#include <utility>

#include "common/json.hpp"

#include "shell/command_declaration.hpp"
#include "shell/exclusive_command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

constexpr CommandSpec text_object_command(std::string_view name) {
    return {.name = name, .mode = CommandMode::async, .owner = Subsystem::text_objects};
}

using CompositionArgs = ExclusiveEngineArgs<CompositionRequest>;
using PreservationArgs = ExclusiveEngineArgs<PreservationRequest>;

}  // namespace

// The handler keeps the core and passes it on without moving it, so one core serves repeated
// calls. The request belongs to a single call and is moved.
CommandRow declare_text_composition_command(TextCompositionCore core) {
    return declare_command<CompositionArgs>(
        text_object_command("native_text_composition_g135"),
        {arg_record_unrepeated<&CompositionArgs::request, read_composition_request>("request"),
         arg<&CompositionArgs::job_id>("jobId")},
        [core = std::move(core)](CommandContext& context, CompositionArgs&& args) {
            run_exclusive_engine<TextComposition>(context, std::move(args.request), args.job_id,
                                                  kTextCompositionJobTexts, core);
        });
}

CommandRow declare_text_preservation_command(TextPreservationCore core) {
    return declare_command<PreservationArgs>(
        text_object_command("native_text_preservation_g137"),
        {arg_record_unrepeated<&PreservationArgs::request, read_preservation_request>("request"),
         arg<&PreservationArgs::job_id>("jobId")},
        [core = std::move(core)](CommandContext& context, PreservationArgs&& args) {
            run_exclusive_engine<TextPreservation>(context, std::move(args.request), args.job_id,
                                                   kTextPreservationJobTexts, core);
        });
}

// Called without arguments, both declarations take their default cores from the header.
std::expected<void, std::string> register_text_object_commands(CommandTable& table) {
    return add_rows(table, {declare_text_composition_command(), declare_text_preservation_command()});
}

}  // namespace corv
