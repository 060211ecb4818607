/*
 * Grows and fills the buffer's storage. When room runs out, grow_unwritten goes through grow_for,
 * which picks the capacity, to reserve, which moves the held bytes; resize and append_streamed
 * then write the bytes left unset. Reallocation invalidates earlier pointers into the buffer.
 */
#include "common/byte_buffer.hpp"

#include <cstdint>
#include <stdexcept>

#include "common/simd_intrinsics.hpp"

namespace corv {

void ByteBuffer::reserve(std::size_t count) {
    if (count <= capacity_) return;
    if (count > static_cast<std::size_t>(PTRDIFF_MAX)) throw std::length_error("ByteBuffer::reserve");
    // Default-initialised: the new storage is not written here.
    Storage grown(new std::uint8_t[count]);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    // The deleter moves along with the pointer: a block from on_block goes back to its release
    // function, and the new storage is freed with delete[].
    data_ = std::move(grown);
    capacity_ = count;
}

void ByteBuffer::grow_for(std::size_t count) {
    if (count > static_cast<std::size_t>(PTRDIFF_MAX) - size_) throw std::length_error("ByteBuffer growth");
    // Doubling keeps repeated small appends cheap, but a larger need wins: size 10, capacity 16
    // and count 30 reserve 40, not 32.
    reserve(std::max(size_ + count, 2 * capacity_));
}

void ByteBuffer::resize(std::size_t count, std::uint8_t value) {
    if (count > size_) {
        const std::size_t added = count - size_;
        std::memset(grow_unwritten(added), value, added);
    } else {
        size_ = count;
    }
}

void ByteBuffer::append_streamed(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    std::uint8_t* to = grow_unwritten(bytes.size());
    const std::uint8_t* from = bytes.data();
    std::size_t left = bytes.size();
#if defined(__SSE2__)
    // Streaming stores need a 16-byte aligned destination: the head up to it is copied plainly.
    const std::size_t head = std::min(left, (16 - reinterpret_cast<std::uintptr_t>(to) % 16) % 16);
    // An address 5 past a 16-byte boundary gives a head of 11; an aligned one gives 0.
    std::memcpy(to, from, head);
    to += head;
    from += head;
    left -= head;
    for (; left >= 64; left -= 64, from += 64, to += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(to), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + 48), d);
    }
    // Streaming stores are not ordered with later ones: fenced before anyone else may read the bytes.
    _mm_sfence();
#endif
    // The remainder under 64 bytes, or the whole input without SSE2.
    std::memcpy(to, from, left);
}

}  // namespace corv
