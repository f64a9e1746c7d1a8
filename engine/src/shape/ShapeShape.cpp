// Output shape of Shape: one int32 per input dimension.
#include "core/SizeComputer.hpp"

namespace MNN {

// Outputs a 1-D int32 tensor whose single extent is the input's rank, for example 4 for a 4-D
// input.
class ShapeSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() != 1 || outputs.size() != 1) return false;
        Tensor* out = outputs[0];
        out->buffer().type = halide_type_of<int32_t>();
        if (!TensorUtils::setShape(out, {inputs[0]->dimensions()})) return false;
        // The format follows the op's default dimension format. NHWC stays NHWC, and anything else
        // is reported as NCHW.
        TensorUtils::setFormat(
            out, op->defaultDimentionFormat() == MNN_DATA_FORMAT_NHWC ? MNN_DATA_FORMAT_NHWC : MNN_DATA_FORMAT_NCHW);
        return true;
    }
};

REGISTER_SHAPE(ShapeSizeComputer, OpType_Shape);

} // namespace MNN
