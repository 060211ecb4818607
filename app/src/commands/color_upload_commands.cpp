#include "commands/color_upload_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "color/color_math_profile.hpp"
#include "color/color_math_selftest.hpp"
#include "commands/upload_chunk_args.hpp"
#include "jobs/color_uploads.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

constexpr CommandSpec color_command(std::string_view name) {
    return {.name = name, .mode = CommandMode::sync, .owner = Subsystem::color};
}

struct ProfileArgs {
    std::optional<std::string> saved;  // missing or null: the machine's default
};

void profile_body(CommandContext& context, const ProfileArgs& args) {
    std::optional<std::string_view> saved;
    if (args.saved) saved = *args.saved;
    auto profile = resolve_color_math_profile(saved);
    if (!profile) return context.reply.fail(std::move(profile.error()));
    // Profile names are plain ASCII without quotes or escapes.
    context.reply.ok_json_text(R"({"profile":")" + std::string(color_math_profile_name(*profile)) +
                               R"(","schema":1})");
}

struct ColorUploadBeginArgs {
    std::uint64_t job_id = 0;
    std::uint64_t bytes = 0;
};

void color_upload_begin_body(CommandContext& context, const ColorUploadBeginArgs& args) {
    auto states = fetch_states<FilledJobs, ColorUploads>(context);
    if (!states) return;
    auto [jobs, uploads] = *states;
    answer(context.reply, begin_color_upload(*jobs, *uploads, stale_upload_sweep_set(*context.states), args.job_id,
                                             args.bytes, context.now()));
}

void color_upload_chunk_body(CommandContext& context, const ChunkArgs& args) {
    auto states = fetch_states<FilledJobs, ColorUploads>(context);
    if (!states) return;
    auto [jobs, uploads] = *states;
    answer(context.reply,
           append_color_upload_chunk(*jobs, *uploads, args.job_id, args.offset, args.chunk, context.now()));
}

struct ColorUploadJobArgs {
    std::uint64_t job_id = 0;
};

void color_upload_abort_body(CommandContext& context, const ColorUploadJobArgs& args) {
    auto states = fetch_states<FilledJobs, ColorUploads>(context);
    if (!states) return;
    auto [jobs, uploads] = *states;
    auto removed = abort_color_upload(*jobs, *uploads, args.job_id);
    if (!removed) return context.reply.fail(std::move(removed.error()));
    context.reply.ok_json_text(*removed ? "true" : "false");
}

}  // namespace

std::expected<void, std::string> register_color_upload_commands(CommandTable& table) {
    return add_rows(
        table,
        {
            declare_command<ProfileArgs>(color_command("native_color_profile_rr22"),
                                         {arg<&ProfileArgs::saved>("saved")}, profile_body),
            declare_command<ColorUploadBeginArgs>(color_command("native_color_upload_begin"),
                                       {arg<&ColorUploadBeginArgs::job_id>("jobId"), arg<&ColorUploadBeginArgs::bytes>("bytes")},
                                       color_upload_begin_body),
            declare_command<ChunkArgs>(color_command("native_color_upload_chunk"), kChunkFields, color_upload_chunk_body),
            declare_command<ColorUploadJobArgs>(color_command("native_color_upload_abort"), {arg<&ColorUploadJobArgs::job_id>("jobId")},
                                     color_upload_abort_body),
        });
}

}  // namespace corv
