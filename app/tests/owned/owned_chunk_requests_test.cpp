/*
 * Runs one table of chunk requests through the whole-request readers of four owned jobs and
 * through the bare u64 chunk reader, expecting the same fields or the same refusal text from each.
 * An adapter reduces the differing request variants to one callable type, so a single nested loop
 * covers every pairing of reader and case.
 */
#include <expected>
#include <functional>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "common/shared_arg_records.hpp"
#include "owned/owned_colors_job.hpp"
#include "owned/owned_image_job.hpp"
#include "owned/owned_portrait_job.hpp"
#include "owned/owned_stones_job.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

using ChunkRead = std::function<std::expected<ChunkRequest, std::string>(const json&)>;

// The chunk a whole request reader returns, or its refusal; "not a chunk" for another variant.
template <class Request, auto Read>
ChunkRead chunk_of() {
    // Read is a template argument, so the lambda captures nothing, and each call starts from a
    // fresh RepeatCursor.
    return [](const json& v) -> std::expected<ChunkRequest, std::string> {
        std::expected<Request, std::string> request = Read(v, RepeatCursor{});
        if (!request) return std::unexpected(std::move(request.error()));
        // The pointer refers into the local request, so the chunk has to be returned by value.
        const ChunkRequest* chunk = std::get_if<ChunkRequest>(&*request);
        if (!chunk) return std::unexpected(std::string("not a chunk"));
        return *chunk;
    };
}

// Every owned job that uploads in pieces reads the same chunk: its offset is a u64 (the repair and
// glyph jobs word theirs as a usize), its members exactly job, offset and chunk.
TEST(OwnedChunkRequests, EveryUploadingJobReadsTheSameChunk) {
    const struct {
        const char* job;
        ChunkRead read;
    } readers[] = {
        {"colors", chunk_of<OwnedColorsRequest, read_owned_colors_request>()},
        {"stones", chunk_of<StonesRequest, read_stones_request>()},
        {"image", chunk_of<ImageRequest, read_owned_image_request>()},
        {"portrait", chunk_of<OwnedPortraitRequest, read_owned_portrait_request>()},
        {"u64 chunk", [](const json& v) { return read_u64_chunk_variant(v); }},
    };
    // The second case is the first with its members reordered, operation no longer leading, so
    // member order must not matter.
    const struct {
        const char* text;
        std::string failure;  // "" when it reads
    } cases[] = {
        {R"({"operation":"chunk","job":18446744073709551615,"offset":9007199254740993,"chunk":"QUJD"})", ""},
        {R"({"chunk":"QUJD","offset":9007199254740993,"operation":"chunk","job":18446744073709551615})", ""},
        {R"({"operation":"chunk","job":1,"offset":-1,"chunk":""})", "invalid value: integer `-1`, expected u64"},
        {R"({"operation":"chunk","job":1,"offset":0.5,"chunk":""})",
         "invalid type: floating point `0.5`, expected u64"},
        {R"({"operation":"chunk","job":1,"offset":0,"chunk":7})", "invalid type: integer `7`, expected a string"},
        {R"({"operation":"chunk","job":1,"offset":0})", "missing field `chunk`"},
        {R"({"operation":"chunk","job":1,"offset":0,"chunk":"","size":1})",
         "unknown field `size`, expected one of `job`, `offset`, `chunk`"},
    };
    for (const auto& r : readers) {
        for (const auto& c : cases) {
            auto chunk = r.read(json::parse(c.text));
            EXPECT_EQ(reason(chunk), c.failure) << r.job << ": " << c.text;
            // A refused chunk has no value to dereference, and a case that should have failed is
            // already reported above.
            if (!chunk || !c.failure.empty()) continue;
            // Every readable case must carry these same three values; this one is the largest u64.
            EXPECT_EQ(chunk->job, 18446744073709551615ULL) << r.job;
            // This is 2^53 + 1, which a double would round to 9007199254740992, so a detour
            // through floating point would show here.
            EXPECT_EQ(chunk->offset, 9007199254740993ULL) << r.job;
            // The text is still base64 as sent; reading the request does not decode it.
            EXPECT_EQ(chunk->chunk, "QUJD") << r.job;
        }
    }
}

}  // namespace
}  // namespace corv
