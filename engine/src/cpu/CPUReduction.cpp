// Reduction (sum, mean, max, min, product, any, all, ...) over some axes, on float or int32 data.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {

// Which axes to reduce: the op's own, or those of a second input; none given means all.
bool reducedAxes(const std::vector<Tensor*>& inputs, const std::vector<int>& opAxes, int rank,
                 std::vector<bool>& reduce) {
    // Axes in the second input's host data replace the op's own.
    std::vector<int> axes = opAxes;
    if (inputs.size() >= 2 && inputs[1]->host<int32_t>() != nullptr)
        axes.assign(inputs[1]->host<int32_t>(), inputs[1]->host<int32_t>() + inputs[1]->elementSize());
    // An empty axis list reduces every axis. Repeated axes just set the same flag again.
    reduce.assign(rank, axes.empty());
    for (int a : axes) {
        if (a < 0) a += rank;
        // A negative axis is wrapped once, and anything still outside [0, rank) rejects the op.
        if (a < 0 || a >= rank) return false;
        reduce[a] = true;
    }
    return true;
}

// Output strides over the kept axes (0 on reduced ones); returns the output's element count.
size_t keptStrides(const Tensor* in, const std::vector<bool>& reduce, std::vector<size_t>& ostride) {
    const int rank = in->dimensions();
    ostride.assign(rank, 0);
    size_t s = 1;
    // Kept axes get row-major strides and reduced axes get stride 0. For [2,3,4] reducing axis 1,
    // ostride is [4,0,1] and the function returns 8.
    for (int i = rank - 1; i >= 0; --i) {
        if (!reduce[i]) {
            ostride[i] = s;
            s *= (size_t)in->length(i);
        }
    }
    return s;
}

double initialValue(ReductionType type) {
    // Each operation starts from its identity value. ANY, SUM, MEAN and the other sums start at 0.
    return type == ReductionType_MAXIMUM                               ? -std::numeric_limits<double>::infinity()
           : type == ReductionType_MINIMUM                             ? std::numeric_limits<double>::infinity()
           : (type == ReductionType_PROD || type == ReductionType_ALL) ? 1.0
                                                                       : 0.0;
}

// Folds every input value into its output's accumulator, walking the input in row-major order.
ErrorCode accumulate(ReductionType type, const Tensor* in, const float* src, bool isFloat,
                     const std::vector<size_t>& ostride, std::vector<double>& acc, std::vector<size_t>& cnt) {
    const int rank = in->dimensions();
    const size_t inCount = kernels::elementCount(in);
    std::vector<int> idx(rank, 0);
    size_t o = 0;
    for (size_t k = 0; k < inCount; ++k) {
        double v;
        if (isFloat) {
            v = src[k];
        } else {
            int32_t iv;
            // Int32 data lives in the same 4-byte buffer and is read bitwise.
            std::memcpy(&iv, &src[k], 4);
            v = iv;
        }
        double& a = acc[o];
        switch (type) {
            case ReductionType_SUM:
            case ReductionType_MEAN:
                a += v;
                break;
            case ReductionType_ASUM:
                a += std::fabs(v);
                break;
            case ReductionType_SUMSQ:
                a += v * v;
                break;
            case ReductionType_MAXIMUM:
                a = std::max(a, v);
                break;
            case ReductionType_MINIMUM:
                a = std::min(a, v);
                break;
            case ReductionType_PROD:
                a *= v;
                break;
            case ReductionType_ANY:
                // ANY and ALL keep only 0 or 1.
                a = (a != 0.0 || v != 0.0) ? 1.0 : 0.0;
                break;
            case ReductionType_ALL:
                a = (a != 0.0 && v != 0.0) ? 1.0 : 0.0;
                break;
            // An unsupported type is reported at the first element. With an empty input the loop
            // never runs, so no error is returned.
            default:
                return NOT_SUPPORT;
        }
        // Counts the values folded into each output; only MEAN uses these counts.
        ++cnt[o];
        // Steps the input index like an odometer while keeping o in step. Moving along a reduced
        // axis leaves o unchanged because its stride is 0, and a wrap rewinds by ostride * (length
        // - 1).
        for (int i = rank - 1; i >= 0; --i) {
            if (++idx[i] < in->length(i)) {
                o += ostride[i];
                break;
            }
            o -= ostride[i] * (size_t)(in->length(i) - 1);
            idx[i] = 0;
        }
    }
    return NO_ERROR;
}

