// MatMul and BatchMatMul on the packed matrix multiply: C[b] = op(A[b]) x op(B[b]) (+ bias), batch
// dimensions broadcast. A constant B is packed once at resize; a computed B (and a transposed
// computed A) is packed per run into planned workspace. Work is cut into (matrix, row tile,
// column part) tasks over the backend's threads.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

#include "compute/Gemm.hpp"
#include "compute/SliceGaps.hpp"
#include "cpu/CPUBackend.hpp"
#include "cpu/CPUTensorHelpers.hpp"
#include "shape/MatMulShapeUtils.hpp"

namespace MNN {

namespace {

// Rows handled per task: eight of the kernel's row blocks. This is also the number of row pointers
// each task keeps.
constexpr int kRowTile = 8 * compute::kGemmMR;

bool isConstant(const Tensor* t) {
    // Operands marked constant can be packed once in onResize instead of on every run.
    return TensorUtils::getDescribe(t)->usage == Tensor::InsideDescribe::CONSTANT;
}

// Transposes `count` matrices of rows x cols (row-major) into cols x rows.
void transposeMatrix(const float* src, int rows, int cols, float* dst) {
    // Works in 32 x 32 blocks. For example, rows 2 and cols 3 map src[r*3+c] to dst[c*2+r],
    // turning a 2 x 3 matrix into 3 x 2.
    constexpr int kBlock = 32;
    for (int r0 = 0; r0 < rows; r0 += kBlock)
        for (int c0 = 0; c0 < cols; c0 += kBlock) {
            const int r1 = std::min(rows, r0 + kBlock), c1 = std::min(cols, c0 + kBlock);
            for (int r = r0; r < r1; ++r)
                for (int c = c0; c < c1; ++c) dst[(size_t)c * rows + r] = src[(size_t)r * cols + c];
        }
}

class CPUMatMul : public Execution {
public:
    CPUMatMul(Backend* backend, bool transposeA, bool transposeB, std::vector<float> bias)
        : Execution(backend),
          mTransposeA(transposeA),
          mTransposeB(transposeB),
          mBiasValues(std::move(bias)),
          mKernel(&compute::gemmSelect(static_cast<CPUBackend*>(backend)->processorType())) {}

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (inputs.size() != 2 || outputs.size() != 1) return INPUT_DATA_ERROR;
        const Tensor* a = inputs[0];
        const Tensor* b = inputs[1];
        if (!kernels::isFloat32(a) || !kernels::isFloat32(b) || !kernels::isFloat32(outputs[0])) return NOT_SUPPORT;
        matmulshape::Dims d;
        if (!matmulshape::compute(a, b, mTransposeA, mTransposeB, &d) ||
            kernels::elementCount(outputs[0]) != d.aIndex.size() * (size_t)d.M * (size_t)d.N) {
            printf("MatMul: operands do not fit each other or the output\n");
            return COMPUTE_SIZE_ERROR;
        }
        if (!mBiasValues.empty() && (int)mBiasValues.size() != d.N) {
            printf("MatMul: %d bias values for %d columns\n", (int)mBiasValues.size(), d.N);
            return INPUT_DATA_ERROR;
        }
        mDims = d;
        // Bias is padded with zeros to whole panels, so a kernel call that covers the last,
        // partial panel reads defined values past column N.
        mBias.assign((size_t)compute::gemmPanelsN(d.N) * compute::kGemmNR, 0.0f);
        std::copy(mBiasValues.begin(), mBiasValues.end(), mBias.begin());

        const size_t packB = compute::gemmPackedBSize(d.K, d.N);
        // A constant B is packed here only when it is plain, since packing reads its host memory
        // as row-major. A constant A is kept only when it must be transposed; an untransposed A is
        // read as it is.
        mConstB = isConstant(b) && !TensorUtils::isC4(b);
        mConstA = isConstant(a) && !TensorUtils::isC4(a) && mTransposeA;
        if (mConstB) {
            mPackedConstB.resize(packB * d.bCount);
            for (int i = 0; i < d.bCount; ++i)
                packOperandB(b->host<float>(), i, 0, compute::gemmPanelsN(d.N), mPackedConstB.data());
        } else {
            mPackedConstB.clear();
        }
        if (mConstA) {
            mConstTransposedA.resize((size_t)d.aCount * d.M * d.K);
            for (int i = 0; i < d.aCount; ++i)
                transposeMatrix(a->host<float>() + (size_t)i * d.M * d.K, d.K, d.M,
                                mConstTransposedA.data() + (size_t)i * d.M * d.K);
        } else {
            mConstTransposedA.clear();
        }

