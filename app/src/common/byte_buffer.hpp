#pragma once
// A byte vector that can grow without writing its new bytes: the buffer every upload receives its
// bytes into, handed on whole to the request that reads them (source pixels, colour pixels, a
// precision document). A receiving copy writes each byte once, into memory whose old contents
// nobody reads, so it may use stores that do not fetch the destination's lines first; a vector of
// bytes would have written every byte once already to grow.
//
// Otherwise it behaves as std::vector<std::uint8_t>: `resize` writes zeros, copies copy.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace corv {

// How a buffer lets go of its storage: its own goes back to the heap; a block that came from
// elsewhere goes back, with its length, to the function it came with.
struct ByteBufferRelease {
    using BlockRelease = void (*)(void* block, std::size_t bytes) noexcept;
    BlockRelease release = nullptr;
    std::size_t bytes = 0;
    void operator()(std::uint8_t* p) const noexcept {
        if (release != nullptr) {
            release(p, bytes);
        } else {
            delete[] p;
        }
    }
};

class ByteBuffer {
public:
    using value_type = std::uint8_t;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = std::uint8_t&;
    using const_reference = const std::uint8_t&;
    using pointer = std::uint8_t*;
    using const_pointer = const std::uint8_t*;
    using iterator = std::uint8_t*;
    using const_iterator = const std::uint8_t*;

    using BlockRelease = ByteBufferRelease::BlockRelease;

