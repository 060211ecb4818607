/*
 * Connects the studio dialog to the preview registry, the document sessions and the embedded
 * assets. Preview, apply and adopt run as jobs, while the catalog and cancel answer in place. A
 * preview, its cancel and its apply meet in the registry at studio->preview, where each passes the
 * same project owner text, and cancel and apply name the preview by token. Adopting a generated
 * design bypasses that registry and needs the sessions alone. The preview's engine is passed in as
 * a runner, so the command row can be built around another one.
 */
#include "commands/studio_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "owned/owned_generation_engines.hpp"
#include "studio_preview/design_adoption.hpp"
#include "shell/app_context.hpp"
#include "shell/asset_table.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

struct StudioPreviewArgs {
    StudioPreviewRequest request;
};

struct StudioTokenArgs {
    std::uint64_t token = 0;
};

// Travels by value into the job, so the optional members keep the difference between an absent
// argument and a given one until the apply runs.
struct StudioApplyArgs {
    std::uint64_t token = 0;
    // The page's cutting machine, which a standalone design's new project holds from its creation;
    // missing or null for none. A bound apply keeps the project's own.
    std::optional<SharedJson> cutter;
    // The page's name for the step a bound apply makes; missing or null for none.
    std::optional<std::string> step_label;
};

struct StudioAdoptArgs {
    std::string document_text;
    std::optional<bool> studio_preview;
    std::optional<std::string> studio_digest;
};

// Hands over just the lookup half of the assets, so listing the catalog decompresses nothing
// through this call.
void studio_catalog_body(CommandContext& context, const NoArgs&) {
    context.reply.ok(studio_catalog(embedded_studio_assets().contains));
}

void studio_preview_body(CommandContext& context, StudioPreviewArgs args, const StudioPreviewRunner& runner) {
    auto states = fetch_states<UnifiedStudio, DocumentSessionsState>(context);
    if (!states) return;
    auto [studio, sessions] = *states;
    // The closure holds its own copies of the state handles and of the runner, and takes the
    // request by move. It therefore needs neither `context` nor the `runner` reference once the
    // body has returned.
    run_job(context, std::string(kPreviewWorkerFailed),
            [studio, sessions, runner, request = std::move(args.request)]() mutable {
                // The registry side and the rendering side are split here:
                // run_studio_preview_command gets the owner and the request, and calls back with
                // an accepted task and its cancel flag. The callback borrows from this closure, so
                // it must not be kept beyond the call.
                return json_text_reply(run_studio_preview_command(
                    *studio->preview, project_owner_text(), std::move(request),
                    [&](const StudioPreviewTask& task, const CancelFlag& cancel) {
                        return runner(task, *sessions, *studio->lettering, cancel);
                    }));
            });
}

void studio_apply_body(CommandContext& context, const StudioApplyArgs& args) {
    auto states = fetch_states<UnifiedStudio, DocumentSessionsState>(context);
    if (!states) return;
    auto [studio, sessions] = *states;
    run_job(context, std::string(kApplyWorkerFailed),
            [studio, sessions, token = args.token, cutter = args.cutter, label = args.step_label] {
                // Two cases give a null machine: no argument at all, and an argument whose handle
                // is empty. Otherwise the pointer leads into JSON that the closure's own `cutter`
                // keeps alive until the task returns.
                const nlohmann::json* machine = cutter && *cutter ? cutter->get() : nullptr;
                return apply_studio_preview_task(token, project_owner_text(), *studio->preview, *sessions, {}, machine,
                                                 label);
            });
}

// Everything is moved into the job because the document text can be large.
void studio_adopt_body(CommandContext& context, StudioAdoptArgs args) {
    auto states = fetch_states<DocumentSessionsState>(context);
    if (!states) return;
    auto [sessions] = *states;
    run_job(context, std::string(kAdoptWorkerFailed), [sessions, args = std::move(args)]() mutable {
        // A missing studioPreview counts as false. The digest stays optional, so the task can
        // still tell an absent digest from an empty one.
        return adopt_generated_design_task(std::move(args.document_text), args.studio_preview.value_or(false),
                                           args.studio_digest, project_owner_text(), *sessions);
    });
}

