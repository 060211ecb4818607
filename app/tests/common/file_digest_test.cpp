/*
 * Checks that digesting an open descriptor reads from its current position to the end, through a
 * buffer the caller supplies, and gives the byte count and SHA-256 of what it read. Each case
 * writes a real file, moves the descriptor and compares the result with a digest taken over the
 * same bytes in memory. Going over the limit and a failing read are told apart by the kind of the
 * error.
 */
#include "common/file_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_access.hpp"
#include "common/sha256.hpp"
#include "common/test_file_support.hpp"

namespace corv {
namespace {

class FileDigest : public ::testing::Test {
protected:
    // Each call rewrites the same file in place, so a descriptor from an earlier call would see
    // the new bytes; use one at a time. The unnamed stream is closed at the end of its statement,
    // which flushes the bytes before the file is opened for reading.
    UniqueFd file_holding(const std::string& bytes) {
        const auto path = folder_.path() / "held";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }

    test::ScratchTestFolder folder_{"corv-file-digest"};
};

// The pieces the file is read in never show in the answer: its length and digest are those of the
// bytes from the position on, and the limit is the largest length that passes.
TEST_F(FileDigest, LengthAndDigestOfWhatFollowsThePositionWithinTheLimit) {
    std::string bytes;
    // The values run 7, 38, 69 and so on, cut to one byte. As 31 is odd, all 256 byte values occur
    // before the pattern repeats.
    for (int i = 0; i < 70'001; ++i) bytes.push_back(static_cast<char>(i * 31 + 7));
    struct Case {
        const char* name;
        std::size_t length;  // bytes of `bytes` in the file
        off_t position;      // where the read starts
        std::size_t piece;
        std::uint64_t limit;
        bool too_large;
    };
    const std::uint64_t any = std::numeric_limits<std::uint64_t>::max();
    // With 70,001 bytes and a piece of 70,000, a second read must fetch the one byte left.
    // Starting at position 1 leaves 70,000 bytes, which just fits a limit of 70,000 although the
    // file itself is longer.
    for (const Case c : {Case{"empty file", 0, 0, 64, any, false},
                         Case{"empty file, limit 0", 0, 0, 64, 0, false},
                         Case{"one-byte pieces", 1000, 0, 1, any, false},
                         Case{"a piece short of the length", 70'001, 0, 70'000, any, false},
                         Case{"pieces larger than the file", 70'001, 0, 1 << 20, any, false},
                         Case{"from a position", 70'001, 12'345, 4096, any, false},
                         Case{"exactly the limit", 70'001, 0, 4096, 70'001, false},
                         Case{"one byte over the limit", 70'001, 0, 4096, 70'000, true},
                         Case{"over the limit inside the first piece", 100, 0, 4096, 99, true},
                         Case{"the limit counts from the position", 70'001, 1, 4096, 70'000, false}}) {
        SCOPED_TRACE(c.name);
        const std::string held = bytes.substr(0, c.length);
        auto file = file_holding(held);
        ASSERT_TRUE(file);
        ASSERT_EQ(::lseek(file.get(), c.position, SEEK_SET), c.position);
        std::vector<char> piece(c.piece);
        const auto read = digest_open_file(file.get(), piece, c.limit);
        if (c.too_large) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().kind, OpenFileDigestFault::Kind::too_large);
            // A refused file has no length or digest to compare.
            continue;
        }
        ASSERT_TRUE(read);
        // The expected bytes start at the position, so a read that went back to the start of the
        // file would fail here.
        const std::string expected = held.substr(static_cast<std::size_t>(c.position));
        EXPECT_EQ(read->bytes, expected.size());
        EXPECT_EQ(sha256_digest_hex(read->digest), sha256_hex(expected));
    }
}

TEST_F(FileDigest, AReadThatFailsIsReportedWithTheSystemsError) {
    // A folder can be opened for reading, but read() on it fails with EISDIR, which gives a
    // dependable read error without special permissions or a faulty device.
    const UniqueFd folder(::open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    std::vector<char> piece(64);
    const auto read = digest_open_file(folder.get(), piece);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, OpenFileDigestFault::Kind::read);
    EXPECT_EQ(read.error().error, EISDIR);
}

}  // namespace
}  // namespace corv
