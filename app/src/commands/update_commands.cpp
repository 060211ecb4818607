#include "commands/update_commands.hpp"

#include <utility>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"
#include "updates/update_preferences.hpp"

namespace corv {
namespace {

struct SetSettingsArgs {
    UpdateSettings settings;
};

void fail_with(const CommandReply& reply, const UpdateFailure& failure) {
    reply.fail_json_text(write_update_failure(failure));
}

void update_version_body(CommandContext& context, const NoArgs&) {
    context.reply.ok_json_text(update_version_json(kVersionText));
}

void update_history_body(CommandContext& context, const NoArgs&) {
    context.reply.ok_json_text(update_history_json(kVersionText));
}

void answer_settings(const CommandReply& reply, const std::expected<UpdateSettings, UpdateFailure>& settings) {
    if (!settings) return fail_with(reply, settings.error());
    reply.ok_json_text(write_update_settings_json(*settings));
}

void update_settings_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<Updates41>(context);
    if (!states) return;
    answer_settings(context.reply, load_update_settings(std::get<0>(*states)->settings_lock, kIdentifier));
}

void update_set_settings_body(CommandContext& context, const SetSettingsArgs& args) {
    auto states = fetch_states<Updates41>(context);
    if (!states) return;
    answer_settings(context.reply, store_update_settings(std::get<0>(*states)->settings_lock, kIdentifier, args.settings));
}

}  // namespace

std::expected<void, std::string> register_update_commands(CommandTable& table) {
    constexpr auto sync = CommandMode::sync;
    constexpr auto owner = Subsystem::updates;
    std::vector<CommandRow> rows;
    rows.push_back(declare_command<NoArgs>({.name = "update_version41", .mode = sync, .owner = owner}, {},
                                           update_version_body));
    rows.push_back(declare_command<NoArgs>({.name = "update_history41", .mode = sync, .owner = owner}, {},
                                           update_history_body));
    rows.push_back(declare_command<NoArgs>({.name = "update_settings41", .mode = sync, .owner = owner}, {},
                                           update_settings_body));
    rows.push_back(declare_command<SetSettingsArgs>(
        {.name = "update_set_settings41", .mode = sync, .owner = owner},
        {arg_record_unrepeated<&SetSettingsArgs::settings, &read_update_settings_argument>("settings")},
        update_set_settings_body));
    return add_rows(table, std::move(rows));
}

}  // namespace corv
