/*
 * Builds in-memory streams of chosen sizes and checks that read_request_body returns the whole
 * body up to the limit, gives nothing past it, and stops reading early.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "host/request_body.hpp"

namespace corv {
namespace {

// A stream of `pieces` copies of one block of `block` bytes; the copies share the block's memory, so
// a stream far past any limit costs little.
GInputStream* repeated_stream(std::size_t block, std::size_t pieces) {
    const std::string bytes(block, 'x');
    GBytes* shared = g_bytes_new(bytes.data(), bytes.size());
    GInputStream* stream = g_memory_input_stream_new();
    // Each add takes its own reference to the block, so the unref below gives up only this
    // function's; the caller owns the returned stream.
    for (std::size_t i = 0; i < pieces; ++i) g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), shared);
    g_bytes_unref(shared);
    return stream;
}

TEST(RequestBody, ABodyPastTheLimitIsRefusedOneBytePastItNotAtItsEnd) {
    constexpr std::size_t kLimit = 150'000;
    struct Case {
        std::size_t block;
        std::size_t pieces;
        bool read;
    };
    // The limit itself is still accepted, in one piece or as 3 x 50,000 = 150,000, while 3 x
    // 50,001 = 150,003 is refused.
    const std::vector<Case> cases{
        {0, 0, true},
        {1000, 1, true},
        {kLimit, 1, true},
        {50'000, 3, true},
        {kLimit + 1, 1, false},
        {50'001, 3, false},
        {1'000'000, 200, false},
    };
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.pieces) + " x " + std::to_string(c.block);
        GInputStream* stream = repeated_stream(c.block, c.pieces);
        const auto body = read_request_body(stream, kLimit);
        EXPECT_EQ(body.has_value(), c.read) << label;
        if (body) {
            EXPECT_EQ(*body, std::string(c.block * c.pieces, 'x')) << label;
        }
        // The position shows how much was consumed: at most 150,001 bytes, even for the last
        // stream of 200,000,000.
        EXPECT_LE(g_seekable_tell(G_SEEKABLE(stream)), static_cast<goffset>(kLimit + 1)) << label;
        g_object_unref(stream);
    }
    // No stream at all counts as an empty body, not as a refusal.
    EXPECT_EQ(read_request_body(nullptr, kLimit), std::string());
}

}  // namespace
}  // namespace corv