// Accumulators to output values: means divided by their count, int32 results saturated.
void finishValues(ReductionType type, bool isFloat, const std::vector<double>& acc, const std::vector<size_t>& cnt,
                  std::vector<float>& res) {
    const size_t outCount = acc.size();
    res.resize(outCount);
    for (size_t k = 0; k < outCount; ++k) {
        double v = acc[k];
        // An output that received no values keeps its initial value instead of being divided.
        if (type == ReductionType_MEAN && cnt[k] > 0) v /= (double)cnt[k];
        if (isFloat) {
            res[k] = (float)v;
        } else {
            // NaN becomes 0 and out-of-range values saturate. Other values are truncated toward
            // zero, so 3.7 gives 3, -3.7 gives -3 and 3e9 gives 2147483647.
            const int32_t iv = !(v == v)            ? 0
                               : v >= 2147483647.0  ? 2147483647
                               : v <= -2147483648.0 ? (-2147483647 - 1)
                                                    : (int32_t)v;
            // The int32 results are stored bitwise in the float vector.
            std::memcpy(&res[k], &iv, 4);
        }
    }
}

class CPUReduction : public Execution {
public:
    CPUReduction(Backend* b, ReductionType type, std::vector<int> axes, float coeff)
        : Execution(b), mType(type), mAxes(std::move(axes)), mCoeff(coeff) {}

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        Tensor* out = outputs[0];
        // Only 4-byte elements are handled. Any non-float type code is read as int32.
        if (in->getType().bytes() != 4) return NOT_SUPPORT;
        const bool isFloat = in->getType().code == halide_type_float;
        std::vector<bool> reduce;
        if (!reducedAxes(inputs, mAxes, in->dimensions(), reduce)) return INPUT_DATA_ERROR;
        const float* src = reinterpret_cast<const float*>(kernels::plainOf(in, mIn));
        const size_t outCount = kernels::elementCount(out);
        mCnt.assign(outCount, 0);
        std::vector<size_t> ostride;
        // The product of the kept axis lengths must equal the output's element count.
        if (keptStrides(in, reduce, ostride) != outCount) return COMPUTE_SIZE_ERROR;
        // The accumulators are reset on every run, so nothing carries over from the previous run.
        mAcc.assign(outCount, initialValue(mType));
        const ErrorCode code = accumulate(mType, in, src, isFloat, ostride, mAcc, mCnt);
        if (code != NO_ERROR) return code;
        finishValues(mType, isFloat, mAcc, mCnt, mRes);
        (void)mCoeff;
        kernels::writeLogical(mRes.data(), out);
        return NO_ERROR;
    }

private:
    ReductionType mType;
    std::vector<int> mAxes;
    float mCoeff;
    // Run buffers, kept between runs.
    std::vector<float> mIn, mRes;
    std::vector<double> mAcc;
    std::vector<size_t> mCnt;
};

class CPUReductionCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        const auto p = op->main_as_ReductionParam();
        if (p == nullptr) return nullptr;
        std::vector<int> axes;
        // Without dim, the axes come from a second input, or all axes are reduced if there is
        // none.
        if (p->dim() != nullptr) axes.assign(p->dim()->begin(), p->dim()->end());
        return new CPUReduction(backend, p->operation(), std::move(axes), p->coeff());
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUReductionCreator, OpType_Reduction);

} // namespace MNN
