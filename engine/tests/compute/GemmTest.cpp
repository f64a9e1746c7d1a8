#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "compute/Gemm.hpp"

#include "RandomData.hpp"

using namespace MNN::compute;
using computetest::randomVector;

namespace {

void expectClose(const std::vector<float>& got, const std::vector<float>& want, float tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tol * (1.f + std::fabs(want[i]))) << "at " << i;
}

const GemmIsa kIsas[] = {GemmIsa::Portable, GemmIsa::Sse, GemmIsa::Avx2, GemmIsa::Neon, GemmIsa::NeonA53};

TEST(Gemm, SelectionMatchesMachine) {
    const GemmKernel& k = gemmSelect(0);
    EXPECT_TRUE(gemmIsaSupported(k.isa));
#if defined(__aarch64__)
    EXPECT_EQ(gemmSelect(kCpuTypeCortexA53).isa, GemmIsa::NeonA53);
    EXPECT_EQ(gemmSelect(0x300372).isa, GemmIsa::Neon);
#else
    // The Cortex-A53 type changes nothing off AArch64.
    EXPECT_EQ(gemmSelect(kCpuTypeCortexA53).isa, k.isa);
#endif
    // Unsupported kernels fall back to the portable one.
    for (GemmIsa isa : kIsas) {
        if (!gemmIsaSupported(isa)) {
            EXPECT_EQ(gemmKernel(isa).isa, GemmIsa::Portable);
        }
    }
}

// A [M][K] in channel-packed order: element (m, k) at ((k / 4) * M + m) * 4 + k % 4; pad lanes NaN, so a
// kernel that reads them shows it.
std::vector<float> channelPacked(const std::vector<float>& A, int M, int K) {
    std::vector<float> out((size_t)(K + 3) / 4 * M * 4, std::numeric_limits<float>::quiet_NaN());
    for (int m = 0; m < M; ++m)
        for (int k = 0; k < K; ++k) out[((size_t)(k / 4) * M + m) * 4 + k % 4] = A[(size_t)m * K + k];
    return out;
}

} // namespace

// Every kernel against the naive loop for odd sizes, with bias and each clamp: row-major through
// MatMul, and with A and C channel-packed (read and written in place) through gemmRun. The sizes
// give every row count of a row group, K tails and K below 4, and 1 to 4 blocks in the last panel.
TEST(Gemm, MatMulMatchesNaiveForOddSizes) {
    std::mt19937 rng(7);
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        int M, N, K;
        float lo, hi;
    };
    const Case cases[] = {{1, 1, 1, -inf, inf},     {7, 5, 3, -inf, inf},    {13, 17, 9, 0.f, inf},
                          {6, 16, 1, 0.f, 6.f},     {49, 33, 31, -inf, inf}, {5, 2, 70, 0.f, 0.2f},
                          {100, 12, 27, -inf, inf}, {3, 64, 130, 0.f, inf},  {49, 6, 13, 0.f, inf},
                          {30, 8, 8, -inf, inf},    {10, 20, 2, -inf, inf},  {16, 28, 4, 0.f, inf},
                          {8, 44, 12, -inf, inf},   {12, 4, 6, -inf, inf},   {15, 40, 10, -1.f, 1.f}};
    for (GemmIsa isa : kIsas) {
        if (!gemmIsaSupported(isa)) continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << gemmKernel(isa).name << " " << c.M << "x" << c.N << "x" << c.K);
            auto A = randomVector((size_t)c.M * c.K, rng);
            auto B = randomVector((size_t)c.K * c.N, rng);
            auto bias = randomVector(c.N, rng);
            std::vector<float> want((size_t)c.M * c.N), got((size_t)c.M * c.N, 1e9f);
            gemmNaive(c.M, c.N, c.K, A.data(), B.data(), bias.data(), c.lo, c.hi, want.data());
            MatMul mm(c.K, c.N, B.data(), c.N, 1, bias.data(), c.lo, c.hi);
            mm.setKernel(gemmKernel(isa));
            for (int threads : {1, 3}) {
                Parallel par = threads == 1 ? serialParallel() : threadParallel(threads);
                std::vector<float> ws(mm.workspaceSize(c.M, threads));
                mm.run(c.M, A.data(), c.K, got.data(), c.N, ws.data(), par);
                expectClose(got, want, 1e-4f);
            }
            const int n4 = (c.N + 3) / 4;
            const auto packedA = channelPacked(A, c.M, c.K);
            std::vector<float> packedB(gemmPackedBSize(c.K, c.N)), panelBias((size_t)gemmPanelsN(c.N) * kGemmNR, 0.f);
            gemmPackB(c.K, c.N, B.data(), c.N, 1, packedB.data());
            std::copy(bias.begin(), bias.end(), panelBias.begin());
            std::vector<float> out((size_t)n4 * c.M * 4, 1e9f);
            std::vector<float*> rowOut(c.M);
            for (int m = 0; m < c.M; ++m) rowOut[m] = out.data() + (size_t)m * 4;
            gemmRun(gemmKernel(isa), c.M, n4 * 4, c.K, packedA.data(), 4, (size_t)c.M * 4, packedB.data(),
                    rowOut.data(), (size_t)c.M * 4, panelBias.data(), c.lo, c.hi);
            for (int m = 0; m < c.M; ++m)
                for (int n = 0; n < c.N; ++n) got[(size_t)m * c.N + n] = out[((size_t)(n / 4) * c.M + m) * 4 + n % 4];
            expectClose(got, want, 1e-4f);
        }
    }
}

