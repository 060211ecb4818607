#pragma once
// The arguments of every base64 chunk command (jobId, offset, chunk), in their decoding order, and
// the body those commands share. The chunk is read in place: a text of up to 1.4 MB is not copied
// out of the payload.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/job_registry.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"

namespace corv {

struct ChunkArgs {
    std::uint64_t job_id = 0;
    std::uint64_t offset = 0;
    std::string_view chunk;  // inside the context's payload
};

std::expected<void, std::string> read_chunk_in_place(const ArgReader& args, std::string_view key, ChunkArgs& out);

extern const std::initializer_list<ArgField<ChunkArgs>> kChunkFields;

// A chunk command's body: the job list and the kind's upload registry, then the kind's own append
// of the chunk at its offset, answered as it returns.
template <class Uploads, auto Append>
void upload_chunk_body(CommandContext& context, const ChunkArgs& args) {
    auto states = fetch_states<FilledJobs, Uploads>(context);
    if (!states) return;
    auto [jobs, uploads] = *states;
    answer(context.reply, Append(*jobs, *uploads, args.job_id, args.offset, args.chunk, context.now()));
}

}  // namespace corv
