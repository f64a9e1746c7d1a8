/*
 * Multiplies a row-major A, whose rows hold their k values in groups of four spaced by a block
 * stride, by a B packed into panels of up to kGemmNR columns, then adds a per-column bias, clamps
 * to [lo, hi] and stores each row's columns in 4-wide blocks through per-row output pointers. One
 * micro-kernel per instruction set computes a few rows of one panel, and on AVX2 extra kernels
 * cover narrow panels and tall row groups. gemmRun walks the panels and row groups, and gemmKernel
 * or gemmSelect picks the kernel table. MatMul packs B once, then splits M into 48-row chunks and
 * the panels across threads; gemmNaive computes the same result plainly in double.
 */
#include "Gemm.hpp"

#include "RoundUp.hpp"
#include "SliceGaps.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define COMPUTE_X86 1
#endif
#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace MNN {
namespace compute {

namespace {

// Max is taken before min, so when lo > hi every result is hi.
inline float clampf(float x, float lo, float hi) {
    return std::min(std::max(x, lo), hi);
}

// body(std::integral_constant<int, R>()) for R = rows, 1 to kGemmMR: kernels compute only the rows
// a partial row group has.
template <typename Body>
inline void withRowCount(int rows, Body body) {
    // Rows 1 to 5 get their own instantiation; anything else, kGemmMR included, goes to the
    // kGemmMR instance, so a count outside 1..kGemmMR runs kGemmMR rows.
    switch (rows) {
        case 1:
            return body(std::integral_constant<int, 1>());
        case 2:
            return body(std::integral_constant<int, 2>());
        case 3:
            return body(std::integral_constant<int, 3>());
        case 4:
            return body(std::integral_constant<int, 4>());
        case 5:
            return body(std::integral_constant<int, 5>());
        default:
            return body(std::integral_constant<int, kGemmMR>());
    }
}

// Row pointers of one call; rows past `rows` repeat the last row (their results are dropped).
inline void rowPointers(const float* a, size_t rs, int rows, const float* ar[kGemmMR]) {
    // For example, with rows = 2 the pointers ar[2] to ar[kGemmMR - 1] all equal a + rs. Kernels
    // that always read every row, such as microSse, then stay inside A.
    for (int r = 0; r < kGemmMR; ++r) ar[r] = a + (size_t)std::min(r, rows - 1) * rs;
}

// Accumulates all kGemmNR columns of the panel for each real row, then adds bias and clamps only
// the `blocks` blocks the panel really has.
void microPortable(int K, const float* a, size_t rs, size_t bs, int rows, const float* b, int blocks,
                   float* const* rowOut, size_t colOffset, size_t blockStride, const float* bias, float lo, float hi) {
    float acc[kGemmMR][kGemmNR];
    for (int r = 0; r < kGemmMR; ++r)
        for (int j = 0; j < kGemmNR; ++j) acc[r][j] = 0.f;
    const float* ar[kGemmMR];
    rowPointers(a, rs, rows, ar);
    for (int k = 0; k < K; ++k) {
        const float* bk = b + k * kGemmNR;
        // Element k of a row lies in its k / 4-th group of four: with bs = 100, k = 6 reads offset
        // 1 * 100 + 2 = 102.
        const size_t off = (size_t)(k / 4) * bs + k % 4;
        for (int r = 0; r < rows; ++r) {
            const float av = ar[r][off];
            // Pad columns of a narrow panel are summed too, since each packed B row is kGemmNR
            // wide; their sums are never stored.
            for (int j = 0; j < kGemmNR; ++j) acc[r][j] += av * bk[j];
        }
    }
    // Column 4 * blk + l of row r goes to rowOut[r][colOffset + blk * blockStride + l], so
    // blockStride sets how far apart the output's 4-column blocks lie.
    for (int r = 0; r < rows; ++r) {
        float* out = rowOut[r] + colOffset;
        for (int blk = 0; blk < blocks; ++blk)
            for (int l = 0; l < 4; ++l)
                out[blk * blockStride + l] = clampf(acc[r][blk * 4 + l] + bias[blk * 4 + l], lo, hi);
    }
}

#if defined(COMPUTE_X86)
// SSE: two 4-column groups per pass, six rows.
void microSse(int K, const float* a, size_t rs, size_t bs, int rows, const float* b, int blocks, float* const* rowOut,
              size_t colOffset, size_t blockStride, const float* bias, float lo, float hi) {
    const __m128 vlo = _mm_set1_ps(lo), vhi = _mm_set1_ps(hi);
    const float* ar[kGemmMR];
    rowPointers(a, rs, rows, ar);
    // Each pass covers two blocks (8 columns) for all six rows; with an odd block count the last
    // pass computes one block too many and drops it at the store.
    for (int blk = 0; blk < blocks; blk += 2) {
        __m128 c00 = _mm_setzero_ps(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00;
        __m128 c30 = c00, c31 = c00, c40 = c00, c41 = c00, c50 = c00, c51 = c00;
        const float* bp = b + blk * 4;
        for (int k = 0; k < K; ++k, bp += kGemmNR) {
            const size_t off = (size_t)(k / 4) * bs + k % 4;
            // b1 at bp + 4 stays inside the kGemmNR-wide packed row because blk is 0 or 2, so it
            // reads at most columns 8 to 11.
            const __m128 b0 = _mm_loadu_ps(bp), b1 = _mm_loadu_ps(bp + 4);
            __m128 t = _mm_set1_ps(ar[0][off]);
            c00 = _mm_add_ps(c00, _mm_mul_ps(t, b0));
            c01 = _mm_add_ps(c01, _mm_mul_ps(t, b1));
            t = _mm_set1_ps(ar[1][off]);
            c10 = _mm_add_ps(c10, _mm_mul_ps(t, b0));
            c11 = _mm_add_ps(c11, _mm_mul_ps(t, b1));
            t = _mm_set1_ps(ar[2][off]);
            c20 = _mm_add_ps(c20, _mm_mul_ps(t, b0));
            c21 = _mm_add_ps(c21, _mm_mul_ps(t, b1));
            t = _mm_set1_ps(ar[3][off]);
            c30 = _mm_add_ps(c30, _mm_mul_ps(t, b0));
            c31 = _mm_add_ps(c31, _mm_mul_ps(t, b1));
            t = _mm_set1_ps(ar[4][off]);
            c40 = _mm_add_ps(c40, _mm_mul_ps(t, b0));
            c41 = _mm_add_ps(c41, _mm_mul_ps(t, b1));
            t = _mm_set1_ps(ar[5][off]);
            c50 = _mm_add_ps(c50, _mm_mul_ps(t, b0));
            c51 = _mm_add_ps(c51, _mm_mul_ps(t, b1));
        }
        // bias1 is read even for an odd last block, which needs bias padded to the panel's full
        // width, as MatMul's bias is.
        const __m128 bias0 = _mm_loadu_ps(bias + blk * 4), bias1 = _mm_loadu_ps(bias + blk * 4 + 4);
        const __m128 acc[kGemmMR][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}, {c40, c41}, {c50, c51}};
        // Only the real rows are stored; the sums of repeated rows are discarded.
        for (int r = 0; r < rows; ++r) {
            float* out = rowOut[r] + colOffset + blk * blockStride;
            _mm_storeu_ps(out, _mm_min_ps(_mm_max_ps(_mm_add_ps(acc[r][0], bias0), vlo), vhi));
            if (blk + 1 < blocks)
                _mm_storeu_ps(out + blockStride, _mm_min_ps(_mm_max_ps(_mm_add_ps(acc[r][1], bias1), vlo), vhi));
        }
    }
}

// R rows (up to kGemmMR) times one panel of NV * 8 columns; a partial row group (the last rows of a
// small image) computes only its rows, each summed in the same order as in a full group.
template <int NV, int R>
__attribute__((target("avx2,fma"))) void microAvx2Rows(int K, const float* a, size_t rs, size_t bs, const float* b,
                                                       int blocks, float* const* rowOut, size_t colOffset,
                                                       size_t blockStride, const float* bias, float lo, float hi) {
    // One accumulator per row and 8-column vector: NV = 2 covers 16 columns, NV = 1 covers 8.
    __m256 c[R][NV];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int v = 0; v < NV; ++v) c[r][v] = _mm256_setzero_ps();
    const float* ar[R];
#pragma GCC unroll 8
    // R is exactly the row count, so no row pointer is repeated and no extra row is read.
    for (int r = 0; r < R; ++r) ar[r] = a + (size_t)r * rs;
    const float* bp = b;
// L is the position of k inside the current group of four, so the A value is read at ar[r] + L
// without recomputing the block offset.
#define ROWS_STEP(L)                                                         \
    {                                                                        \
        const __m256 b0 = _mm256_loadu_ps(bp);                               \
        const __m256 b1 = NV > 1 ? _mm256_loadu_ps(bp + 8) : b0;             \
        _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) {                \
            const __m256 t = _mm256_broadcast_ss(ar[r] + (L));               \
            c[r][0] = _mm256_fmadd_ps(t, b0, c[r][0]);                       \
            if (NV > 1) c[r][NV - 1] = _mm256_fmadd_ps(t, b1, c[r][NV - 1]); \
        }                                                                    \
        bp += kGemmNR;                                                       \
    }
    int k = 0;
    // With K = 10, two full groups handle k 0 to 7 and move each row pointer on by 2 * bs; the
    // tail then reads k 8 and 9 at offsets l = 0 and 1 of the third group.
    for (; k + 4 <= K; k += 4) {
        ROWS_STEP(0)
        ROWS_STEP(1)
        ROWS_STEP(2)
        ROWS_STEP(3)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) ar[r] += bs;
    }
    // Each output is summed k ascending with one fused multiply-add per k, whatever R is.
    for (int l = 0; k < K; ++k, ++l) ROWS_STEP(l)
