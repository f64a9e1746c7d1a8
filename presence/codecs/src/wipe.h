// Zeroing that the compiler may not drop, for keys and hash state.
#pragma once

#include <cstddef>

namespace qm_codecs {

inline void wipe(void* p, size_t n) {
    if (p == nullptr) return;
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n-- > 0) *v++ = 0;
}

} // namespace qm_codecs
