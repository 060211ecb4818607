#include "support/inflate_counter.hpp"

#include <dlfcn.h>
#include <zlib.h>

namespace corv::test {

thread_local std::uint64_t* counted_inflated_bytes = nullptr;

}  // namespace corv::test

// Defined in the test program, this takes the place of zlib's function for every caller in it (the
// image libraries included) and then calls that function.
extern "C" int inflate(z_streamp stream, int flush) {
    using Inflate = int (*)(z_streamp, int);
    static const auto zlib_inflate = reinterpret_cast<Inflate>(::dlsym(RTLD_NEXT, "inflate"));
    const uInt room = stream != nullptr ? stream->avail_out : 0;
    const int status = zlib_inflate(stream, flush);
    if (corv::test::counted_inflated_bytes != nullptr && stream != nullptr) {
        *corv::test::counted_inflated_bytes += room - stream->avail_out;
    }
    return status;
}
