#pragma once
// A buffer that files are read into and written from, starting on a page boundary. The kernel's
// copy between the page cache and a buffer that starts a few bytes past a page boundary, where the
// heap puts a large block's bytes (its header comes first), runs at about two thirds of its speed
// on the processors we measured, and for a file that is read and hashed that copy is a good part of
// the cost. The bytes are left unset: every use writes a block before reading it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace corv {

class IoBlock {
public:
    explicit IoBlock(std::size_t size)
        : data_(static_cast<std::uint8_t*>(::operator new(size == 0 ? 1 : size, kAlignment))), size_(size) {}

    std::uint8_t* data() noexcept { return data_.get(); }
    const std::uint8_t* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }

private:
    static constexpr std::align_val_t kAlignment{4096};
    struct Release {
        void operator()(std::uint8_t* p) const noexcept { ::operator delete(p, kAlignment); }
    };

    std::unique_ptr<std::uint8_t, Release> data_;
    std::size_t size_;
};

}  // namespace corv
