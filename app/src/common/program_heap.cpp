#include "common/program_heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corv {

void configure_program_heap() {
#if defined(__GLIBC__)
    // No fast bins: a freed small block goes to the thread's cache or is merged on the spot.
    mallopt(M_MXFAST, 0);
#endif
}

}  // namespace corv
