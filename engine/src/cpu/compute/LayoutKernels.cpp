/*
 * Moves 32-bit values between plain layouts and blocks of four interleaved lanes, where packed[4 *
 * a + k] holds lane k of position a, and transposes plain matrices in 4x4 tiles. Every move copies
 * bit patterns through a four-value register type U4 with NEON, SSE or scalar versions, so no
 * float is converted. The public calls take a runtime lane count and dispatch through byLanes to
 * templates for 1 to 4 lanes. Packing fills lanes past the count with zero and unpacking leaves
 * them out. Row forms read lanes from rows rowStride apart, pixel forms from pixels pixelStride
 * apart.
 */
#include "LayoutKernels.hpp"

#if defined(__aarch64__)
#include <arm_neon.h>
#elif defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace MNN {
namespace compute {

namespace {

// Four 32-bit values in a register; transposes and interleaving moves copy bits unchanged.
#if defined(__aarch64__)
using U4 = uint32x4_t;
inline U4 load4(const uint32_t* p) {
    return vld1q_u32(p);
}
inline void store4(uint32_t* p, U4 v) {
    vst1q_u32(p, v);
}
inline U4 zero4() {
    return vdupq_n_u32(0);
}
// 32-bit transposes of the pairs (a, b) and (c, d) give [a0 b0 a2 b2] and so on. 64-bit transposes
// then join their halves, so a becomes [a0 b0 c0 d0] and each register becomes the matching
// column.
inline void transpose4(U4& a, U4& b, U4& c, U4& d) {
    const uint64x2_t t0 = vreinterpretq_u64_u32(vtrn1q_u32(a, b)), t1 = vreinterpretq_u64_u32(vtrn2q_u32(a, b));
    const uint64x2_t t2 = vreinterpretq_u64_u32(vtrn1q_u32(c, d)), t3 = vreinterpretq_u64_u32(vtrn2q_u32(c, d));
    a = vreinterpretq_u32_u64(vtrn1q_u64(t0, t2));
    b = vreinterpretq_u32_u64(vtrn1q_u64(t1, t3));
    c = vreinterpretq_u32_u64(vtrn2q_u64(t0, t2));
    d = vreinterpretq_u32_u64(vtrn2q_u64(t1, t3));
}
// p[4i + k] = row k [i].
inline void storeInterleaved(uint32_t* p, U4 a, U4 b, U4 c, U4 d) {
    uint32x4x4_t v;
    v.val[0] = a;
    v.val[1] = b;
    v.val[2] = c;
    v.val[3] = d;
    vst4q_u32(p, v);
}
// row k [i] = p[4i + k].
inline void loadInterleaved(const uint32_t* p, U4& a, U4& b, U4& c, U4& d) {
    const uint32x4x4_t v = vld4q_u32(p);
    a = v.val[0];
    b = v.val[1];
    c = v.val[2];
    d = v.val[3];
}
#elif defined(__SSE2__)
using U4 = __m128;
// SSE registers hold floats; unaligned float loads and stores move the uint32 bits unchanged.
inline U4 load4(const uint32_t* p) {
    return _mm_loadu_ps(reinterpret_cast<const float*>(p));
}
inline void store4(uint32_t* p, U4 v) {
    _mm_storeu_ps(reinterpret_cast<float*>(p), v);
}
inline U4 zero4() {
    return _mm_setzero_ps();
}
inline void transpose4(U4& a, U4& b, U4& c, U4& d) {
    _MM_TRANSPOSE4_PS(a, b, c, d);
}
// After the transpose each register holds one position's four lanes, so contiguous stores give the
// interleaved form.
inline void storeInterleaved(uint32_t* p, U4 a, U4 b, U4 c, U4 d) {
    transpose4(a, b, c, d);
    store4(p, a);
    store4(p + 4, b);
    store4(p + 8, c);
    store4(p + 12, d);
}
inline void loadInterleaved(const uint32_t* p, U4& a, U4& b, U4& c, U4& d) {
    a = load4(p);
    b = load4(p + 4);
    c = load4(p + 8);
    d = load4(p + 12);
    transpose4(a, b, c, d);
}
#else
struct U4 {
    uint32_t v[4];
};
inline U4 load4(const uint32_t* p) {
    return U4{{p[0], p[1], p[2], p[3]}};
}
inline void store4(uint32_t* p, U4 x) {
    for (int i = 0; i < 4; ++i) p[i] = x.v[i];
}
inline U4 zero4() {
    return U4{{0, 0, 0, 0}};
}
inline void transpose4(U4& a, U4& b, U4& c, U4& d) {
    U4* r[4] = {&a, &b, &c, &d};
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
            const uint32_t t = r[i]->v[j];
            r[i]->v[j] = r[j]->v[i];
            r[j]->v[i] = t;
        }
}
inline void storeInterleaved(uint32_t* p, U4 a, U4 b, U4 c, U4 d) {
    transpose4(a, b, c, d);
    store4(p, a);
    store4(p + 4, b);
    store4(p + 8, c);
    store4(p + 12, d);
}
inline void loadInterleaved(const uint32_t* p, U4& a, U4& b, U4& c, U4& d) {
    a = load4(p);
    b = load4(p + 4);
    c = load4(p + 8);
    d = load4(p + 12);
    transpose4(a, b, c, d);
}
#endif

template <int L>
void packRowsT(const uint32_t* plain, size_t rowStride, uint32_t* packed, size_t count) {
    const uint32_t* r0 = plain;
    // Rows past L point at the first row. They are never loaded, because the constant ternaries
    // substitute zeros, and no pointer is formed beyond the rows given.
    const uint32_t* r1 = L > 1 ? plain + rowStride : plain;
    const uint32_t* r2 = L > 2 ? plain + 2 * rowStride : plain;
    const uint32_t* r3 = L > 3 ? plain + 3 * rowStride : plain;
    // group(a) packs positions a..a+3: four values from each row become 16 interleaved values at
    // packed + 4a.
    auto group = [&](size_t a) {
        const U4 z = zero4();
        storeInterleaved(packed + 4 * a, load4(r0 + a), L > 1 ? load4(r1 + a) : z, L > 2 ? load4(r2 + a) : z,
                         L > 3 ? load4(r3 + a) : z);
    };
    size_t a = 0;
    // Eight positions are done per pass, then four, then a scalar tail with zero lanes. For count
    // 10 with L 3 this runs one pass of eight, then tail positions 8 and 9.
    for (; a + 8 <= count; a += 8) {
        group(a);
        group(a + 4);
    }
    for (; a + 4 <= count; a += 4) group(a);
    for (; a < count; ++a)
        for (int k = 0; k < 4; ++k) packed[4 * a + k] = k < L ? plain[k * rowStride + a] : 0;
}

template <int L>
void unpackRowsT(const uint32_t* packed, uint32_t* plain, size_t rowStride, size_t count) {
    auto group = [&](size_t a) {
        U4 v[4];
        loadInterleaved(packed + 4 * a, v[0], v[1], v[2], v[3]);
        // Only the L valid lanes are stored; the rest of each group is dropped.
        for (int k = 0; k < L; ++k) store4(plain + k * rowStride + a, v[k]);
    };
    size_t a = 0;
    for (; a + 8 <= count; a += 8) {
        group(a);
        group(a + 4);
    }
    for (; a + 4 <= count; a += 4) group(a);
    for (; a < count; ++a)
        for (int k = 0; k < L; ++k) plain[k * rowStride + a] = packed[4 * a + k];
}

// Pixels of fewer than four values stored back to back (pixelStride == L): groups of four
// positions moved with NEON's structure loads and stores; returns the positions done.
template <int L>
size_t packDensePixels(const uint32_t* plain, uint32_t* packed, size_t count) {
#if defined(__aarch64__)
    // For L 2 and 3, vld2/vld3 split contiguous pixels into one register per lane and vst4 rejoins
    // them with lanes L..3 zeroed; L 1 needs a plain load. Returns count rounded down to a
    // multiple of 4, or 0 off AArch64, so the caller's scalar loop finishes the rest.
    const uint32x4_t z = vdupq_n_u32(0);
    size_t a = 0;
    for (; a + 4 <= count; a += 4) {
        uint32x4x4_t v;
        v.val[1] = v.val[2] = v.val[3] = z;
        if constexpr (L == 1) {
            v.val[0] = vld1q_u32(plain + a);
        } else if constexpr (L == 2) {
            const uint32x4x2_t t = vld2q_u32(plain + 2 * a);
            v.val[0] = t.val[0];
            v.val[1] = t.val[1];
        } else {
            const uint32x4x3_t t = vld3q_u32(plain + 3 * a);
            v.val[0] = t.val[0];
            v.val[1] = t.val[1];
            v.val[2] = t.val[2];
        }
        vst4q_u32(packed + 4 * a, v);
    }
    return a;
#else
    (void)plain;
    (void)packed;
    (void)count;
    return 0;
#endif
}

template <int L>
size_t unpackDensePixels(const uint32_t* packed, uint32_t* plain, size_t count) {
#if defined(__aarch64__)
    // The reverse: vld4 splits packed groups into lanes, and only lanes below L are written back
    // with vst1, vst2 or vst3.
    size_t a = 0;
    for (; a + 4 <= count; a += 4) {
        const uint32x4x4_t v = vld4q_u32(packed + 4 * a);
        if constexpr (L == 1) {
            vst1q_u32(plain + a, v.val[0]);
        } else if constexpr (L == 2) {
            uint32x4x2_t t;
            t.val[0] = v.val[0];
            t.val[1] = v.val[1];
            vst2q_u32(plain + 2 * a, t);
        } else {
            uint32x4x3_t t;
            t.val[0] = v.val[0];
            t.val[1] = v.val[1];
            t.val[2] = v.val[2];
            vst3q_u32(plain + 3 * a, t);
        }
    }
    return a;
#else
    (void)packed;
    (void)plain;
    (void)count;
    return 0;
#endif
}

template <int L>
void packPixelsT(const uint32_t* plain, size_t pixelStride, uint32_t* packed, size_t count) {
    size_t a = 0;
    if constexpr (L < 4) {
        // The vector path applies only to back-to-back pixels; other strides and L 4 go straight
        // to the loop.
        if (pixelStride == (size_t)L) a = packDensePixels<L>(plain, packed, count);
    }
    for (; a < count; ++a) {
        const uint32_t* s = plain + a * pixelStride;
        uint32_t* d = packed + 4 * a;
        if constexpr (L == 4) {
            // Four lanes copy a whole pixel, whatever pixelStride is.
            store4(d, load4(s));
        } else {
            for (int k = 0; k < 4; ++k) d[k] = k < L ? s[k] : 0;
        }
    }
}

template <int L>
void unpackPixelsT(const uint32_t* packed, uint32_t* plain, size_t pixelStride, size_t count) {
    size_t a = 0;
    if constexpr (L < 4) {
        if (pixelStride == (size_t)L) a = unpackDensePixels<L>(packed, plain, count);
    }
    for (; a < count; ++a) {
        const uint32_t* s = packed + 4 * a;
        uint32_t* d = plain + a * pixelStride;
        if constexpr (L == 4) {
            store4(d, load4(s));
        } else {
            for (int k = 0; k < L; ++k) d[k] = s[k];
        }
    }
}

// f<L>() for the lane count 1..4.
template <template <int> class F, typename... A>
void byLanes(int lanes, A... args) {
    // F is a class template with a static run because a function template cannot be passed as a
    // template template argument. Any count other than 1, 2 or 3 takes the 4-lane form.
    switch (lanes) {
        case 1:
            F<1>::run(args...);
            break;
        case 2:
            F<2>::run(args...);
            break;
        case 3:
            F<3>::run(args...);
            break;
        default:
            F<4>::run(args...);
            break;
    }
}

template <int L>
struct PackRows {
    static void run(const uint32_t* plain, size_t rowStride, uint32_t* packed, size_t count) {
        packRowsT<L>(plain, rowStride, packed, count);
    }
};
template <int L>
struct UnpackRows {
    static void run(const uint32_t* packed, uint32_t* plain, size_t rowStride, size_t count) {
        unpackRowsT<L>(packed, plain, rowStride, count);
    }
};
template <int L>
struct PackPixels {
    static void run(const uint32_t* plain, size_t pixelStride, uint32_t* packed, size_t count) {
        packPixelsT<L>(plain, pixelStride, packed, count);
    }
};
template <int L>
struct UnpackPixels {
    static void run(const uint32_t* packed, uint32_t* plain, size_t pixelStride, size_t count) {
        unpackPixelsT<L>(packed, plain, pixelStride, count);
    }
};

} // namespace

