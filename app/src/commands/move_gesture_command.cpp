/*
 * Serves one command whose request is a variant of move gesture steps. Begin runs a job that
 * starts a gesture, while preview and drop first claim an existing gesture in the body and then
 * run a job on it. Cancel is answered at once without a job. The steps share the
 * DocumentSessionsState and pass the same owner text, so a gesture begun by one call can be found
 * by a later one.
 */
#include "commands/move_gesture_command.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/json.hpp"
#include "project/move_gesture.hpp"
#include "shell/app_context.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

constexpr std::string_view kGestureBeginFailed = "Native gesture begin failed";
constexpr std::string_view kGestureQueryFailed = "Native gesture query failed";

struct MoveArgs {
    MoveRequest request;
    // The page's name for the step a drop makes; missing or null for none.
    std::optional<std::string> step_label;
};

void move_body(CommandContext& context, MoveArgs&& args) {
    auto states = fetch_states<DocumentSessionsState>(context);
    if (!states) return;
    auto [sessions] = *states;
    // A string of its own, which each job closure copies, so no task depends on this body's
    // locals.
    const std::string owner(project_owner_text());
    std::visit(
        [&](auto& request) {
            using R = std::decay_t<decltype(request)>;
            // The choice is made at compile time for each alternative. Branches not taken are not
            // instantiated, so each one may read fields that the other alternatives need not have.
            if constexpr (std::is_same_v<R, move_request::Begin>) {
                run_job(context, std::string(kGestureBeginFailed), [sessions, owner, begin = std::move(request)] {
                    return begin_move_gesture(*sessions, owner, begin.session, begin.revision, begin.selected);
                });
            } else if constexpr (std::is_same_v<R, move_request::Cancel>) {
                answer_true(context.reply, cancel_move_gesture(*sessions, owner, request.gesture));
            } else {
                // Claimed before the job is made, so that a refused claim is answered with its own
                // error and starts no task.
                auto gesture = claim_move_gesture(*sessions, owner, request.gesture);
                if (!gesture) return context.reply.fail(std::move(gesture.error()));
                // Preview and drop share this branch and differ only in this constant: a Drop
                // request gives true, a preview gives false. With dx 3 and dy 0, both pass the
                // same offsets and zoom to the same function.
                constexpr bool drop = std::is_same_v<R, move_request::Drop>;
                run_job(context, std::string(kGestureQueryFailed),
                        [sessions, owner, gesture = std::move(*gesture), step = request, label = args.step_label] {
                            return preview_or_drop_move_gesture(*sessions, owner, gesture, step.dx, step.dy,
                                                                step.zoom, drop, label);
                        });
            }
        },
        args.request);
}

}  // namespace

// The row is async for the whole command, although a cancel or a refused claim is answered without
// a job.
std::expected<void, std::string> register_move_gesture_command(CommandTable& table) {
    return add_rows(table, {declare_command<MoveArgs>(
                               {.name = "native_project_move_g141", .mode = CommandMode::async,
                                .owner = Subsystem::owned_jobs},
                               {arg_record_unrepeated<&MoveArgs::request, read_move_request>("request"),
                                arg<&MoveArgs::step_label>("stepLabel")},
                               move_body)});
}

}  // namespace corv
