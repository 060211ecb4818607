#include "owned/declared_upload_job.hpp"

#include "common/failure.hpp"
#include "common/upload_registry.hpp"

namespace corv {

void begin_declared_upload(DeclaredUploadJob& job, std::string_view owner, std::uint64_t session,
                           std::uint64_t revision, std::uint64_t expected) {
    job.owner = std::string(owner);
    job.upload.reserve(expected);
    job.session = session;
    job.revision = revision;
    job.expected = expected;
}

std::expected<void, std::string> append_declared_upload_chunk(DeclaredUploadJob& job, bool has_result,
                                                              std::uint64_t offset, std::string_view chunk,
                                                              std::string_view state_text,
                                                              std::string_view exceeds_text) {
    if (job.busy || has_result || chunk.size() > kMaxBase64ChunkChars || offset != job.upload.size())
        return fail(state_text);
    return append_declared_chunk(job.upload, job.expected, chunk, exceeds_text);
}

}  // namespace corv
