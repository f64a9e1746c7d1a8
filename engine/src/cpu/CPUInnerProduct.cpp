// InnerProduct: rows are the extents before `axis`, each row holds the inputs from `axis` on.
// The packed multiply runs it; rows of more than 2^26 inputs take the plain loop.
#include <algorithm>
#include <cstdio>
#include <functional>

#include "compute/Convolution.hpp"
#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {

// Inputs per row the packed multiply takes.
constexpr size_t kFastMaxInputs = (size_t)1 << 26;

// Checks `in` and `out` against outCount x k weights and gives the row count; an error code when
// they do not fit.
ErrorCode innerProductRows(const Tensor* in, const Tensor* out, int axisParam, int outCount, size_t k, size_t* rows) {
    if (!kernels::isFloat32(in)) return NOT_SUPPORT;
    const int rank = in->dimensions();
    // A negative axis counts from the end, so axis -1 on a rank-3 input gives 2. axis == rank is
    // allowed and leaves one input per row, because the product over no extents is 1.
    const int axis = axisParam < 0 ? axisParam + rank : axisParam;
    if (axis < 0 || axis > rank) return INPUT_DATA_ERROR;
    size_t r = 1, perRow = 1;
    // Example: shape [2,3,4] with axis 1 gives r = 2 rows of perRow = 12 inputs, so the weights
    // must be outCount x 12.
    for (int i = 0; i < axis; ++i) r *= (size_t)in->length(i);
    for (int i = axis; i < rank; ++i) perRow *= (size_t)in->length(i);
    if (perRow != k) {
        printf("InnerProduct: %zu inputs per row do not fit %zu weights\n", perRow, k * (size_t)outCount);
        return INPUT_DATA_ERROR;
    }
    // The output must hold exactly rows x outCount values. More than 2^30 rows is also refused,
    // which keeps the row count within the int that the fast path stores it in.
    if (kernels::elementCount(out) != r * (size_t)outCount || r > (size_t)(1 << 30)) return COMPUTE_SIZE_ERROR;
    *rows = r;
    return NO_ERROR;
}

// Plain loop over rows and outputs.
class CPUInnerProduct : public Execution {
public:
    // mK is the per-row input count implied by the weights; the creator has already checked that
    // weight.size() is a non-zero multiple of outCount.
    CPUInnerProduct(Backend* b, int outCount, int axis, std::vector<float> weight, std::vector<float> bias)
        : Execution(b),
          mOut(outCount),
          mAxis(axis),
          mK(weight.size() / (size_t)outCount),
          mWeight(std::move(weight)),
          mBias(std::move(bias)) {}

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // Recomputes mRows for the current shapes; onExecute sizes its buffers from mRows, so a
        // resize has to come before a run after any shape change.
        return innerProductRows(inputs[0], outputs[0], mAxis, mOut, mK, &mRows);
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // The input is copied into a dense row-major rows x mK buffer whatever its layout, and
        // results gather in mRes before being written back in the output's layout.
        mIn.resize(mRows * mK);
        kernels::readLogical(inputs[0], mIn.data());
        mRes.resize(mRows * (size_t)mOut);
        // Work is split over output columns: thread t takes columns t, t + threads, and so on.
        // Each result cell therefore has exactly one writer, and between 1 and mOut threads are
        // used.
        const int threads = std::max(1, std::min(kernels::threadsOf(backend()), mOut));
        kernels::runnerOf(backend())(threads, [&](int t) {
            for (int j = t; j < mOut; j += threads) {
                const float* w = mWeight.data() + (size_t)j * mK;
                for (size_t r = 0; r < mRows; ++r) {
                    const float* x = mIn.data() + r * mK;
                    float acc = 0.0f;
                    for (size_t k = 0; k < mK; ++k) acc += x[k] * w[k];
                    // Dot product of input row r with weight row j, plus bias j; mRes is row-major
                    // rows x mOut.
                    mRes[r * mOut + j] = acc + mBias[j];
                }
            }
        });
        kernels::writeLogical(mRes.data(), outputs[0]);
        return NO_ERROR;
    }

private:
    int mOut, mAxis;
    size_t mK;
    std::vector<float> mWeight, mBias;
    size_t mRows = 0;
    std::vector<float> mIn, mRes;
};

