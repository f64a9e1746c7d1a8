// Shape, StridedSlice, Pack and ArgMax/ArgMin.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"
#include "shape/StridedSliceUtils.hpp"

namespace MNN {

namespace {

// Writes the input's shape as int32 values into the output.
class CPUShape : public Execution {
public:
    CPUShape(Backend* b, bool nhwc) : Execution(b), mNhwc(nhwc) {}
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        Tensor* out = outputs[0];
        // The output must hold exactly one value per input dimension.
        if (out->elementSize() != in->dimensions()) return COMPUTE_SIZE_ERROR;
        std::vector<int> shape = in->shape();
        // A packed 4-D tensor read by an op of a TensorFlow graph reports N, H, W, C.
        if (mNhwc && TensorUtils::isC4(in)) shape = TensorUtils::reorderShape(shape, false, true);
        // The shape is written straight into the output's host memory as int32.
        std::copy(shape.begin(), shape.end(), out->host<int32_t>());
        return NO_ERROR;
    }

private:
    bool mNhwc;
};

// Gathers a strided box described by a plan built from the begin, end and optional strides inputs
// and the op's masks, then copies element by element.
class CPUStridedSlice : public Execution {
public:
    CPUStridedSlice(Backend* b, const StridedSliceParam* p) : Execution(b), mMasks(stridedslice::Masks::of(p)) {}

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        Tensor* out = outputs[0];
        // Elements other than 4 bytes are allowed only while both tensors are unpacked.
        if (in->getType().bytes() != 4 && (TensorUtils::isC4(in) || TensorUtils::isC4(out))) return NOT_SUPPORT;
        stridedslice::Plan plan;
        if (!stridedslice::build(in->shape(), inputs[1], inputs[2], inputs.size() > 3 ? inputs[3] : nullptr, mMasks,
                                 &plan)) {
            return INPUT_DATA_ERROR;
        }
        const size_t n = kernels::elementCount(out);
        size_t planned = 1;
        for (int c : plan.count) planned *= (size_t)c;
        // The plan's counts must multiply to the output's element count.
        if (planned != n) return COMPUTE_SIZE_ERROR;
        if (n == 0) return NO_ERROR;
        const size_t elem = in->getType().bytes();
        const uint8_t* src = kernels::plainOf(in, mIn);
        kernels::PlainOut po{out, &mOut};
        uint8_t* dst = po.ptr();
        const int rank = in->dimensions();
        std::vector<long> stride(rank + 1, 1);
        for (int i = rank - 1; i >= 0; --i) stride[i] = stride[i + 1] * in->length(i);
        std::vector<int> idx(rank, 0);
        for (size_t k = 0; k < n; ++k) {
            long off = 0;
            // Signed offsets let a negative step walk the axis backwards from begin.
            for (int i = 0; i < rank; ++i) off += ((long)plan.begin[i] + (long)idx[i] * plan.step[i]) * stride[i + 1];
            std::memcpy(dst + k * elem, src + (size_t)off * elem, elem);
            // Odometer over the plan's counts, last dimension fastest.
            for (int i = rank - 1; i >= 0; --i) {
                if (++idx[i] < plan.count[i]) break;
                idx[i] = 0;
            }
        }
        po.commit();
        return NO_ERROR;
    }

private:
    stridedslice::Masks mMasks;
    std::vector<float> mIn, mOut;
};

// Stacks the inputs along a new axis: each outer slice of the output holds one inner block per
// input, in input order.
class CPUPack : public Execution {
public:
    CPUPack(Backend* b, int axis) : Execution(b), mAxis(axis) {}
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        Tensor* out = outputs[0];
        const int rank = inputs[0]->dimensions();
        // The new axis may equal rank, which places it last, so a negative axis has rank+1 added:
        // -1 on rank-2 inputs gives 2.
        const int axis = mAxis < 0 ? mAxis + rank + 1 : mAxis;
        if (axis < 0 || axis > rank) return INPUT_DATA_ERROR;
        const size_t elem = out->getType().bytes();
        if (elem != 4 && TensorUtils::isC4(out)) return NOT_SUPPORT;
        size_t outer = 1, inner = 1;
        for (int i = 0; i < axis; ++i) outer *= (size_t)inputs[0]->length(i);
        // inner spans the dimensions from axis onward, because the new axis sits in front of them.
        for (int i = axis; i < rank; ++i) inner *= (size_t)inputs[0]->length(i);
        inner *= elem;
        kernels::PlainOut po{out, &mOut};
        uint8_t* dst = po.ptr();
        mIn.resize(inputs.size());
        const size_t count = inputs.size();
        for (size_t k = 0; k < count; ++k) {
            // Checked per input, just before that input is unpacked.
            if (TensorUtils::isC4(inputs[k]) && inputs[k]->getType().bytes() != 4) return NOT_SUPPORT;
            const uint8_t* src = kernels::plainOf(inputs[k], mIn[k]);
            // Example: three 2x4 inputs of 4-byte elements packed on axis 1 give outer=2 and
            // inner=16 bytes; row o of input k lands at byte (o*3+k)*16.
            for (size_t o = 0; o < outer; ++o) std::memcpy(dst + (o * count + k) * inner, src + o * inner, inner);
        }
        // Packs the stacked result into the output when it is NC4HW4.
        po.commit();
        return NO_ERROR;
    }

