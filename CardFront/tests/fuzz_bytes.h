// Reading small numbers from a fuzzer's input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cardfront_fuzz {

// The next byte modulo range (0 when the input is used up), consuming it.
inline int takeInt(const uint8_t*& data, size_t& size, int range) {
    if (size == 0 || range <= 0) return 0;
    const int v = data[0] % range;
    ++data;
    --size;
    return v;
}

} // namespace cardfront_fuzz
