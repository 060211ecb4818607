#include "portrait/plane_storage.hpp"

#include <cstdlib>

namespace corv {
namespace {

// Blocks below this size come and go through the heap's own bins without fresh pages.
constexpr std::size_t kMinKeptBytes = std::size_t{64} << 10;

thread_local PlaneReuse* open_reuse = nullptr;

}  // namespace

PlaneReuse::PlaneReuse() noexcept : outer_(open_reuse) { open_reuse = this; }

PlaneReuse::~PlaneReuse() {
    open_reuse = outer_;
    for (std::size_t k = 0; k < count_; ++k) std::free(kept_[k].block);
}

void* take_plane_block(std::size_t bytes) {
    if (PlaneReuse* reuse = open_reuse; reuse != nullptr && bytes >= kMinKeptBytes) {
        // The most recently kept block of the size first: its pages are the likeliest in cache.
        for (std::size_t k = reuse->count_; k-- > 0;) {
            if (reuse->kept_[k].bytes != bytes) continue;
            void* block = reuse->kept_[k].block;
            reuse->kept_[k] = reuse->kept_[--reuse->count_];
            return block;
        }
    }
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void give_plane_block(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    PlaneReuse* reuse = open_reuse;
    if (reuse == nullptr || bytes < kMinKeptBytes || reuse->count_ == PlaneReuse::kMaxKept) {
        std::free(block);
        return;
    }
    reuse->kept_[reuse->count_++] = {block, bytes};
}

}  // namespace corv
