// Winograd tile transforms for two channel blocks at once in 8-lane AVX2 vectors.
#include "ConvolutionCommon.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Enables AVX2 and FMA code for each marked function only. Winograd.cpp calls these functions only
// when its matrix multiply reports the Avx2 isa.
#define COMPUTE_AVX2 __attribute__((target("avx2,fma")))

namespace MNN {
namespace compute {

namespace {

COMPUTE_AVX2 inline __m256 add(__m256 a, __m256 b) {
    return _mm256_add_ps(a, b);
}
COMPUTE_AVX2 inline __m256 sub(__m256 a, __m256 b) {
    return _mm256_sub_ps(a, b);
}
// Multiplies every lane by the broadcast scalar s.
COMPUTE_AVX2 inline __m256 mul(__m256 a, float s) {
    return _mm256_mul_ps(a, _mm256_set1_ps(s));
}

// The same line transforms as the four-lane versions, applied to eight lanes. The low half holds
// channel block c and the high half holds block c + 1.
template <int E>
struct Lines;

template <>
struct Lines<2> {
    COMPUTE_AVX2 static inline void src(const __m256* d, int ds, __m256* r, int rs) {
        const __m256 d0 = d[0], d1 = d[ds], d2 = d[2 * ds], d3 = d[3 * ds];
        r[0] = sub(d0, d2);
        r[rs] = add(d1, d2);
        r[2 * rs] = sub(d2, d1);
        r[3 * rs] = sub(d1, d3);
    }
    COMPUTE_AVX2 static inline void dst(const __m256* m, int ms, __m256* o, int os) {
        const __m256 m1 = m[ms], m2 = m[2 * ms];
        o[0] = add(add(m[0], m1), m2);
        o[os] = sub(sub(m1, m2), m[3 * ms]);
    }
};

template <>
struct Lines<4> {
    COMPUTE_AVX2 static inline void src(const __m256* d, int ds, __m256* r, int rs) {
        const __m256 d0 = d[0], d1 = d[ds], d2 = d[2 * ds], d3 = d[3 * ds], d4 = d[4 * ds], d5 = d[5 * ds];
        r[0] = add(sub(mul(d0, 4.f), mul(d2, 5.f)), d4);
        const __m256 a = sub(d4, mul(d2, 4.f)), b = sub(d3, mul(d1, 4.f));
        r[rs] = add(a, b);
        r[2 * rs] = sub(a, b);
        const __m256 c = sub(d4, d2), e = mul(sub(d3, d1), 2.f);
        r[3 * rs] = add(c, e);
        r[4 * rs] = sub(c, e);
        r[5 * rs] = add(sub(mul(d1, 4.f), mul(d3, 5.f)), d5);
    }
    COMPUTE_AVX2 static inline void dst(const __m256* m, int ms, __m256* o, int os) {
        const __m256 m1 = m[ms], m2 = m[2 * ms], m3 = m[3 * ms], m4 = m[4 * ms];
        const __m256 s12 = add(m1, m2), d12 = sub(m1, m2), s34 = add(m3, m4), d34 = sub(m3, m4);
        o[0] = add(add(m[0], s12), s34);
        o[os] = add(d12, mul(d34, 2.f));
        o[2 * os] = add(s12, mul(s34, 4.f));
        o[3 * os] = add(add(d12, mul(d34, 8.f)), m[5 * ms]);
    }
};

// Gathers a window of two channel blocks into eight-lane vectors, then runs columns and rows like
// the scalar path. Out-of-bounds pixels read as zero.
template <int E>
COMPUTE_AVX2 void srcPair(const WinogradSrcPair& s) {
    constexpr int a = E + 2;
    __m256 d[a * a], t[a * a], v[a * a];
    const __m128 zero = _mm_setzero_ps();
    for (int i = 0; i < a; ++i) {
        const int iy = s.iy0 + i;
        for (int j = 0; j < a; ++j) {
            const int ix = s.ix0 + j;
            if (!s.inside && (iy < 0 || iy >= s.height || ix < 0 || ix >= s.width)) {
                d[i * a + j] = _mm256_set_m128(zero, zero);
            } else {
                const size_t off = ((size_t)iy * s.width + ix) * 4;
                // _mm256_set_m128 takes the high half first, so src0 fills the low four lanes and
                // src1 the high four.
                d[i * a + j] = _mm256_set_m128(_mm_loadu_ps(s.src1 + off), _mm_loadu_ps(s.src0 + off));
            }
        }
    }
    for (int j = 0; j < a; ++j) Lines<E>::src(d + j, a, t + j, a);
    for (int i = 0; i < a; ++i) Lines<E>::src(t + i * a, 1, v + i * a, 1);
    // The eight floats of each point go to adjacent places in packed A, blocks c and c + 1 side by
    // side.
    for (int xi = 0; xi < a * a; ++xi) _mm256_storeu_ps(s.dst + xi * s.pointStride, v[xi]);
}

// Reads two adjacent channel blocks of C for every point and applies the output transform. It then
// adds the bias, clamps, and writes only the ny x nx in-range outputs, splitting each vector
// between the two blocks.
template <int E>
COMPUTE_AVX2 void dstPair(const WinogradDstPair& s) {
    constexpr int a = E + 2;
    __m256 m[a * a], t[a * a], o[E * E];
    for (int xi = 0; xi < a * a; ++xi) m[xi] = _mm256_loadu_ps(s.src + xi * s.pointStride);
    for (int j = 0; j < a; ++j) Lines<E>::dst(m + j, a, t + j, a);
    for (int i = 0; i < E; ++i) Lines<E>::dst(t + i * a, 1, o + i * E, 1);
    // Eight bias values, covering the four channels of each of the two blocks.
    const __m256 bias = _mm256_loadu_ps(s.bias);
    const __m256 lo = _mm256_set1_ps(s.lo), hi = _mm256_set1_ps(s.hi);
    for (int i = 0; i < s.ny; ++i)
        for (int j = 0; j < s.nx; ++j) {
            const __m256 x = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(o[i * E + j], bias), lo), hi);
            const size_t off = ((size_t)(s.oy0 + i) * s.width + s.ox0 + j) * 4;
            // The low four lanes belong to block c (dst0), and the high four to block c + 1
            // (dst1).
            _mm_storeu_ps(s.dst0 + off, _mm256_castps256_ps128(x));
            _mm_storeu_ps(s.dst1 + off, _mm256_extractf128_ps(x, 1));
        }
}

} // namespace

// Any unit other than 2 runs the six-point form.
COMPUTE_AVX2 void winogradSrcPairAvx2(int unit, const WinogradSrcPair& s) {
    if (unit == 2)
        srcPair<2>(s);
    else
        srcPair<4>(s);
}

COMPUTE_AVX2 void winogradDstPairAvx2(int unit, const WinogradDstPair& s) {
    if (unit == 2)
        dstPair<2>(s);
    else
        dstPair<4>(s);
}

} // namespace compute
} // namespace MNN

#else

namespace MNN {
namespace compute {
// On other architectures these do nothing; the caller uses them only when its matrix multiply
// reports Avx2.
void winogradSrcPairAvx2(int, const WinogradSrcPair&) {}
void winogradDstPairAvx2(int, const WinogradDstPair&) {}
} // namespace compute
} // namespace MNN

#endif
