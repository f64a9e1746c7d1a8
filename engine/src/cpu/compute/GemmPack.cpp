// Packing of the right-hand matrix into the micro-kernel's panels, done once per weight at load:
// whole rows copied, transposed sources moved in 4x4 blocks.
#include <algorithm>
#include <cstring>

#include "Gemm.hpp"

#if defined(__aarch64__)
#include <arm_neon.h>
#elif defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace MNN {
namespace compute {

namespace {

// dst[c * dstStride + r] = src[r * srcStride + c] for r, c in [0, 4).
inline void transpose4x4(const float* src, size_t srcStride, float* dst, size_t dstStride) {
#if defined(__aarch64__)
    const float32x4_t r0 = vld1q_f32(src), r1 = vld1q_f32(src + srcStride);
    const float32x4_t r2 = vld1q_f32(src + 2 * srcStride), r3 = vld1q_f32(src + 3 * srcStride);
    const float64x2_t t0 = vreinterpretq_f64_f32(vtrn1q_f32(r0, r1)); // r0[0] r1[0] r0[2] r1[2]
    const float64x2_t t1 = vreinterpretq_f64_f32(vtrn2q_f32(r0, r1)); // r0[1] r1[1] r0[3] r1[3]
    const float64x2_t t2 = vreinterpretq_f64_f32(vtrn1q_f32(r2, r3));
    const float64x2_t t3 = vreinterpretq_f64_f32(vtrn2q_f32(r2, r3));
    vst1q_f32(dst, vreinterpretq_f32_f64(vtrn1q_f64(t0, t2)));
    vst1q_f32(dst + dstStride, vreinterpretq_f32_f64(vtrn1q_f64(t1, t3)));
    vst1q_f32(dst + 2 * dstStride, vreinterpretq_f32_f64(vtrn2q_f64(t0, t2)));
    vst1q_f32(dst + 3 * dstStride, vreinterpretq_f32_f64(vtrn2q_f64(t1, t3)));
#elif defined(__SSE2__)
    __m128 r0 = _mm_loadu_ps(src), r1 = _mm_loadu_ps(src + srcStride);
    __m128 r2 = _mm_loadu_ps(src + 2 * srcStride), r3 = _mm_loadu_ps(src + 3 * srcStride);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(dst, r0);
    _mm_storeu_ps(dst + dstStride, r1);
    _mm_storeu_ps(dst + 2 * dstStride, r2);
    _mm_storeu_ps(dst + 3 * dstStride, r3);
#else
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) dst[c * dstStride + r] = src[r * srcStride + c];
#endif
}

} // namespace

void transposeMatrix(int rows, int cols, const float* src, size_t srcStride, float* dst, size_t dstStride) {
    int r = 0;
    for (; r + 4 <= rows; r += 4) {
        const float* s = src + (size_t)r * srcStride;
        float* d = dst + r;
        int c = 0;
        for (; c + 4 <= cols; c += 4, d += 4 * dstStride) transpose4x4(s + c, srcStride, d, dstStride);
        for (; c < cols; ++c, d += dstStride) {
            d[0] = s[c];
            d[1] = s[srcStride + c];
            d[2] = s[2 * srcStride + c];
            d[3] = s[3 * srcStride + c];
        }
    }
    for (; r < rows; ++r) {
        const float* s = src + (size_t)r * srcStride;
        float* d = dst + r;
        for (int c = 0; c < cols; ++c, d += dstStride) *d = s[c];
    }
}

void gemmPackB(int K, int N, const float* B, size_t rowStride, size_t colStride, float* packed) {
    const int panels = gemmPanelsN(N);
    for (int p = 0; p < panels; ++p) {
        float* dst = packed + (size_t)p * K * kGemmNR;
        const int n0 = p * kGemmNR;
        const int cols = std::min(kGemmNR, N - n0);
        if (colStride == 1) {
            // Rows of B are runs of the panel's columns.
            const float* s = B + n0;
            if (cols == kGemmNR) {
                for (int k = 0; k < K; ++k, s += rowStride, dst += kGemmNR)
                    std::memcpy(dst, s, sizeof(float) * kGemmNR);
            } else {
                for (int k = 0; k < K; ++k, s += rowStride, dst += kGemmNR) {
                    for (int j = 0; j < cols; ++j) dst[j] = s[j];
                    for (int j = cols; j < kGemmNR; ++j) dst[j] = 0.f;
                }
            }
            continue;
        }
        if (rowStride == 1) {
            // Columns of B are runs over k: a transpose.
            transposeMatrix(cols, K, B + (size_t)n0 * colStride, colStride, dst, kGemmNR);
            if (cols < kGemmNR)
                for (int k = 0; k < K; ++k)
                    std::fill(dst + (size_t)k * kGemmNR + cols, dst + (size_t)(k + 1) * kGemmNR, 0.f);
            continue;
        }
        for (int k = 0; k < K; ++k, dst += kGemmNR) {
            const float* s = B + (size_t)k * rowStride + (size_t)n0 * colStride;
            for (int j = 0; j < cols; ++j, s += colStride) dst[j] = *s;
            for (int j = cols; j < kGemmNR; ++j) dst[j] = 0.f;
        }
    }
}

} // namespace compute
} // namespace MNN
