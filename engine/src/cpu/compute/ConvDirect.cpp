// Direct convolution for inputs with fewer than 4 channels (image input layers): the input is
// spread into padded planes and 16 output pixels are computed per step, four output channels at
// a time, then interleaved into the NC4HW4 output.
#include <algorithm>

#include "ConvolutionCommon.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace MNN {
namespace compute {

#if defined(__x86_64__) || defined(__i386__)
namespace {

__attribute__((target("avx2,fma"))) inline void storeInterleaved(float* dst, __m256 a0, __m256 a1, __m256 a2,
                                                                 __m256 a3) {
    const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
    const __m256 t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    _mm256_storeu_ps(dst, _mm256_permute2f128_ps(u0, u1, 0x20));
    _mm256_storeu_ps(dst + 8, _mm256_permute2f128_ps(u2, u3, 0x20));
    _mm256_storeu_ps(dst + 16, _mm256_permute2f128_ps(u0, u1, 0x31));
    _mm256_storeu_ps(dst + 24, _mm256_permute2f128_ps(u2, u3, 0x31));
}

// One pixel of the row, kernel columns [kx0, kx1); KX > 0: that kernel width at dilation 1, the
// columns unrolled.
template <int KX>
__attribute__((target("avx2,fma"))) inline void depthwisePixel(const DepthwiseRowArgs& a, int ox, int kx0, int kx1) {
    const int kernelX = KX > 0 ? KX : a.kernelX;
    const int dilateX = KX > 0 ? 1 : a.dilateX;
    __m128 acc = _mm_loadu_ps(a.bias);
    const int ix0 = ox * a.strideX - a.padX;
    for (int ky = a.ky0; ky < a.ky1; ++ky) {
        // Offsets from the row start only: ix0 is negative under left padding.
        const float* srow = a.src + (size_t)(a.iy0 + ky * a.dilateY) * a.inputWidth * 4;
        const float* wrow = a.weight + (size_t)ky * kernelX * 4;
#pragma GCC unroll 8
        for (int kx = KX > 0 ? 0 : kx0; kx < (KX > 0 ? KX : kx1); ++kx)
            if (KX == 0 || (kx >= kx0 && kx < kx1))
                acc = _mm_fmadd_ps(_mm_loadu_ps(srow + (ptrdiff_t)(ix0 + kx * dilateX) * 4),
                                   _mm_loadu_ps(wrow + kx * 4), acc);
    }
    _mm_storeu_ps(a.dst + (size_t)ox * 4, _mm_min_ps(_mm_max_ps(acc, _mm_set1_ps(a.lo)), _mm_set1_ps(a.hi)));
}
} // namespace

__attribute__((target("avx2,fma"))) void directConvRowAvx2(const DirectRowArgs& a) {
    const __m256 vlo = _mm256_set1_ps(a.lo), vhi = _mm256_set1_ps(a.hi);
    const size_t planeSize = (size_t)a.planeHeight * a.planeWidth;
    for (int blk = 0; blk < a.outBlocks; ++blk) {
        const float* w = a.weight + (size_t)blk * a.channels * a.kernelY * a.kernelX * 4;
        const float* bias = a.bias + blk * 4;
        float* dst = a.output + (size_t)blk * a.outBlockStride;
        for (int x0 = 0;; x0 += 16) {
            const int ox = x0 + 16 <= a.outputWidth ? x0 : a.outputWidth - 16; // last step overlaps
            __m256 c0 = _mm256_broadcast_ss(bias), c1 = _mm256_broadcast_ss(bias + 1);
            __m256 c2 = _mm256_broadcast_ss(bias + 2), c3 = _mm256_broadcast_ss(bias + 3);
            __m256 d0 = c0, d1 = c1, d2 = c2, d3 = c3;
            const float* wp = w;
            for (int c = 0; c < a.channels; ++c) {
                const float* plane = a.planes + c * planeSize;
                for (int ky = 0; ky < a.kernelY; ++ky) {
                    const float* src = plane + (size_t)(a.planeRow + ky * a.dilateY) * a.planeWidth + ox;
                    for (int kx = 0; kx < a.kernelX; ++kx, wp += 4) {
                        const __m256 x = _mm256_loadu_ps(src + kx * a.dilateX);
                        const __m256 y = _mm256_loadu_ps(src + kx * a.dilateX + 8);
                        __m256 t = _mm256_broadcast_ss(wp);
                        c0 = _mm256_fmadd_ps(t, x, c0);
                        d0 = _mm256_fmadd_ps(t, y, d0);
                        t = _mm256_broadcast_ss(wp + 1);
                        c1 = _mm256_fmadd_ps(t, x, c1);
                        d1 = _mm256_fmadd_ps(t, y, d1);
                        t = _mm256_broadcast_ss(wp + 2);
                        c2 = _mm256_fmadd_ps(t, x, c2);
                        d2 = _mm256_fmadd_ps(t, y, d2);
                        t = _mm256_broadcast_ss(wp + 3);
                        c3 = _mm256_fmadd_ps(t, x, c3);
                        d3 = _mm256_fmadd_ps(t, y, d3);
                    }
                }
            }
#define CLAMP(v) _mm256_min_ps(_mm256_max_ps(v, vlo), vhi)
            storeInterleaved(dst + (size_t)ox * 4, CLAMP(c0), CLAMP(c1), CLAMP(c2), CLAMP(c3));
            storeInterleaved(dst + (size_t)(ox + 8) * 4, CLAMP(d0), CLAMP(d1), CLAMP(d2), CLAMP(d3));
#undef CLAMP
            if (x0 + 16 >= a.outputWidth) break;
        }
    }
}

bool directConvAvailable(const GemmKernel& k) {
    return k.isa == GemmIsa::Avx2;
}

namespace {

// Pixels ox and ox + 1 of kernel column kx: one vector (two pixels of one channel block).
template <bool Unit>
__attribute__((target("avx2,fma"))) inline __m256 depthwisePair(const float* sp, size_t step) {
    if (Unit) return _mm256_loadu_ps(sp);
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(sp)), _mm_loadu_ps(sp + step), 1);
}

