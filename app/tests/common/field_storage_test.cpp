// The kept field storage: the block of a field that ends comes back to the next field of the same
// size, most recent first, never to a field of another size, and only a bound of blocks and bytes
// stays kept. Cleared planes come back reading as zero. Huge-paged blocks start on a huge page, as
// large field blocks do.

#include "common/field_storage.hpp"
#include "common/program_heap.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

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

// A field of a size that may be kept starts on a huge page, so that its first use faults in a few
// huge pages rather than thousands of small ones; its last element is its own to write.
TEST(KeptFieldStorage, AKeepableFieldStartsOnAHugePage) {
    for (const std::size_t words : {kMiB / 4, kMiB / 2 + 3, 2 * kMiB + 5}) {
        KeptField field(words);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(field.data()) % (2 * kMiB), 0u) << words;
        field.back() = 7;
        EXPECT_EQ(field.back(), 7u);
    }
}

// One upload block at most is kept: the next take of its length gets it, a take of another length
// lets it go, and of two kept one after the other only the later stays. The pool is the process's,
// so the test makes its own blocks of lengths no other test uses.
TEST(KeptUploadStorage, OneBlockForTheNextUploadOfItsLength) {
    void* a = take_kept_upload_block(3 * kMiB + 1);
    EXPECT_EQ(kept_upload_bytes(), 0u);
    static_cast<unsigned char*>(a)[3 * kMiB] = 7;
    keep_upload_block(a, 3 * kMiB + 1);
    EXPECT_EQ(kept_upload_bytes(), 3 * kMiB + 1);
    void* again = take_kept_upload_block(3 * kMiB + 1);
    EXPECT_EQ(again, a);
    EXPECT_EQ(kept_upload_bytes(), 0u);

    keep_upload_block(again, 3 * kMiB + 1);
    void* other = take_kept_upload_block(3 * kMiB + 3);
    EXPECT_EQ(kept_upload_bytes(), 0u) << "a block of another length is let go";

    void* x = take_kept_upload_block(3 * kMiB + 3);
    keep_upload_block(other, 3 * kMiB + 3);
    keep_upload_block(x, 3 * kMiB + 3);
    EXPECT_EQ(kept_upload_bytes(), 3 * kMiB + 3) << "one block kept at most";
    void* last = take_kept_upload_block(3 * kMiB + 3);
    EXPECT_EQ(last, x);
    keep_upload_block(last, 3 * kMiB + 3);
}

// The line of smaps that starts with `name` for the mapping that contains `at`, or empty where
// there is no such line.
std::string mapping_line(const void* at, std::string_view name) {
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t begin = 0, end = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> begin >> dash >> end && dash == '-') {
            inside = begin <= address && address < end;
        } else if (inside && line.starts_with(name)) {
            return line;
        }
    }
    return {};
}

// The flags the system holds for the mapping that contains `at`, each followed by a space.
std::string mapping_flags(const void* at) {
    const std::string line = mapping_line(at, "VmFlags:");
    return line.empty() ? line : line + ' ';
}

// The kibibytes of the mapping that contains `at` left to the system to take back, or -1 where the
// system does not say.
long lazily_freed_kib(const void* at) {
    const std::string line = mapping_line(at, "LazyFree:");
    if (line.empty()) return -1;
    return std::strtol(line.c_str() + std::string_view("LazyFree:").size(), nullptr, 10);
}

// An upload block stays in small pages even where the system hands out huge pages unasked, so the
// decoding workers fault its pages in side by side.
TEST(KeptUploadStorage, ABlockAsksForSmallPages) {
    void* block = take_kept_upload_block(4 * kMiB);
    const std::string flags = mapping_flags(block);
    if (flags.empty()) {
        keep_upload_block(block, 4 * kMiB);
        GTEST_SKIP() << "no mapping flags to read";
    }
    EXPECT_NE(flags.find(" nh "), std::string::npos) << flags;
    keep_upload_block(block, 4 * kMiB);
}

