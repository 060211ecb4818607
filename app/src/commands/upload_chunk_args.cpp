/*
 * Binds each chunk argument to its ChunkArgs field through a table of readers, with a custom one
 * for the chunk that stores a view.
 */
#include "commands/upload_chunk_args.hpp"

#include "common/json.hpp"

namespace corv {

std::expected<void, std::string> read_chunk_in_place(const ArgReader& args, std::string_view key, ChunkArgs& out) {
    auto value = args.lookup(key, false);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!(*value)->is_string()) {
        auto refused = args.string(key);  // the reader's own failure text
        if (!refused) return std::unexpected(std::move(refused.error()));
    }
    // Fetched by reference: a string returned by value would die here and leave the view dangling.
    out.chunk = (*value)->get_ref<const std::string&>();
    return {};
}

const std::initializer_list<ArgField<ChunkArgs>> kChunkFields = {
    arg<&ChunkArgs::job_id>("jobId"),
    arg_by<&ChunkArgs::offset, &ArgReader::usize>("offset"),
    arg_custom<ChunkArgs>("chunk", read_chunk_in_place),
};

}  // namespace corv
