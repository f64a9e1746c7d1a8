// Nearest resizing of planes with one to three axes.
#include <cmath>
#include <vector>

#include "InterpND.hpp"

namespace MNN {
namespace compute {

size_t InterpPlanes::inPlane() const {
    return (size_t)in[0] * in[1] * in[2];
}

size_t InterpPlanes::outPlane() const {
    return (size_t)out[0] * out[1] * out[2];
}

// planes may be 0 (nothing to do). With fewer than three axes the leading unused axes must be 1 in
// and out; for example, axes 2 needs in[0] = out[0] = 1.
bool InterpPlanes::valid() const {
    if (planes < 0 || axes < 1 || axes > 3) return false;
    for (int a = 0; a < 3; ++a) {
        if (in[a] <= 0 || out[a] <= 0) return false;
        if (a < 3 - axes && (in[a] != 1 || out[a] != 1)) return false;
    }
    return true;
}

int nearestSourceIndex(int inSize, int outSize, int j, float scale) {
    if (outSize == inSize) return j;
    // Exact 2x upscaling is handled in integers, free of float rounding.
    if (outSize == 2 * inSize) return j / 2;
    const float k = scale > 0.0f ? 1.0f / scale : (float)inSize / (float)outSize;
    const float v = std::floor(k * (float)j);
    // A floor(k*j) beyond the input (or NaN) clamps to the last index. For in=3, out=7 and j=6 the
    // value is 2.571, giving index 2.
    if (!(v < (float)inSize)) return inSize - 1;
    return v > 0.0f ? (int)v : 0;
}

bool interpNearest(const InterpPlanes& g, const float* scales, const float* in, float* out, int threads,
                   const TaskRunner& runner) {
    if (!g.valid()) return false;
    // Axis tables with unit axes in front, so every kernel sees D, H, W.
    std::vector<int> index[3];
    for (int a = 0; a < 3; ++a) {
        // scales holds g.axes entries for the real axes only. With axes 2, axis 0 gets -1 and no
        // scale, while axes 1 and 2 read scales[0] and scales[1].
        const int axisArg = a - (3 - g.axes);
        const float s = axisArg >= 0 && scales != nullptr ? scales[axisArg] : 0.0f;
        index[a].resize(g.out[a]);
        for (int j = 0; j < g.out[a]; ++j) index[a][j] = nearestSourceIndex(g.in[a], g.out[a], j, s);
    }
    const size_t inPlane = g.inPlane(), outPlane = g.outPlane();
    const int T = threads > 0 ? threads : 1;
    runner(T, [&](int t) {
        for (int p = t; p < g.planes; p += T) {
            const float* src = in + (size_t)p * inPlane;
            float* dst = out + (size_t)p * outPlane;
            for (int d = 0; d < g.out[0]; ++d) {
                for (int h = 0; h < g.out[1]; ++h) {
                    // One source row is chosen per output (d, h) row, then values are gathered
                    // along W.
                    const float* row = src + ((size_t)index[0][d] * g.in[1] + index[1][h]) * g.in[2];
                    float* o = dst + ((size_t)d * g.out[1] + h) * g.out[2];
                    for (int w = 0; w < g.out[2]; ++w) o[w] = row[index[2][w]];
                }
            }
        }
    });
    return true;
}

} // namespace compute
} // namespace MNN
