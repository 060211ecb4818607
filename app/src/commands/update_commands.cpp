/*
 * Exposes checking, installing and restarting for updates, along with cancelling, version, history
 * and settings. The first three go through run_update_operation, which admits one at a time, runs
 * it on the blocking pool and turns its result into the reply. Their work returns JSON text to
 * send, an empty optional when the process is expected to end, or an UpdateFailure. The rest
 * answer synchronously and claim no operation. Updates41 is the state they share, holding the
 * settings lock and, if set, a process control.
 */
#include "commands/update_commands.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/host_events.hpp"
#include "shell/app_context.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/main_window_close.hpp"
#include "shell/managed_states.hpp"
#include "updates/update_operations.hpp"
#include "updates/update_preferences.hpp"

namespace corv {
namespace {

struct InstallArgs {
    std::string expected_version;
};

struct SetSettingsArgs {
    UpdateSettings settings;
};

// Update failures reach the page as a JSON object rather than a plain string, so each path in this
// file that reports an UpdateFailure goes through here.
void fail_with(const CommandReply& reply, const UpdateFailure& failure) {
    reply.fail_json_text(write_update_failure(failure));
}

// The state's own process control (tests record), else the real one: programs start detached and
// the process ends through the main window's close, then the exit handler; a window that cannot
// close, or a stand-in that stays open, keeps the process running.
std::shared_ptr<ProcessControl> process_control_of(const CommandContext& context, const Updates41& state) {
    if (state.process) return state.process;
    return std::make_shared<SystemProcessControl>([window = context.state<MainWindowControl>()] {
        // The order matters: without a window the answer is false at once, and stays_open is asked
        // only after the window was really destroyed. Just the last case, destroyed and not
        // staying open, lets the process end.
        return window && window->destroy_main_window() && !window->stays_open();
    });
}

// Starts an update operation ("busy" at once when one runs) and runs `work` on the blocking pool;
// the operation ends before the answer goes out, whatever happens to the task.
template <class Work>
void run_update_operation(CommandContext& context, Work work) {
    auto states = fetch_states<Updates41>(context);
    if (!states) return;
    auto state = std::get<0>(*states);
    auto operation = begin_update_operation(*state);
    // A refused start is answered right here, before anything is queued.
    if (!operation) return fail_with(context.reply, operation.error());
    // The closure owns the operation from now on, so the time spent waiting for a blocking thread
    // counts as running and a second start in between is refused.
    auto running = std::make_shared<UpdateOperation>(std::move(*operation));
    auto process = process_control_of(context, *state);
    // Held as a shared pointer for the length of the task, while the work sees a plain pointer.
    std::shared_ptr<HostEventSink> events = context.state<HostEventSink>();
    context.run_blocking([state, running, process, events, reply = context.reply, work = std::move(work)]() mutable {
        // The outer optional merely lets the result be declared ahead of the try block. Both the
        // try and the catch fill it, so it can be dereferenced below. One star gives the outcome,
        // two the optional reply, three the reply text.
        std::optional<std::expected<std::optional<std::string>, UpdateFailure>> result;
        try {
            result = work(*state, events.get(), *process);
        } catch (...) {
            // An exception becomes an ordinary failure, so control still reaches the release and
            // the page still gets an answer.
            result = std::unexpected(update_unavailable());
        }
        // Released before any reply is sent: a page that starts its next operation as soon as it
        // hears back must not be told that this one is still busy.
        running->release();
        if (!*result) return fail_with(reply, result->error());
        if (!**result) {
            // The page is not to hear back from a process that is ending; one that keeps running
            // answers as an install that returned does.
            if (process->ending()) return reply.withhold();
            return reply.ok_null();
        }
        reply.ok_json_text(std::move(***result));
    });
}

void update_check_body(CommandContext& context, const NoArgs&) {
    run_update_operation(context, [](Updates41& state, HostEventSink*, ProcessControl&)
                                      -> std::expected<std::optional<std::string>, UpdateFailure> {
        // The status comes back as finished JSON text and is sent to the page unchanged.
        auto status = check_for_update(state, kVersionText);
        if (!status) return std::unexpected(std::move(status.error()));
        return std::optional(std::move(*status));
    });
}

void update_install_body(CommandContext& context, InstallArgs args) {
    run_update_operation(context, [version = std::move(args.expected_version)](
                                      Updates41& state, HostEventSink* events, ProcessControl& process)
                                      -> std::expected<std::optional<std::string>, UpdateFailure> {
        if (auto prepared = prepare_update(state, version, events, process); !prepared) {
            return std::unexpected(std::move(prepared.error()));
        }
        // The text "null" is a real reply, unlike the empty optional: the optional holds a value,
        // so the answer goes out without asking whether the process is ending.
        return std::optional<std::string>("null");
    });
}

void update_restart_body(CommandContext& context, const NoArgs&) {
    run_update_operation(context, [](Updates41& state, HostEventSink* events, ProcessControl& process)
                                      -> std::expected<std::optional<std::string>, UpdateFailure> {
        if (auto restarted = restart_into_update(state, kVersionText, events, process); !restarted) {
            return std::unexpected(std::move(restarted.error()));
        }
        // Empty on purpose. run_update_operation then asks the process control: if the process is
        // ending the reply is withheld, otherwise the page receives null.
        return std::optional<std::string>();
    });
}

// Outside the single-operation rule: it is sent while the preparation runs.
void update_cancel_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<Updates41>(context);
    if (!states) return;
    auto cancelled = cancel_update_download(*std::get<0>(*states));
    if (!cancelled) return fail_with(context.reply, cancelled.error());
    // A false here is a normal answer and not a failure; real failures have already left through
    // fail_with.
    context.reply.ok_json_text(*cancelled ? "{\"cancelled\":true}" : "{\"cancelled\":false}");
}

// Fetches no state, so it answers from the built-in version text alone.
void update_version_body(CommandContext& context, const NoArgs&) {
    context.reply.ok_json_text(update_version_json(kVersionText));
}

void update_history_body(CommandContext& context, const NoArgs&) {
    context.reply.ok_json_text(update_history_json(kVersionText));
}

// Shared by reading and storing, so the page receives settings in the same form from both.
void answer_settings(const CommandReply& reply, const std::expected<UpdateSettings, UpdateFailure>& settings) {
    if (!settings) return fail_with(reply, settings.error());
    reply.ok_json_text(write_update_settings_json(*settings));
}

void update_settings_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<Updates41>(context);
    if (!states) return;
    // Loading and storing are given the same lock from Updates41 and the same identifier; a new
    // path to the settings has to use both as well.
    answer_settings(context.reply, load_update_settings(std::get<0>(*states)->settings_lock, kIdentifier));
}

