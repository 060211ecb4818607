#include "common/field_storage.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

#include "common/whole_pages.hpp"

namespace corv {
namespace {

constexpr std::size_t kMinKeptBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxKeptBytes = std::size_t{64} << 20;
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
constexpr std::align_val_t kHugePageAlignment{kHugePageBytes};

std::size_t whole_huge_pages(std::size_t bytes) { return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1); }

// Where a kept block came from, and so how it goes back.
enum class BlockSource { aligned_new, zero_mapping, mapping };

// When a kept block's pages are left to the system to take back under memory pressure (a later
// write of such a page is the block's again, or faults in a cleared page once the system took it).
// Leaving a block of megabytes costs its mapping's walk and the other processors' address caches,
// and its next writes set each page's dirty bit again: blocks taken again at every command of a
// road (an upload's) are left only when the program gives its free room back while idle, as the
// heaps' free tops are.
enum class PagesLeft { never, when_kept, when_idle };

std::size_t whole_pages(std::size_t bytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) & ~(page - 1);
}

// The kept blocks, oldest first. Never destroyed: a field may end while the process exits. One
// set keeps the blocks of fields (unset contents, from operator new), another the cleared blocks
// (zero, mapped apart), another the huge-paged blocks (mapped whole by the system): they never mix.
class KeptBlocks {
public:
    static KeptBlocks& instance() {
        static KeptBlocks* kept = new KeptBlocks(BlockSource::aligned_new);
        return *kept;
    }
    static KeptBlocks& cleared() {
        static KeptBlocks* kept = new KeptBlocks(BlockSource::zero_mapping);
        return *kept;
    }
    // The blocks of uploads' buffers: one at most, left to the system under memory pressure once the
    // program is idle.
    static KeptBlocks& uploads() {
        static KeptBlocks* kept = new KeptBlocks(BlockSource::mapping, 1, PagesLeft::when_idle);
        return *kept;
    }
    // Huge-paged blocks, left to the system under memory pressure as soon as they are kept.
    static KeptBlocks& huge_paged() {
        static KeptBlocks* kept = new KeptBlocks(BlockSource::mapping, kMaxBlocks, PagesLeft::when_kept);
        return *kept;
    }
    // The same on small pages, taken again call after call: left to the system only while the
    // program is idle, as the uploads' are (leaving tens of megabytes at every call costs the walk
    // of their mapping).
    static KeptBlocks& small_paged() {
        static KeptBlocks* kept = new KeptBlocks(BlockSource::mapping, kMaxBlocks, PagesLeft::when_idle);
        return *kept;
    }
    explicit KeptBlocks(BlockSource source, std::size_t max_blocks = kMaxBlocks, PagesLeft pages = PagesLeft::never)
        : source_(source), max_blocks_(max_blocks), pages_(pages) {}

    std::size_t total() {
        const std::lock_guard lock(mutex_);
        return total_;
    }

    void* take(std::size_t bytes) {
        const std::lock_guard lock(mutex_);
        for (std::size_t k = count_; k-- > 0;) {
            if (kept_[k].bytes != bytes) continue;
            void* block = kept_[k].block;
            drop(k);
            return block;
        }
        return nullptr;
    }

    // Lets go of every kept block.
    void release_all() noexcept {
        std::array<Kept, kMaxBlocks> freed{};
        std::size_t n = 0;
        {
            const std::lock_guard lock(mutex_);
            while (count_ > 0) {
                freed[n++] = kept_[0];
                drop(0);
            }
        }
        for (std::size_t k = 0; k < n; ++k) release(freed[k].block, freed[k].bytes);
    }

    // Keeps the block, first letting go of the oldest ones while there is no room.
    void keep(void* block, std::size_t bytes) noexcept {
        if (pages_ == PagesLeft::when_kept) free_lazily(block, bytes);
        std::array<Kept, kMaxBlocks> freed{};
        std::size_t n = 0;
        {
            const std::lock_guard lock(mutex_);
            while (count_ > 0 && (count_ == max_blocks_ || total_ + bytes > kMaxKeptBytes)) {
                freed[n++] = kept_[0];
                drop(0);
            }
            kept_[count_++] = {block, bytes, pages_ == PagesLeft::when_kept};
            total_ += bytes;
        }
        for (std::size_t k = 0; k < n; ++k) release(freed[k].block, freed[k].bytes);
    }

    // Leaves the pages of every block kept now to the system, once each. Under the lock: a block
    // taken meanwhile could have its new contents dropped by the system.
    void leave_pages_to_system() noexcept {
        if (pages_ != PagesLeft::when_idle) return;
        const std::lock_guard lock(mutex_);
        for (std::size_t k = 0; k < count_; ++k) {
            if (kept_[k].left) continue;
            free_lazily(kept_[k].block, kept_[k].bytes);
            kept_[k].left = true;
        }
    }

