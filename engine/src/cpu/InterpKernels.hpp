// 2-D resizing of planes (nearest, bilinear, cubic). Each plane holds ih x iw pixels of `lanes`
// interleaved floats (1 for plain planes, 4 for one block of a packed tensor).
#ifndef MNN_CPU_INTERPKERNELS_HPP
#define MNN_CPU_INTERPKERNELS_HPP

#include "CPUOpUtils.hpp"

namespace MNN {
namespace kernels {

struct InterpGeom {
    int planes = 1, lanes = 4;
    int ih = 0, iw = 0, oh = 0, ow = 0;
    int type = 2;  // 1 nearest, 2 bilinear, 3 cubic
    bool alignCorners = false;
    bool halfPixelCenters = false;
};

// False when the type is not supported.
bool interp2d(const InterpGeom& g, const float* in, float* out, int threads, const TaskRunner& runner);

}  // namespace kernels
}  // namespace MNN

#endif
