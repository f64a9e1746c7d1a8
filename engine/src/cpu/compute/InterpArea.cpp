// Area resizing: each output value is the mean of its input box, over one to three axes.
#include <vector>

#include "InterpND.hpp"

namespace MNN {
namespace compute {

// The box of output j covers [floor(I*j/O), ceil(I*(j+1)/O)), computed in 64-bit integers. With 5
// inputs and 3 outputs the boxes are [0,2), [1,4) and [3,5), so they overlap where I/O is not
// whole.
void areaRange(int inSize, int outSize, int j, int* begin, int* end) {
    // floor(I * j / O) and ceil(I * (j + 1) / O) in integers, clamped to the input.
    const long long I = inSize, O = outSize > 0 ? outSize : 1;
    long long b = I * j / O;
    long long e = (I * (j + 1) + O - 1) / O;
    if (b < 0) b = 0;
    if (e > I) e = I;
    // The last clamps keep the box inside the input and at least one element wide. Upsampling 2 to
    // 4 gives [0,1), [0,1), [1,2), [1,2).
    if (b > I - 1) b = I - 1;
    if (e <= b) e = b + 1;
    *begin = (int)b;
    *end = (int)e;
}

namespace {

struct Range {
    int begin, end;
};

// One range per output index of an axis. Unit axes (size 1 in and out) give [0,1), so the same
// triple loop serves one, two and three axes.
std::vector<Range> areaTable(int inSize, int outSize) {
    std::vector<Range> t(outSize);
    for (int j = 0; j < outSize; ++j) areaRange(inSize, outSize, j, &t[j].begin, &t[j].end);
    return t;
}

} // namespace

bool interpArea(const InterpPlanes& g, const float* in, float* out, int threads, const TaskRunner& runner) {
    if (!g.valid()) return false;
    const auto td = areaTable(g.in[0], g.out[0]);
    const auto th = areaTable(g.in[1], g.out[1]);
    const auto tw = areaTable(g.in[2], g.out[2]);
    const size_t inPlane = g.inPlane(), outPlane = g.outPlane();
    const int IH = g.in[1], IW = g.in[2];
    const int T = threads > 0 ? threads : 1;
    // Planes are dealt round-robin to T tasks: task t takes planes t, t+T, t+2T and so on, and
    // writes only those.
    runner(T, [&](int t) {
        for (int p = t; p < g.planes; p += T) {
            const float* src = in + (size_t)p * inPlane;
            float* dst = out + (size_t)p * outPlane;
            for (int d = 0; d < g.out[0]; ++d) {
                const Range rd = td[d];
                for (int h = 0; h < g.out[1]; ++h) {
                    const Range rh = th[h];
                    float* o = dst + ((size_t)d * g.out[1] + h) * g.out[2];
                    for (int w = 0; w < g.out[2]; ++w) {
                        const Range rw = tw[w];
                        float sum = 0.0f;
                        for (int z = rd.begin; z < rd.end; ++z) {
                            for (int y = rh.begin; y < rh.end; ++y) {
                                const float* row = src + ((size_t)z * IH + y) * IW;
                                for (int x = rw.begin; x < rw.end; ++x) sum += row[x];
                            }
                        }
                        // The count is the box volume; every range is non-empty, so it is at least
                        // 1.
                        const float count =
                            (float)(rd.end - rd.begin) * (float)(rh.end - rh.begin) * (float)(rw.end - rw.begin);
                        o[w] = sum / count;
                    }
                }
            }
        }
    });
    return true;
}

} // namespace compute
} // namespace MNN
