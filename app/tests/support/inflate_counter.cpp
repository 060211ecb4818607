#include "support/inflate_counter.hpp"

#include <dlfcn.h>
#include <zlib.h>

namespace corv::test {
namespace {

thread_local std::uint64_t* counted_inflated_bytes = nullptr;

}  // namespace

std::uint64_t* inflated_bytes_counter() { return counted_inflated_bytes; }
void set_inflated_bytes_counter(std::uint64_t* counter) { counted_inflated_bytes = counter; }

}  // namespace corv::test

// Defined in the test program, this takes the place of zlib's function for every caller in it (the
// image libraries included) and then calls that function.
extern "C" int inflate(z_streamp stream, int flush) {
    using Inflate = int (*)(z_streamp, int);
    static const auto zlib_inflate = reinterpret_cast<Inflate>(::dlsym(RTLD_NEXT, "inflate"));
    const uInt room = stream != nullptr ? stream->avail_out : 0;
    const int status = zlib_inflate(stream, flush);
    std::uint64_t* const counter = corv::test::inflated_bytes_counter();
    if (counter != nullptr && stream != nullptr) *counter += room - stream->avail_out;
    return status;
}
