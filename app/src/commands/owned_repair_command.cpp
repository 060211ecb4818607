/*
 * Routes the steps of an owned repair job from one page command to the functions that do them.
 * Begin, prepare, run and apply go through run_job, while chunk and cancel are answered inside the
 * body. Prepare, run and apply share one task function and differ in the mode handed to it. The
 * job itself lives in the fetched states, so successive calls are tied together by owner text and
 * job number.
 */
#include "commands/owned_repair_command.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/json.hpp"

#include "common/overloaded.hpp"
#include "commands/owned_job_states.hpp"
#include "shell/app_context.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"
#include "shell/service_command.hpp"

namespace corv {
namespace {

struct RepairArgs {
    OwnedRepairRequest request;
    // The page's name for the step an apply makes; missing or null for none.
    std::optional<std::string> step_label;
};

using SharedRepairServices = std::shared_ptr<const OwnedRepairServices>;

// A run's action as the job task's mode.
RepairMode run_mode(RepairAction action) {
    // Anything other than Propose becomes analyze, so a new RepairAction value would run as an
    // analysis until it is given its own case here.
    return action == RepairAction::Propose ? RepairMode::propose : RepairMode::analyze;
}

// configured is dereferenced without a test, so it must not be null; the default services are an
// OwnedRepairServices{} object, not a null pointer.
void repair_body(CommandContext& context, RepairArgs&& args, const SharedRepairServices& configured) {
    auto found = fetch_owned_job_states<OwnedRepairStates, Repairs>(context);
    if (!found) return;
    const auto frame = *found;
    auto services = services_on_command_clock(context, *configured);
    const std::string owner(project_owner_text());
    // This outer lambda may refer to context and args because it is called only during the visit
    // below. The inner one copies what it uses, since the task must not depend on this body's
    // locals. The step label goes along in every mode, not just for apply.
    auto task = [&](std::uint64_t job, RepairMode mode) {
        run_job(context, std::string(kRepairTaskFailed), [frame, owner, job, mode, services, label = args.step_label] {
            return run_owned_repair_task(frame(), owner, job, mode, *services, label);
        });
    };
    namespace rr = repair_request;
    std::visit(Overloaded{
                   [&](rr::Begin& begin) {
                       // begin is captured as a copy, because the reference points into args.
                       run_job(context, std::string(kRepairBeginFailed), [frame, owner, begin, services] {
                           return begin_owned_repair(frame(), owner, begin, *services);
                       });
                   },
                   [&](ChunkRequest& chunk) {
                       answer_true(context.reply, append_owned_repair_chunk(frame(), owner, chunk, context.now()));
                   },
                   [&](rr::Prepare& prepare) { task(prepare.job, RepairMode::prepare); },
                   [&](RunRequest& run) { task(run.job, run_mode(run.action)); },
                   [&](rr::Apply& apply) { task(apply.job, RepairMode::apply); },
                   [&](rr::Cancel& cancel) {
                       // Called directly, not through run_job; the reply is true once the call
                       // returns, whatever job number was sent.
                       lock_repair_jobs(frame(), owner, cancel.job);
                       context.reply.ok_json_text("true");
                   },
               },
               args.request);
}

}  // namespace

std::expected<void, std::string> register_owned_repair_command(CommandTable& table, OwnedRepairServices services) {
    return add_service_command<RepairArgs>(
        table, {.name = "native_project_repair_g153", .mode = CommandMode::async, .owner = Subsystem::owned},
        {arg_record_unrepeated<&RepairArgs::request, deserialize_owned_repair_request>("request"),
         arg<&RepairArgs::step_label>("stepLabel")},
        std::move(services),
        repair_body);
}

std::expected<void, std::string> register_owned_repair_command(CommandTable& table) {
    return register_owned_repair_command(table, OwnedRepairServices{});
}

}  // namespace corv
