#pragma once
// How many bytes the code under test inflates. Test programs that link inflate_counter.cpp get a
// zlib inflate that adds the bytes each call writes, on the calling thread while an InflatedBytes
// is alive, then leaves the work to zlib's own.

#include <cstdint>

namespace corv::test {

extern thread_local std::uint64_t* counted_inflated_bytes;

class InflatedBytes {
public:
    InflatedBytes() : earlier_(counted_inflated_bytes) { counted_inflated_bytes = &count_; }
    ~InflatedBytes() { counted_inflated_bytes = earlier_; }
    InflatedBytes(const InflatedBytes&) = delete;
    InflatedBytes& operator=(const InflatedBytes&) = delete;

    std::uint64_t count() const { return count_; }

private:
    std::uint64_t count_ = 0;
    std::uint64_t* earlier_;
};

}  // namespace corv::test
