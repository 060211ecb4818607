#pragma once
// What the processor offers beyond the compiler's baseline, for the routines that carry a wider
// kernel beside their plain one.

// Builds of a bulk loop for processors with AVX2 and fused multiply-add and for the rest, chosen
// when the program starts. Not under the thread sanitizer: it instruments the choosing function,
// which runs while the program is being relocated, before the sanitizer's runtime is up.
#if defined(__SANITIZE_THREAD__)
#define CORV_BULK_FLOAT_LOOP
#else
#define CORV_BULK_FLOAT_LOOP __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif

// clang refuses a wide vector passed by value between functions built for different vector units,
// always-inline helpers included, where g++ inlines them into the wider caller. The kernels that
// share such helpers between their wider and plain builds are therefore built wide by g++ alone; a
// clang build (the fuzz programs) runs their plain build, whose results the wider ones match.
#if defined(__clang__)
#define CORV_WIDE_VECTOR_KERNELS 0
#define CORV_BULK_VECTOR_LOOP
#else
#define CORV_WIDE_VECTOR_KERNELS 1
#define CORV_BULK_VECTOR_LOOP CORV_BULK_FLOAT_LOOP
#endif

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
