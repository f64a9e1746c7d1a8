#include "PoolKernels.hpp"

#include <algorithm>
#include <limits>

#include "Vec4.hpp"

namespace MNN {
namespace compute {

using kernels::threadsForWork;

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
            for (int ox = 0; ox < g.ow; ++ox, d += 4) {
                const int x0 = ox * g.sw - g.padLeft;
                const int x1 = std::min(x0 + g.kw, g.iw + g.padRight);
                const int xs = std::max(x0, 0), xe = std::min(x1, g.iw);
                if (g.isMax) {
                    if (ys >= ye || xs >= xe) {
                        Vec4(0.0f).store(d);
                        continue;
                    }
                    Vec4 m(-std::numeric_limits<float>::max());
                    for (int y = ys; y < ye; ++y) {
                        const float* s = src + ((size_t)y * g.iw + xs) * 4;
                        for (int x = xs; x < xe; ++x, s += 4) m = Vec4::max(m, Vec4::load(s));
                    }
                    m.store(d);
                } else {
                    Vec4 sum(0.0f);
                    for (int y = ys; y < ye; ++y) {
                        const float* s = src + ((size_t)y * g.iw + xs) * 4;
                        for (int x = xs; x < xe; ++x, s += 4) sum = sum + Vec4::load(s);
                    }
                    const int count =
                        g.countPadding ? (y1 - y0) * (x1 - x0) : std::max(0, ye - ys) * std::max(0, xe - xs);
                    (sum * (count > 0 ? 1.0f / (float)count : 0.0f)).store(d);
                }
            }
        }
    });
}

} // namespace compute
} // namespace MNN