// Lane k of position a comes from plain[k * rowStride + a], for a below count.
void packRows(const uint32_t* plain, size_t rowStride, int lanes, uint32_t* packed, size_t count) {
    byLanes<PackRows>(lanes, plain, rowStride, packed, count);
}

void unpackRows(const uint32_t* packed, uint32_t* plain, size_t rowStride, int lanes, size_t count) {
    byLanes<UnpackRows>(lanes, packed, plain, rowStride, count);
}

// Lane k of position a comes from plain[a * pixelStride + k].
void packPixels(const uint32_t* plain, size_t pixelStride, int lanes, uint32_t* packed, size_t count) {
    byLanes<PackPixels>(lanes, plain, pixelStride, packed, count);
}

void unpackPixels(const uint32_t* packed, uint32_t* plain, size_t pixelStride, int lanes, size_t count) {
    byLanes<UnpackPixels>(lanes, packed, plain, pixelStride, count);
}

void transposePlane(const uint32_t* src, size_t srcStride, uint32_t* dst, size_t dstStride, size_t rows, size_t cols) {
    size_t r = 0;
    // Bands of four source rows are transposed in 4x4 register tiles: the four loaded rows come
    // out as destination rows c..c+3, each written at column r. Leftover columns of a band and
    // leftover rows go element by element. With 6 rows and 5 columns this gives one tile, one
    // column of the band done singly, then rows 4 and 5 done singly.
    for (; r + 4 <= rows; r += 4) {
        const uint32_t* s = src + r * srcStride;
        uint32_t* d = dst + r;
        size_t c = 0;
        for (; c + 4 <= cols; c += 4) {
            U4 a = load4(s + c), b = load4(s + srcStride + c), e = load4(s + 2 * srcStride + c),
               f = load4(s + 3 * srcStride + c);
            transpose4(a, b, e, f);
            store4(d + c * dstStride, a);
            store4(d + (c + 1) * dstStride, b);
            store4(d + (c + 2) * dstStride, e);
            store4(d + (c + 3) * dstStride, f);
        }
        for (; c < cols; ++c)
            for (size_t i = 0; i < 4; ++i) d[c * dstStride + i] = s[i * srcStride + c];
    }
    for (; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) dst[c * dstStride + r] = src[r * srcStride + c];
}

} // namespace compute
} // namespace MNN