// A partial row group computes only its rows: each row count, at any start, gives the bits the same
// rows get inside full groups of the kernel's row count (narrow outputs: twice that), wide and narrow.
TEST(Gemm, PartialRowGroupsGiveTheBitsOfFullOnes) {
    std::mt19937 rng(13);
    const int M = 24, K = 37;
    const float inf = std::numeric_limits<float>::infinity();
    for (int N : {16, 8, 40, 28}) {
        auto A = randomVector((size_t)M * K, rng);
        auto B = randomVector((size_t)K * N, rng);
        auto bias = randomVector((size_t)gemmPanelsN(N) * kGemmNR, rng);
        std::vector<float> packed(gemmPackedBSize(K, N));
        gemmPackB(K, N, B.data(), N, 1, packed.data());
        for (GemmIsa isa : kIsas) {
            if (!gemmIsaSupported(isa)) continue;
            std::vector<float> full((size_t)M * N);
            std::vector<float*> rows(M);
            for (int r = 0; r < M; ++r) rows[r] = full.data() + (size_t)r * N;
            gemmRun(gemmKernel(isa), M, N, K, A.data(), K, 4, packed.data(), rows.data(), 4, bias.data(), -inf, inf);
            for (int first : {0, 5, 13}) {
                for (int count = 1; first + count <= M && count <= 2 * kGemmMR; ++count) {
                    SCOPED_TRACE(testing::Message()
                                 << gemmKernel(isa).name << " N " << N << " rows " << first << "+" << count);
                    std::vector<float> part((size_t)count * N, -1.0f);
                    for (int r = 0; r < count; ++r) rows[r] = part.data() + (size_t)r * N;
                    gemmRun(gemmKernel(isa), count, N, K, A.data() + (size_t)first * K, K, 4, packed.data(),
                            rows.data(), 4, bias.data(), -inf, inf);
                    ASSERT_EQ(std::memcmp(part.data(), full.data() + (size_t)first * N, part.size() * sizeof(float)),
                              0);
                }
            }
        }
    }
}

// The AVX2 kernel (16-lane registers where the machine has them, tall and partial row groups) sums
// every output with fused multiply-adds in K order onto 0, then adds the bias and clamps: the bits of
// that rule computed one value at a time.
TEST(Gemm, Avx2KernelIsFusedMultiplyAddsInOrder) {
    if (!gemmIsaSupported(GemmIsa::Avx2)) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(21);
    const int M = 29, N = 40, K = 37;
    const float lo = -1.5f, hi = 2.0f;
    auto A = randomVector((size_t)M * K, rng);
    auto B = randomVector((size_t)K * N, rng);
    auto bias = randomVector((size_t)gemmPanelsN(N) * kGemmNR, rng);
    std::vector<float> packed(gemmPackedBSize(K, N)), got((size_t)M * N, -9.0f);
    gemmPackB(K, N, B.data(), N, 1, packed.data());
    std::vector<float*> rows(M);
    for (int r = 0; r < M; ++r) rows[r] = got.data() + (size_t)r * N;
    gemmRun(gemmKernel(GemmIsa::Avx2), M, N, K, A.data(), K, 4, packed.data(), rows.data(), 4, bias.data(), lo, hi);
    for (int r = 0; r < M; ++r)
        for (int j = 0; j < N; ++j) {
            float acc = 0.0f;
            for (int k = 0; k < K; ++k) acc = std::fma(A[(size_t)r * K + k], B[(size_t)k * N + j], acc);
            const float want = std::min(std::max(acc + bias[j], lo), hi);
            ASSERT_EQ(std::memcmp(&want, &got[(size_t)r * N + j], sizeof(float)), 0) << r << " " << j;
        }
}