#undef ROWS_STEP
    const __m256 vlo = _mm256_set1_ps(lo), vhi = _mm256_set1_ps(hi);
    const __m256 bias0 = _mm256_loadu_ps(bias);
    const __m256 bias1 = NV > 1 ? _mm256_loadu_ps(bias + 8) : bias0;
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        float* out = rowOut[r] + colOffset;
#pragma GCC unroll 2
        for (int v = 0; v < NV; ++v) {
            // v = 1 covers columns 8 to 15 and takes bias + 8.
            const __m256 x = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(c[r][v], v ? bias1 : bias0), vlo), vhi);
            const int blk = v * 2;
            // The low 128 bits of a vector are block blk and the high bits block blk + 1; each is
            // stored only if the panel has that block.
            if (blk < blocks) _mm_storeu_ps(out + blk * blockStride, _mm256_castps256_ps128(x));
            if (blk + 1 < blocks) _mm_storeu_ps(out + (blk + 1) * blockStride, _mm256_extractf128_ps(x, 1));
        }
    }
}

// Any row count up to kGemmMR.
template <int NV>
__attribute__((target("avx2,fma"))) void microAvx2Any(int K, const float* a, size_t rs, size_t bs, int rows,
                                                      const float* b, int blocks, float* const* rowOut,
                                                      size_t colOffset, size_t blockStride, const float* bias, float lo,
                                                      float hi) {
    // Turns the runtime row count into a compile-time R so that the accumulators of microAvx2Rows
    // stay a fixed-size register array.
    withRowCount(rows, [&](auto count) {
        constexpr int R = decltype(count)::value;
        microAvx2Rows<NV, R>(K, a, rs, bs, b, blocks, rowOut, colOffset, blockStride, bias, lo, hi);
    });
}

