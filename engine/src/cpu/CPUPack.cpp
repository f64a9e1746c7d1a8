// Pack: stacks equal-shaped inputs along a new axis.
#include <cstring>

#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {

class CPUPack : public Execution {
public:
    CPUPack(Backend* b, int axis) : Execution(b), mAxis(axis) {}
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        Tensor* out = outputs[0];
        const int rank = inputs[0]->dimensions();
        // A negative axis counts from rank + 1 because the output has one more axis than each
        // input; for rank 2, -1 gives 2, which stacks along a new last axis.
        const int axis = mAxis < 0 ? mAxis + rank + 1 : mAxis;
        if (axis < 0 || axis > rank) return INPUT_DATA_ERROR;
        const size_t elem = out->getType().bytes();
        // Packed (C4) tensors are only handled for 4-byte elements, for the output here and for
        // each input below.
        if (elem != 4 && TensorUtils::isC4(out)) return NOT_SUPPORT;
        // outer is the product of the input lengths before the axis, and inner is the byte size of
        // the rest. For inputs of shape [2,3] in float with axis 1, outer is 2 and inner is 12.
        size_t outer = 1, inner = 1;
        for (int i = 0; i < axis; ++i) outer *= (size_t)inputs[0]->length(i);
        for (int i = axis; i < rank; ++i) inner *= (size_t)inputs[0]->length(i);
        inner *= elem;
        // An empty input: nothing to copy (and no memory to copy from).
        if (outer == 0 || inner == 0) return NO_ERROR;
        kernels::PlainOut po{out, &mOut};
        uint8_t* dst = po.ptr();
        mIn.resize(inputs.size());
        const size_t count = inputs.size();
        for (size_t k = 0; k < count; ++k) {
            if (TensorUtils::isC4(inputs[k]) && inputs[k]->getType().bytes() != 4) return NOT_SUPPORT;
            const uint8_t* src = kernels::plainOf(inputs[k], mIn[k]);
            // Slab o of input k goes to place k within output row o, so each output row holds
            // count slabs in input order.
            for (size_t o = 0; o < outer; ++o) std::memcpy(dst + (o * count + k) * inner, src + o * inner, inner);
        }
        // Runs only after every input has been copied into dst.
        po.commit();
        return NO_ERROR;
    }

private:
    int mAxis;
    std::vector<std::vector<float>> mIn;
    std::vector<float> mOut;
};

class CPUPackCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        const auto p = op->main_as_PackParam();
        return new CPUPack(backend, p != nullptr ? p->axis() : 0);
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUPackCreator, OpType_Pack);

} // namespace MNN
