// StridedSlice: inputs (x, begin, end[, strides]) with the begin/end/ellipsis/new-axis/shrink masks.
#include <cstring>

#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"
#include "shape/StridedSliceUtils.hpp"

namespace MNN {

namespace {

// Copies the elements chosen by a plan that stridedslice::build derives from the begin, end and
// optional strides inputs together with the op's masks.
class CPUStridedSlice : public Execution {
public:
    CPUStridedSlice(Backend* b, const StridedSliceParam* p) : Execution(b), mMasks(stridedslice::Masks::of(p)) {}

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        Tensor* out = outputs[0];
        // Elements other than 4 bytes are allowed only while neither tensor is packed.
        if (in->getType().bytes() != 4 && (TensorUtils::isC4(in) || TensorUtils::isC4(out))) return NOT_SUPPORT;
        stridedslice::Plan plan;
        if (!stridedslice::build(in->shape(), inputs[1], inputs[2], inputs.size() > 3 ? inputs[3] : nullptr, mMasks,
                                 &plan)) {
            return INPUT_DATA_ERROR;
        }
        const size_t n = kernels::elementCount(out);
        size_t planned = 1;
        for (int c : plan.count) planned *= (size_t)c;
        // The plan's counts must multiply to the output's element count, so a shape mismatch fails
        // before any copy is made.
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
            // Offsets are signed because plan.step may be negative. Example: begin 4, step -2 and
            // count 3 on one axis read positions 4, 2 and 0.
            for (int i = 0; i < rank; ++i) off += ((long)plan.begin[i] + (long)idx[i] * plan.step[i]) * stride[i + 1];
            std::memcpy(dst + k * elem, src + (size_t)off * elem, elem);
            // Odometer over the plan's counts with the last dimension fastest, matching the
            // row-major order of dst.
            for (int i = rank - 1; i >= 0; --i) {
                if (++idx[i] < plan.count[i]) break;
                idx[i] = 0;
            }
        }
        // Packs the result into the output when it is NC4HW4.
        po.commit();
        return NO_ERROR;
    }

private:
    stridedslice::Masks mMasks;
    std::vector<float> mIn, mOut;
};

class CPUStridedSliceCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        return new CPUStridedSlice(backend, op->main_as_StridedSliceParam());
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUStridedSliceCreator, OpType_StridedSlice);

} // namespace MNN