// A kept upload block's or small-paged block's pages stay the program's, written again by the next
// block of its kind as they are, until the idle program gives its free room back; the block that
// takes them then writes them as its own again.
TEST(KeptUploadStorage, PagesAreLeftToTheSystemOnlyByTheIdleGiveBack) {
    struct Kind {
        const char* name;
        void* (*take)(std::size_t);
        void (*keep)(void*, std::size_t) noexcept;
        std::size_t length;  // one no other test uses (small-paged blocks are kept by whole 2 MiB)
    };
    const Kind kinds[] = {
        {"upload block", take_kept_upload_block, keep_upload_block, 4 * kMiB + 5},
        {"small-paged block", allocate_small_paged, free_small_paged, 11 * kMiB + 5},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::size_t kLength = kind.length;
        // The system may join neighbouring mappings (another kind's kept block), so the lazily
        // freed pages are read as changes of the mapping's count.
        auto* block = static_cast<unsigned char*>(kind.take(kLength));
        std::memset(block, 1, kLength);
        const long written = lazily_freed_kib(block);
        if (written < 0) GTEST_SKIP() << "the system does not report lazily freed pages";
        kind.keep(block, kLength);
        EXPECT_LT(lazily_freed_kib(block) - written, 1024) << "left to the system as soon as it was kept";

        give_back_free_heap_room();
        const long left = lazily_freed_kib(block);
        EXPECT_GE(left - written, 3 * 1024);

        auto* again = static_cast<unsigned char*>(kind.take(kLength));
        ASSERT_EQ(again, block);
        std::memset(again, 2, kLength);
        EXPECT_LE(lazily_freed_kib(again), left - 3 * 1024) << "the next block's writes are its own";
        EXPECT_EQ(again[kLength - 1], 2);
        kind.keep(again, kLength);
    }
}

// A huge-paged or small-paged block of 2 MiB or more starts on a 2 MiB boundary and is writable to
// the end of its last 2 MiB page; the next block of its kind that rounds to the same pages takes it
// back. Below 2 MiB blocks are the heap's and never kept. Sizes no other test uses, as the pools are
// the process's.
TEST(DensePagedStorage, WholeAlignedPagesKeptForTheSameSize) {
    struct Kind {
        const char* name;
        void* (*allocate)(std::size_t);
        void (*free)(void*, std::size_t) noexcept;
        std::size_t (*kept)();
    };
    const Kind kinds[] = {
        {"huge pages", allocate_huge_paged, free_huge_paged, kept_huge_paged_bytes},
        {"small pages", allocate_small_paged, free_small_paged, kept_small_paged_bytes},
    };
    struct Case {
        std::size_t bytes;
        std::size_t whole;  // 0: the heap's
        std::size_t again;  // a later size of the same pages
    };
    const Case cases[] = {
        {kMiB, 0, kMiB},
        {2 * kMiB - 1, 0, 2 * kMiB - 1},
        {2 * kMiB, 2 * kMiB, 2 * kMiB},
        {5 * kMiB + 3, 6 * kMiB, 6 * kMiB},
        {9 * kMiB, 10 * kMiB, 10 * kMiB - 7},
    };
    for (const Kind& kind : kinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(c.bytes));
            const std::size_t before = kind.kept();
            auto* block = static_cast<unsigned char*>(kind.allocate(c.bytes));
            ASSERT_NE(block, nullptr);
            const std::size_t end = c.whole != 0 ? c.whole : c.bytes;
            block[0] = 1;
            block[end - 1] = 2;
            if (c.whole != 0) {
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % (2 * kMiB), 0u);
            }
            kind.free(block, c.bytes);
            EXPECT_EQ(kind.kept(), before + c.whole);
            void* again = kind.allocate(c.again);
            if (c.whole != 0) {
                EXPECT_EQ(again, block);
            }
            EXPECT_EQ(kind.kept(), before);
            kind.free(again, c.again);
        }
    }
}