// Pixels [ox, ox + 2 * Pairs) of the inside span, one accumulator per pair so the multiply-adds do
// not wait on each other. SX > 0: that stride; KX > 0: that kernel width at dilation 1 (the kernel
// row unrolled). Every pixel adds its taps row by row, column by column, onto the bias.
template <int SX, int KX, int Pairs>
__attribute__((target("avx2,fma"))) inline void depthwisePairs(const DepthwiseRowArgs& a, int ox, __m256 bias,
                                                               __m256 lo, __m256 hi) {
    const int strideX = SX > 0 ? SX : a.strideX;
    const int kernelX = KX > 0 ? KX : a.kernelX;
    const size_t dilate = KX > 0 ? 4 : (size_t)a.dilateX * 4;
    const size_t step = (size_t)strideX * 4;
    const size_t rowFloats = (size_t)a.inputWidth * a.dilateY * 4;
    __m256 acc[Pairs];
#pragma GCC unroll 8
    for (int j = 0; j < Pairs; ++j) acc[j] = bias;
    const float* srow = a.src + ((size_t)(a.iy0 + a.ky0 * a.dilateY) * a.inputWidth + (ox * strideX - a.padX)) * 4;
    const float* wrow = a.weight + (size_t)a.ky0 * kernelX * 4;
    for (int ky = a.ky0; ky < a.ky1; ++ky, srow += rowFloats, wrow += kernelX * 4) {
#pragma GCC unroll 8
        for (int kx = 0; kx < kernelX; ++kx) {
            const float* sp = srow + kx * dilate;
            const __m256 w = _mm256_broadcast_ps((const __m128*)(wrow + kx * 4));
#pragma GCC unroll 8
            for (int j = 0; j < Pairs; ++j)
                acc[j] = _mm256_fmadd_ps(depthwisePair<SX == 1>(sp + 2 * j * step, step), w, acc[j]);
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < Pairs; ++j)
        _mm256_storeu_ps(a.dst + (size_t)(ox + 2 * j) * 4, _mm256_min_ps(_mm256_max_ps(acc[j], lo), hi));
}

// The inside span: 16 pixels at a time (eight accumulators cover the multiply-add latency), the
// rest in one step of as many pairs as it holds, an odd last pixel by a pair ending at the span's
// end (its first pixel computed twice comes out the same) or alone.
template <int SX, int KX>
__attribute__((target("avx2,fma"))) void depthwiseInside(const DepthwiseRowArgs& a, __m256 bias, __m256 lo, __m256 hi) {
    int ox = a.begin;
    for (; ox + 16 <= a.end; ox += 16) depthwisePairs<SX, KX, 8>(a, ox, bias, lo, hi);
    const int rest = a.end - ox;
    switch (rest / 2) {
        case 1:
            depthwisePairs<SX, KX, 1>(a, ox, bias, lo, hi);
            break;
        case 2:
            depthwisePairs<SX, KX, 2>(a, ox, bias, lo, hi);
            break;
        case 3:
            depthwisePairs<SX, KX, 3>(a, ox, bias, lo, hi);
            break;
        case 4:
            depthwisePairs<SX, KX, 4>(a, ox, bias, lo, hi);
            break;
        case 5:
            depthwisePairs<SX, KX, 5>(a, ox, bias, lo, hi);
            break;
        case 6:
            depthwisePairs<SX, KX, 6>(a, ox, bias, lo, hi);
            break;
        case 7:
            depthwisePairs<SX, KX, 7>(a, ox, bias, lo, hi);
            break;
        default:
            break;
    }
    if (rest % 2) {
        if (a.end - a.begin >= 2)
            depthwisePairs<SX, KX, 1>(a, a.end - 2, bias, lo, hi);
        else
            depthwisePixel<KX>(a, a.begin, 0, a.kernelX);
    }
}

// The common kernels (3x3 and 5x5 at stride 1 or 2, no dilation) with their own loops.
template <int KX>
__attribute__((target("avx2,fma"))) void depthwiseInsideOf(const DepthwiseRowArgs& a, __m256 bias, __m256 lo,
                                                           __m256 hi) {
    if (a.strideX == 1)
        depthwiseInside<1, KX>(a, bias, lo, hi);
    else if (a.strideX == 2)
        depthwiseInside<2, KX>(a, bias, lo, hi);
    else
        depthwiseInside<0, KX>(a, bias, lo, hi);
}

// The pixels whose window crosses the row's ends: only the kernel columns inside.
template <int KX>
__attribute__((target("avx2,fma"))) void depthwiseEdges(const DepthwiseRowArgs& a) {
    forEachDepthwiseEdgePixel(
        a, [&](int ox, int kx0, int kx1) __attribute__((target("avx2,fma"))) { depthwisePixel<KX>(a, ox, kx0, kx1); });
}

} // namespace

__attribute__((target("avx2,fma"))) void depthwiseRowAvx2(const DepthwiseRowArgs& a) {
    const __m256 lo = _mm256_set1_ps(a.lo), hi = _mm256_set1_ps(a.hi);
    const __m256 bias = _mm256_broadcast_ps((const __m128*)a.bias);
    if (a.dilateX == 1 && a.kernelX == 3) {
        depthwiseInsideOf<3>(a, bias, lo, hi);
        depthwiseEdges<3>(a);
    } else if (a.dilateX == 1 && a.kernelX == 5) {
        depthwiseInsideOf<5>(a, bias, lo, hi);
        depthwiseEdges<5>(a);
    } else {
        if (a.strideX == 1)
            depthwiseInside<1, 0>(a, bias, lo, hi);
        else
            depthwiseInside<0, 0>(a, bias, lo, hi);
        depthwiseEdges<0>(a);
    }
}
#else
void directConvRowAvx2(const DirectRowArgs&) {}
void depthwiseRowAvx2(const DepthwiseRowArgs&) {}
bool directConvAvailable(const GemmKernel&) {
    return false;
}
#endif

} // namespace compute
} // namespace MNN
