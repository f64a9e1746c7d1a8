// Output shape of StridedSlice: inputs (x, begin, end[, strides]) read by value.
#include "core/SizeComputer.hpp"
#include "shape/StridedSliceUtils.hpp"

namespace MNN {

class StridedSliceSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 3 || inputs.size() > 4 || outputs.size() != 1) return false;
        // Begin, end and the optional strides must each be int32 values with at most one
        // dimension.
        for (size_t i = 1; i < inputs.size(); ++i) {
            if (!TensorUtils::hasInt32Values(inputs[i]) || inputs[i]->dimensions() > 1) return false;
        }
        const auto p = op->main_as_StridedSliceParam();
        stridedslice::Plan plan;
        // stridedslice::build turns the input shape, these vectors and the op's masks into the
        // output shape. The masks are all zero when the parameter is absent.
        if (!stridedslice::build(inputs[0]->shape(), inputs[1], inputs[2], inputs.size() > 3 ? inputs[3] : nullptr,
                                 stridedslice::Masks::of(p), &plan)) {
            return false;
        }
        Tensor* out = outputs[0];
        out->buffer().type = inputs[0]->getType();
        if (!TensorUtils::setShape(out, plan.outShape)) return false;
        MNN_DATA_FORMAT fmt = TensorUtils::getFormat(inputs[0]);
        // NC4HW4 is kept only when the slice keeps the input's rank. A new or shrunk axis makes
        // the output NCHW.
        if (fmt == MNN_DATA_FORMAT_NC4HW4 && plan.outShape.size() != inputs[0]->shape().size())
            fmt = MNN_DATA_FORMAT_NCHW;
        TensorUtils::setFormat(out, fmt);
        return true;
    }
};

// Inputs 1 to 3 are listed because their values decide the shape.
REGISTER_SHAPE_INPUTS(StridedSliceSizeComputer, OpType_StridedSlice, {1, 2, 3});

} // namespace MNN