// Narrow outputs (up to 8 columns): 12 rows in 12 accumulators. Partial row groups go to the
// kernel of their row count.
__attribute__((target("avx2,fma"))) void microAvx2Narrow(int K, const float* a, size_t rs, size_t bs, int rows,
                                                         const float* b, int blocks, float* const* rowOut,
                                                         size_t colOffset, size_t blockStride, const float* bias,
                                                         float lo, float hi) {
    // With fewer than 12 rows, the rows go in groups of kGemmMR (for example 9 rows as 6 and 3).
    // Each group gets the same per-k fused multiply-adds as the 12-row path, so results do not
    // depend on the grouping.
    if (rows < 2 * kGemmMR) {
        for (int r0 = 0; r0 < rows; r0 += kGemmMR)
            microAvx2Any<1>(K, a + (size_t)r0 * rs, rs, bs, std::min(kGemmMR, rows - r0), b, blocks, rowOut + r0,
                            colOffset, blockStride, bias, lo, hi);
        return;
    }
    // One 8-column accumulator per row: c0 to c5 for rows 0 to 5 and c6 to c11 for rows 6 to 11.
    __m256 c0 = _mm256_setzero_ps(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0;
    __m256 c6 = c0, c7 = c0, c8 = c0, c9 = c0, c10 = c0, c11 = c0;
    const float* bp = b;
    const float* p0 = a;          // rows 0..5
    const float* p1 = a + 6 * rs; // rows 6..11
    // Multiples of the row stride are precomputed so each step adds fixed offsets to just two
    // moving pointers.
    const size_t rs2 = 2 * rs, rs3 = 3 * rs, rs4 = 4 * rs, rs5 = 5 * rs;
#define NARROW_STEP(L)                                                       \
    {                                                                        \
        const __m256 b0 = _mm256_loadu_ps(bp);                               \
        c0 = _mm256_fmadd_ps(_mm256_broadcast_ss(p0 + (L)), b0, c0);         \
        c1 = _mm256_fmadd_ps(_mm256_broadcast_ss(p0 + rs + (L)), b0, c1);    \
        c2 = _mm256_fmadd_ps(_mm256_broadcast_ss(p0 + rs2 + (L)), b0, c2);   \
        c3 = _mm256_fmadd_ps(_mm256_broadcast_ss(p0 + rs3 + (L)), b0, c3);   \
        c4 = _mm256_fmadd_ps(_mm256_broadcast_ss(p0 + rs4 + (L)), b0, c4);   \
        c5 = _mm256_fmadd_ps(_mm256_broadcast_ss(p0 + rs5 + (L)), b0, c5);   \
        c6 = _mm256_fmadd_ps(_mm256_broadcast_ss(p1 + (L)), b0, c6);         \
        c7 = _mm256_fmadd_ps(_mm256_broadcast_ss(p1 + rs + (L)), b0, c7);    \
        c8 = _mm256_fmadd_ps(_mm256_broadcast_ss(p1 + rs2 + (L)), b0, c8);   \
        c9 = _mm256_fmadd_ps(_mm256_broadcast_ss(p1 + rs3 + (L)), b0, c9);   \
        c10 = _mm256_fmadd_ps(_mm256_broadcast_ss(p1 + rs4 + (L)), b0, c10); \
        c11 = _mm256_fmadd_ps(_mm256_broadcast_ss(p1 + rs5 + (L)), b0, c11); \
        bp += kGemmNR;                                                       \
    }
    int k = 0;
    // As in microAvx2Rows, each group of four k is read at offsets 0 to 3, and only then do p0 and
    // p1 move to the next group.
    for (; k + 4 <= K; k += 4) {
        NARROW_STEP(0)
        NARROW_STEP(1)
        NARROW_STEP(2)
        NARROW_STEP(3)
        p0 += bs;
        p1 += bs;
    }
    for (int l = 0; k < K; ++k, ++l) NARROW_STEP(l)
#undef NARROW_STEP
    const __m256 vlo = _mm256_set1_ps(lo), vhi = _mm256_set1_ps(hi);
    const __m256 bias0 = _mm256_loadu_ps(bias);
    const __m256 acc[2 * kGemmMR] = {c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11};
    // Stores exactly twelve rows; gemmRun hands this kernel at most 2 * mr rows, and smaller
    // counts took the split path above.
    for (int r = 0; r < 2 * kGemmMR; ++r) {
        float* out = rowOut[r] + colOffset;
        const __m256 x = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(acc[r], bias0), vlo), vhi);
        _mm_storeu_ps(out, _mm256_castps256_ps128(x));
        // The second block is stored only when the panel has two blocks.
        if (blocks > 1) _mm_storeu_ps(out + blockStride, _mm256_extractf128_ps(x, 1));
    }
}

