// Hot vectorised loops are also built for AVX2 on x86-64 and the build for the processor at
// hand is picked when the image is loaded (function multiversioning); SSE2, part of every
// x86-64, stays the baseline. AVX2 without FMA rounds exactly as SSE2 does, so the clones
// compute the same values. Sanitizer builds keep to one build: their run-time support and
// the load-time resolvers do not mix. -DSORVIL_NO_VECTOR_CLONES builds the baseline alone.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__) && !defined(SORVIL_NO_VECTOR_CLONES)
#define SORVIL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
// The same two builds with a body of its own each: declare a function once with
// SORVIL_AVX2_BUILD and once with SORVIL_DEFAULT_BUILD (C++ function multiversioning).
#define SORVIL_VERSIONS 1
#define SORVIL_AVX2_BUILD __attribute__((target("avx2")))
#define SORVIL_DEFAULT_BUILD __attribute__((target("default")))
#else
#define SORVIL_VECTOR_CLONES
#endif

// Hand-written AVX2 paths (intrinsics in functions built for AVX2) beside portable code that
// gives the same values, chosen at run time by processor_has_avx2().
#if defined(__x86_64__) && defined(__GNUC__) && !defined(SORVIL_NO_VECTOR_CLONES)
#include <immintrin.h>
#define SORVIL_AVX2_LANES 1
// Asks for the processor's features first: it may run before the library's own constructors.
inline bool processor_has_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}
#endif
