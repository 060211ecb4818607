#pragma once
// What the processor offers beyond the compiler's baseline, for the routines that carry a wider
// kernel beside their plain one.

namespace corv {

#if defined(__x86_64__) || defined(__i386__)
// Whether the processor runs AVX2, asked once per process. The feature table is read first, so a
// static constructor may ask before the library's own initialisation has run.
inline bool cpu_has_avx2() {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
}
#endif

}  // namespace corv
