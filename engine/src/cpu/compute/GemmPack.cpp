// Packing of the right-hand matrix into the micro-kernel's panels, done once per weight at load:
// whole rows copied, transposed sources moved in 4x4 blocks.
#include <algorithm>
#include <cstring>

#include "Gemm.hpp"

#include "LayoutKernels.hpp"

namespace MNN {
namespace compute {

// Floats moved as their bits by the layout kernels' 4x4 register transposes.
void transposeMatrix(int rows, int cols, const float* src, size_t srcStride, float* dst, size_t dstStride) {
    if (rows <= 0 || cols <= 0) return;
    transposePlane(reinterpret_cast<const uint32_t*>(src), srcStride, reinterpret_cast<uint32_t*>(dst), dstStride,
                   (size_t)rows, (size_t)cols);
}

void gemmPackB(int K, int N, const float* B, size_t rowStride, size_t colStride, float* packed) {
    const int panels = gemmPanelsN(N);
    for (int p = 0; p < panels; ++p) {
        float* dst = packed + (size_t)p * K * kGemmNR;
        const int n0 = p * kGemmNR;
        const int cols = std::min(kGemmNR, N - n0);
        if (colStride == 1) {
            // Rows of B are runs of the panel's columns.
            const float* s = B + n0;
            if (cols == kGemmNR) {
                for (int k = 0; k < K; ++k, s += rowStride, dst += kGemmNR)
                    std::memcpy(dst, s, sizeof(float) * kGemmNR);
            } else {
                for (int k = 0; k < K; ++k, s += rowStride, dst += kGemmNR) {
                    for (int j = 0; j < cols; ++j) dst[j] = s[j];
                    for (int j = cols; j < kGemmNR; ++j) dst[j] = 0.f;
                }
            }
            continue;
        }
        if (rowStride == 1) {
            // Columns of B are runs over k: a transpose.
            transposeMatrix(cols, K, B + (size_t)n0 * colStride, colStride, dst, kGemmNR);
            if (cols < kGemmNR)
                for (int k = 0; k < K; ++k)
                    std::fill(dst + (size_t)k * kGemmNR + cols, dst + (size_t)(k + 1) * kGemmNR, 0.f);
            continue;
        }
        for (int k = 0; k < K; ++k, dst += kGemmNR) {
            const float* s = B + (size_t)k * rowStride + (size_t)n0 * colStride;
            for (int j = 0; j < cols; ++j, s += colStride) dst[j] = *s;
            for (int j = cols; j < kGemmNR; ++j) dst[j] = 0.f;
        }
    }
}

} // namespace compute
} // namespace MNN
