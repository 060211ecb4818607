#pragma once
// How many bytes the code under test inflates. Test programs that link inflate_counter.cpp get a
// zlib inflate that adds the bytes each call writes, on the calling thread while an InflatedBytes
// is alive, then leaves the work to zlib's own.

#include <cstdint>

namespace corv::test {

// The calling thread's counter, or null. Taken through these functions, not as a thread_local of
// the header: the sanitizer build checks such a variable of another file as a null pointer, and
// ends the test program at the first count.
std::uint64_t* inflated_bytes_counter();
void set_inflated_bytes_counter(std::uint64_t* counter);

class InflatedBytes {
public:
    InflatedBytes() : earlier_(inflated_bytes_counter()) { set_inflated_bytes_counter(&count_); }
    ~InflatedBytes() { set_inflated_bytes_counter(earlier_); }
    InflatedBytes(const InflatedBytes&) = delete;
    InflatedBytes& operator=(const InflatedBytes&) = delete;

    std::uint64_t count() const { return count_; }

private:
    std::uint64_t count_ = 0;
    std::uint64_t* earlier_;
};

}  // namespace corv::test