// Through the packed multiply.
class CPUInnerProductFast : public Execution {
public:
    CPUInnerProductFast(Backend* b, int outCount, int axis, const std::vector<float>& weight,
                        const std::vector<float>& bias)
        : Execution(b),
          mOut(outCount),
          mAxis(axis),
          mK(weight.size() / (size_t)outCount),
          mKernel((int)mK, outCount, weight.data(), bias.data(), compute::Activation::None,
                  static_cast<CPUBackend*>(b)->processorType()) {}

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        size_t rows = 0;
        const ErrorCode code = innerProductRows(in, outputs[0], mAxis, mOut, mK, &rows);
        if (code != NO_ERROR) return code;
        // Fits in int because innerProductRows refuses more than 2^30 rows.
        mRows = (int)rows;
        // Row-major buffers are used as they are; packed ones go through these.
        mIn.assign(TensorUtils::isC4(in) ? rows * mK : 0, 0.0f);
        mRes.assign(TensorUtils::isC4(outputs[0]) ? rows * (size_t)mOut : 0, 0.0f);
        auto cpu = static_cast<CPUBackend*>(backend());
        // The scratch size depends on the row count and the thread count, so it is planned again
        // on every resize; mWorkspace is handed to planScratch and later passed to each kernel
        // run.
        const size_t floats = mKernel.workspaceSize(mRows, cpu->threadNumber());
        const ErrorCode planned = cpu->planScratch(floats, mWorkspace);
        if (planned != NO_ERROR) return planned;
        return NO_ERROR;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // No rows (a zero extent before the axis) leaves nothing to compute.
        if (mRows <= 0) return NO_ERROR;
        Tensor* output = outputs[0];
        const float* in = reinterpret_cast<const float*>(kernels::plainOf(inputs[0], mIn));
        // A row-major output receives results directly; a packed one gets them in mRes and is
        // converted after the run.
        float* out = TensorUtils::isC4(output) ? mRes.data() : output->host<float>();
        const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
        compute::Parallel parallel{cpu->threadNumber(),
                                   [cpu](int n, const std::function<void(int)>& f) { cpu->parallelFor(n, f); }};
        mKernel.run(mRows, in, out, mWorkspace, parallel);
        if (TensorUtils::isC4(output)) kernels::writeLogical(mRes.data(), output);
        return NO_ERROR;
    }

private:
    int mOut, mAxis;
    size_t mK;
    compute::InnerProduct mKernel;
    int mRows = 0;
    std::vector<float> mIn, mRes;
    float* mWorkspace = nullptr;
};

class CPUInnerProductCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        const auto p = op->main_as_InnerProduct();
        if (p == nullptr || p->weight() == nullptr || p->outputCount() <= 0) {
            printf("InnerProduct %s has no weight\n", op->name() != nullptr ? op->name()->c_str() : "");
            return nullptr;
        }
        const int out = p->outputCount();
        std::vector<float> w(p->weight()->begin(), p->weight()->end());
        // The weights must split evenly into outCount rows of K, so 12 weights with outCount 5 are
        // refused.
        if (w.size() % (size_t)out != 0 || w.empty()) return nullptr;
        if (p->transpose()) {
            // Stored K x out: bring it to out x K.
            const size_t k = w.size() / out;
            // Example with out = 2, k = 3: stored w = [a0 b0 a1 b1 a2 b2] becomes t = [a0 a1 a2 b0
            // b1 b2], one contiguous row of K weights per output.
            std::vector<float> t(w.size());
            for (size_t i = 0; i < k; ++i)
                for (int j = 0; j < out; ++j) t[(size_t)j * k + i] = w[i * out + j];
            w.swap(t);
        }
        std::vector<float> bias(out, 0.0f);
        // A missing or empty bias leaves zeros; a bias shorter than outCount is refused, and
        // values beyond outCount are ignored.
        if (p->bias() != nullptr && p->bias()->size() > 0) {
            if ((int)p->bias()->size() < out) return nullptr;
            std::copy(p->bias()->begin(), p->bias()->begin() + out, bias.begin());
        }
        if (w.size() / (size_t)out <= kFastMaxInputs) return new CPUInnerProductFast(backend, out, p->axis(), w, bias);
        return new CPUInnerProduct(backend, out, p->axis(), std::move(w), std::move(bias));
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUInnerProductCreator, OpType_InnerProduct);

} // namespace MNN
