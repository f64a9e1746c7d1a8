// 2-D resizing of planes (nearest, bilinear, cubic). Each plane holds ih x iw pixels of `lanes`
// interleaved floats (1 for plain planes, 4 for one block of a packed tensor).
#ifndef MNN_COMPUTE_INTERPKERNELS_HPP
#define MNN_COMPUTE_INTERPKERNELS_HPP

#include <vector>

#include "CPUOpUtils.hpp"

namespace MNN {
namespace compute {

using kernels::TaskRunner;

struct InterpGeom {
    int planes = 1, lanes = 4;
    int ih = 0, iw = 0, oh = 0, ow = 0;
    int type = 2; // 1 nearest, 2 bilinear, 3 cubic
    bool alignCorners = false;
    bool halfPixelCenters = false;
};

// Source taps built once per geometry; run() then resizes every plane.
class Interp2d {
public:
    // False when the type is not supported.
    bool prepare(const InterpGeom& g, int threads);
    void run(const float* in, float* out, const TaskRunner& runner);

    struct Taps2 {
        int i0, i1;
        float t;
    };
    struct Taps4 {
        int i[4];
        float t;
    };

private:
    InterpGeom mGeom;
    int mThreads = 1;
    std::vector<int> mNx, mNy;
    std::vector<Taps2> mLx, mLy;
    std::vector<Taps4> mCx, mCy;
    // Four horizontally resampled source rows per thread.
    std::vector<float> mCache;
};

} // namespace compute
} // namespace MNN

#endif
