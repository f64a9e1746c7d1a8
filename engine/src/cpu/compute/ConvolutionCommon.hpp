#pragma once
// Internal helpers shared by the convolution kernels.
#include "Convolution.hpp"

namespace MNN {
namespace compute {

inline int up4(int x) { return (x + 3) / 4 * 4; }
inline int div4(int x) { return (x + 3) / 4; }

constexpr int kMaxTile = 120; // rows of one matrix-multiply tile, a multiple of kGemmMR

// One output row of the direct small-channel convolution (all output channel blocks).
struct DirectRowArgs {
    const float* planes;   // [channels][planeHeight][planeWidth], padding included
    int channels, planeHeight, planeWidth;
    int planeRow;          // plane row of kernel row 0
    int kernelY, kernelX, dilateY, dilateX;
    const float* weight;   // [outBlocks][channels][kernelY][kernelX][4]
    const float* bias;     // [outBlocks * 4]
    int outBlocks;
    float* output;         // first pixel of the row in block 0
    size_t outBlockStride; // floats between channel blocks
    int outputWidth;       // at least 16
    float lo, hi;
};
void directConvRowAvx2(const DirectRowArgs& args);
bool directConvAvailable(const GemmKernel& k);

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
