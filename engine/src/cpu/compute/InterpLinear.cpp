// Linear resizing of planes along one axis (W) or three axes (D, H, W).
#include <algorithm>
#include <cmath>
#include <vector>

#include "InterpND.hpp"

namespace MNN {
namespace compute {

// Equal sizes map straight through with weight 0. Otherwise the step is (in-1)/(out-1) with
// alignCorners, 1/scale when a scale is given, and in/out otherwise. A single output gets step 0
// and so reads index 0.
LinearCoord linearSourceCoord(int inSize, int outSize, int j, float scale, bool alignCorners) {
    LinearCoord c;
    if (outSize == inSize) {
        c.i0 = c.i1 = j;
        return c;
    }
    float factor = 0.0f;
    if (outSize >= 2) {
        if (alignCorners) {
            factor = (float)(inSize - 1) / (float)(outSize - 1);
        } else if (scale > 0.0f) {
            factor = 1.0f / scale;
        } else {
            factor = (float)inSize / (float)outSize;
        }
    }
    float x;
    if (alignCorners) {
        x = factor * (float)j;
    } else {
        // Half-pixel centres are computed in double and floored at 0, so the first outputs of an
        // upscale repeat the edge. For in=4, out=8 and j=3 this gives x=1.25, taps 1 and 2, and
        // f=0.25.
        x = (float)(((double)j + 0.5) * (double)factor - 0.5);
        x = std::max(x, 0.0f);
    }
    // i0 is x truncated and kept within 0..inSize-1. At the last input i1 equals i0, so the weight
    // f has no effect there.
    int i0 = x < (float)inSize ? (int)x : inSize - 1;
    if (i0 > inSize - 1) i0 = inSize - 1;
    if (i0 < 0) i0 = 0;
    c.i0 = i0;
    c.f = x - (float)i0;
    c.i1 = i0 < inSize - 1 ? i0 + 1 : i0;
    return c;
}

namespace {

// Tables are built with scale 0, so interpLinear always uses the size ratio.
std::vector<LinearCoord> axisTable(int inSize, int outSize, bool align) {
    std::vector<LinearCoord> t(outSize);
    for (int j = 0; j < outSize; ++j) t[j] = linearSourceCoord(inSize, outSize, j, 0.0f, align);
    return t;
}

} // namespace

bool interpLinear(const InterpPlanes& g, bool alignCorners, const float* in, float* out, int threads,
                  const TaskRunner& runner) {
    // Two-axis geometry is rejected; only W-only planes and D,H,W planes are handled.
    if (!g.valid() || (g.axes != 1 && g.axes != 3)) return false;
    const auto td = axisTable(g.in[0], g.out[0], alignCorners);
    const auto th = axisTable(g.in[1], g.out[1], alignCorners);
    const auto tw = axisTable(g.in[2], g.out[2], alignCorners);
    const size_t inPlane = g.inPlane(), outPlane = g.outPlane();
    const int T = threads > 0 ? threads : 1;
    const int IH = g.in[1], IW = g.in[2];
    runner(T, [&](int t) {
        for (int p = t; p < g.planes; p += T) {
            const float* src = in + (size_t)p * inPlane;
            float* dst = out + (size_t)p * outPlane;
            // With one axis each plane is a single row of in[2] values, since valid() forces the
            // outer sizes to 1.
            if (g.axes == 1) {
                for (int j = 0; j < g.out[2]; ++j) {
                    const LinearCoord& c = tw[j];
                    dst[j] = std::fma(src[c.i1], c.f, src[c.i0] * (1.0f - c.f));
                }
                continue;
            }
            for (int d = 0; d < g.out[0]; ++d) {
                const LinearCoord& cd = td[d];
                const float fd = cd.f;
                for (int h = 0; h < g.out[1]; ++h) {
                    const LinearCoord& ch = th[h];
                    const float fh = ch.f;
                    // These are the weights of the four (depth, row) source rows, products of the
                    // depth and row fractions; they sum to 1.
                    const float a = (1.0f - fh) * (1.0f - fd);
                    const float b = fh * (1.0f - fd);
                    const float c = (1.0f - fh) * fd;
                    const float e = fh * fd;
                    const float* r00 = src + ((size_t)cd.i0 * IH + ch.i0) * IW;
                    const float* r01 = src + ((size_t)cd.i0 * IH + ch.i1) * IW;
                    const float* r10 = src + ((size_t)cd.i1 * IH + ch.i0) * IW;
                    const float* r11 = src + ((size_t)cd.i1 * IH + ch.i1) * IW;
                    float* o = dst + ((size_t)d * g.out[1] + h) * g.out[2];
                    for (int w = 0; w < g.out[2]; ++w) {
                        const LinearCoord& cw = tw[w];
                        auto sum = [&](int x) {
                            float s = r00[x] * a;
                            s = std::fma(r01[x], b, s);
                            s = std::fma(r10[x], c, s);
                            s = std::fma(r11[x], e, s);
                            return s;
                        };
                        // Each of the two source columns is blended across the four rows, then the
                        // two results along W, as fma(x1, f, x0 * (1 - f)).
                        o[w] = std::fma(sum(cw.i1), cw.f, sum(cw.i0) * (1.0f - cw.f));
                    }
                }
            }
        }
    });
    return true;
}

} // namespace compute
} // namespace MNN
