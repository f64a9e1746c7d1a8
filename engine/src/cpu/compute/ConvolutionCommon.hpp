#pragma once
// Internal helpers shared by the convolution kernels.
#include "Convolution.hpp"
#include "RoundUp.hpp"

namespace MNN {
namespace compute {

constexpr int kMaxTile = 120; // rows of one matrix-multiply tile, a multiple of every kernel's row count
// Output pixels of one item the row-wise kernels hand out on demand (some microseconds of work).
constexpr int kClaimPixels = 512;

// body(row) for every row in [0, rows) of `width` output pixels each, handed out on demand over
// the threads in items of whole rows, about kClaimPixels pixels each.
template <typename F>
void forEachRowClaimed(const Parallel& parallel, int rows, int width, F&& body) {
    const int rowsPerItem = std::max(1, kClaimPixels / std::max(1, width));
    const int items = (rows + rowsPerItem - 1) / rowsPerItem;
    forEachClaimed(parallel, parallel.threads, items, [&](int, int item) {
        const int end = std::min(rows, (item + 1) * rowsPerItem);
        for (int row = item * rowsPerItem; row < end; ++row) body(row);
    });
}

// One output row of the direct small-channel convolution (all output channel blocks).
struct DirectRowArgs {
    const float* planes; // [channels][planeHeight][planeWidth], padding included
    int channels, planeHeight, planeWidth;
    int planeRow; // plane row of kernel row 0
    int kernelY, kernelX, dilateY, dilateX;
    const float* weight; // [outBlocks][channels][kernelY][kernelX][4]
    const float* bias;   // [outBlocks * 4]
    int outBlocks;
    float* output;         // first pixel of the row in block 0
    size_t outBlockStride; // floats between channel blocks
    int outputWidth;       // at least 16
    float lo, hi;
};
void directConvRowAvx2(const DirectRowArgs& args);
bool directConvAvailable(const GemmKernel& k);

// One output row of one channel block of a depthwise convolution: the pixels [begin, end), whose
// kernel window lies inside the input row, two per AVX2 vector; the others over the kernel columns
// inside the row.
struct DepthwiseRowArgs {
    const float* src;    // channel block plane
    float* dst;          // output row
    const float* weight; // [kernelY][kernelX][4] of this block
    const float* bias;   // 4 values
    int inputWidth, iy0, ky0, ky1, kernelX, dilateY, dilateX, strideX, padX;
    int begin, end, width;
    float lo, hi;
};
void depthwiseRowAvx2(const DepthwiseRowArgs& args);
// pixel(ox, kx0, kx1) for each pixel of the row outside [begin, end), with the kernel columns
// [kx0, kx1) whose input lies inside the row.
template <typename F>
void forEachDepthwiseEdgePixel(const DepthwiseRowArgs& a, F&& pixel) {
    for (int ox = 0; ox < a.width; ++ox) {
        if (ox == a.begin && a.begin < a.end) ox = a.end;
        if (ox >= a.width) break;
        const int ix0 = ox * a.strideX - a.padX;
        int kx0 = 0, kx1 = a.kernelX;
        while (kx0 < kx1 && ix0 + kx0 * a.dilateX < 0) ++kx0;
        while (kx1 > kx0 && ix0 + (kx1 - 1) * a.dilateX >= a.inputWidth) --kx1;
        pixel(ox, kx0, kx1);
    }
}

// Winograd tile transforms of two adjacent channel blocks (AVX2 hosts only).
struct WinogradSrcPair {
    const float* src0;  // plane of block c
    const float* src1;  // plane of block c + 1
    int height, width;  // input plane
    int iy0, ix0;       // tile origin, may be outside
    bool inside;        // the whole alpha x alpha window is inside
    float* dst;         // point 0 of blocks c, c + 1 (8 floats)
    size_t pointStride; // floats between transform points
};
struct WinogradDstPair {
    const float* src; // point 0 of blocks c, c + 1 (8 floats)
    size_t pointStride;
    const float* bias;    // 8 values
    float* dst0;          // output plane of block c
    float* dst1;          // output plane of block c + 1
    int width;            // output plane width
    int oy0, ox0, ny, nx; // tile origin and its valid extent
    float lo, hi;
};
void winogradSrcPairAvx2(int unit, const WinogradSrcPair& args);
void winogradDstPairAvx2(int unit, const WinogradDstPair& args);

std::unique_ptr<ConvolutionKernel> createTiled(const ConvParams& p, const float* weight, const float* bias,
                                               ConvAlgorithm a, int processorType);
std::unique_ptr<ConvolutionKernel> createDepthwise(const ConvParams& p, const float* weight, const float* bias,
                                                   int processorType);
std::unique_ptr<ConvolutionKernel> createWinograd(const ConvParams& p, const float* weight, const float* bias,
                                                  ConvAlgorithm a, int unit, int processorType);

} // namespace compute
} // namespace MNN
