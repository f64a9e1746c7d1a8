// Float convolutions through the packed compute kernels (Winograd, 1x1, tiled, depthwise).
#ifndef MNN_CPU_CPUCONVOLUTIONFAST_HPP
#define MNN_CPU_CPUCONVOLUTIONFAST_HPP

#include <string>
#include <vector>

#include "MNN_generated.h"
#include "core/Execution.hpp"
#include "compute/ConvKernels.hpp"

namespace MNN {

// A convolution (groups allowed) or depthwise convolution on float NC4HW4 data; null when the
// kernels do not take these parameters (the caller keeps its own execution then).
// weight: oc x (ic/group) x kh x kw; bias: oc values, both taken over (moved from) when an
// execution is returned. With 4-D input and output shapes known the kernel is chosen at once,
// else at the first resize.
Execution* createFastConvolution(Backend* backend, const compute::ConvGeom& base, PadMode padMode, const int pads[4],
                                 std::vector<float>& weight, std::vector<float>& bias, const Tensor* input = nullptr,
                                 const Tensor* output = nullptr);

// Tests: forces the algorithm of convolutions resized from now on (a value of
// compute::ConvAlgorithm; 0 chooses). Shapes the forced algorithm does not take get the chosen one.
void setConvolutionAlgorithmForTest(int algorithm);
// Tests: name of the kernel the last resized fast convolution runs.
std::string lastFastConvolutionName();

} // namespace MNN

#endif