void update_set_settings_body(CommandContext& context, const SetSettingsArgs& args) {
    auto states = fetch_states<Updates41>(context);
    if (!states) return;
    // The reply is written from what the store returned, not from the arguments, so the page
    // should adopt the answer as the current settings.
    answer_settings(context.reply, store_update_settings(std::get<0>(*states)->settings_lock, kIdentifier, args.settings));
}

}  // namespace

// Checking, installing and restarting are async because they queue blocking work; the other rows
// are sync. Keeping cancel sync lets it be answered while one of those operations is under way.
std::expected<void, std::string> register_update_commands(CommandTable& table) {
    constexpr auto async = CommandMode::async;
    constexpr auto sync = CommandMode::sync;
    constexpr auto owner = Subsystem::updates;
    std::vector<CommandRow> rows;
    rows.push_back(declare_command<NoArgs>({.name = "update_check41", .mode = async, .owner = owner}, {},
                                           update_check_body));
    rows.push_back(declare_command<InstallArgs>({.name = "update_install41", .mode = async, .owner = owner},
                                                {arg<&InstallArgs::expected_version>("expectedVersion")},
                                                update_install_body));
    rows.push_back(declare_command<NoArgs>({.name = "update_restart41", .mode = async, .owner = owner}, {},
                                           update_restart_body));
    rows.push_back(declare_command<NoArgs>({.name = "update_cancel41", .mode = sync, .owner = owner}, {},
                                           update_cancel_body));
    rows.push_back(declare_command<NoArgs>({.name = "update_version41", .mode = sync, .owner = owner}, {},
                                           update_version_body));
    rows.push_back(declare_command<NoArgs>({.name = "update_history41", .mode = sync, .owner = owner}, {},
                                           update_history_body));
    rows.push_back(declare_command<NoArgs>({.name = "update_settings41", .mode = sync, .owner = owner}, {},
                                           update_settings_body));
    // The settings arrive as one record and pass through their reader before the body runs, so the
    // body receives a finished UpdateSettings.
    rows.push_back(declare_command<SetSettingsArgs>(
        {.name = "update_set_settings41", .mode = sync, .owner = owner},
        {arg_record_unrepeated<&SetSettingsArgs::settings, &read_update_settings_argument>("settings")},
        update_set_settings_body));
    return add_rows(table, std::move(rows));
}

}  // namespace corv