// Writes stay inside the output: a padded row stride keeps its guard values.
TEST(Gemm, RowStrideLeavesGapsUntouched) {
    std::mt19937 rng(3);
    const int M = 11, N = 6, K = 5, ldc = 9;
    auto A = randomVector(M * K, rng);
    auto B = randomVector(K * N, rng);
    std::vector<float> C(M * ldc, -7.f), want(M * N);
    gemmNaive(M, N, K, A.data(), B.data(), nullptr, -1e30f, 1e30f, want.data());
    MatMul mm(K, N, B.data(), N, 1, nullptr, -1e30f, 1e30f);
    std::vector<float> ws(mm.workspaceSize(M, 1));
    mm.run(M, A.data(), K, C.data(), ldc, ws.data(), serialParallel());
    for (int r = 0; r < M; ++r) {
        for (int j = 0; j < N; ++j) EXPECT_NEAR(C[r * ldc + j], want[r * N + j], 1e-4f);
        for (int j = N; j < ldc; ++j) EXPECT_EQ(C[r * ldc + j], -7.f);
    }
}

// The transposed view (B given as [N][K], as weights are stored) packs to the same product.
TEST(Gemm, TransposedPackingAgrees) {
    std::mt19937 rng(11);
    const int M = 9, N = 21, K = 14;
    auto A = randomVector(M * K, rng);
    auto Bt = randomVector(N * K, rng);
    std::vector<float> B(K * N);
    for (int k = 0; k < K; ++k)
        for (int n = 0; n < N; ++n) B[k * N + n] = Bt[n * K + k];
    std::vector<float> want(M * N), got(M * N);
    gemmNaive(M, N, K, A.data(), B.data(), nullptr, -1e30f, 1e30f, want.data());
    MatMul mm(K, N, Bt.data(), 1, K, nullptr, -1e30f, 1e30f);
    std::vector<float> ws(mm.workspaceSize(M, 2));
    mm.run(M, A.data(), K, got.data(), N, ws.data(), threadParallel(2));
    expectClose(got, want, 1e-4f);
}

// Packing from every source layout (rows contiguous, columns contiguous, neither) gives the panel
// layout element by element, zeros past N; transposes of every block remainder likewise.
TEST(Gemm, PackingMatchesPanelLayout) {
    std::mt19937 rng(5);
    struct Case {
        int K, N;
    };
    const Case cases[] = {{1, 1}, {5, 17}, {8, 16}, {13, 35}, {4, 3}, {9, 32}, {3, 4}};
    for (const Case& c : cases) {
        const size_t ld = (size_t)c.N + 3, ldT = (size_t)c.K + 2; // gaps after each row
        auto rowMajor = randomVector(c.K * ld, rng);
        std::vector<float> colMajor(c.N * ldT, -5.f), strided((size_t)c.K * c.N * 2, -5.f);
        for (int k = 0; k < c.K; ++k)
            for (int n = 0; n < c.N; ++n) {
                colMajor[n * ldT + k] = rowMajor[k * ld + n];
                strided[(size_t)k * 2 * c.N + n * 2] = rowMajor[k * ld + n];
            }
        std::vector<float> want(gemmPackedBSize(c.K, c.N), 0.f);
        for (int k = 0; k < c.K; ++k)
            for (int n = 0; n < c.N; ++n)
                want[(size_t)(n / kGemmNR) * c.K * kGemmNR + k * kGemmNR + n % kGemmNR] = rowMajor[k * ld + n];
        struct Source {
            const char* name;
            const float* data;
            size_t rowStride, colStride;
        };
        const Source sources[] = {{"rows", rowMajor.data(), ld, 1},
                                  {"columns", colMajor.data(), 1, ldT},
                                  {"strided", strided.data(), (size_t)2 * c.N, 2}};
        for (const Source& s : sources) {
            SCOPED_TRACE(testing::Message() << s.name << " K " << c.K << " N " << c.N);
            std::vector<float> got(want.size(), 9.f);
            gemmPackB(c.K, c.N, s.data, s.rowStride, s.colStride, got.data());
            EXPECT_EQ(0, std::memcmp(got.data(), want.data(), sizeof(float) * want.size()));
        }
    }
    for (int rows : {1, 3, 4, 6, 9})
        for (int cols : {1, 4, 5, 11}) {
            SCOPED_TRACE(testing::Message() << rows << " x " << cols);
            const size_t srcStride = cols + 1, dstStride = rows + 2;
            auto src = randomVector(rows * srcStride, rng);
            std::vector<float> dst(cols * dstStride, 7.f);
            transposeMatrix(rows, cols, src.data(), srcStride, dst.data(), dstStride);
            for (int c = 0; c < cols; ++c)
                for (size_t r = 0; r < dstStride; ++r)
                    ASSERT_EQ(dst[c * dstStride + r], (int)r < rows ? src[r * srcStride + c] : 7.f) << r << "," << c;
        }
}
