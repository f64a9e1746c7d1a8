// Shared pieces of the tests that run convolutions through sessions: a forced kernel choice and the
// convolution parameters of a test case.
#ifndef ENGINE_TESTS_OPS_CONVTESTNET_HPP
#define ENGINE_TESTS_OPS_CONVTESTNET_HPP

#include "cpu/CPUConvolutionFast.hpp"
#include "cpu/compute/Convolution.hpp"
#include "modelkit/NetBuilder.hpp"

namespace optest {

// Convolutions resized while it lives run this kernel (where it takes their shapes).
struct ForcedAlgorithm {
    explicit ForcedAlgorithm(MNN::compute::ConvAlgorithm a) { MNN::setConvolutionAlgorithmForTest((int)a); }
    ~ForcedAlgorithm() { MNN::setConvolutionAlgorithmForTest(0); }
    ForcedAlgorithm(const ForcedAlgorithm&) = delete;
    ForcedAlgorithm& operator=(const ForcedAlgorithm&) = delete;
};

// Square kernel, stride, dilation and padding.
inline modelkit::ConvParams convParams(int ic, int oc, int k, int stride, int dilate, int pad, int group) {
    modelkit::ConvParams cp;
    cp.inputCount = ic;
    cp.outputCount = oc;
    cp.kernelX = cp.kernelY = k;
    cp.strideX = cp.strideY = stride;
    cp.dilateX = cp.dilateY = dilate;
    cp.padX = cp.padY = pad;
    cp.group = group;
    return cp;
}

} // namespace optest

#endif