private:
    int mAxis;
    std::vector<std::vector<float>> mIn;
    std::vector<float> mOut;
};

class CPUArgMax : public Execution {
public:
    // A topK below 1 becomes 1.
    CPUArgMax(Backend* b, int axis, int topK, bool values, bool isMin)
        : Execution(b), mAxis(axis), mTopK(std::max(1, topK)), mValues(values), mMin(isMin) {}

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        Tensor* out = outputs[0];
        const int rank = in->dimensions();
        const int axis = mAxis < 0 ? mAxis + rank : mAxis;
        // Only 4-byte elements are accepted: a float code is read as float, and any other code is
        // read as int32.
        if (axis < 0 || axis >= rank || in->getType().bytes() != 4) return INPUT_DATA_ERROR;
        const bool isFloat = in->getType().code == halide_type_float;
        const int len = in->length(axis);
        // k is clamped to the axis length, so topK 5 over 3 values returns 3 results per position.
        const int k = std::min(mTopK, len);
        size_t outer = 1, inner = 1;
        for (int i = 0; i < axis; ++i) outer *= (size_t)in->length(i);
        for (int i = axis + 1; i < rank; ++i) inner *= (size_t)in->length(i);
        // The output must hold k results for each (outer, inner) position.
        if (kernels::elementCount(out) != outer * inner * (size_t)k) return COMPUTE_SIZE_ERROR;
        const uint8_t* srcBytes = kernels::plainOf(in, mIn);
        const float* fsrc = reinterpret_cast<const float*>(srcBytes);
        const int32_t* isrc = reinterpret_cast<const int32_t*>(srcBytes);
        mOut.resize(outer * inner * k);
        // One index order is reused for every column, refilled by iota before each sort.
        std::vector<int> order(len);
        for (size_t o = 0; o < outer; ++o)
            for (size_t i = 0; i < inner; ++i) {
                // Values are widened to double so that int32 and float inputs share one
                // comparator.
                auto at = [&](int a) -> double {
                    const size_t off = (o * len + a) * inner + i;
                    return isFloat ? (double)fsrc[off] : (double)isrc[off];
                };
                std::iota(order.begin(), order.end(), 0);
                // Largest (smallest) first; ties keep the lower index first.
                std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
                    return mMin ? at(x) < at(y) : at(x) > at(y);
                });
                // The k results take the place of the axis: result t of column (o, i) goes to
                // (o*k+t)*inner+i.
                for (int t = 0; t < k; ++t) {
                    const size_t dst = (o * k + t) * inner + i;
                    // Values are copied bit for bit from the input, and indices are stored as
                    // int32; both go through the float buffer.
                    if (mValues) {
                        const size_t off = (o * len + order[t]) * inner + i;
                        std::memcpy(&mOut[dst], srcBytes + off * 4, 4);
                    } else {
                        const int32_t v = order[t];
                        std::memcpy(&mOut[dst], &v, 4);
                    }
                }
            }
        // The result is packed into the output when it is NC4HW4.
        kernels::writeLogical(mOut.data(), out);
        return NO_ERROR;
    }

private:
    int mAxis, mTopK;
    bool mValues, mMin;
    std::vector<float> mIn, mOut;
};

class CPUTensorOpsCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        switch (op->type()) {
            case OpType_Shape:
                // Shapes are reordered only for ops whose default dimension format is NHWC.
                return new CPUShape(backend, op->defaultDimentionFormat() == MNN_DATA_FORMAT_NHWC);
            case OpType_StridedSlice:
                return new CPUStridedSlice(backend, op->main_as_StridedSliceParam());
            case OpType_Pack: {
                const auto p = op->main_as_PackParam();
                // Without Pack parameters the new axis is 0.
                return new CPUPack(backend, p != nullptr ? p->axis() : 0);
            }
            case OpType_ArgMax:
            case OpType_ArgMin: {
                const auto p = op->main_as_ArgMax();
                // Missing ArgMax parameters give axis 0, top 1 and indices rather than values;
                // ArgMin reuses the same class with mMin set.
                return new CPUArgMax(backend, p != nullptr ? p->axis() : 0, p != nullptr ? p->topK() : 1,
                                     p != nullptr && p->outMaxVal() != 0, op->type() == OpType_ArgMin);
            }
            default:
                return nullptr;
        }
    }
};

}  // namespace

// One creator serves all five op types and picks the execution by op->type().
REGISTER_CPU_OP_CREATOR(CPUTensorOpsCreator, OpType_Shape);
REGISTER_CPU_OP_CREATOR(CPUTensorOpsCreator, OpType_StridedSlice);
REGISTER_CPU_OP_CREATOR(CPUTensorOpsCreator, OpType_Pack);
REGISTER_CPU_OP_CREATOR(CPUTensorOpsCreator, OpType_ArgMax);
REGISTER_CPU_OP_CREATOR(CPUTensorOpsCreator, OpType_ArgMin);

}  // namespace MNN
