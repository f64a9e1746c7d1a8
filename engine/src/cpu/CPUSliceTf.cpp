// SliceTf: inputs (x, begin, size); copies one box of the input.
#include <cstring>

#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {

// Copies the box [begin, begin + out extents) of the input.
class CPUSliceTf : public Execution {
public:
    explicit CPUSliceTf(Backend* b) : Execution(b) {}

    // Reads begin at resize time, so begin must be host-readable int32 data with exactly one entry
    // per input dimension.
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (inputs.size() != 3 || !kernels::packedAre4Bytes(inputs) || !kernels::packedAre4Bytes(outputs)) {
            return NOT_SUPPORT;
        }
        const Tensor* in = inputs[0];
        const Tensor* begin = inputs[1];
        if (begin->elementSize() != in->dimensions() || begin->host<int32_t>() == nullptr) return INPUT_DATA_ERROR;
        mBegin.assign(begin->host<int32_t>(), begin->host<int32_t>() + in->dimensions());
        for (int i = 0; i < in->dimensions(); ++i) {
            // Each box edge must fit inside the input: begin 1 with output extent 3 needs an input
            // extent of at least 4.
            if (mBegin[i] < 0 || mBegin[i] + (long)outputs[0]->length(i) > in->length(i)) return COMPUTE_SIZE_ERROR;
        }
        return NO_ERROR;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        Tensor* out = outputs[0];
        const int rank = in->dimensions();
        const size_t elem = in->getType().bytes();
        const size_t n = kernels::elementCount(out);
        // An empty output needs no copy and no unpacking.
        if (n == 0) return NO_ERROR;
        const uint8_t* src = kernels::plainOf(in, mInScratch);
        kernels::PlainOut po{out, &mOutScratch};
        uint8_t* dst = po.ptr();
        std::vector<size_t> stride(rank + 1, 1);
        // stride[i] is the input's element count from dimension i onward, and stride[rank] is 1,
        // so stride[i+1] is the step of dimension i.
        for (int i = rank - 1; i >= 0; --i) stride[i] = stride[i + 1] * (size_t)in->length(i);
        std::vector<int> idx(rank, 0);
        for (size_t k = 0; k < n; ++k) {
            size_t off = 0;
            // Example: for a 4x5 input with begin (1,2), output index (0,0) reads element 1*5+2=7.
            for (int i = 0; i < rank; ++i) off += (size_t)(mBegin[i] + idx[i]) * stride[i + 1];
            std::memcpy(dst + k * elem, src + off * elem, elem);
            // Odometer increment of the output index with the last dimension fastest, which
            // matches the row-major order in which dst is filled.
            for (int i = rank - 1; i >= 0; --i) {
                if (++idx[i] < out->length(i)) break;
                idx[i] = 0;
            }
        }
        // Packs the result into the output when it is NC4HW4.
        po.commit();
        return NO_ERROR;
    }

private:
    std::vector<int> mBegin;
    std::vector<float> mInScratch, mOutScratch;
};

class CPUSliceTfCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op*,
                        Backend* backend) const override {
        return new CPUSliceTf(backend);
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUSliceTfCreator, OpType_SliceTf);

} // namespace MNN
