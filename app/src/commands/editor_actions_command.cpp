/*
 * Runs one editor action through the shared exclusive-engine frame. The body keeps no state: it
 * supplies the request, the page's job id, the reply texts and the engine function, and the frame
 * does the rest.
 */
#include "commands/editor_actions_command.hpp"

#include <utility>

#include "editing/editor_actions.hpp"
#include "shell/command_declaration.hpp"
#include "shell/exclusive_command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using EditorActionArgs = ExclusiveEngineArgs<EditorActionRequest>;

void editor_actions_body(CommandContext& context, EditorActionArgs args) {
    // Only the request is moved out; the job id is a separate member, so the order in which these
    // arguments are evaluated does not matter.
    run_exclusive_engine<EditorActions>(context, std::move(args.request), args.job_id, kEditorActionJobTexts,
                                        run_editor_actions);
}

}  // namespace

std::expected<void, std::string> register_editor_actions_command(CommandTable& table) {
    return add_rows(table, {declare_command<EditorActionArgs>(
                               {.name = "native_editor_actions_g134", .mode = CommandMode::async,
                                .owner = Subsystem::owned},
                               {arg_record_unrepeated<&EditorActionArgs::request, read_editor_action_request>("request"),
                                arg<&EditorActionArgs::job_id>("jobId")},
                               editor_actions_body)});
}

}  // namespace corv
