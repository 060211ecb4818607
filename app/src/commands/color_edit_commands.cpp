/*
 * Runs the page's colour edits as async commands along two routes. Policy and manual recolour hand
 * their request, job id and message texts to run_exclusive_engine, each with its own state type
 * and engine function. The palette remap goes through plain run_job and turns exceptions into
 * error text itself.
 */
#include "commands/color_edit_commands.hpp"

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "color/image_color_policy.hpp"
#include "color/manual_recolor.hpp"
#include "color/palette_remap.hpp"
#include "shell/command_declaration.hpp"
#include "shell/exclusive_command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

// Every row here is async, so no mode parameter is offered.
constexpr CommandSpec color_edit_command(std::string_view name) {
    return {.name = name, .mode = CommandMode::async, .owner = Subsystem::color_editing};
}

using PolicyArgs = ExclusiveEngineArgs<ColorPolicyRequest>;

// The arguments come by value so that the request can be moved into the engine run instead of
// copied.
void policy_body(CommandContext& context, PolicyArgs args) {
    run_exclusive_engine<ColorPolicy>(context, std::move(args.request), args.job_id, kColorPolicyJobTexts,
                                      apply_color_policy_g136);
}

using RecolorArgs = ExclusiveEngineArgs<ColorSelectionRequest>;

void recolor_body(CommandContext& context, RecolorArgs args) {
    run_exclusive_engine<ManualColor>(context, std::move(args.request), args.job_id, kManualRecolorJobTexts,
                                      recolor_manual_g140);
}

struct RemapArgs {
    PaletteRemapRequest request;
};

void remap_body(CommandContext& context, RemapArgs args) {
    // Shared ownership lets the callback be copied without copying the request, and keeps the
    // request alive after this body returns.
    auto request = std::make_shared<PaletteRemapRequest>(std::move(args.request));
    // A failed task answers the runtime's own description of the failure.
    run_job(context, "Native palette remap task failed", [request]() -> std::expected<nlohmann::json, std::string> {
        // Adds the exception's own text, so a std::runtime_error("empty palette") would answer
        // "Native palette remap task failed: empty palette". Anything not derived from
        // std::exception passes on to run_job, which holds the same sentence without a detail.
        try {
            return remap_palette_r10(*request);
        } catch (const std::exception& e) {
            return std::unexpected("Native palette remap task failed: " + std::string(e.what()));
        }
    });
}

}  // namespace

// The remap row declares no jobId, so the page has no id by which to stop a remap. The other two
// read theirs next to the request.
std::expected<void, std::string> register_color_edit_commands(CommandTable& table) {
    return add_rows(
        table,
        {
            declare_command<PolicyArgs>(color_edit_command("native_color_policy_g136"),
                                        {arg_record_unrepeated<&PolicyArgs::request, read_color_policy_request>("request"),
                                         arg<&PolicyArgs::job_id>("jobId")},
                                        policy_body),
            declare_command<RecolorArgs>(color_edit_command("native_manual_color_g140"),
                                         {arg_record_unrepeated<&RecolorArgs::request, read_color_selection_request>("request"),
                                          arg<&RecolorArgs::job_id>("jobId")},
                                         recolor_body),
            declare_command<RemapArgs>(color_edit_command("native_palette_remap"),
                                       {arg_record_unrepeated<&RemapArgs::request, read_palette_remap_request>("request")},
                                       remap_body),
        });
}

}  // namespace corv