    void release(void* block, std::size_t bytes) const noexcept {
        switch (source_) {
            case BlockSource::aligned_new:
                ::operator delete(block, kHugePageAlignment);
                break;
            case BlockSource::zero_mapping:
                ::munmap(block, whole_pages(bytes));
                break;
            case BlockSource::mapping:
                ::munmap(block, whole_huge_pages(bytes));
                break;
        }
    }

private:
    static constexpr std::size_t kMaxBlocks = 8;
    struct Kept {
        void* block;
        std::size_t bytes;
        bool left;  // its pages already left to the system
    };

    // The block's whole pages: the system may take them back while memory runs short (a later write
    // then faults in a cleared page, as a new block's would); a page written first is the block's.
    static void free_lazily(void* block, std::size_t bytes) noexcept {
#if defined(MADV_FREE)
        const WholePages pages =
            whole_pages_inside(block, bytes, static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)));
        if (!pages.empty()) ::madvise(reinterpret_cast<void*>(pages.first), pages.bytes(), MADV_FREE);
#else
        (void)block;
        (void)bytes;
#endif
    }

    void drop(std::size_t k) {
        total_ -= kept_[k].bytes;
        for (std::size_t j = k + 1; j < count_; ++j) kept_[j - 1] = kept_[j];
        --count_;
    }

    BlockSource source_;
    std::size_t max_blocks_;
    PagesLeft pages_;
    std::mutex mutex_;
    std::array<Kept, kMaxBlocks> kept_{};
    std::size_t count_ = 0;
    std::size_t total_ = 0;
};

}  // namespace

void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
    // Asking before the pages are first touched cuts their faults by a factor of 512; on a virtual
    // machine the faults of 4 KiB pages can cost more than the whole transform. Only a hint.
    if (bytes < 2 * kHugePageBytes) return;
    advise_huge_pages_inside(data, bytes);
}

void advise_huge_pages_inside(const void* data, std::size_t bytes) noexcept {
    const WholePages pages = whole_pages_inside(data, bytes, kHugePageBytes);
    if (!pages.empty()) ::madvise(reinterpret_cast<void*>(pages.first), pages.bytes(), MADV_HUGEPAGE);
}

namespace {

// `whole` bytes from a huge-page boundary, mapped for the caller alone: in huge pages when `huge_pages`,
// in small pages otherwise, also where the system would give huge pages unasked. Mapped here rather
// than taken from the heap, whose freed blocks later buffers of megabytes land in: the heap places
// those as it would without these blocks.
void* map_from_huge_page_boundary(std::size_t whole, bool huge_pages) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t mapped = whole + kHugePageBytes - page;
    void* at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    const auto begin = reinterpret_cast<std::uintptr_t>(at);
    const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~std::uintptr_t{kHugePageBytes - 1};
    if (first > begin) ::munmap(at, first - begin);
    const std::uintptr_t end = begin + mapped;
    if (end > first + whole) ::munmap(reinterpret_cast<void*>(first + whole), end - first - whole);
    void* block = reinterpret_cast<void*>(first);
    if (huge_pages) {
        ::madvise(block, whole, MADV_HUGEPAGE);
    } else {
#ifdef MADV_NOHUGEPAGE
        ::madvise(block, whole, MADV_NOHUGEPAGE);
#endif
    }
    return block;
}

}  // namespace

void* allocate_field_block(std::size_t bytes) {
    if (bytes < kMappedFieldBytes) {
        void* block = ::operator new(bytes == 0 ? 1 : bytes);
        advise_huge_pages(block, bytes);
        return block;
    }
    if (bytes > static_cast<std::size_t>(-1) / 2) throw std::bad_alloc();
    return map_from_huge_page_boundary(whole_huge_pages(bytes), true);
}

void free_field_block(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (bytes < kMappedFieldBytes) {
        ::operator delete(block);
        return;
    }
    ::munmap(block, whole_huge_pages(bytes));
}

namespace {

// A densely written block from `kept` (whole 2 MiB pages from a 2 MiB boundary, in huge pages or in
// small ones), or from the heap below 2 MiB.
void* allocate_dense(KeptBlocks& kept, std::size_t bytes, bool huge_pages) {
    if (bytes < kHugePageBytes) {
        void* block = std::malloc(bytes == 0 ? 1 : bytes);
        if (block == nullptr) throw std::bad_alloc();
        return block;
    }
    if (bytes > static_cast<std::size_t>(-1) / 2) throw std::bad_alloc();
    const std::size_t whole = whole_huge_pages(bytes);
    if (whole <= kMaxKeptBytes) {
        if (void* block = kept.take(whole)) return block;
    }
    return map_from_huge_page_boundary(whole, huge_pages);
}

void free_dense(KeptBlocks& kept, void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (bytes < kHugePageBytes) {
        std::free(block);
        return;
    }
    const std::size_t whole = whole_huge_pages(bytes);
    if (whole > kMaxKeptBytes) {
        ::munmap(block, whole);
        return;
    }
    kept.keep(block, whole);
}

}  // namespace

void* allocate_huge_paged(std::size_t bytes) { return allocate_dense(KeptBlocks::huge_paged(), bytes, true); }

