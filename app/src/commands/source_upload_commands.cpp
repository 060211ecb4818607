/*
 * Fills source uploads piece by piece, with each command answered synchronously. A begin turns the
 * declared request into an upload and lists it under the request's job id; the later commands name
 * that id to append to the upload or abort it. All of them work on the same two managed states,
 * FilledJobs and SourceUploads. Chunk commands carry their arguments in the call, while the raw
 * route reads job and offset from headers because its body is nothing but bytes.
 */
#include "commands/source_upload_commands.hpp"

#include <utility>

#include "common/json.hpp"

#include "artwork/source_upload_finish.hpp"
#include "commands/job_args.hpp"
#include "commands/upload_chunk_args.hpp"
#include "jobs/source_uploads.hpp"
#include "project/source_settings.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/header_values.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

// Only the binary row sets raw_body; the other rows keep the default and declare their arguments.
constexpr CommandSpec upload_command(std::string_view name, bool raw_body = false) {
    return {.name = name, .mode = CommandMode::sync, .owner = Subsystem::artwork, .raw_body = raw_body};
}

struct SourceUploadBeginArgs {
    SourcePreparationRequest request;
};

void source_upload_begin_body(CommandContext& context, SourceUploadBeginArgs&& args) {
    auto states = fetch_states<FilledJobs, SourceUploads>(context);
    if (!states) return;
    auto [jobs, uploads] = *states;
    SourcePreparationRequest request = std::move(args.request);
    // The id is copied before the request is moved into the upload, because registration needs it
    // afterwards.
    const std::uint64_t job_id = request.job_id;
    auto upload = begin_source_upload(std::move(request), context.now());
    // Neither registry has been handed over yet, so a refused declaration ends here without
    // listing a job.
    if (!upload) return context.reply.fail(std::move(upload.error()));
    answer(context.reply, register_source_upload(*jobs, *uploads, stale_upload_sweep_set(*context.states), job_id,
                                                 std::move(*upload), context.now()));
}

// The raw body's arguments are its x-qms-source-* headers.
std::expected<std::uint64_t, std::string> binary_header(const CommandHeaders& headers, std::string_view name,
                                                        std::string_view not_a_number) {
    // A missing header and one with unreadable text give the same message whichever header was
    // asked for. The caller's text is used when the value is no unsigned number: an offset of
    // "abc" gives "Invalid binary source offset".
    auto value = header_unsigned(headers, name);
    if (value) return *value;
    switch (value.error()) {
        case HeaderFault::missing: return std::unexpected("Missing binary source header");
        case HeaderFault::invalid_text: return std::unexpected("Invalid binary source header");
        case HeaderFault::not_unsigned: break;
    }
    return std::unexpected(std::string(not_a_number));
}

void binary_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<FilledJobs, SourceUploads>(context);
    if (!states) return;
    auto [jobs, uploads] = *states;
    // The job is checked before the offset, so when both are bad the page hears about the job.
    auto job_id = binary_header(context.headers, "x-qms-source-job", "Invalid binary source job");
    if (!job_id) return context.reply.fail(std::move(job_id.error()));
    auto offset = binary_header(context.headers, "x-qms-source-offset", "Invalid binary source offset");
    if (!offset) return context.reply.fail(std::move(offset.error()));
    // Views the body's bytes in place without copying them. The span is valid only while the
    // context's body is, which the synchronous call guarantees here.
    const auto* data = reinterpret_cast<const std::uint8_t*>(context.body.data());
    answer(context.reply, append_source_upload_binary(*jobs, *uploads, *job_id, *offset, context.raw_body,
                                                      std::span<const std::uint8_t>(data, context.body.size()),
                                                      context.now()));
}

}  // namespace

// Both chunk rows share the same fields and the same body template; the append function given as
// template argument is all that separates their handling.
std::expected<void, std::string> register_source_upload_commands(CommandTable& table) {
    return add_rows(
        table,
        {
            declare_command<SourceUploadBeginArgs>(
                upload_command("native_source_upload_begin"),
                {arg_record_unrepeated<&SourceUploadBeginArgs::request, read_source_preparation_request>("request")}, source_upload_begin_body),
            declare_command<ChunkArgs>(upload_command("native_source_upload_chunk"), kChunkFields,
                                       upload_chunk_body<SourceUploads, append_source_upload_chunk>),
            declare_command<NoArgs>(upload_command("native_source_upload_binary", true), {}, binary_body),
            declare_command<JobArgs>(upload_command("native_source_upload_abort"),
                                     kJobFields, upload_abort_body<SourceUploads, abort_listed_upload>),
            declare_command<ChunkArgs>(upload_command("native_source_upload_preview_chunk"), kChunkFields,
                                       upload_chunk_body<SourceUploads, append_source_upload_preview_chunk>),
        });
}

}  // namespace corv
