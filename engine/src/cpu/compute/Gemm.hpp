#pragma once
// Packed single-precision matrix multiply C = A * B (+ bias, clamp).
//
// A is read in place: element (r, k) at a[r * aRowStride + (k / 4) * aBlockStride + k % 4], so
// a row-major matrix (aBlockStride 4) and an NC4HW4 tensor (aRowStride 4, aBlockStride plane * 4)
// both work without packing.
// Packed B: panels of kGemmNR columns, each panel [K][kGemmNR] (columns past N are zero).
// Output addressing: column j of row r lives at rowOut[r] + (j / 4) * blockStride + j % 4, so
// the same kernel writes plain row-major matrices (blockStride 4) and the engine's channel-packed
// NC4HW4 planes (rowOut[r] = pixel, blockStride = plane * 4).
#include <cstddef>
#include <vector>

#include "Parallel.hpp"

namespace MNN {
namespace compute {

constexpr int kGemmMR = 6;
constexpr int kGemmNR = 16;
// Processor type of a Cortex-A53 core (selects the in-order scheduled variants).
constexpr int kCpuTypeCortexA53 = 0x300353;

enum class GemmIsa { Portable, Sse, Avx2, Neon, NeonA53 };

// Micro-kernel: up to GemmKernel::mr rows of A times one B panel. rows in 1..mr, blocks (4-column
// groups) in 1..4. bias holds kGemmNR values (never null), results are clamped to [lo, hi].
using GemmMicroKernel = void (*)(int K, const float* a, size_t aRowStride, size_t aBlockStride, int rows,
                                 const float* b, int blocks, float* const* rowOut, size_t colOffset, size_t blockStride,
                                 const float* bias, float lo, float hi);

struct GemmKernel {
    GemmIsa isa;
    const char* name;
    GemmMicroKernel micro;
    // Optional: up to 2 * mr rows and at most 2 blocks (narrow outputs keep more
    // independent accumulators busy).
    GemmMicroKernel microNarrow = nullptr;
    // Optional (x86): 2 * kGemmMR rows of a panel of 3 or 4 blocks (wider registers hold them); fewer rows
    // take `micro`.
    GemmMicroKernel microTall = nullptr;
    // Rows per call of `micro`; row tiles of the callers are best a multiple of it.
    int mr = kGemmMR;
};

bool gemmIsaSupported(GemmIsa isa);
// The fastest kernel of this machine; on AArch64 the Cortex-A53 variant when processorType asks.
const GemmKernel& gemmSelect(int processorType = 0);
// A given kernel (tests); falls back to the portable one when the machine lacks the ISA.
const GemmKernel& gemmKernel(GemmIsa isa);

inline int gemmPanelsN(int N) {
    return (N + kGemmNR - 1) / kGemmNR;
}
inline size_t gemmPackedBSize(int K, int N) {
    return (size_t)gemmPanelsN(N) * kGemmNR * K;
}
// Packs B given by element (k, n) at B[k * rowStride + n * colStride].
void gemmPackB(int K, int N, const float* B, size_t rowStride, size_t colStride, float* packed);
// dst[c * dstStride + r] = src[r * srcStride + c] for r < rows, c < cols (4x4 blocks).
void transposeMatrix(int rows, int cols, const float* src, size_t srcStride, float* dst, size_t dstStride);

// Told by gemmRun() when a panel is written: 4-column groups [4 * panel, 4 * panel + blocks) of
// every row, still in cache.
struct GemmPanelDone {
    void (*call)(const void* context, int panel, int blocks);
    const void* context;
};

// M rows of A times all panels of B. N must be a multiple of 4 (the output is written in whole
// 4-column groups); bias has gemmPanelsN(N) * kGemmNR entries. `done`, when given, is called after
// each panel.
void gemmRun(const GemmKernel& kernel, int M, int N, int K, const float* a, size_t aRowStride, size_t aBlockStride,
             const float* packedB, float* const* rowOut, size_t blockStride, const float* bias, float lo, float hi,
             const GemmPanelDone* done = nullptr);

// Row-major C[M][N] = A[M][K] * B + bias, clamped, with B packed once.
class MatMul {
public:
    // B element (k, n) at B[k * rowStride + n * colStride]; bias may be null.
    MatMul(int K, int N, const float* B, size_t rowStride, size_t colStride, const float* bias, float lo, float hi,
           int processorType = 0);
    void setKernel(const GemmKernel& k) { mKernel = &k; }
    int K() const { return mK; }
    int N() const { return mN; }
    // Floats of workspace for M rows with up to `threads` slices.
    size_t workspaceSize(int M, int threads) const;
    // A row-major with lda; C row-major with ldc.
    void run(int M, const float* A, size_t lda, float* C, size_t ldc, float* workspace, const Parallel& parallel) const;

private:
    int mK, mN;
    float mLo, mHi;
    const GemmKernel* mKernel;
    std::vector<float> mPackedB, mBias;
};

// Reference loop for tests.
void gemmNaive(int M, int N, int K, const float* A, const float* B, const float* bias, float lo, float hi, float* C);

} // namespace compute
} // namespace MNN