bool cpuHasAvx512() {
    // The CPU query runs once, on first call, and the cached answer is reused.
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
}

// R rows times a panel of 16 columns in one 16-lane register per row: the same multiply-adds in the
// same order as microAvx2Rows (equal results), half the instructions. Taken for whole groups of
// 2 * kGemmMR rows only: fewer rows leave too few independent sums to pay for the wider registers.
template <int R>
__attribute__((target("avx512f"))) void microAvx512Rows(int K, const float* a, size_t rs, size_t bs, const float* b,
                                                        int blocks, float* const* rowOut, size_t colOffset,
                                                        size_t blockStride, const float* bias, float lo, float hi) {
    // One 16-lane accumulator per row holds the whole kGemmNR-wide panel.
    __m512 c[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) c[r] = _mm512_setzero_ps();
    const float* ar[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) ar[r] = a + (size_t)r * rs;
    const float* bp = b;
#define ROWS16_STEP(L)                                              \
    {                                                               \
        const __m512 b0 = _mm512_loadu_ps(bp);                      \
        _Pragma("GCC unroll 16") for (int r = 0; r < R; ++r) c[r] = \
            _mm512_fmadd_ps(_mm512_set1_ps(ar[r][L]), b0, c[r]);    \
        bp += kGemmNR;                                              \
    }
    int k = 0;
    for (; k + 4 <= K; k += 4) {
        ROWS16_STEP(0)
        ROWS16_STEP(1)
        ROWS16_STEP(2)
        ROWS16_STEP(3)
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) ar[r] += bs;
    }
    for (int l = 0; k < K; ++k, ++l) ROWS16_STEP(l)
#undef ROWS16_STEP
    const __m128 vlo = _mm_set1_ps(lo), vhi = _mm_set1_ps(hi);
    const __m512 vbias = _mm512_loadu_ps(bias);
    // _mm512_store_ps needs a 64-byte-aligned target, hence alignas(64).
    alignas(64) float sum[kGemmNR];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        float* out = rowOut[r] + colOffset;
        // Bias is added across all 16 lanes, then each block is clamped and stored with 128-bit
        // operations, so only the panel's real blocks are written.
        _mm512_store_ps(sum, _mm512_add_ps(c[r], vbias));
        for (int blk = 0; blk < blocks; ++blk)
            _mm_storeu_ps(out + blk * blockStride, _mm_min_ps(_mm_max_ps(_mm_load_ps(sum + 4 * blk), vlo), vhi));
    }
}

__attribute__((target("avx2,fma"))) void microAvx2(int K, const float* a, size_t rs, size_t bs, int rows,
                                                   const float* b, int blocks, float* const* rowOut, size_t colOffset,
                                                   size_t blockStride, const float* bias, float lo, float hi) {
    // Three or four blocks need the 16-column variant; one or two fit in 8 columns.
    if (blocks > 2) {
        microAvx2Any<2>(K, a, rs, bs, rows, b, blocks, rowOut, colOffset, blockStride, bias, lo, hi);
    } else {
        microAvx2Any<1>(K, a, rs, bs, rows, b, blocks, rowOut, colOffset, blockStride, bias, lo, hi);
    }
}

// Sums shorter than this (Winograd points of few channels) leave the wide registers too little to do
// between their set-up and stores.
constexpr int kAvx512MinK = 32;

// 2 * kGemmMR rows of a panel of 3 or 4 blocks: twelve 16-lane accumulators where the machine has
// them and the sums are long enough, else two groups of kGemmMR rows.
__attribute__((target("avx2,fma"))) void microAvx2Tall(int K, const float* a, size_t rs, size_t bs, int rows,
                                                       const float* b, int blocks, float* const* rowOut,
                                                       size_t colOffset, size_t blockStride, const float* bias,
                                                       float lo, float hi) {
    // The 16-lane path is taken only for a full 12-row group with K >= kAvx512MinK on a CPU
    // reporting avx512f. Otherwise the rows go in groups of kGemmMR through microAvx2, and the
    // results are equal either way.
    if (rows == 2 * kGemmMR && K >= kAvx512MinK && cpuHasAvx512()) {
        microAvx512Rows<2 * kGemmMR>(K, a, rs, bs, b, blocks, rowOut, colOffset, blockStride, bias, lo, hi);
        return;
    }
    for (int r0 = 0; r0 < rows; r0 += kGemmMR)
        microAvx2(K, a + (size_t)r0 * rs, rs, bs, std::min(kGemmMR, rows - r0), b, blocks, rowOut + r0, colOffset,
                  blockStride, bias, lo, hi);
}
#endif

#if defined(__aarch64__)
// NEON: up to kNeonMR rows; a panel goes in passes of 8 columns (16 accumulators) or one 4-column
// block. Per step of 4 k each row's 4 values are one register, multiplied in by lane
// (fmla by element), so the accumulators stay in registers over the whole k loop. Every output is
// summed k ascending with fused multiply-adds, whatever the row count or pass width.
constexpr int kNeonMR = 8;

// One k of the pass: lane L of each row's A register times the pass's B columns at bp.
template <int R, int NB, int L>
inline __attribute__((always_inline)) void neonLane(float32x4_t (&c)[R][NB], const float32x4_t (&av)[R],
                                                    const float* bp) {
    // With NB = 1, b1 only aliases b0 and is never used, so one block reads only its 4 columns.
    const float32x4_t b0 = vld1q_f32(bp);
    const float32x4_t b1 = NB > 1 ? vld1q_f32(bp + 4) : b0;
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        c[r][0] = vfmaq_laneq_f32(c[r][0], b0, av[r], L);
        if (NB > 1) c[r][NB - 1] = vfmaq_laneq_f32(c[r][NB - 1], b1, av[r], L);
    }
}

// R rows times NB 4-column blocks of the panel (b already at the pass's first column). Contig: the
// rows' 4-value groups follow each other (row stride 4, channel-packed input).
template <int R, int NB, bool Contig>
void neonPass(int K, const float* a, size_t rs, size_t bs, const float* b, float* const* rowOut, size_t colOffset,
              size_t blockStride, const float* bias, float lo, float hi) {
    // R rows times NB 4-wide vectors; with R = 8 and NB = 2 that is 16 accumulators.
    float32x4_t c[R][NB];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int v = 0; v < NB; ++v) c[r][v] = vdupq_n_f32(0.f);
    const float* ap = a;
    const float* bp = b;
    int k = 0;
    // Each iteration consumes four k values: A moves by one block stride, and B by four packed
    // rows of kGemmNR.
    for (; k + 4 <= K; k += 4, ap += bs, bp += 4 * kGemmNR) {
        float32x4_t av[R];
#pragma GCC unroll 8
        // With Contig the row offset 4 * r is a compile-time constant; rs is 4 in that case, so
        // the address is the same as r * rs.
        for (int r = 0; r < R; ++r) av[r] = vld1q_f32(ap + (Contig ? 4 * r : r * rs));
        neonLane<R, NB, 0>(c, av, bp);
        neonLane<R, NB, 1>(c, av, bp + kGemmNR);
        neonLane<R, NB, 2>(c, av, bp + 2 * kGemmNR);
        neonLane<R, NB, 3>(c, av, bp + 3 * kGemmNR);
    }
    // K tail: single values, no read past the row's last k.
    for (int l = 0; k < K; ++k, ++l, bp += kGemmNR) {
        float32x4_t av[R];
#pragma GCC unroll 8
        // vld1q_dup_f32 loads the single k value into every lane, so lane 0, the only lane
        // neonLane<…, 0> reads, holds it.
        for (int r = 0; r < R; ++r) av[r] = vld1q_dup_f32(ap + (Contig ? 4 * r : r * rs) + l);
        neonLane<R, NB, 0>(c, av, bp);
    }
    const float32x4_t vlo = vdupq_n_f32(lo), vhi = vdupq_n_f32(hi);
#pragma GCC unroll 2
    // Only the NB blocks of this pass are stored; the column offset adds v * blockStride per
    // block.
    for (int v = 0; v < NB; ++v) {
        const float32x4_t bv = vld1q_f32(bias + 4 * v);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
            vst1q_f32(rowOut[r] + colOffset + v * blockStride, vminq_f32(vmaxq_f32(vaddq_f32(c[r][v], bv), vlo), vhi));
    }
}

template <int R, bool Contig>
void neonPanel(int K, const float* a, size_t rs, size_t bs, const float* b, int blocks, float* const* rowOut,
               size_t colOffset, size_t blockStride, const float* bias, float lo, float hi) {
    // Blocks 0-1 in one pass, then blocks 2-3 or block 2 alone.
    if (blocks >= 2)
        neonPass<R, 2, Contig>(K, a, rs, bs, b, rowOut, colOffset, blockStride, bias, lo, hi);
    else
        neonPass<R, 1, Contig>(K, a, rs, bs, b, rowOut, colOffset, blockStride, bias, lo, hi);
    // The second pass starts 8 columns into each packed B row and two output blocks further on. It
    // reads A again, and its stride through B stays kGemmNR.
    if (blocks == 4)
        neonPass<R, 2, Contig>(K, a, rs, bs, b + 8, rowOut, colOffset + 2 * blockStride, blockStride, bias + 8, lo, hi);
    else if (blocks == 3)
        neonPass<R, 1, Contig>(K, a, rs, bs, b + 8, rowOut, colOffset + 2 * blockStride, blockStride, bias + 8, lo, hi);
}

template <int R>
void neonRows(int K, const float* a, size_t rs, size_t bs, int rows, const float* b, int blocks, float* const* rowOut,
              size_t colOffset, size_t blockStride, const float* bias, float lo, float hi) {
    // Recursion picks the instance whose R equals rows: for rows = 5 the chain goes 8, 7, 6, 5.
    // Counts above kNeonMR would compute only kNeonMR rows.
    if constexpr (R > 1) {
        if (rows < R) {
            neonRows<R - 1>(K, a, rs, bs, rows, b, blocks, rowOut, colOffset, blockStride, bias, lo, hi);
            return;
        }
    }
    // rs == 4 means each pixel's four channels follow the previous pixel's.
    if (rs == 4)
        neonPanel<R, true>(K, a, rs, bs, b, blocks, rowOut, colOffset, blockStride, bias, lo, hi);
    else
        neonPanel<R, false>(K, a, rs, bs, b, blocks, rowOut, colOffset, blockStride, bias, lo, hi);
}

void microNeon(int K, const float* a, size_t rs, size_t bs, int rows, const float* b, int blocks, float* const* rowOut,
               size_t colOffset, size_t blockStride, const float* bias, float lo, float hi) {
    // NEON needs no separate narrow or tall kernel: neonPanel already splits the panel into
    // 8-column passes.
    neonRows<kNeonMR>(K, a, rs, bs, rows, b, blocks, rowOut, colOffset, blockStride, bias, lo, hi);
}
#endif

// Kernel tables; the narrow and tall entries exist only for AVX2. The NEON entries carry kNeonMR,
// the most rows neonRows computes per call.
const GemmKernel kPortable{GemmIsa::Portable, "portable", microPortable};
#if defined(COMPUTE_X86)
const GemmKernel kSse{GemmIsa::Sse, "sse", microSse};
const GemmKernel kAvx2{GemmIsa::Avx2, "avx2-fma", microAvx2, microAvx2Narrow, microAvx2Tall};
#endif
#if defined(__aarch64__)
// The Cortex-A53 variant shares the kernel: its loads are plain 128-bit ones.
const GemmKernel kNeon{GemmIsa::Neon, "neon", microNeon, nullptr, nullptr, kNeonMR};
// Both NEON variants point at the same micro-kernel.
const GemmKernel kNeonA53{GemmIsa::NeonA53, "neon-a53", microNeon, nullptr, nullptr, kNeonMR};
#endif

#if defined(COMPUTE_X86)
bool cpuHasAvx2() {
    // AVX2 kernels use fused multiply-adds, so both features must be reported; the result is
    // cached after the first query.
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}
#endif

} // namespace

