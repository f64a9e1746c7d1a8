/*
 * Resizes planes of interleaved lanes in two steps. prepare() turns one geometry into per-axis
 * source taps (nearest indices, two-tap linear or four-tap cubic) and sizes a per-task row cache.
 * run() then resizes every plane from those tables, so prepare must come before run. For linear
 * and cubic, run() resamples each needed source row along x into a four-slot cache and blends
 * cached rows down y, so a source row shared by neighbouring output rows is resampled once. Tasks
 * take planes round-robin, each with its own slice of the cache.
 */
#include "InterpKernels.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace MNN {
namespace compute {

namespace {

inline int clampi(int v, int lo, int hi) {
    return std::min(std::max(v, lo), hi);
}

// With alignCorners the end pixels of input and output coincide, so the step is (in-1)/(out-1). A
// single output gets 0 and so always samples index 0. Otherwise the step is in/out.
float scaleOf(int in, int out, bool alignCorners) {
    if (alignCorners) return out > 1 ? (float)(in - 1) / (float)(out - 1) : 0.0f;
    return (float)in / (float)out;
}

using Taps2 = Interp2d::Taps2;
using Taps4 = Interp2d::Taps4;

std::vector<Taps2> linearTaps(int in, int out, bool alignCorners, bool halfPixel) {
    std::vector<Taps2> taps(out);
    const float s = scaleOf(in, out, alignCorners);
    for (int d = 0; d < out; ++d) {
        const float f = halfPixel ? ((float)d + 0.5f) * s - 0.5f : (float)d * s;
        const float fl = std::floor(f);
        const int i0 = (int)fl;
        taps[d] = Taps2{clampi(i0, 0, in - 1), clampi(i0 + 1, 0, in - 1), f - fl};
    }
    return taps;
}

// Four neighbours i-1..i+2 are taken around f = d/(out-1)*in - 0.5, with i being f truncated, and
// each is clamped to the input. t is the fraction of f above its floor. For in=4, out=5 and d=2
// this gives f=1.5, taps 0,1,2,3 and t=0.5.
std::vector<Taps4> cubicTaps(int in, int out) {
    std::vector<Taps4> taps(out);
    for (int d = 0; d < out; ++d) {
        const float u = out > 1 ? (float)d / (float)(out - 1) : 0.0f;
        const float f = u * (float)in - 0.5f;
        const int i = (int)f;
        Taps4 tp;
        tp.t = f - std::floor(f);
        for (int k = 0; k < 4; ++k) tp.i[k] = clampi(i - 1 + k, 0, in - 1);
        taps[d] = tp;
    }
    return taps;
}

// Cubic in Horner form through B at t=0 and C at t=1, with slope (C-A)/2 at B; A and D only shape
// the curve between the two.
inline float cubic(float A, float B, float C, float D, float t) {
    const float a3 = (B - C) + 0.5f * (B - A) + 0.5f * (D - C);
    const float a2 = C - ((B - A) + (B - C)) - 0.5f * (B + D);
    const float a1 = 0.5f * (C - A);
    const float a0 = B;
    return ((a3 * t + a2) * t + a1) * t + a0;
}

} // namespace

bool Interp2d::prepare(const InterpGeom& g, int threads) {
    // An unsupported type returns before any member changes, so the previous preparation stays
    // usable.
    if (g.type < 1 || g.type > 3) return false;
    mGeom = g;
    // At least one task and never more than the planes (one even for zero planes); run() takes its
    // task count and cache slices from this.
    mThreads = std::max(1, std::min(threads, g.planes));
    mNx.clear();
    mNy.clear();
    mLx.clear();
    mLy.clear();
    mCx.clear();
    mCy.clear();
    mCache.clear();
    if (g.type == 1) {
        const float sx = scaleOf(g.iw, g.ow, g.alignCorners), sy = scaleOf(g.ih, g.oh, g.alignCorners);
        mNx.resize(g.ow);
        mNy.resize(g.oh);
        for (int x = 0; x < g.ow; ++x) mNx[x] = clampi((int)std::floor((float)x * sx), 0, g.iw - 1);
        for (int y = 0; y < g.oh; ++y) mNy[y] = clampi((int)std::floor((float)y * sy), 0, g.ih - 1);
        return true;
    }
    if (g.type == 2) {
        mLx = linearTaps(g.iw, g.ow, g.alignCorners, g.halfPixelCenters);
        mLy = linearTaps(g.ih, g.oh, g.alignCorners, g.halfPixelCenters);
    } else {
        mCx = cubicTaps(g.iw, g.ow);
        mCy = cubicTaps(g.ih, g.oh);
    }
    mCache.resize((size_t)mThreads * 4 * g.ow * g.lanes);
    return true;
}

void Interp2d::run(const float* in, float* out, const TaskRunner& runner) {
    const InterpGeom& g = mGeom;
    const int L = g.lanes;
    const size_t inPlane = (size_t)g.ih * g.iw * L, outPlane = (size_t)g.oh * g.ow * L;
    const auto& nx = mNx;
    const auto& ny = mNy;
    const auto& lx = mLx;
    const auto& ly = mLy;
    const auto& cx = mCx;
    const auto& cy = mCy;
    const int threads = mThreads;
    const size_t rowLen = (size_t)g.ow * L;
    runner(threads, [&](int tid) {
        // Horizontally resampled source rows, kept for the next output row (at most 4 in use).
        // (nearest sampling keeps none: no offset into an empty cache)
        float* cache = mCache.empty() ? nullptr : mCache.data() + (size_t)tid * 4 * rowLen;
        int cachedRow[4] = {-1, -1, -1, -1};
        int nextSlot = 0;
        for (int p = tid; p < g.planes; p += threads) {
            const float* src = in + (size_t)p * inPlane;
            float* dst = out + (size_t)p * outPlane;
            if (g.type == 1) {
                for (int y = 0; y < g.oh; ++y)
                    for (int x = 0; x < g.ow; ++x) {
                        const float* s = src + ((size_t)ny[y] * g.iw + nx[x]) * L;
                        float* d = dst + ((size_t)y * g.ow + x) * L;
                        for (int j = 0; j < L; ++j) d[j] = s[j];
                    }
                continue;
            }
            // Cached rows belong to the previous plane's source, so every slot is emptied for each
            // new plane.
            for (int k = 0; k < 4; ++k) cachedRow[k] = -1;
            // Source row `sy` resampled along x, from the cache or computed now.
            auto rowOf = [&](int sy, const int* keep, int keepCount) -> const float* {
                for (int k = 0; k < 4; ++k)
                    if (cachedRow[k] == sy) return cache + (size_t)k * rowLen;
                // A miss takes the first slot from nextSlot on that holds none of the rows the
                // current output row needs, so a pointer already handed out for this output row is
                // not overwritten. Only when every slot is busy is nextSlot reused as it is.
                int slot = -1;
                for (int tries = 0; tries < 4 && slot < 0; ++tries) {
                    const int k = (nextSlot + tries) % 4;
                    bool busy = false;
                    for (int q = 0; q < keepCount; ++q) busy |= cachedRow[k] == keep[q] && keep[q] >= 0;
                    if (!busy) slot = k;
                }
                if (slot < 0) slot = nextSlot;
                nextSlot = (slot + 1) % 4;
                cachedRow[slot] = sy;
                float* r = cache + (size_t)slot * rowLen;
                const float* s = src + (size_t)sy * g.iw * L;
                for (int x = 0; x < g.ow; ++x) {
                    if (g.type == 2) {
                        const Taps2& t = lx[x];
                        for (int j = 0; j < L; ++j)
                            r[x * L + j] = s[t.i0 * L + j] * (1.0f - t.t) + s[t.i1 * L + j] * t.t;
                    } else {
                        const Taps4& t = cx[x];
                        for (int j = 0; j < L; ++j)
                            r[x * L + j] =
                                cubic(s[t.i[0] * L + j], s[t.i[1] * L + j], s[t.i[2] * L + j], s[t.i[3] * L + j], t.t);
                    }
                }
                return r;
            };
            for (int y = 0; y < g.oh; ++y) {
                float* d = dst + (size_t)y * rowLen;
                if (g.type == 2) {
                    const Taps2& t = ly[y];
                    // Both rows are passed as busy so fetching i1 cannot evict i0.
                    const int keep[2] = {t.i0, t.i1};
                    const float* r0 = rowOf(t.i0, keep, 2);
                    const float* r1 = rowOf(t.i1, keep, 2);
                    for (size_t k = 0; k < rowLen; ++k) d[k] = r0[k] * (1.0f - t.t) + r1[k] * t.t;
                } else {
                    const Taps4& t = cy[y];
                    const float* r[4];
                    for (int k = 0; k < 4; ++k) r[k] = rowOf(t.i[k], t.i, 4);
                    for (size_t k = 0; k < rowLen; ++k) d[k] = cubic(r[0][k], r[1][k], r[2][k], r[3][k], t.t);
                }
            }
        }
    });
}

} // namespace compute
} // namespace MNN