        // Tasks: matrices x row tiles x column parts, enough of them for every thread.
        auto cpu = static_cast<CPUBackend*>(backend());
        const int threads = cpu->threadNumber();
        const int matrices = (int)d.aIndex.size();
        mRowTiles = (d.M + kRowTile - 1) / kRowTile;
        const int panels = compute::gemmPanelsN(d.N);
        const long rowTasks = (long)matrices * mRowTiles;
        // Column parts are added only when matrices x row tiles leave threads idle. With one row
        // task, 4 threads and 3 panels, this gives min(3, 4) = 3 parts of 1 panel; with 2 row
        // tasks it gives 2 parts.
        mColParts = rowTasks >= threads ? 1 : std::min<long>(panels, (threads + rowTasks - 1) / rowTasks);
        // Ceiling split of panels among parts; trailing parts may come out empty and are skipped
        // in onExecute.
        mPanelsPerPart = (panels + mColParts - 1) / mColParts;
        const long tasks = rowTasks * mColParts;
        // Slices are the parallel workers: never more than threads or tasks, and at least one.
        mSlices = (int)std::max<long>(1, std::min<long>(threads, tasks));

        // Workspace: packed computed B, transposed computed A, staging rows when N % 4 != 0.
        mPackedBOffset = 0;
        // Offsets follow this order, and a region that is not needed takes zero size. For example,
        // a constant B with an untransposed A puts both mTransposedAOffset and mStagingOffset at
        // 0.
        size_t floats = mConstB ? 0 : packB * d.bCount;
        mTransposedAOffset = floats;
        if (mTransposeA && !mConstA) floats += (size_t)d.aCount * d.M * d.K;
        mStagingOffset = floats;
        if (d.N % 4 != 0) floats += (size_t)mSlices * compute::sliceStride((size_t)kRowTile * roundUp(d.N, 4));
        const ErrorCode planned = cpu->planScratch(floats, mWorkspace);
        if (planned != NO_ERROR) return planned;
        return NO_ERROR;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const auto& d = mDims;
        const float* a = reinterpret_cast<const float*>(kernels::plainOf(inputs[0], mPlainA));
        // A constant B is not read at run time; its packed copy from onResize is used instead.
        const float* b = mConstB ? nullptr : reinterpret_cast<const float*>(kernels::plainOf(inputs[1], mPlainB));
        Tensor* output = outputs[0];
        // A packed output is computed into plain mPlainC first and converted at the end.
        float* c = TensorUtils::isC4(output) ? (mPlainC.resize(kernels::elementCount(output)), mPlainC.data())
                                             : output->host<float>();
        if (a == nullptr || c == nullptr || (!mConstB && b == nullptr)) return INPUT_DATA_ERROR;
        const int threads = static_cast<const CPUBackend*>(backend())->threadNumber();
        auto run = kernels::runnerOf(backend());
        const int panels = compute::gemmPanelsN(d.N);
        const size_t packB = compute::gemmPackedBSize(d.K, d.N);
        const size_t matA = (size_t)d.M * d.K;

        // Pack the computed operands: B in whole panels, A transposed per matrix.
        const float* packedB = mConstB ? mPackedConstB.data() : mWorkspace + mPackedBOffset;
        const float* rowsA = mConstA ? mConstTransposedA.data() : a;
        const bool packA = mTransposeA && !mConstA;
        if (!mConstB || packA) {
            // B packing is split per matrix into min(panels, threads) parts, and A transposes are
            // one job per matrix; all jobs are dealt round-robin to the slices.
            const int bParts = mConstB ? 0 : d.bCount * std::min(panels, threads);
            const int aParts = packA ? d.aCount : 0;
            // Example: bCount 2, 5 panels and 4 threads give 8 B jobs of 2 panels each; part 3
            // covers [6, 5), which packs nothing.
            const int perPart = mConstB ? 0 : (panels + std::min(panels, threads) - 1) / std::min(panels, threads);
            const int jobs = bParts + aParts;
            const int slices = std::max(1, std::min(threads, jobs));
            run(slices, [&](int s) {
                for (int job = s; job < jobs; job += slices) {
                    if (job < bParts) {
                        // Recovers the min(panels, threads) parts per matrix, to find matrix m and
                        // part p of this job.
                        const int parts = bParts / d.bCount;
                        const int m = job / parts, p = job % parts;
                        packOperandB(b, m, p * perPart, std::min(panels, (p + 1) * perPart),
                                     mWorkspace + mPackedBOffset);
                    } else {
                        const int m = job - bParts;
                        // A transposed computed A is stored K x M. This yields M x K row-major, so
                        // every task reads rows of A contiguously with stride K.
                        transposeMatrix(a + (size_t)m * matA, d.K, d.M,
                                        mWorkspace + mTransposedAOffset + (size_t)m * matA);
                    }
                }
            });
            if (packA) rowsA = mWorkspace + mTransposedAOffset;
        }

