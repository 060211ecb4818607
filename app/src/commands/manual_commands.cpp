#include "commands/manual_commands.hpp"

#include <memory>
#include <utility>

#include "editing/manual_workflow.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"

namespace corv {
namespace {

struct PreserveArgs {
    ManualPreserveRequest request;
};

struct WorkflowArgs {
    ManualWorkflowRequest request;
};

// The request travels to the blocking task behind a shared pointer (the task is copyable, the
// request is not) and goes with the task, after the answer; the flag is the call's own and nothing
// raises it.
void preserve_body(CommandContext& context, PreserveArgs args) {
    auto request = std::make_shared<ManualPreserveRequest>(std::move(args.request));
    run_job(context, "Native manual preservation task failed",
            [request] { return preserve_manual_stones(std::move(*request), make_cancel_flag()); });
}

void workflow_body(CommandContext& context, WorkflowArgs args) {
    auto request = std::make_shared<ManualWorkflowRequest>(std::move(args.request));
    run_job(context, "Native manual workflow task failed",
            [request] { return run_manual_workflow(std::move(*request), make_cancel_flag()); });
}

}  // namespace

std::expected<void, std::string> register_manual_commands(CommandTable& table) {
    std::vector<CommandRow> rows;
    rows.push_back(declare_command<PreserveArgs>(
        {.name = "native_manual_preserve", .mode = CommandMode::async, .owner = Subsystem::editing},
        {arg_record_unrepeated<&PreserveArgs::request, read_manual_preserve_request>("request")}, preserve_body));
    rows.push_back(declare_command<WorkflowArgs>(
        {.name = "native_manual_workflow", .mode = CommandMode::async, .owner = Subsystem::editing},
        {arg_record_unrepeated<&WorkflowArgs::request, read_manual_workflow_request>("request")}, workflow_body));
    return add_rows(table, std::move(rows));
}

}  // namespace corv
