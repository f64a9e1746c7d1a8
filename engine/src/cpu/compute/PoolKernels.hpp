// Pooling on NC4HW4 buffers.
#ifndef MNN_COMPUTE_POOLKERNELS_HPP
#define MNN_COMPUTE_POOLKERNELS_HPP

#include "CPUOpUtils.hpp"

namespace MNN {
namespace compute {

using kernels::TaskRunner;

struct PoolGeom {
    int batch = 1, c = 0, ih = 0, iw = 0, oh = 0, ow = 0;
    int kh = 1, kw = 1, sh = 1, sw = 1;
    int padTop = 0, padLeft = 0, padBottom = 0, padRight = 0;
    bool isMax = true;
    // Average divisor: true counts the window clipped to the padded extent (Caffe), false only
    // the elements inside the input.
    bool countPadding = true;
};

void poolC4(const PoolGeom& g, const float* in, float* out, int threads, const TaskRunner& runner);

} // namespace compute
} // namespace MNN

#endif
