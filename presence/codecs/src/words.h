// 32-bit word helpers shared by the hash and cipher sources.
#pragma once

namespace qm_codecs {

// Left rotation; any n, 0 included.
inline unsigned int rotl(unsigned int x, unsigned int n) {
    return (x << (n & 31)) | (x >> ((0u - n) & 31));
}

// Big-endian load and store.
inline unsigned int load32(const unsigned char* p) {
    return (static_cast<unsigned int>(p[0]) << 24) | (static_cast<unsigned int>(p[1]) << 16) |
           (static_cast<unsigned int>(p[2]) << 8) | static_cast<unsigned int>(p[3]);
}

inline void store32(unsigned int v, unsigned char* p) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

} // namespace qm_codecs
