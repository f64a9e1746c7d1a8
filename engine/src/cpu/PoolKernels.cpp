/*
 * Max or average pooling of NC4HW4 data: each task is one 4-channel block plane of one batch, and
 * thread tid takes tasks tid, tid + threads and so on. Each output pixel's window starts at its
 * stride position minus the leading pad. Its end is clipped to the padded extent for the average's
 * count, and both ends are clipped to the image for the reads.
 */
#include "PoolKernels.hpp"

#include <algorithm>
#include <limits>

namespace MNN {
namespace kernels {

void poolC4(const PoolGeom& g, const float* in, float* out, int threads, const TaskRunner& runner) {
    const int cb = upDiv(g.c, 4);
    const size_t inPlane = (size_t)g.ih * g.iw, outPlane = (size_t)g.oh * g.ow;
    const int total = g.batch * cb;
    // One to total threads; with no tasks the single thread does nothing.
    threads = std::max(1, std::min(threads, total));
    runner(threads, [&](int tid) {
        for (int task = tid; task < total; task += threads) {
            const float* src = in + (size_t)task * inPlane * 4;
            float* dst = out + (size_t)task * outPlane * 4;
            for (int oy = 0; oy < g.oh; ++oy) {
                const int y0 = oy * g.sh - g.padTop;
                // E.g. ih 4, kh 3, stride 2, both pads 1: oy 2 gives y0 3 and y1 5, so only row 3
                // is read but 2 rows are counted with padding.
                const int y1 = std::min(y0 + g.kh, g.ih + g.padBottom);
                const int ys = std::max(y0, 0), ye = std::min(y1, g.ih);
                for (int ox = 0; ox < g.ow; ++ox) {
                    const int x0 = ox * g.sw - g.padLeft;
                    const int x1 = std::min(x0 + g.kw, g.iw + g.padRight);
                    const int xs = std::max(x0, 0), xe = std::min(x1, g.iw);
                    float* d = dst + ((size_t)oy * g.ow + ox) * 4;
                    if (g.isMax) {
                        float m[4];
                        for (int j = 0; j < 4; ++j) m[j] = -std::numeric_limits<float>::max();
                        bool any = false;
                        for (int y = ys; y < ye; ++y)
                            for (int x = xs; x < xe; ++x) {
                                const float* s = src + ((size_t)y * g.iw + x) * 4;
                                for (int j = 0; j < 4; ++j) m[j] = std::max(m[j], s[j]);
                                any = true;
                            }
                        // A window with no real pixel writes 0, not the -FLT_MAX start.
                        for (int j = 0; j < 4; ++j) d[j] = any ? m[j] : 0.0f;
                    } else {
                        float sum[4] = {0, 0, 0, 0};
                        for (int y = ys; y < ye; ++y)
                            for (int x = xs; x < xe; ++x) {
                                const float* s = src + ((size_t)y * g.iw + x) * 4;
                                for (int j = 0; j < 4; ++j) sum[j] += s[j];
                            }
                        const int count =
                            g.countPadding ? (y1 - y0) * (x1 - x0) : std::max(0, ye - ys) * std::max(0, xe - xs);
                        // A count of 0 writes 0 rather than dividing by zero.
                        const float inv = count > 0 ? 1.0f / (float)count : 0.0f;
                        for (int j = 0; j < 4; ++j) d[j] = sum[j] * inv;
                    }
                }
            }
        }
    });
}

}  // namespace kernels
}  // namespace MNN
