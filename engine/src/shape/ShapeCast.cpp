// Output shape of Cast: the input's shape with the target element type.
#include "core/SizeComputer.hpp"

namespace MNN {

namespace {

// INT64 and BOOL both map to int32, and any type not listed falls back to float.
halide_type_t typeOf(DataType t) {
    switch (t) {
        case DataType_DT_INT32:
        case DataType_DT_INT64:
            return halide_type_of<int32_t>();
        case DataType_DT_UINT8:
            return halide_type_of<uint8_t>();
        case DataType_DT_INT8:
            return halide_type_of<int8_t>();
        case DataType_DT_BOOL:
            return halide_type_of<int32_t>();
        default:
            return halide_type_of<float>();
    }
}

} // namespace

class CastSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() != 1 || outputs.size() != 1) return false;
        const auto p = op->main_as_CastParam();
        // The target type has no default, so a missing CastParam rejects the op.
        if (p == nullptr) return false;
        const Tensor* input = inputs[0];
        Tensor* out = outputs[0];
        out->buffer().type = typeOf(p->dstT());
        if (!TensorUtils::setShape(out, input->shape())) return false;
        MNN_DATA_FORMAT fmt = TensorUtils::getFormat(input);
        // A packed NC4HW4 input is accepted only when both source and target elements are 4 bytes.
        // For example, float to uint8 fails on a packed input, while the same cast on an NCHW
        // input passes with the shape unchanged.
        if (fmt == MNN_DATA_FORMAT_NC4HW4 && (out->getType().bytes() != 4 || input->getType().bytes() != 4))
            return false;
        TensorUtils::setFormat(out, fmt);
        return true;
    }
};

REGISTER_SHAPE(CastSizeComputer, OpType_Cast);

} // namespace MNN
