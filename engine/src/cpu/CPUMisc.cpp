// InnerProduct, Padding, Reduction and Cast.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/Execution.hpp"
#include "cpu/CPUConvolutionFast.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {

// Plain-loop InnerProduct, made when createFastInnerProduct returns null; the per-row input count
// K comes from the input shape at each resize.
class CPUInnerProduct : public Execution {
public:
    CPUInnerProduct(Backend* b, int outCount, int axis, std::vector<float> weight, std::vector<float> bias)
        : Execution(b), mOut(outCount), mAxis(axis), mWeight(std::move(weight)), mBias(std::move(bias)) {}

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        if (!kernels::isFloat32(in)) return NOT_SUPPORT;
        const int rank = in->dimensions();
        // A negative axis counts from the end. Rows are the product of extents before the axis and
        // K the product from it on, so [2,3,4] with axis 2 gives 6 rows of 4.
        const int axis = mAxis < 0 ? mAxis + rank : mAxis;
        if (axis < 0 || axis > rank) return INPUT_DATA_ERROR;
        mRows = 1;
        mK = 1;
        for (int i = 0; i < axis; ++i) mRows *= (size_t)in->length(i);
        for (int i = axis; i < rank; ++i) mK *= (size_t)in->length(i);
        // The creator stored the weights as outCount x K, so their count must equal K x outCount
        // exactly.
        if (mK * (size_t)mOut != mWeight.size()) {
            printf("InnerProduct: %zu inputs per row do not fit %zu weights\n", mK, mWeight.size());
            return INPUT_DATA_ERROR;
        }
        if (kernels::elementCount(outputs[0]) != mRows * (size_t)mOut) return COMPUTE_SIZE_ERROR;
        return NO_ERROR;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // The input is read into a dense rows x K buffer regardless of layout; results collect in
        // mRes and are written back in the output's layout.
        mIn.resize(mRows * mK);
        kernels::readLogical(inputs[0], mIn.data());
        mRes.resize(mRows * (size_t)mOut);
        // Threads split the output columns round-robin, giving each result cell one writer and
        // never using more threads than columns.
        const int threads = std::max(1, std::min(kernels::threadsOf(backend()), mOut));
        kernels::runnerOf(backend())(threads, [&](int t) {
            for (int j = t; j < mOut; j += threads) {
                const float* w = mWeight.data() + (size_t)j * mK;
                for (size_t r = 0; r < mRows; ++r) {
                    const float* x = mIn.data() + r * mK;
                    float acc = 0.0f;
                    for (size_t k = 0; k < mK; ++k) acc += x[k] * w[k];
                    mRes[r * mOut + j] = acc + mBias[j];
                }
            }
        });
        kernels::writeLogical(mRes.data(), outputs[0]);
        return NO_ERROR;
    }

private:
    int mOut, mAxis;
    std::vector<float> mWeight, mBias;
    size_t mRows = 0, mK = 0;
    std::vector<float> mIn, mRes;
};

