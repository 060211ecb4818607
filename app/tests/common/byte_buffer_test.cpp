#include "common/byte_buffer.hpp"

#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include <gtest/gtest.h>

namespace corv {
namespace {

std::vector<std::uint8_t> counting_bytes(std::size_t n, std::uint8_t start) {
    std::vector<std::uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), start);
    return bytes;
}

// The streamed copy has an unaligned head, a vector body and a tail: every combination lands where
// a plain copy would, behind what the buffer held.
TEST(ByteBuffer, StreamedAppendEqualsAPlainCopyAtEveryAlignment) {
    struct Case {
        std::size_t held;    // bytes already in the buffer (the destination's misalignment)
        std::size_t length;  // bytes appended
        std::size_t source;  // offset into the source (its misalignment)
    };
    for (const Case c : {Case{0, 0, 0}, Case{0, 1, 0}, Case{0, 15, 3}, Case{0, 16, 0}, Case{0, 64, 0},
                         Case{0, 65, 1}, Case{3, 13, 0}, Case{3, 14, 5}, Case{7, 200, 9}, Case{16, 128, 0},
                         Case{1001, 40'001, 3}, Case{5, 16 * 1024, 0}}) {
        SCOPED_TRACE(testing::Message() << "held " << c.held << ", length " << c.length << ", source " << c.source);
        const auto source = counting_bytes(c.source + c.length + 7, 11);
        const auto body = std::span(source).subspan(c.source, c.length);
        ByteBuffer buffer(counting_bytes(c.held, 200));
        buffer.append_streamed(body);
        std::vector<std::uint8_t> expected = counting_bytes(c.held, 200);
        expected.insert(expected.end(), body.begin(), body.end());
        EXPECT_EQ(buffer, expected);
    }
}

TEST(ByteBuffer, GrowthKeepsTheBytesAndResizeWritesZeros) {
    ByteBuffer buffer({1, 2, 3});
    std::uint8_t* tail = buffer.grow_unwritten(5000);  // reallocates
    for (std::size_t i = 0; i < 5000; ++i) tail[i] = 0xAB;
    EXPECT_EQ(buffer.size(), 5003u);
    EXPECT_EQ(buffer[2], 3);
    buffer.resize(2);
    buffer.resize(6);  // the bytes written before are not shown again
    EXPECT_EQ(buffer, (std::vector<std::uint8_t>{1, 2, 0, 0, 0, 0}));
    buffer.resize(8, 9);
    EXPECT_EQ(buffer[7], 9);
}

TEST(ByteBuffer, CopiesAreIndependentAndEditsMatchAVector) {
    ByteBuffer buffer(counting_bytes(10, 0));
    ByteBuffer copy = buffer;
    copy[0] = 99;
    EXPECT_EQ(buffer[0], 0);
    const std::vector<std::uint8_t> middle{50, 51};
    buffer.insert(buffer.begin() + 4, middle.begin(), middle.end());
    buffer.erase(buffer.begin(), buffer.begin() + 2);
    EXPECT_EQ(buffer, (std::vector<std::uint8_t>{2, 3, 50, 51, 4, 5, 6, 7, 8, 9}));
    ByteBuffer moved = std::move(copy);
    EXPECT_EQ(moved.size(), 10u);
    EXPECT_EQ(moved[0], 99);
}

// Bytes of the buffer itself appended or inserted into it land as a vector would put them, whether
// the buffer grows (its old storage freed) or has room (the gap moves them).
TEST(ByteBuffer, ItsOwnBytesAppendAndInsertAsAVectorsWould) {
    struct Case {
        std::size_t held, spare, from, count, at;
    };
    for (const Case c : {Case{16, 0, 0, 16, 16}, Case{16, 0, 4, 8, 2}, Case{16, 64, 4, 8, 2}, Case{16, 64, 0, 16, 8},
                         Case{300, 0, 100, 150, 120}, Case{300, 400, 250, 50, 0}}) {
        const std::vector<std::uint8_t> start = counting_bytes(c.held, 1);
        ByteBuffer appended(start);
        ByteBuffer inserted(start);
        appended.reserve(c.held + c.spare);
        inserted.reserve(c.held + c.spare);
        std::vector<std::uint8_t> appended_vector = start;
        std::vector<std::uint8_t> inserted_vector = start;
        appended.append(std::span(appended.data() + c.from, c.count));
        appended_vector.insert(appended_vector.end(), start.begin() + c.from, start.begin() + c.from + c.count);
        inserted.insert(inserted.begin() + c.at, inserted.begin() + c.from, inserted.begin() + c.from + c.count);
        inserted_vector.insert(inserted_vector.begin() + c.at, start.begin() + c.from, start.begin() + c.from + c.count);
        EXPECT_EQ(appended, appended_vector) << c.held << " " << c.spare << " " << c.from;
        EXPECT_EQ(inserted, inserted_vector) << c.held << " " << c.spare << " " << c.from;
    }
}

// A buffer on a block from elsewhere hands it back once, with its length, however it lets go of it;
// what it grows into after is its own storage, freed as any buffer's.
struct Handed {
    void* block;
    std::size_t bytes;
    bool operator==(const Handed&) const = default;
};
std::vector<Handed> g_handed;
void hand_back(void* block, std::size_t bytes) noexcept {
    g_handed.push_back({block, bytes});
    ::operator delete(block);
}

TEST(ByteBuffer, ABlockFromElsewhereGoesBackOnceWhateverLetsGoOfIt) {
    struct Case {
        const char* name;
        void (*let_go)(ByteBuffer&&);
    };
    const Case cases[] = {
        {"ends", [](ByteBuffer&& b) { const ByteBuffer ending = std::move(b); }},
        {"moved twice, then ends", [](ByteBuffer&& b) {
             ByteBuffer first = std::move(b);
             ByteBuffer second(std::move(first));
         }},
        {"assigned over", [](ByteBuffer&& b) {
             ByteBuffer kept = std::move(b);
             kept = ByteBuffer(counting_bytes(10, 0));
         }},
        {"grows out of it", [](ByteBuffer&& b) {
             ByteBuffer kept = std::move(b);
             kept.append(counting_bytes(24, 0));
             EXPECT_TRUE(g_handed.empty()) << "full, but still on the block";
             kept.append(counting_bytes(1, 99));
             EXPECT_EQ(g_handed.size(), 1u) << "handed back when the buffer grows";
             EXPECT_EQ(kept.size(), 65u);
             EXPECT_EQ(kept[0], 1);
             EXPECT_EQ(kept[64], 99);
         }},
        {"swapped away", [](ByteBuffer&& b) {
             ByteBuffer other(counting_bytes(3, 0));
             other.swap(b);
             const ByteBuffer ending = std::move(other);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_handed.clear();
        void* block = ::operator new(64);
        ByteBuffer buffer = ByteBuffer::on_block(block, 64, hand_back);
        EXPECT_EQ(buffer.capacity(), 64u);
        EXPECT_TRUE(buffer.empty());
        buffer.append(counting_bytes(40, 1));
        EXPECT_EQ(buffer.data(), block) << "the bytes are received into the block";
        c.let_go(std::move(buffer));
        EXPECT_EQ(g_handed, (std::vector<Handed>{{block, 64}}));
        { const ByteBuffer moved_from = std::move(buffer); }
        EXPECT_EQ(g_handed.size(), 1u) << "a buffer moved from holds nothing to hand back";
    }
}

}  // namespace
}  // namespace corv