    ByteBuffer() noexcept = default;
    // An empty buffer of `capacity` bytes on `block`, which goes to `release` when the buffer lets go
    // of it (when it ends, or grows out of it); storage it grows into later is its own.
    static ByteBuffer on_block(void* block, std::size_t capacity, BlockRelease release) noexcept {
        ByteBuffer b;
        b.data_ = Storage(static_cast<std::uint8_t*>(block), ByteBufferRelease{release, capacity});
        b.capacity_ = capacity;
        return b;
    }
    // Implicit, as from another buffer: a copy of the bytes.
    ByteBuffer(std::span<const std::uint8_t> bytes) { append(bytes); }
    ByteBuffer(const std::vector<std::uint8_t>& bytes) : ByteBuffer(std::span(bytes)) {}
    ByteBuffer(std::initializer_list<std::uint8_t> bytes) : ByteBuffer(std::span(bytes.begin(), bytes.size())) {}
    explicit ByteBuffer(std::size_t count, std::uint8_t value = 0) { resize(count, value); }
    template <class It>
        requires(!std::is_integral_v<It>)
    ByteBuffer(It first, It last) {
        insert(end(), first, last);
    }
    ByteBuffer(const ByteBuffer& other) : ByteBuffer(std::span(other.data(), other.size())) {}
    ByteBuffer(ByteBuffer&& other) noexcept
        : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)), capacity_(std::exchange(other.capacity_, 0)) {}
    ByteBuffer& operator=(const ByteBuffer& other) {
        if (this != &other) assign(other.begin(), other.end());
        return *this;
    }
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }
    ~ByteBuffer() = default;

    std::uint8_t* data() noexcept { return data_.get(); }
    const std::uint8_t* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    iterator begin() noexcept { return data(); }
    iterator end() noexcept { return data() + size_; }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + size_; }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }
    std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }
    std::uint8_t& front() noexcept { return data_[0]; }
    std::uint8_t& back() noexcept { return data_[size_ - 1]; }
    const std::uint8_t& front() const noexcept { return data_[0]; }
    const std::uint8_t& back() const noexcept { return data_[size_ - 1]; }

    void reserve(std::size_t count);
    // Makes room for `count` more bytes at the end and answers where they start; they are not
    // written, and the caller writes every one of them before they are read.
    std::uint8_t* grow_unwritten(std::size_t count) {
        make_room(count);
        std::uint8_t* at = data() + size_;
        size_ += count;
        return at;
    }
    void resize(std::size_t count, std::uint8_t value = 0);
    void clear() noexcept { size_ = 0; }
    void shrink_to_fit() {
        if (size_ == capacity_) return;
        ByteBuffer exact(std::span(data(), size_));
        swap(exact);
    }
    void swap(ByteBuffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }
    void push_back(std::uint8_t value) { *grow_unwritten(1) = value; }
    void append(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) return;
        // Growing may free the storage the bytes are in: copy them out first, as a vector allows.
        if (holds(bytes.data())) {
            const std::vector<std::uint8_t> copied(bytes.begin(), bytes.end());
            std::memcpy(grow_unwritten(copied.size()), copied.data(), copied.size());
            return;
        }
        std::memcpy(grow_unwritten(bytes.size()), bytes.data(), bytes.size());
    }
    // Appends `bytes` with stores that bypass the caches: for bytes that will not be read again
    // soon, into storage nobody has written yet, so that no destination line is fetched first.
    void append_streamed(std::span<const std::uint8_t> bytes);

    void pop_back() noexcept { --size_; }
    void assign(std::size_t count, std::uint8_t value) {
        clear();
        resize(count, value);
    }
    template <class It>
        requires(!std::is_integral_v<It>)
    void assign(It first, It last) {
        clear();
        insert(end(), first, last);
    }
    iterator insert(const_iterator position, std::initializer_list<std::uint8_t> bytes) {
        return insert(position, bytes.begin(), bytes.end());
    }
    iterator insert(const_iterator position, std::size_t count, std::uint8_t value) {
        const auto at = static_cast<std::size_t>(position - cbegin());
        open_gap(at, count);
        if (count != 0) std::memset(data() + at, value, count);
        return data() + at;
    }
    template <class It>
        requires(!std::is_integral_v<It>)
    iterator insert(const_iterator position, It first, It last) {
        const auto at = static_cast<std::size_t>(position - cbegin());
        if constexpr (std::contiguous_iterator<It> && sizeof(*first) == 1) {
            if (first != last && holds(reinterpret_cast<const std::uint8_t*>(std::to_address(first)))) {
                // Opening the gap moves or frees the bytes being inserted: insert a copy of them.
                const std::vector<std::uint8_t> copied(first, last);
                return insert(position, copied.begin(), copied.end());
            }
            const auto count = static_cast<std::size_t>(last - first);
            open_gap(at, count);
            if (count != 0) std::memcpy(data() + at, std::to_address(first), count);
        } else {
            const std::vector<std::uint8_t> copied(first, last);
            open_gap(at, copied.size());
            if (!copied.empty()) std::memcpy(data() + at, copied.data(), copied.size());
        }
        return data() + at;
    }
    iterator erase(const_iterator first, const_iterator last) noexcept {
        const auto from = static_cast<std::size_t>(first - cbegin());
        const auto to = static_cast<std::size_t>(last - cbegin());
        if (to != size_) std::memmove(data() + from, data() + to, size_ - to);
        size_ -= to - from;
        return data() + from;
    }

    friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) noexcept { return std::ranges::equal(a, b); }
    friend bool operator==(const ByteBuffer& a, const std::vector<std::uint8_t>& b) noexcept {
        return std::ranges::equal(a, b);
    }

private:
    // Whether `p` points into this buffer's storage.
    bool holds(const std::uint8_t* p) const noexcept {
        const std::uint8_t* begin = data_.get();
        return begin != nullptr && std::greater_equal<>{}(p, begin) && std::less<>{}(p, begin + capacity_);
    }
    void make_room(std::size_t count) {
        if (count > capacity_ - size_) grow_for(count);
    }
    void grow_for(std::size_t count);
    void open_gap(std::size_t at, std::size_t count) {
        const std::size_t tail = size_ - at;
        grow_unwritten(count);
        if (tail != 0 && count != 0) std::memmove(data() + at + count, data() + at, tail);
    }

    using Storage = std::unique_ptr<std::uint8_t[], ByteBufferRelease>;

    Storage data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace corv