        const int matrices = (int)d.aIndex.size();
        const long tasks = (long)matrices * mRowTiles * mColParts;
        const int n4 = roundUp(d.N, 4);
        const bool direct = d.N % 4 == 0;
        const compute::SliceGaps gaps(direct ? nullptr : mWorkspace + mStagingOffset, (size_t)kRowTile * n4, mSlices);
        run(mSlices, [&](int s) {
            std::array<float*, kRowTile> rows;
            float* staging =
                direct ? nullptr
                       : mWorkspace + mStagingOffset + (size_t)s * compute::sliceStride((size_t)kRowTile * n4);
            // The task index is ((m x mRowTiles) + tile) x mColParts + part, decoded below; slice
            // s takes tasks s, s + mSlices, and so on.
            for (long task = s; task < tasks; task += mSlices) {
                const int part = (int)(task % mColParts);
                const long rt = task / mColParts;
                const int tile = (int)(rt % mRowTiles);
                const int m = (int)(rt / mRowTiles);
                const int j0 = part * mPanelsPerPart, j1 = std::min(panels, j0 + mPanelsPerPart);
                if (j0 >= j1) continue;
                const int col0 = j0 * compute::kGemmNR;
                // Columns are clipped to N rounded up to 4, so the last panel writes at most up to
                // column n4.
                const int ncols = std::min(n4, j1 * compute::kGemmNR) - col0;
                const int r0 = tile * kRowTile;
                // count falls below kRowTile only for the last row tile of a matrix.
                const int count = std::min(kRowTile, d.M - r0);
                float* cm = c + (size_t)m * d.M * d.N;
                for (int r = 0; r < count; ++r)
                    rows[r] = (direct ? cm + (size_t)(r0 + r) * d.N : staging + (size_t)r * n4) + col0;
                const float* am = rowsA + (size_t)d.aIndex[m] * matA + (size_t)r0 * d.K;
                // aIndex and bIndex map broadcast matrix m to its A and B sources; B starts at
                // panel j0 inside that matrix's packed block.
                const float* bm = packedB + (size_t)d.bIndex[m] * packB + (size_t)j0 * d.K * compute::kGemmNR;
                compute::gemmRun(*mKernel, count, ncols, d.K, am, d.K, 4, bm, rows.data(), 4, mBias.data() + col0,
                                 -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity());
                if (!direct) {
                    // Only the real columns are copied back: N = 10 gives n4 = 12, and a span
                    // ending at 12 copies only up to column 10.
                    const int n = std::min(d.N, col0 + ncols) - col0;
                    for (int r = 0; r < count; ++r)
                        std::memcpy(cm + (size_t)(r0 + r) * d.N + col0, staging + (size_t)r * n4 + col0,
                                    sizeof(float) * n);
                }
            }
        });
        if (TensorUtils::isC4(output)) kernels::writeLogical(mPlainC.data(), output);
        return NO_ERROR;
    }

private:
    // Packs panels [p0, p1) of matrix `index` of B into its place in `packed`.
    void packOperandB(const float* b, int index, int p0, int p1, float* packed) const {
        const auto& d = mDims;
        const float* src = b + (size_t)index * d.K * d.N;
        // B is K x N row-major normally and N x K when transposed. The two strides let one packing
        // call read either form, with element (k, n) at k*N + n or at n*K + k.
        const size_t rowStride = mTransposeB ? 1 : (size_t)d.N;
        const size_t colStride = mTransposeB ? (size_t)d.K : 1;
        float* dst = packed + (size_t)index * compute::gemmPackedBSize(d.K, d.N);
        for (int p = p0; p < p1; ++p) {
            const int n0 = p * compute::kGemmNR;
            // Each panel holds K rows of kGemmNR columns at offset p x K x kGemmNR; the last panel
            // may be narrower, with N - n0 columns.
            compute::gemmPackB(d.K, std::min(compute::kGemmNR, d.N - n0), src + n0 * colStride, rowStride, colStride,
                               dst + (size_t)p * d.K * compute::kGemmNR);
        }
    }

    bool mTransposeA, mTransposeB;
    std::vector<float> mBiasValues, mBias;
    const compute::GemmKernel* mKernel;
    matmulshape::Dims mDims;
    bool mConstA = false, mConstB = false;
    std::vector<float> mPackedConstB, mConstTransposedA;
    int mRowTiles = 0, mColParts = 1, mPanelsPerPart = 1, mSlices = 1;
    size_t mPackedBOffset = 0, mTransposedAOffset = 0, mStagingOffset = 0;
    float* mWorkspace = nullptr;
    std::vector<float> mPlainA, mPlainB, mPlainC;
};

class CPUMatMulCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        if (inputs.size() != 2 || outputs.size() != 1) {
            printf("MatMul: needs two inputs\n");
            return nullptr;
        }
        bool ta = false, tb = false;
        std::vector<float> bias;
        if (op->type() == OpType_BatchMatMul) {
            // BatchMatMul takes its transposes from adjX and adjY and has no bias; without a
            // parameter block neither operand is transposed.
            if (auto p = op->main_as_BatchMatMulParam()) {
                ta = p->adjX();
                tb = p->adjY();
            }
        } else if (auto p = op->main_as_MatMul()) {
            ta = p->transposeA();
            tb = p->transposeB();
            // Bias length is checked against N in onResize, once shapes are known.
            if (p->bias() != nullptr) bias.assign(p->bias()->begin(), p->bias()->end());
        }
        return new CPUMatMul(backend, ta, tb, std::move(bias));
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUMatMulCreator, OpType_MatMul);
REGISTER_CPU_OP_CREATOR(CPUMatMulCreator, OpType_BatchMatMul);

} // namespace MNN
