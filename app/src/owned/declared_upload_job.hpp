#pragma once
// What the owned jobs that receive a raster of a declared size in chunks (the glyph and the
// reviewed-colour jobs) keep alike: whose job it is, the session and revision it began on, the
// bytes received so far against the declared total, and whether a step works on the job outside
// the registry lock.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/byte_buffer.hpp"

namespace corv {

struct DeclaredUploadJob {
    std::string owner;
    ByteBuffer upload;  // the raster so far; reserved at begin to `expected`
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
    std::uint64_t expected = 0;  // the declared total, in bytes
    bool busy = false;           // generate or apply works on the job outside the lock
};

// Fills a new job's shared part and reserves the whole upload at once.
void begin_declared_upload(DeclaredUploadJob& job, std::string_view owner, std::uint64_t session,
                           std::uint64_t revision, std::uint64_t expected);

// One base64 chunk at `offset`: `state_text` while the job is busy or holds a result (`has_result`),
// for a chunk over 87,384 characters or an offset other than the bytes received; then the bounded
// append, `exceeds_text` for a chunk of no byte, over 65,536 bytes or past the total. A refused
// chunk leaves the upload as it was.
std::expected<void, std::string> append_declared_upload_chunk(DeclaredUploadJob& job, bool has_result,
                                                              std::uint64_t offset, std::string_view chunk,
                                                              std::string_view state_text,
                                                              std::string_view exceeds_text);

// Whether generate may take the upload: no step working, no result kept, every declared byte in.
inline bool declared_upload_ready(const DeclaredUploadJob& job, bool has_result) noexcept {
    return !job.busy && !has_result && job.upload.size() == job.expected;
}

}  // namespace corv
