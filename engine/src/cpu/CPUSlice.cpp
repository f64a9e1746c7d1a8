// Slice: splits the input along one axis into its outputs, in row-major element order.
#include <cstring>

#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {

// Splits the input along one axis into consecutive pieces: output i takes the next
// outputs[i]->length(axis) positions after those taken by outputs 0..i-1.
class CPUSlice : public Execution {
public:
    CPUSlice(Backend* b, int axis) : Execution(b), mAxis(axis) {}

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const int rank = inputs[0]->dimensions();
        // A negative axis counts from the end, so axis -1 on a rank-4 input resolves to 3.
        mResolved = mAxis < 0 ? mAxis + rank : mAxis;
        if (mResolved < 0 || mResolved >= rank) return INPUT_DATA_ERROR;
        // Packed tensors are unpacked through float scratch, so they must hold 4-byte elements.
        if (!kernels::packedAre4Bytes(inputs) || !kernels::packedAre4Bytes(outputs)) return NOT_SUPPORT;
        long total = 0;
        for (const Tensor* o : outputs) total += o->length(mResolved);
        // The outputs' extents along the axis may sum to less than the input's, which leaves the
        // tail uncopied, but never to more, which would read past each input row.
        if (total > inputs[0]->length(mResolved)) return COMPUTE_SIZE_ERROR;
        // One scratch buffer per output; it is used only when that output is packed.
        mScratch.resize(outputs.size());
        return NO_ERROR;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        const size_t elem = in->getType().bytes();
        const size_t outer = kernels::extentProduct(in, 0, mResolved);
        // inner is measured in bytes, so the copies below work for any element size of an unpacked
        // tensor.
        const size_t inner = kernels::extentProduct(in, mResolved + 1, in->dimensions()) * elem;
        const size_t inRow = (size_t)in->length(mResolved) * inner;
        const uint8_t* src = kernels::plainOf(in, mInScratch);
        size_t offset = 0;
        for (size_t i = 0; i < outputs.size(); ++i) {
            const size_t row = (size_t)outputs[i]->length(mResolved) * inner;
            kernels::PlainOut po{outputs[i], &mScratch[i]};
            uint8_t* dst = po.ptr();
            // Example: a 2x6 input of 4-byte elements split on axis 1 into 2 and 4 columns has
            // inner=4 and inRow=24; output 0 copies 8 bytes from offsets 0 and 24, and output 1
            // copies 16 bytes from offsets 8 and 32.
            for (size_t o = 0; o < outer && row > 0; ++o) std::memcpy(dst + o * row, src + o * inRow + offset, row);
            // Packs the row-major result back when the output is NC4HW4; does nothing otherwise.
            po.commit();
            offset += row;
        }
        return NO_ERROR;
    }

private:
    int mAxis;
    int mResolved = 0;
    std::vector<float> mInScratch;
    std::vector<std::vector<float>> mScratch;
};

class CPUSliceCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        const auto p = op->main_as_Slice();
        // Without Slice parameters no execution is built.
        if (p == nullptr) return nullptr;
        return new CPUSlice(backend, p->axis());
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUSliceCreator, OpType_Slice);

} // namespace MNN
