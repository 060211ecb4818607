#pragma once
// A buffer that files are read into and written from, starting on a page boundary. The kernel's
// copy between the page cache and a buffer that starts a few bytes past a page boundary, where the
// heap puts a large block's bytes (its header comes first), runs at about two thirds of its speed
// on the processors we measured, and for a file that is read and hashed that copy is a good part of
// the cost. The bytes are left unset: every use writes a block before reading it.

#include "common/field_storage.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace corv {

class IoBlock {
public:
    // A block of two huge pages or more starts on a huge page boundary and asks for huge pages before
    // its first touch: a fresh block of megabytes otherwise costs a page fault every 4 KiB.
    explicit IoBlock(std::size_t size)
        : alignment_(size >= 2 * kHugePage ? std::align_val_t{kHugePage} : std::align_val_t{kPage}),
          data_(static_cast<std::uint8_t*>(::operator new(size == 0 ? 1 : size, alignment_)), Release{alignment_}),
          size_(size) {
        advise_huge_pages(data_.get(), size);
    }

    std::uint8_t* data() noexcept { return data_.get(); }
    const std::uint8_t* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }

private:
    static constexpr std::size_t kPage = 4096;
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;
    struct Release {
        std::align_val_t alignment;
        void operator()(std::uint8_t* p) const noexcept { ::operator delete(p, alignment); }
    };

    std::align_val_t alignment_;
    std::unique_ptr<std::uint8_t, Release> data_;
    std::size_t size_;
};

}  // namespace corv
