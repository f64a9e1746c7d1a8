// Resizing of plain (row-major) planes with one to three spatial axes: nearest, linear and area.
// A tensor [N, C, spatial...] is seen as N x C planes; sizes are given outermost axis first.
#ifndef MNN_COMPUTE_INTERPND_HPP
#define MNN_COMPUTE_INTERPND_HPP

#include "CPUOpUtils.hpp"

namespace MNN {
namespace compute {

using kernels::TaskRunner;

struct InterpPlanes {
    int planes = 0;
    int axes = 1;           // 1 (W), 2 (H, W) or 3 (D, H, W)
    int in[3] = {1, 1, 1};  // input sizes of the axes, outermost first
    int out[3] = {1, 1, 1}; // output sizes of the axes, outermost first
    size_t inPlane() const;
    size_t outPlane() const;
    bool valid() const; // axes in 1..3, every size above 0
};

// Source index on one axis for nearest resizing (scale > 0: the given output/input scale).
int nearestSourceIndex(int inSize, int outSize, int j, float scale);

struct LinearCoord {
    int i0 = 0, i1 = 0;
    float f = 0.0f;
};
// Source neighbours and fraction on one axis for linear resizing.
LinearCoord linearSourceCoord(int inSize, int outSize, int j, float scale, bool alignCorners);

// Input range [begin, end) averaged into output index j on one axis (never outside 0..inSize).
void areaRange(int inSize, int outSize, int j, int* begin, int* end);

// scales: one per axis (outermost first); 0 selects inSize / outSize. False for invalid geometry.
bool interpNearest(const InterpPlanes& g, const float* scales, const float* in, float* out, int threads,
                   const TaskRunner& runner);
// One axis or three axes (D, H, W).
bool interpLinear(const InterpPlanes& g, bool alignCorners, const float* in, float* out, int threads,
                  const TaskRunner& runner);
bool interpArea(const InterpPlanes& g, const float* in, float* out, int threads, const TaskRunner& runner);

} // namespace compute
} // namespace MNN

#endif
