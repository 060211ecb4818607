#pragma once
// The processor's vector intrinsics where the target has them: SSE2 wherever the compiler may assume
// it, and on x86-64 the wider sets for functions built for them, which check the processor first.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif
