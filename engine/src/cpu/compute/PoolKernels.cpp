#include "PoolKernels.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "Gemm.hpp"
#include "Vec4.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace MNN {
namespace compute {

using kernels::threadsForWork;

namespace {

// `count` outputs d[i] of 2x2 max windows at stride 2, window i at pixels 2i, 2i + 1 of rows r0
// and r1: max(max(max(max(lowest, r0[2i]), r0[2i + 1]), r1[2i]), r1[2i + 1]) in each lane, two
// outputs per AVX2 step where the machine has it.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void max2x2RowAvx2(const float* r0, const float* r1, float* d, int count) {
    const __m256 lowest = _mm256_set1_ps(-std::numeric_limits<float>::max());
    int ox = 0;
    for (; ox + 2 <= count; ox += 2) {
        const size_t x = (size_t)ox * 8;
        const __m256 a0 = _mm256_loadu_ps(r0 + x), a1 = _mm256_loadu_ps(r0 + x + 8);
        const __m256 b0 = _mm256_loadu_ps(r1 + x), b1 = _mm256_loadu_ps(r1 + x + 8);
        // Left and right pixels of both windows.
        __m256 m = _mm256_max_ps(lowest, _mm256_permute2f128_ps(a0, a1, 0x20));
        m = _mm256_max_ps(m, _mm256_permute2f128_ps(a0, a1, 0x31));
        m = _mm256_max_ps(m, _mm256_permute2f128_ps(b0, b1, 0x20));
        _mm256_storeu_ps(d + (size_t)ox * 4, _mm256_max_ps(m, _mm256_permute2f128_ps(b0, b1, 0x31)));
    }
    if (ox < count) {
        const size_t x = (size_t)ox * 8;
        __m128 m = _mm_max_ps(_mm256_castps256_ps128(lowest), _mm_loadu_ps(r0 + x));
        m = _mm_max_ps(m, _mm_loadu_ps(r0 + x + 4));
        m = _mm_max_ps(m, _mm_loadu_ps(r1 + x));
        _mm_storeu_ps(d + (size_t)ox * 4, _mm_max_ps(m, _mm_loadu_ps(r1 + x + 4)));
    }
}
#endif

void max2x2Row(const float* r0, const float* r1, float* d, int count, bool avx2) {
#if defined(__x86_64__) || defined(__i386__)
    if (avx2) {
        max2x2RowAvx2(r0, r1, d, count);
        return;
    }
#endif
    (void)avx2;
    const Vec4 lowest(-std::numeric_limits<float>::max());
    for (int ox = 0; ox < count; ++ox) {
        const size_t x = (size_t)ox * 8;
        Vec4 m = Vec4::max(lowest, Vec4::load(r0 + x));
        m = Vec4::max(m, Vec4::load(r0 + x + 4));
        m = Vec4::max(m, Vec4::load(r1 + x));
        Vec4::max(m, Vec4::load(r1 + x + 4)).store(d + (size_t)ox * 4);
    }
}

} // namespace

void poolC4(const PoolGeom& g, const float* in, float* out, int threads, const TaskRunner& runner) {
    using compute::Vec4;
    const int cb = divUp(g.c, 4);
    const size_t inPlane = (size_t)g.ih * g.iw, outPlane = (size_t)g.oh * g.ow;
    // One task per output row of each channel block, so a few blocks still fill every thread.
    const size_t rows = (size_t)g.batch * cb * g.oh;
    if (rows == 0 || g.ow <= 0) return;
    // Enough work per thread to pay for waking it.
    const size_t work = rows * (size_t)g.ow * (size_t)std::max(1, g.kh * g.kw);
    threads = threadsForWork(threads, rows, work, 16384);
    const size_t per = (rows + threads - 1) / threads;
    // Max over 2x2 windows at stride 2 across: the columns whose window lies inside the input row,
    // [inBegin, inEnd), go without bounds; the maxima come in the order of the general loop.
    const bool max2x2 = g.isMax && g.kh == 2 && g.kw == 2 && g.sw == 2;
    const int inBegin = std::min(g.ow, (g.padLeft + 1) / 2);
    const int lastStart = g.iw - 2 + g.padLeft; // twice the last inside column
    const int inEnd = lastStart < 0 ? inBegin : std::max(inBegin, std::min(g.ow, lastStart / 2 + 1));
    const bool avx2 = max2x2 && gemmIsaSupported(GemmIsa::Avx2);
    // Compiled apart for the 2x2 windows, so the other shapes keep a plain row loop.
    const auto poolRows = [&](auto max2x2Tag) {
        constexpr bool kMax2x2 = decltype(max2x2Tag)::value;
        runner(threads, [&](int tid) {
            const size_t first = (size_t)tid * per, last = std::min(rows, first + per);
            for (size_t row = first; row < last; ++row) {
                const size_t plane = row / (size_t)g.oh;
                const int oy = (int)(row % (size_t)g.oh);
                const float* src = in + plane * inPlane * 4;
                float* d = out + (plane * outPlane + (size_t)oy * g.ow) * 4;
                const int y0 = oy * g.sh - g.padTop;
                const int y1 = std::min(y0 + g.kh, g.ih + g.padBottom);
                const int ys = std::max(y0, 0), ye = std::min(y1, g.ih);
                // One output column with its window clipped to the input.
                const auto clipped = [&](int ox, float* dp) __attribute__((always_inline)) {
                    const int x0 = ox * g.sw - g.padLeft;
                    const int x1 = std::min(x0 + g.kw, g.iw + g.padRight);
                    const int xs = std::max(x0, 0), xe = std::min(x1, g.iw);
                    if (g.isMax) {
                        if (ys >= ye || xs >= xe) {
                            Vec4(0.0f).store(dp);
                            return;
                        }
                        Vec4 m(-std::numeric_limits<float>::max());
                        for (int y = ys; y < ye; ++y) {
                            const float* s = src + ((size_t)y * g.iw + xs) * 4;
                            for (int x = xs; x < xe; ++x, s += 4) m = Vec4::max(m, Vec4::load(s));
                        }
                        m.store(dp);
                    } else {
                        Vec4 sum(0.0f);
                        for (int y = ys; y < ye; ++y) {
                            const float* s = src + ((size_t)y * g.iw + xs) * 4;
                            for (int x = xs; x < xe; ++x, s += 4) sum = sum + Vec4::load(s);
                        }
                        const int count =
                            g.countPadding ? (y1 - y0) * (x1 - x0) : std::max(0, ye - ys) * std::max(0, xe - xs);
                        (sum * (count > 0 ? 1.0f / (float)count : 0.0f)).store(dp);
                    }
                };
                // Columns [inBegin, inEnd) in one go, the others one by one.
                if (!kMax2x2 || ye - ys != 2 || inBegin >= inEnd) {
                    for (int ox = 0; ox < g.ow; ++ox, d += 4) clipped(ox, d);
                    continue;
                }
                for (int ox = 0; ox < inBegin; ++ox, d += 4) clipped(ox, d);
                const float* r0 = src + ((size_t)ys * g.iw + (inBegin * 2 - g.padLeft)) * 4;
                max2x2Row(r0, r0 + (size_t)g.iw * 4, d, inEnd - inBegin, avx2);
                d += (size_t)(inEnd - inBegin) * 4;
                for (int ox = inEnd; ox < g.ow; ++ox, d += 4) clipped(ox, d);
            }
        });
    };
    if (max2x2)
        poolRows(std::true_type());
    else
        poolRows(std::false_type());
}

} // namespace compute
} // namespace MNN
