// Shape: the input's extents as int32 values.
#include <algorithm>

#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {

class CPUShape : public Execution {
public:
    CPUShape(Backend* b, bool nhwc) : Execution(b), mNhwc(nhwc) {}
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        Tensor* out = outputs[0];
        if (out->elementSize() != in->dimensions()) return COMPUTE_SIZE_ERROR;
        std::vector<int> shape = in->shape();
        // A packed 4-D tensor read by an op of a TensorFlow graph reports N, H, W, C.
        if (mNhwc && TensorUtils::isC4(in)) shape = TensorUtils::reorderShape(shape, false, true);
        std::copy(shape.begin(), shape.end(), out->host<int32_t>());
        return NO_ERROR;
    }

private:
    bool mNhwc;
};

class CPUShapeCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        return new CPUShape(backend, op->defaultDimentionFormat() == MNN_DATA_FORMAT_NHWC);
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUShapeCreator, OpType_Shape);

} // namespace MNN
