/*
 * Registers one synchronous command without arguments, which passes the page's confirmation to the
 * main window control and answers with the outcome.
 */
#include "commands/close_command.hpp"

#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/main_window_close.hpp"

namespace corv {
namespace {

void window_close_body(CommandContext& context, const NoArgs&) {
    // The local keeps hold of the state during the call, while the function below receives only a
    // raw pointer.
    auto window = context.state<MainWindowControl>();
    answer(context.reply, confirm_main_window_close(window.get()));
}

}  // namespace

std::expected<void, std::string> register_close_command(CommandTable& table) {
    return table.add(declare_command<NoArgs>(
        {.name = "confirm_main_window_close_rr15", .mode = CommandMode::sync, .owner = Subsystem::shell}, {},
        window_close_body));
}

}  // namespace corv
