/*
 * Lets the page read and save files without doing the file work on the dispatching thread.
 * pick_file and grant_page_file both end in a grant, which the page then hands to read_selected
 * for the bytes; these three share the Files state. save_file stands apart: it uses no grant and
 * works from the raw body, the headers and the save dialog. The bodies only gather what the task
 * needs and start it, and the reply is made from what the task returns.
 */
#include "commands/file_commands.hpp"

#include <memory>
#include <utility>

#include "common/json.hpp"

#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "common/file_dialogs.hpp"
#include "shell/file_grants.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

constexpr std::string_view kFileTaskFailed = "Native file task failed";

// `raw_body` is off unless asked for. save_file and grant_page_file set it, since their bodies
// read the content from the context and not from named arguments.
constexpr CommandSpec file_command(std::string_view name, bool raw_body = false) {
    return {.name = name, .mode = CommandMode::async, .owner = Subsystem::shell, .raw_body = raw_body};
}

// The reply of a pick and of a page file's grant: what the page needs to use the grant.
nlohmann::json picked_reply(PickedFile&& picked) {
    // Uses up the picked file: name and path are moved out, so the caller must not read them
    // afterwards.
    nlohmann::json value = nlohmann::json::object();
    value["grant"] = picked.grant;
    value["name"] = std::move(picked.name);
    value["path"] = std::move(picked.path);
    value["size"] = picked.size;
    return value;
}

struct PickArgs {
    std::string kind;
};

void pick_file_body(CommandContext& context, PickArgs&& args) {
    auto states = fetch_states<Files>(context);
    if (!states) return;
    auto [files] = *states;
    run_job(context, std::string(kFileTaskFailed),
            [files, dialogs = context.state<FileDialogFacility>(),
             kind = std::move(args.kind)]() -> std::expected<nlohmann::json, std::string> {
                // There are three outcomes: an error fails the command, an empty result answers
                // null, and a picked file answers with its grant. The page must therefore tell
                // null from an object.
                auto picked = pick_file(*files, dialogs.get(), kind);
                if (!picked) return std::unexpected(std::move(picked.error()));
                if (!*picked) return nlohmann::json(nullptr);  // the user cancelled the dialog
                return picked_reply(std::move(**picked));
            });
}

void grant_page_file_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<Files>(context);
    if (!states) return;
    auto [files] = *states;
    // The body is moved into the task to spare a copy of the file's bytes, so nothing may read
    // `context.body` after this point.
    run_job(context, std::string(kFileTaskFailed),
            [files, raw = context.raw_body, body = std::move(context.body)]() -> std::expected<nlohmann::json, std::string> {
                auto granted = grant_page_file(*files, raw, body);
                if (!granted) return std::unexpected(std::move(granted.error()));
                return picked_reply(std::move(*granted));
            });
}

struct FileReadArgs {
    std::uint64_t grant = 0;
};

void read_selected_body(CommandContext& context, const FileReadArgs& args) {
    auto states = fetch_states<Files>(context);
    if (!states) return;
    auto [files] = *states;
    // The task carries only the grant's number; whether it still stands for a file is settled when
    // the task runs.
    run_job(context, std::string(kFileTaskFailed),
            [files, grant = args.grant]() -> std::expected<BytesReply, std::string> {
                auto bytes = read_selected(*files, grant);
                if (!bytes) return std::unexpected(std::move(bytes.error()));
                // The bytes travel as a BytesReply and not as JSON, unlike the replies of the
                // other file commands.
                return BytesReply{std::move(*bytes)};
            });
}

void save_file_body(CommandContext& context, const NoArgs&) {
    // Dialogs, library folder, body and headers are all taken from the context now, because the
    // task does not hold the context. Body and headers are moved and are spent here.
    run_job(context, std::string(kFileTaskFailed),
            [dialogs = context.state<FileDialogFacility>(), library_root = library_folder_of(context.state<DesignLibrary>()),
             raw = context.raw_body, body = std::move(context.body),
             headers = std::move(context.headers)]() -> std::expected<nlohmann::json, std::string> {
                auto saved = save_file(dialogs.get(), library_root, raw, body, headers);
                // An error and a closed dialog are kept apart, as in pick_file: only the first
                // fails the command.
                if (!saved) return std::unexpected(std::move(saved.error()));
                if (!*saved) return nlohmann::json(nullptr);  // the user cancelled the dialog
                return std::move(**saved);  // made before the file took its place
            });
}

}  // namespace

std::expected<void, std::string> register_file_commands(CommandTable& table) {
    return add_rows(table, {
                               declare_command<PickArgs>(file_command("pick_file"), {arg<&PickArgs::kind>("kind")},
                                                         pick_file_body),
                               declare_command<FileReadArgs>(file_command("read_selected"),
                                                         {arg<&FileReadArgs::grant>("grant")}, read_selected_body),
                               declare_command<NoArgs>(file_command("save_file", true), {}, save_file_body),
                               declare_command<NoArgs>(file_command("grant_page_file", true), {},
                                                       grant_page_file_body),
                           });
}

}  // namespace corv
