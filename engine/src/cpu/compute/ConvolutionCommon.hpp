#pragma once
// Internal helpers shared by the convolution kernels.
#include "Convolution.hpp"

namespace MNN {
namespace compute {

inline int up4(int x) { return (x + 3) / 4 * 4; }
inline int div4(int x) { return (x + 3) / 4; }

constexpr int kMaxTile = 120; // rows of one matrix-multiply tile, a multiple of kGemmMR

std::unique_ptr<ConvolutionKernel> createTiled(const ConvParams& p, const float* weight,
                                               const float* bias, ConvAlgorithm a,
                                               int processorType);
std::unique_ptr<ConvolutionKernel> createDepthwise(const ConvParams& p, const float* weight,
                                                   const float* bias, int processorType);
std::unique_ptr<ConvolutionKernel> createWinograd(const ConvParams& p, const float* weight,
                                                  const float* bias, ConvAlgorithm a, int unit,
                                                  int processorType);

} // namespace compute
} // namespace MNN
