// Flush-to-zero arithmetic for the calling thread: denormal float results become zero. New
// threads start from their creator's setting; threads that run networks set it themselves.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace marlin {

inline void SetFlushToZero() {
#if defined(__aarch64__)
    uint64_t fpcr = 0;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    fpcr |= (1ULL << 24) | (1ULL << 19); // FZ, FZ16
    __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
#elif defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(_mm_getcsr() | 0x8040u); // FTZ (bit 15), DAZ (bit 6)
#endif
}

} // namespace marlin