// Answers directly instead of queueing a job, so a cancel does not wait its turn behind the
// preview it is meant to stop.
void studio_cancel_body(CommandContext& context, const StudioTokenArgs& args) {
    auto states = fetch_states<UnifiedStudio>(context);
    if (!states) return;
    auto [studio] = *states;
    answer(context.reply, cancel_studio_preview(*studio->preview, project_owner_text(), args.token));
}

}  // namespace

// `contains` only looks the key up, whereas `read` also decompresses. An unknown key and a failed
// decompression both read as nullopt, so a key that `contains` accepts can still yield no content.
StudioAssets embedded_studio_assets() {
    return StudioAssets{.contains = [](std::string_view key) { return embedded_asset_table().find(key) != nullptr; },
                        .read = [](std::string_view key) -> std::optional<std::string> {
                            const AssetEntry* entry = embedded_asset_table().find(key);
                            if (entry == nullptr) return std::nullopt;
                            auto bytes = decompress_asset(*entry);
                            if (!bytes) return std::nullopt;
                            // Moves the decompressed bytes into the result; they are a fresh copy
                            // per read, and nothing here caches them.
                            return std::move(*bytes);
                        }};
}

// The engines are built once, when the runner is made, and held as a shared const object. Each
// preview copies the runner into its job, which then costs a reference count instead of another
// set of assets and engines.
StudioPreviewRunner program_studio_preview_runner() {
    auto engines = std::make_shared<const StudioPreviewEngines>(
        StudioPreviewEngines{.assets = embedded_studio_assets(), .generation = program_generation_engines()});
    return [engines](const StudioPreviewTask& task, DocumentSessionsState& sessions, LetteringCache& cache,
                     const CancelFlag& cancel) {
        return run_studio_preview_task(task, sessions, cache, *engines, cancel);
    };
}

std::expected<void, std::string> register_studio_commands(CommandTable& table) {
    return register_studio_commands(table, program_studio_preview_runner());
}

// The row's handler owns the runner and lends it to each call. It must not be moved out there,
// because the same handler serves the next preview too.
std::expected<void, std::string> register_studio_commands(CommandTable& table, StudioPreviewRunner runner) {
    return add_rows(table,
                    {declare_command<NoArgs>(
                         {.name = "native_unified_catalog", .mode = CommandMode::sync, .owner = Subsystem::studio}, {},
                         studio_catalog_body),
                     declare_command<StudioPreviewArgs>(
                         {.name = "native_unified_preview", .mode = CommandMode::async, .owner = Subsystem::studio},
                         {arg_record_unrepeated<&StudioPreviewArgs::request, read_studio_preview_request>("request")},
                         [runner = std::move(runner)](CommandContext& context, StudioPreviewArgs args) {
                             studio_preview_body(context, std::move(args), runner);
                         }),
                     declare_command<StudioTokenArgs>(
                         {.name = "native_unified_cancel", .mode = CommandMode::sync, .owner = Subsystem::studio},
                         {arg<&StudioTokenArgs::token>("token")}, studio_cancel_body),
                     declare_command<StudioApplyArgs>(
                         {.name = "native_unified_apply", .mode = CommandMode::async, .owner = Subsystem::studio},
                         {arg<&StudioApplyArgs::token>("token"), arg<&StudioApplyArgs::cutter>("exportCutterCT01"),
                          arg<&StudioApplyArgs::step_label>("stepLabel")},
                         studio_apply_body),
                     declare_command<StudioAdoptArgs>(
                         {.name = "native_unified_adopt_generated", .mode = CommandMode::async, .owner = Subsystem::studio},
                         {arg<&StudioAdoptArgs::document_text>("documentText"),
                          arg<&StudioAdoptArgs::studio_preview>("studioPreview"),
                          arg<&StudioAdoptArgs::studio_digest>("studioDigest")},
                         studio_adopt_body)});
}

}  // namespace corv