class CPUPadding : public Execution {
public:
    CPUPadding(Backend* b, PadValueMode mode) : Execution(b), mMode(mode) {}

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        const int rank = in->dimensions();
        const Tensor* pads = inputs[1];
        // Pads arrive as an int32 tensor of 2 x rank values, [before, after] per axis; the data
        // must be 4 bytes wide because it is moved through float buffers.
        if (in->getType().bytes() != 4 || pads->host<int32_t>() == nullptr || pads->elementSize() != rank * 2)
            return INPUT_DATA_ERROR;
        mBefore.resize(rank);
        for (int i = 0; i < rank; ++i) {
            mBefore[i] = pads->host<int32_t>()[2 * i];
            const int after = pads->host<int32_t>()[2 * i + 1];
            // Each output extent must equal before + input + after, so an input of 4 with pads 1
            // and 2 needs an output of 7.
            if (outputs[0]->length(i) != in->length(i) + mBefore[i] + after) return COMPUTE_SIZE_ERROR;
            // Mirrored modes need enough source to mirror.
            const int limit = mMode == PadValueMode_REFLECT ? in->length(i) - 1 : in->length(i);
            // Reflect leaves out the edge value, so at most len - 1 values can be mirrored;
            // symmetric repeats it, allowing len. A single mirror then lands inside the input.
            // Constant padding has no limit.
            if (mMode != PadValueMode_CONSTANT && (mBefore[i] > limit || after > limit)) return INPUT_DATA_ERROR;
        }
        return NO_ERROR;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        Tensor* out = outputs[0];
        const int rank = in->dimensions();
        const size_t n = kernels::elementCount(out);
        if (n == 0) return NO_ERROR;
        mIn.resize(kernels::elementCount(in));
        kernels::readLogical(in, mIn.data());
        // Padding cells start at 0, or at the value of an optional third input in constant mode;
        // input cells overwrite them below.
        mRes.assign(n, 0.0f);
        if (inputs.size() >= 3 && inputs[2]->host<float>() != nullptr && inputs[2]->elementSize() >= 1 &&
            mMode == PadValueMode_CONSTANT) {
            const float v = inputs[2]->host<float>()[0];
            std::fill(mRes.begin(), mRes.end(), v);
        }
        std::vector<size_t> stride(rank + 1, 1);
        // Row-major input strides, where stride[i+1] is the step of axis i; shape [2,3] gives axis
        // steps 3 and 1.
        for (int i = rank - 1; i >= 0; --i) stride[i] = stride[i + 1] * (size_t)in->length(i);
        std::vector<int> idx(rank, 0);
        // idx walks every output position in row-major order, and each position maps back, axis by
        // axis, to an input offset.
        for (size_t k = 0; k < n; ++k) {
            size_t off = 0;
            bool inside = true;
            for (int i = 0; i < rank && inside; ++i) {
                int s = idx[i] - mBefore[i];
                const int len = in->length(i);
                if (s < 0 || s >= len) {
                    if (mMode == PadValueMode_CONSTANT) {
                        inside = false;
                        break;
                    }
                    // Example with len 4: reflect maps -1 and -2 to 1 and 2, and 4 to 2; symmetric
                    // maps -1 and -2 to 0 and 1, and 4 to 3.
                    if (mMode == PadValueMode_REFLECT) s = s < 0 ? -s : 2 * (len - 1) - s;
                    else s = s < 0 ? -s - 1 : 2 * len - 1 - s;
                }
                off += (size_t)s * stride[i + 1];
            }
            // In constant mode, a position outside the input keeps its fill value.
            if (inside) mRes[k] = mIn[off];
            // Odometer step: bump the last axis and carry into earlier ones on wrap.
            for (int i = rank - 1; i >= 0; --i) {
                if (++idx[i] < out->length(i)) break;
                idx[i] = 0;
            }
        }
        kernels::writeLogical(mRes.data(), out);
        return NO_ERROR;
    }

private:
    PadValueMode mMode;
    std::vector<int> mBefore;
    std::vector<float> mIn, mRes;
};

