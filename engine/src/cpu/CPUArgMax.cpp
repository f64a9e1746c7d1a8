// ArgMax and ArgMin along one axis: the top-k indices, or their values.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {

class CPUArgMax : public Execution {
public:
    CPUArgMax(Backend* b, int axis, int topK, bool values, bool isMin)
        : Execution(b), mAxis(axis), mTopK(std::max(1, topK)), mValues(values), mMin(isMin) {}

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        Tensor* out = outputs[0];
        const int rank = in->dimensions();
        const int axis = mAxis < 0 ? mAxis + rank : mAxis;
        if (axis < 0 || axis >= rank || in->getType().bytes() != 4) return INPUT_DATA_ERROR;
        const bool isFloat = in->getType().code == halide_type_float;
        const int len = in->length(axis);
        const int k = std::min(mTopK, len);
        size_t outer = 1, inner = 1;
        for (int i = 0; i < axis; ++i) outer *= (size_t)in->length(i);
        for (int i = axis + 1; i < rank; ++i) inner *= (size_t)in->length(i);
        if (kernels::elementCount(out) != outer * inner * (size_t)k) return COMPUTE_SIZE_ERROR;
        const uint8_t* srcBytes = kernels::plainOf(in, mIn);
        const float* fsrc = reinterpret_cast<const float*>(srcBytes);
        const int32_t* isrc = reinterpret_cast<const int32_t*>(srcBytes);
        mOut.resize(outer * inner * k);
        std::vector<int> order(len);
        for (size_t o = 0; o < outer; ++o)
            for (size_t i = 0; i < inner; ++i) {
                auto at = [&](int a) -> double {
                    const size_t off = (o * len + a) * inner + i;
                    return isFloat ? (double)fsrc[off] : (double)isrc[off];
                };
                std::iota(order.begin(), order.end(), 0);
                // Largest (smallest) first; ties keep the lower index first.
                std::stable_sort(order.begin(), order.end(),
                                 [&](int x, int y) { return mMin ? at(x) < at(y) : at(x) > at(y); });
                for (int t = 0; t < k; ++t) {
                    const size_t dst = (o * k + t) * inner + i;
                    if (mValues) {
                        const size_t off = (o * len + order[t]) * inner + i;
                        std::memcpy(&mOut[dst], srcBytes + off * 4, 4);
                    } else {
                        const int32_t v = order[t];
                        std::memcpy(&mOut[dst], &v, 4);
                    }
                }
            }
        kernels::writeLogical(mOut.data(), out);
        return NO_ERROR;
    }

private:
    int mAxis, mTopK;
    bool mValues, mMin;
    std::vector<float> mIn, mOut;
};

class CPUArgMaxCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        const auto p = op->main_as_ArgMax();
        return new CPUArgMax(backend, p != nullptr ? p->axis() : 0, p != nullptr ? p->topK() : 1,
                             p != nullptr && p->outMaxVal() != 0, op->type() == OpType_ArgMin);
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUArgMaxCreator, OpType_ArgMax);
REGISTER_CPU_OP_CREATOR(CPUArgMaxCreator, OpType_ArgMin);

} // namespace MNN
