#pragma once
// The arguments of every base64 chunk command (jobId, offset, chunk), in their decoding order. The
// chunk is read in place: a text of up to 1.4 MB is not copied out of the payload.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "shell/command_declaration.hpp"

namespace corv {

struct ChunkArgs {
    std::uint64_t job_id = 0;
    std::uint64_t offset = 0;
    std::string_view chunk;  // inside the context's payload
};

std::expected<void, std::string> read_chunk_in_place(const ArgReader& args, std::string_view key, ChunkArgs& out);

extern const std::initializer_list<ArgField<ChunkArgs>> kChunkFields;

}  // namespace corv
