#include "commands/spacing_commands.hpp"

#include <memory>
#include <utility>

#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "spacing/even_spacing.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "spacing/radius_request.hpp"

namespace corv {
namespace {

struct RadiusArgs {
    RadiusRequest request;
};

// The call cannot be cancelled: its flag is its own and nothing raises it; the page drops stale
// answers instead.
void radius_body(CommandContext& context, RadiusArgs args) {
    auto request = std::make_shared<RadiusRequest>(std::move(args.request));
    run_job(context, "Native mixed-size validation task failed",
            [request] { return run_mixed_size_validation(*request, make_cancel_flag()); });
}

struct EvenArgs {
    EvenRequest request;
};

// Keeps nothing between calls: the page drops answers for selections that changed meanwhile.
void even_body(CommandContext& context, EvenArgs args) {
    auto request = std::make_shared<EvenRequest>(std::move(args.request));
    run_job(context, "Native Even Spacing task failed",
            [request] { return plan_even_spacing(*request, make_cancel_flag()); });
}

}  // namespace

std::expected<void, std::string> register_spacing_commands(CommandTable& table) {
    std::vector<CommandRow> rows;
    rows.push_back(declare_command<RadiusArgs>(
        {.name = "native_radius_run", .mode = CommandMode::async, .owner = Subsystem::spacing},
        {arg_record_unrepeated<&RadiusArgs::request, read_radius_request>("request")}, radius_body));
    rows.push_back(declare_command<EvenArgs>(
        {.name = "native_even_plan", .mode = CommandMode::async, .owner = Subsystem::spacing},
        {arg_record_unrepeated<&EvenArgs::request, read_even_request>("request")}, even_body));
    return add_rows(table, std::move(rows));
}

}  // namespace corv