// SSE is reported as always present in an x86 build, while AVX2 needs the runtime check. Any
// instruction set this build lacks reports false.
bool gemmIsaSupported(GemmIsa isa) {
    switch (isa) {
        case GemmIsa::Portable:
            return true;
#if defined(COMPUTE_X86)
        case GemmIsa::Sse:
            return true;
        case GemmIsa::Avx2:
            return cpuHasAvx2();
#endif
#if defined(__aarch64__)
        case GemmIsa::Neon:
        case GemmIsa::NeonA53:
            return true;
#endif
        default:
            return false;
    }
}

const GemmKernel& gemmKernel(GemmIsa isa) {
    // An instruction set that is unsupported here falls back to the portable kernel rather than
    // failing.
    if (!gemmIsaSupported(isa)) return kPortable;
    switch (isa) {
#if defined(COMPUTE_X86)
        case GemmIsa::Sse:
            return kSse;
        case GemmIsa::Avx2:
            return kAvx2;
#endif
#if defined(__aarch64__)
        case GemmIsa::Neon:
            return kNeon;
        case GemmIsa::NeonA53:
            return kNeonA53;
#endif
        default:
            return kPortable;
    }
}

// The one place where the processor type picks the matrix-multiply variant.
const GemmKernel& gemmSelect(int processorType) {
#if defined(__aarch64__)
    // AVX-512 is never chosen here; microAvx2Tall switches to it by itself.
    return processorType == kCpuTypeCortexA53 ? kNeonA53 : kNeon;
#elif defined(COMPUTE_X86)
    (void)processorType;
    return cpuHasAvx2() ? kAvx2 : kSse;
#else
    (void)processorType;
    return kPortable;
#endif
}

// Computes M rows by N columns, panel by panel. Each panel's rows go in whole tall groups, then in
// steps of the chosen kernel's row count. done, if given, is told each panel's index and block
// count once all of its rows are written.
void gemmRun(const GemmKernel& kernel, int M, int N, int K, const float* a, size_t aRowStride, size_t aBlockStride,
             const float* packedB, float* const* rowOut, size_t blockStride, const float* bias, float lo, float hi,
             const GemmPanelDone* done) {
    const int np = gemmPanelsN(N);
    // N is counted in whole 4-column blocks. For N = 20 there are 5 blocks: panel 0 gets min(4, 5)
    // = 4 and panel 1 gets min(4, 1) = 1.
    const int blocksTotal = N / 4;
    for (int j = 0; j < np; ++j) {
        const int blocks = std::min(4, blocksTotal - j * 4);
        // Panel j's packed B is K rows of kGemmNR floats, stored after the j panels before it.
        const float* b = packedB + (size_t)j * K * kGemmNR;
        GemmMicroKernel micro = kernel.micro;
        int step = kernel.mr;
        // The narrow kernel takes twice as many rows per call, since a 1- or 2-block panel leaves
        // registers free for more rows.
        if (blocks <= 2 && kernel.microNarrow) {
            micro = kernel.microNarrow;
            step = 2 * kernel.mr;
        }
        int i = 0;
        // Whole groups of 2 * kGemmMR rows of a wide panel; the rest as before.
        if (blocks > 2 && kernel.microTall) {
            // With M = 30 and a 4-block AVX2 panel, rows 0 to 23 go through microTall in two
            // calls, and rows 24 to 29 through micro.
            for (; i + 2 * kGemmMR <= M; i += 2 * kGemmMR)
                kernel.microTall(K, a + (size_t)i * aRowStride, aRowStride, aBlockStride, 2 * kGemmMR, b, blocks,
                                 rowOut + i, (size_t)j * 4 * blockStride, blockStride, bias + j * kGemmNR, lo, hi);
        }
        // The last call may have fewer rows than step; each kernel handles that partial count.
        for (; i < M; i += step) {
            const int rows = std::min(step, M - i);
            micro(K, a + (size_t)i * aRowStride, aRowStride, aBlockStride, rows, b, blocks, rowOut + i,
                  (size_t)j * 4 * blockStride, blockStride, bias + j * kGemmNR, lo, hi);
        }
        // Called once per panel, after every row of that panel is done.
        if (done) done->call(done->context, j, blocks);
    }
}

namespace {
// Rows per chunk; a chunk is one task's row range, and one workspace slice holds 48 rows of
// output.
constexpr int kMatMulChunk = 48; // rows per slice step, a multiple of every kernel's row count
} // namespace

MatMul::MatMul(int K, int N, const float* B, size_t rowStride, size_t colStride, const float* bias, float lo, float hi,
               int processorType)
    : mK(K), mN(N), mLo(lo), mHi(hi), mKernel(&gemmSelect(processorType)) {
    // B is packed once here and reused by every run.
    mPackedB.resize(gemmPackedBSize(K, N));
    gemmPackB(K, N, B, rowStride, colStride, mPackedB.data());
    // Bias is zero-padded to whole panels, because kernels load bias for the full panel width even
    // when N is not a multiple of 16.
    mBias.assign((size_t)gemmPanelsN(N) * kGemmNR, 0.f);
    if (bias) std::copy(bias, bias + N, mBias.begin());
}