// Field values from kMappedFieldBytes up start on a huge page; below it they come from the heap.
// A vector that grows across the bound keeps its values, and every block goes back whichever way
// it came (a heap block unmapped, or a mapping freed to the heap, would end the process).
TEST(FieldStorage, LargeBlocksStartOnAHugePageAndEveryBlockGoesBackItsWay) {
    using Values = std::vector<std::uint32_t, FieldAllocator<std::uint32_t>>;
    const std::size_t bound = kMappedFieldBytes / sizeof(std::uint32_t);
    for (const std::size_t words : {bound - 1, bound, bound + 5, 2 * bound + 3}) {
        SCOPED_TRACE(words);
        Values values(words);
        if (words >= bound) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % (2 * kMiB), 0u);
        }
        values.front() = 3;
        values.back() = 4;
        EXPECT_EQ(values.front() + values.back(), 7u);
    }
    Values growing(bound / 2, 0u);
    growing[bound / 2 - 1] = 9;
    growing.resize(bound + 1);
    EXPECT_EQ(growing[bound / 2 - 1], 9u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(growing.data()) % (2 * kMiB), 0u);
    growing.resize(10);
    growing.shrink_to_fit();
    EXPECT_EQ(growing.size(), 10u);
}

// With huge pages turned off for the process, blocks are still whole and writable.
TEST(HugePagedStorage, WorksWithHugePagesOff) {
    EXPECT_EXIT(
        {
            if (::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) std::exit(3);
            const std::size_t bytes = 7 * kMiB + 11;
            auto* block = static_cast<unsigned char*>(allocate_huge_paged(bytes));
            std::memset(block, 5, 8 * kMiB);
            free_huge_paged(block, bytes);
            auto* again = static_cast<unsigned char*>(allocate_huge_paged(bytes));
            std::memset(again, 6, 8 * kMiB);
            std::exit(again == block ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

// The allocators over a pair of block functions: a count whose bytes would not fit a size is
// refused before any block is taken (a wrapped byte count would hand back a block far smaller than
// the elements asked for), and a container that rebinds one to another element type takes and gives
// back its blocks the same way.
template <class Allocator>
class BlockFunctionStorage : public ::testing::Test {};
using BlockFunctionAllocators = ::testing::Types<FieldAllocator<std::uint64_t>, HugePagedAllocator<std::uint64_t>,
                                                 KeptFieldAllocator<std::uint64_t>>;
TYPED_TEST_SUITE(BlockFunctionStorage, BlockFunctionAllocators);

TYPED_TEST(BlockFunctionStorage, ACountBeyondTheBytesOfASizeIsRefusedAndRebindingKeepsTheBlocks) {
    TypeParam allocator;
    const std::size_t too_many = static_cast<std::size_t>(-1) / sizeof(std::uint64_t) + 1;
    EXPECT_THROW((void)allocator.allocate(too_many), std::bad_array_new_length);

    using Bytes = typename std::allocator_traits<TypeParam>::template rebind_alloc<std::uint8_t>;
    const Bytes bytes(allocator);
    EXPECT_TRUE(bytes == Bytes(allocator));
    std::vector<std::uint8_t, Bytes> values(3 * kMiB, 7, bytes);
    values.resize(5 * kMiB, 9);
    EXPECT_EQ(values[3 * kMiB - 1], 7);
    EXPECT_EQ(values[5 * kMiB - 1], 9);
}

using ClearedPlane = std::vector<std::uint32_t, RunClearedAllocator<std::uint32_t>>;

ClearedPlane noted_plane(std::size_t n) {
    return ClearedPlane(n, RunClearedAllocator<std::uint32_t>(std::make_shared<WrittenRuns>()));
}

// Runs noted in elements of four bytes, at the block's two ends and in its middle, in a plane and in
// a copy of it: the block that comes back reads as zero everywhere.
TEST(ClearedPlaneStorage, APlaneComesBackZeroWhereItsRunsWereWritten) {
    constexpr std::size_t n = 100'000;  // 400 KB
    const std::size_t before = kept_cleared_bytes();
    const std::uint32_t* blocks[2] = {};
    {
        ClearedPlane a = noted_plane(n);
        ASSERT_TRUE(std::all_of(a.begin(), a.end(), [](std::uint32_t v) { return v == 0; }));
        const auto runs = a.get_allocator();
        for (const auto& [first, count] : {std::pair<std::size_t, std::size_t>{0, 3}, {n / 2 - 1, 700}, {n - 5, 5}}) {
            runs.note_written(first, count);
            std::fill_n(a.data() + first, count, 0xFFFFFFFFu);
        }
        const ClearedPlane copy = a;
        EXPECT_EQ(copy, a);
        blocks[0] = a.data();
        blocks[1] = copy.data();
    }
    EXPECT_EQ(kept_cleared_bytes(), before + 2 * n * sizeof(std::uint32_t));
    for (int k = 0; k < 2; ++k) {
        const ClearedPlane again = noted_plane(n);
        EXPECT_TRUE(again.data() == blocks[0] || again.data() == blocks[1]);
        EXPECT_TRUE(std::all_of(again.begin(), again.end(), [](std::uint32_t v) { return v == 0; })) << k;
    }
    // Storage without notes is never kept: nothing is known of what was written to it.
    { const ClearedPlane plain(n, 7u); }
    EXPECT_EQ(kept_cleared_bytes(), before + 2 * n * sizeof(std::uint32_t));
}

// The pages of [block, block + bytes) the process holds now.
std::size_t resident_pages(const void* block, std::size_t bytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> held((bytes + page - 1) / page);
    if (::mincore(const_cast<void*>(block), bytes, held.data()) != 0) return held.size();
    return static_cast<std::size_t>(std::count_if(held.begin(), held.end(), [](unsigned char h) { return (h & 1) != 0; }));
}

// A new plane holds only the pages its runs write, even where the allocator would carve a block of
// its size from a heap that held one already (and clear it whole, every page of it): in a process
// of its own, whose kept planes are none, on a thread of its own, after a freed mapped block raised
// the allocator's threshold past the plane's size and a block of that size was written and freed in
// the thread's heap. The plane's block comes back to the next plane of its size reading as zero.
TEST(ClearedPlaneStorage, ANewPlaneHoldsOnlyThePagesItsRunsWrite) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator keeps no thread heaps";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            void* large = std::malloc(24 * kMiB);
            asm volatile("" : : "r"(large) : "memory");
            std::free(large);
            int code = 0;
            std::thread([&] {
                constexpr std::size_t n = 2 * kMiB;  // 8 MiB of labels
                constexpr std::size_t bytes = n * sizeof(std::uint32_t);
                void* used = std::malloc(bytes);
                std::memset(used, 1, bytes);
                asm volatile("" : : "r"(used) : "memory");
                std::free(used);
                const std::uint32_t* block = nullptr;
                {
                    ClearedPlane plane = noted_plane(n);
                    if (resident_pages(plane.data(), bytes) != 0) {
                        code = 1;
                        return;
                    }
                    plane.get_allocator().note_written(n / 2, 1000);
                    std::fill_n(plane.data() + n / 2, 1000, 7u);
                    // Two small pages, or one huge page where the system gives them unasked (a
                    // run crossing page edges may add the two small pages at its ends).
                    if (resident_pages(plane.data(), bytes) > 2 * kMiB / 4096 + 2) {
                        code = 2;
                        return;
                    }
                    block = plane.data();
                }
                const ClearedPlane again = noted_plane(n);
                if (again.data() != block) {
                    code = 3;
                } else if (!std::all_of(again.begin(), again.end(), [](std::uint32_t v) { return v == 0; })) {
                    code = 4;
                }
            }).join();
            std::exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corv