class CPUReduction : public Execution {
public:
    CPUReduction(Backend* b, ReductionType type, std::vector<int> axes, float coeff)
        : Execution(b), mType(type), mAxes(std::move(axes)), mCoeff(coeff) {}

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        Tensor* out = outputs[0];
        if (in->getType().bytes() != 4) return NOT_SUPPORT;
        // Integer inputs are 4-byte words read out of the float buffer by memcpy and accumulated
        // as double, the same as floats.
        const bool isFloat = in->getType().code == halide_type_float;
        const int rank = in->dimensions();
        std::vector<int> axes = mAxes;
        // A second input with host data overrides the axes from the model.
        if (inputs.size() >= 2 && inputs[1]->host<int32_t>() != nullptr)
            axes.assign(inputs[1]->host<int32_t>(), inputs[1]->host<int32_t>() + inputs[1]->elementSize());
        // An empty axis list reduces every axis. Negative axes count from the end, and repeated
        // axes are harmless.
        std::vector<bool> reduce(rank, axes.empty());
        for (int a : axes) {
            if (a < 0) a += rank;
            if (a < 0 || a >= rank) return INPUT_DATA_ERROR;
            reduce[a] = true;
        }
        const size_t inCount = kernels::elementCount(in);
        const float* src = reinterpret_cast<const float*>(kernels::plainOf(in, mIn));
        const size_t outCount = kernels::elementCount(out);
        std::vector<double>& acc = mAcc;
        std::vector<size_t>& cnt = mCnt;
        cnt.assign(outCount, 0);
        // Output strides over the kept axes.
        std::vector<size_t> ostride(rank, 0);
        size_t s = 1;
        // Reduced axes keep stride 0, so walking them leaves the output index o in place; shape
        // [2,3] reducing axis 1 gives strides 1 and 0, with s = 2.
        for (int i = rank - 1; i >= 0; --i) {
            if (!reduce[i]) {
                ostride[i] = s;
                s *= (size_t)in->length(i);
            }
        }
        // The output must have exactly the product of the kept extents.
        if (s != outCount) return COMPUTE_SIZE_ERROR;
        // Identity start for each operation: -inf for max, +inf for min, 1 for product and all,
        // and 0 otherwise.
        const double init = mType == ReductionType_MAXIMUM   ? -std::numeric_limits<double>::infinity()
                            : mType == ReductionType_MINIMUM ? std::numeric_limits<double>::infinity()
                            : (mType == ReductionType_PROD || mType == ReductionType_ALL) ? 1.0
                                                                                           : 0.0;
        acc.assign(outCount, init);
        std::vector<int> idx(rank, 0);
        size_t o = 0;
        for (size_t k = 0; k < inCount; ++k) {
            double v;
            if (isFloat) {
                v = src[k];
            } else {
                int32_t iv;
                std::memcpy(&iv, &src[k], 4);
                v = iv;
            }
            double& a = acc[o];
            switch (mType) {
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
                    // Any and all keep a 0/1 flag. All starts at 1, so it stays 1 only while every
                    // value is non-zero.
                    a = (a != 0.0 || v != 0.0) ? 1.0 : 0.0;
                    break;
                case ReductionType_ALL:
                    a = (a != 0.0 && v != 0.0) ? 1.0 : 0.0;
                    break;
                default:
                    return NOT_SUPPORT;
            }
            ++cnt[o];
            // Input odometer step: moving along axis i adds ostride[i] to o, and a wrap subtracts
            // the (length - 1) strides it added, so o tracks the output cell without divisions.
            for (int i = rank - 1; i >= 0; --i) {
                if (++idx[i] < in->length(i)) {
                    o += ostride[i];
                    break;
                }
                o -= ostride[i] * (size_t)(in->length(i) - 1);
                idx[i] = 0;
            }
        }
        std::vector<float>& res = mRes;
        res.resize(outCount);
        for (size_t k = 0; k < outCount; ++k) {
            double v = acc[k];
            // Mean divides by the number of inputs folded into that cell; a cell with none keeps
            // its accumulated value.
            if (mType == ReductionType_MEAN && cnt[k] > 0) v /= (double)cnt[k];
            if (isFloat) {
                res[k] = (float)v;
            } else {
                // Integer results saturate to the int32 range and NaN becomes 0, so a product of
                // 3e9 gives 2147483647; in-range values truncate toward zero.
                const int32_t iv = !(v == v) ? 0
                                   : v >= 2147483647.0 ? 2147483647
                                   : v <= -2147483648.0 ? (-2147483647 - 1)
                                                        : (int32_t)v;
                std::memcpy(&res[k], &iv, 4);
            }
        }
        (void)mCoeff;
        kernels::writeLogical(res.data(), out);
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

class CPUCast : public Execution {
public:
    explicit CPUCast(Backend* b) : Execution(b) {}

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        Tensor* out = outputs[0];
        // Packed tensors are cast over their raw buffer, padding lanes included, so element order
        // and layout carry over unchanged; both sides must be packed alike and hold the same
        // count.
        const size_t n = TensorUtils::isC4(in) ? TensorUtils::getRawElements(in) : kernels::elementCount(in);
        if ((TensorUtils::isC4(in) != TensorUtils::isC4(out)) ||
            (TensorUtils::isC4(out) ? TensorUtils::getRawElements(out) : kernels::elementCount(out)) != n) {
            return COMPUTE_SIZE_ERROR;
        }
        const auto ti = in->getType(), to = out->getType();
        for (size_t k = 0; k < n; ++k) {
            double v;
            // Each value passes through double, which holds every one of these source types
            // exactly.
            if (ti.code == halide_type_float && ti.bits == 32) v = in->host<float>()[k];
            else if (ti.code == halide_type_int && ti.bits == 32) v = in->host<int32_t>()[k];
            else if (ti.code == halide_type_uint && ti.bits == 8) v = in->host<uint8_t>()[k];
            else if (ti.code == halide_type_int && ti.bits == 8) v = in->host<int8_t>()[k];
            else return NOT_SUPPORT;
            // NaN becomes 0 and other values saturate before the narrowing cast truncates toward
            // zero, so 300.7 to uint8 gives 255 and -3.9 to int8 gives -3.
            auto clampTo = [&](double lo, double hi) { return !(v == v) ? 0.0 : std::min(std::max(v, lo), hi); };
            if (to.code == halide_type_float && to.bits == 32) out->host<float>()[k] = (float)v;
            else if (to.code == halide_type_int && to.bits == 32)
                out->host<int32_t>()[k] = (int32_t)clampTo(-2147483648.0, 2147483647.0);
            else if (to.code == halide_type_uint && to.bits == 8) out->host<uint8_t>()[k] = (uint8_t)clampTo(0, 255);
            else if (to.code == halide_type_int && to.bits == 8) out->host<int8_t>()[k] = (int8_t)clampTo(-128, 127);
            else return NOT_SUPPORT;
        }
        return NO_ERROR;
    }
};

class CPUMiscCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        switch (op->type()) {
            case OpType_InnerProduct: {
                const auto p = op->main_as_InnerProduct();
                if (p == nullptr || p->weight() == nullptr || p->outputCount() <= 0) {
                    printf("InnerProduct %s has no weight\n", op->name() != nullptr ? op->name()->c_str() : "");
                    return nullptr;
                }
                const int out = p->outputCount();
                std::vector<float> w(p->weight()->begin(), p->weight()->end());
                if (w.size() % (size_t)out != 0 || w.empty()) return nullptr;
                if (p->transpose()) {
                    // Stored K x out: bring it to out x K.
                    const size_t k = w.size() / out;
                    // Example with out 2 and K 3: [a0 b0 a1 b1 a2 b2] becomes [a0 a1 a2 b0 b1 b2],
                    // one row of K weights per output.
                    std::vector<float> t(w.size());
                    for (size_t i = 0; i < k; ++i)
                        for (int j = 0; j < out; ++j) t[(size_t)j * k + i] = w[i * out + j];
                    w.swap(t);
                }
                std::vector<float> bias(out, 0.0f);
                // A missing or empty bias means zeros; one shorter than outCount is refused, and
                // any extra values are ignored.
                if (p->bias() != nullptr && p->bias()->size() > 0) {
                    if ((int)p->bias()->size() < out) return nullptr;
                    std::copy(p->bias()->begin(), p->bias()->begin() + out, bias.begin());
                }
                // The fast execution is preferred; only when createFastInnerProduct returns null
                // is the plain loop used, and it then takes the weights by move.
                if (Execution* fast = createFastInnerProduct(backend, out, p->axis(), w, bias)) return fast;
                return new CPUInnerProduct(backend, out, p->axis(), std::move(w), std::move(bias));
            }
            case OpType_Padding: {
                const auto p = op->main_as_PadParam();
                // Without a parameter block, padding defaults to constant mode.
                return new CPUPadding(backend, p != nullptr ? p->mode() : PadValueMode_CONSTANT);
            }
            case OpType_Reduction: {
                const auto p = op->main_as_ReductionParam();
                if (p == nullptr) return nullptr;
                std::vector<int> axes;
                // The model's axes are only a default; CPUReduction may replace them from a second
                // input at run time.
                if (p->dim() != nullptr) axes.assign(p->dim()->begin(), p->dim()->end());
                return new CPUReduction(backend, p->operation(), std::move(axes), p->coeff());
            }
            case OpType_Cast:
                return new CPUCast(backend);
            default:
                return nullptr;
        }
    }
};

}  // namespace

REGISTER_CPU_OP_CREATOR(CPUMiscCreator, OpType_InnerProduct);
REGISTER_CPU_OP_CREATOR(CPUMiscCreator, OpType_Padding);
REGISTER_CPU_OP_CREATOR(CPUMiscCreator, OpType_Reduction);
REGISTER_CPU_OP_CREATOR(CPUMiscCreator, OpType_Cast);

}  // namespace MNN