void free_huge_paged(void* block, std::size_t bytes) noexcept { free_dense(KeptBlocks::huge_paged(), block, bytes); }

void* allocate_small_paged(std::size_t bytes) { return allocate_dense(KeptBlocks::small_paged(), bytes, false); }

void free_small_paged(void* block, std::size_t bytes) noexcept { free_dense(KeptBlocks::small_paged(), block, bytes); }

std::size_t kept_small_paged_bytes() { return KeptBlocks::small_paged().total(); }

void leave_kept_small_paged_pages_to_system() noexcept { KeptBlocks::small_paged().leave_pages_to_system(); }

std::size_t kept_huge_paged_bytes() { return KeptBlocks::huge_paged().total(); }

void* allocate_zeroed(std::size_t count, std::size_t size) {
    void* p = std::calloc(count == 0 ? 1 : count, size);
    if (p == nullptr) throw std::bad_alloc();
    advise_huge_pages(p, count * size);
    return p;
}

void* take_kept_field_block(std::size_t bytes) {
    if (field_block_is_kept(bytes)) {
        if (void* block = KeptBlocks::instance().take(bytes)) return block;
        // A block that may be kept starts on a huge page and is asked for whole huge pages, its last
        // one included: the first field of a size then faults a few huge pages in instead of the
        // thousands of small pages its unaligned ends would take (on a virtual machine each small
        // fault costs several times the clearing of its page).
        const std::size_t whole = whole_huge_pages(bytes);
        void* block = ::operator new(whole, kHugePageAlignment);
        ::madvise(block, whole, MADV_HUGEPAGE);
        return block;
    }
    void* block = ::operator new(bytes == 0 ? 1 : bytes);
    advise_huge_pages(block, bytes);
    return block;
}

void keep_field_block(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (!field_block_is_kept(bytes)) {
        ::operator delete(block);
        return;
    }
    KeptBlocks::instance().keep(block, bytes);
}

std::size_t kept_field_bytes() { return KeptBlocks::instance().total(); }

bool field_block_is_kept(std::size_t bytes) { return bytes >= kMinKeptBytes && bytes <= kMaxKeptBytes; }

void* take_kept_upload_block(std::size_t bytes) {
    KeptBlocks& kept = KeptBlocks::uploads();
    if (void* block = kept.take(bytes)) return block;
    // A block of another length is of no use to this upload, and would be held beside its buffer.
    kept.release_all();
    // Small pages, not huge ones: a fresh huge page is cleared whole by the one worker that writes
    // it first while the other decoders wait on it, and on a virtual machine its first write has
    // cost several times its small pages' faults taken side by side (4 MiB: 2 to 25 ms against 2
    // to 7). Later uploads of this length find the pages mapped either way; in small pages a kept
    // block's pages, once left to the system, cost a little more to write again (about 0.04 ms a
    // MiB, against the milliseconds a fresh huge page may take).
    if (bytes > static_cast<std::size_t>(-1) / 2) throw std::bad_alloc();
    return map_from_huge_page_boundary(whole_huge_pages(bytes == 0 ? 1 : bytes), false);
}

void keep_upload_block(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    KeptBlocks::uploads().keep(block, bytes);
}

std::size_t kept_upload_bytes() { return KeptBlocks::uploads().total(); }

void leave_kept_upload_pages_to_system() noexcept { KeptBlocks::uploads().leave_pages_to_system(); }

void WrittenRuns::clear(void* block, std::size_t size) noexcept {
    const std::lock_guard lock(mutex_);
    auto* bytes = static_cast<unsigned char*>(block);
    for (const Run& r : runs_) {
        if (r.first >= size) continue;
        std::memset(bytes + r.first, 0, std::min(r.count, size - r.first));
    }
}

// Cleared planes run from a few hundred kilobytes (the byte plane of a 1000 x 1000 raster) up.
constexpr std::size_t kMinClearedBytes = std::size_t{64} << 10;

void* take_cleared_block(std::size_t bytes) {
    if (bytes < kMinClearedBytes || bytes > kMaxKeptBytes) return allocate_zeroed(bytes, 1);
    if (void* block = KeptBlocks::cleared().take(bytes)) return block;
    // Mapped apart, never from a heap: pages the system maps afresh read as zero without being
    // written, so that a mostly zero plane faults in only the pages its runs write. Calloc gives
    // that only for a block it maps itself; one it carves from a heap (as it does for every block
    // below the program heap's mapping threshold, program_heap.hpp) it clears whole, faulting in
    // every page of a block of megabytes the first time.
    void* block = ::mmap(nullptr, whole_pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return block;
}

void keep_cleared_block(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (bytes < kMinClearedBytes || bytes > kMaxKeptBytes) {
        std::free(block);
        return;
    }
    KeptBlocks::cleared().keep(block, bytes);
}

std::size_t kept_cleared_bytes() { return KeptBlocks::cleared().total(); }

}  // namespace corv