size_t MatMul::workspaceSize(int M, int threads) const {
    // When N is a multiple of 4, results are written straight into C, so no scratch is needed.
    if (mN % 4 == 0) return 0;
    const int chunks = (M + kMatMulChunk - 1) / kMatMulChunk;
    const int slices = std::max(1, std::min(threads, chunks));
    // One scratch slice of 48 rows by N rounded up to 4 per concurrent chunk. For example, M =
    // 100, threads = 4 and N = 10 give 3 chunks and 3 slices of 48 * 12 floats, each spaced by
    // sliceStride.
    return sliceStride((size_t)kMatMulChunk * roundUp(mN, 4)) * slices;
}

void MatMul::run(int M, const float* A, size_t lda, float* C, size_t ldc, float* workspace,
                 const Parallel& parallel) const {
    if (M <= 0 || mN <= 0) return;
    const int chunks = (M + kMatMulChunk - 1) / kMatMulChunk;
    const int slices = std::max(1, std::min(parallel.threads, chunks));
    const int n4 = roundUp(mN, 4);
    // Kernels store whole 4-column blocks, so with N not a multiple of 4 they would write past the
    // end of each C row; such results go through scratch instead.
    const bool direct = (mN % 4) == 0;
    // Few rows (small batches): split the columns too, in whole B panels.
    const int panels = gemmPanelsN(mN);
    // Column splitting happens only when threads outnumber chunks. With one chunk, 4 threads and 4
    // panels: colParts = 4, perPart = 1 and tasks = 4, one panel each.
    const int colParts = std::max(1, std::min(panels, parallel.threads / std::max(chunks, 1)));
    const int perPart = (panels + colParts - 1) / colParts;
    const int tasks = chunks * colParts;
    const int taskSlices = std::max(1, std::min(parallel.threads, tasks));
    const SliceGaps gaps(direct ? nullptr : workspace, (size_t)kMatMulChunk * n4, slices);
    // Tasks are dealt round-robin: slice s takes tasks s, s + taskSlices, and so on.
    parallel.run(taskSlices, [&](int s) {
        std::array<float*, kMatMulChunk> rows;
        for (int task = s; task < tasks; task += taskSlices) {
            // Task numbers run part-fastest, so consecutive tasks are column parts of the same row
            // chunk.
            const int c = task / colParts, part = task % colParts;
            const int j0 = part * perPart, j1 = std::min(panels, j0 + perPart);
            if (j0 >= j1) continue;
            const int col0 = j0 * kGemmNR;
            const int ncols = std::min(n4, j1 * kGemmNR) - col0;
            // Concurrent tasks never clash in scratch. With one column part, taskSlices equals
            // slices and each slice only takes chunks with c % slices = s. With more parts, chunks
            // never exceeds threads, so slices equals chunks and each chunk has its own buffer,
            // its parts writing disjoint columns.
            float* tmp = direct ? nullptr : workspace + sliceStride((size_t)kMatMulChunk * n4) * (c % slices);
            const int r0 = c * kMatMulChunk;
            const int m = std::min(kMatMulChunk, M - r0);
            // Output pointers already point at column col0, so gemmRun's panel 0 is the task's
            // first panel.
            for (int r = 0; r < m; ++r) rows[r] = (direct ? C + (size_t)(r0 + r) * ldc : tmp + (size_t)r * n4) + col0;
            // A rows are contiguous, so the block stride is 4, and so is the output's. B and bias
            // are offset to the task's first panel.
            gemmRun(*mKernel, m, ncols, mK, A + (size_t)r0 * lda, lda, 4, mPackedB.data() + (size_t)j0 * mK * kGemmNR,
                    rows.data(), 4, mBias.data() + col0, mLo, mHi);
            if (!direct) {
                // Only the first N real columns are copied back; the pad columns up to the
                // multiple of 4 stay in scratch.
                const int n = std::min(mN, col0 + ncols) - col0;
                for (int r = 0; r < m; ++r)
                    std::memcpy(C + (size_t)(r0 + r) * ldc + col0, tmp + (size_t)r * n4 + col0, sizeof(float) * n);
            }
        }
    });
}

// Plain row-major product with no packing, used for checking: sums in double, adds bias (zero when
// null), then clamps.
void gemmNaive(int M, int N, int K, const float* A, const float* B, const float* bias, float lo, float hi, float* C) {
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
            // Bias starts the sum, while the kernels add it after the sum, so results can differ
            // slightly in the last bits.
            double acc = bias ? bias[j] : 0.0;
            for (int k = 0; k < K; ++k) acc += (double)A[i * K + k] * B[k * N + j];
            C[i * N + j] = clampf((float)acc, lo, hi);
        }
}

} // namespace compute
} // namespace MNN
