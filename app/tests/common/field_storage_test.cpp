// The kept field storage: the block of a field that ends comes back to the next field of the same
// size, most recent first, never to a field of another size, and only a bound of blocks and bytes
// stays kept.

#include "common/field_storage.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace corv {
namespace {

using KeptField = std::vector<std::uint32_t, KeptFieldAllocator<std::uint32_t>>;
constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(KeptFieldStorage, AFieldTakesTheLastBlockOfItsSizeAndNoOther) {
    const std::size_t before = kept_field_bytes();
    const std::uint32_t* first = nullptr;
    const std::uint32_t* second = nullptr;
    {
        KeptField a(2 * kMiB, 1u);  // 8 MiB
        KeptField b(2 * kMiB, 2u);
        first = a.data();
        second = b.data();
    }
    EXPECT_EQ(kept_field_bytes(), before + 16 * kMiB);
    // Another size never takes them; of the two of its size, a field takes the one let go last.
    const KeptField other(2 * kMiB + 1);
    EXPECT_NE(other.data(), first);
    EXPECT_NE(other.data(), second);
    const KeptField again(2 * kMiB);
    EXPECT_EQ(again.data(), first);
    const KeptField last(2 * kMiB);
    EXPECT_EQ(last.data(), second);
    EXPECT_EQ(kept_field_bytes(), before);
}

TEST(KeptFieldStorage, SmallBlocksAreNotKeptAndTheOldestGoFirstBeyondTheBound) {
    const std::size_t before = kept_field_bytes();
    { const KeptField small(kMiB / 16); }  // 256 KiB: the heap's own
    EXPECT_EQ(kept_field_bytes(), before);
    const std::uint32_t* blocks[3] = {};
    {
        KeptField first(6 * kMiB), second(6 * kMiB), third(6 * kMiB);  // 24 MiB each
        blocks[0] = first.data();
        blocks[1] = second.data();
        blocks[2] = third.data();
    }  // let go third first, the first last
    EXPECT_LE(kept_field_bytes(), 64 * kMiB);
    // 72 MiB let go and 64 MiB kept at most: the two let go last come back, the oldest went.
    const KeptField a(6 * kMiB), b(6 * kMiB);
    EXPECT_EQ(a.data(), blocks[0]);
    EXPECT_EQ(b.data(), blocks[1]);
    const std::size_t kept = kept_field_bytes();
    const KeptField c(6 * kMiB);
    EXPECT_EQ(kept_field_bytes(), kept);
}

}  // namespace
}  // namespace corv
