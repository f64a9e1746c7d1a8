// Output shapes of Shape, StridedSlice, Pack and ArgMax/ArgMin.
#include <algorithm>

#include "core/SizeComputer.hpp"
#include "shape/StridedSliceUtils.hpp"

namespace MNN {

// Outputs a 1-D int32 tensor holding one entry per input dimension.
class ShapeSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() != 1 || outputs.size() != 1) return false;
        Tensor* out = outputs[0];
        out->buffer().type = halide_type_of<int32_t>();
        if (!TensorUtils::setShape(out, {inputs[0]->dimensions()})) return false;
        // NHWC is kept when it is the op's default format. Any other default gives NCHW.
        TensorUtils::setFormat(out, op->defaultDimentionFormat() == MNN_DATA_FORMAT_NHWC ? MNN_DATA_FORMAT_NHWC
                                                                                         : MNN_DATA_FORMAT_NCHW);
        return true;
    }
};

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
        // build resolves the masks and the vectors into the output shape. A null parameter gives
        // all-zero masks.
        if (!stridedslice::build(inputs[0]->shape(), inputs[1], inputs[2], inputs.size() > 3 ? inputs[3] : nullptr,
                                 stridedslice::Masks::of(p),
                                 &plan)) {
            return false;
        }
        Tensor* out = outputs[0];
        out->buffer().type = inputs[0]->getType();
        if (!TensorUtils::setShape(out, plan.outShape)) return false;
        MNN_DATA_FORMAT fmt = TensorUtils::getFormat(inputs[0]);
        // The packed layout survives only when the output rank equals the input rank.
        if (fmt == MNN_DATA_FORMAT_NC4HW4 && plan.outShape.size() != inputs[0]->shape().size())
            fmt = MNN_DATA_FORMAT_NCHW;
        TensorUtils::setFormat(out, fmt);
        return true;
    }
};

// Stacks equal-shaped inputs along a new axis whose extent is the number of inputs.
class PackSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.size() != 1) return false;
        const Tensor* first = inputs[0];
        const int rank = first->dimensions();
        // Shapes and element widths must all match those of the first input.
        for (const Tensor* t : inputs) {
            if (t->shape() != first->shape() || t->getType().bytes() != first->getType().bytes()) return false;
        }
        const auto p = op->main_as_PackParam();
        int axis = p != nullptr ? p->axis() : 0;
        // The new axis may come after the last one, so negatives wrap by rank+1. Example: two
        // inputs of {3} with axis -1 give {3,2}.
        if (axis < 0) axis += rank + 1;
        if (axis < 0 || axis > rank) return false;
        std::vector<int> shape = first->shape();
        shape.insert(shape.begin() + axis, (int)inputs.size());
        Tensor* out = outputs[0];
        out->buffer().type = first->getType();
        if (!TensorUtils::setShape(out, shape)) return false;
        MNN_DATA_FORMAT fmt = TensorUtils::getFormat(first);
        // The rank grows, so NC4HW4 becomes NCHW.
        if (fmt == MNN_DATA_FORMAT_NC4HW4) fmt = MNN_DATA_FORMAT_NCHW;
        TensorUtils::setFormat(out, fmt);
        return true;
    }
};

// ArgMax / ArgMin along `axis`: the axis becomes topK long (dropped when topK is 1 and no values
// are asked for); with outMaxVal the output holds the values instead of the indices.
class ArgMaxSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() != 1 || outputs.size() != 1) return false;
        const Tensor* input = inputs[0];
        const int rank = input->dimensions();
        // A scalar has no axis to search, so it fails.
        if (rank < 1) return false;
        const auto p = op->main_as_ArgMax();
        int axis = p != nullptr ? p->axis() : 0;
        if (axis < 0) axis += rank;
        if (axis < 0 || axis >= rank) return false;
        // A topK below 2, or no parameter at all, means a single best element.
        const int topK = p != nullptr && p->topK() > 1 ? p->topK() : 1;
        const bool values = p != nullptr && p->outMaxVal() != 0;
        // topK cannot exceed the extent of the axis.
        if (topK > input->length(axis)) return false;
        std::vector<int> shape = input->shape();
        // Example: input {2,5,3} with axis 1. Indices with topK 1 give {2,3}, and topK 3 gives
        // {2,3,3}. Values with topK 1 keep the axis, giving {2,1,3}.
        if (topK == 1 && !values) {
            shape.erase(shape.begin() + axis);
        } else {
            shape[axis] = topK;
        }
        Tensor* out = outputs[0];
        // Values keep the input's type, while indices are int32.
        out->buffer().type = values ? input->getType() : halide_type_of<int32_t>();
        if (!TensorUtils::setShape(out, shape)) return false;
        MNN_DATA_FORMAT fmt = TensorUtils::getFormat(input);
        // The shape can change rank, so NC4HW4 is reported as NCHW.
        if (fmt == MNN_DATA_FORMAT_NC4HW4) fmt = MNN_DATA_FORMAT_NCHW;
        TensorUtils::setFormat(out, fmt);
        return true;
    }
};

REGISTER_SHAPE(ShapeSizeComputer, OpType_Shape);
REGISTER_SHAPE_INPUTS(StridedSliceSizeComputer, OpType_StridedSlice, {1, 2, 3});
REGISTER_SHAPE(PackSizeComputer, OpType_Pack);
REGISTER_SHAPE(ArgMaxSizeComputer, OpType_ArgMax);
// ArgMin uses the same rule, because the output shape does not depend on max versus min.
REGISTER_SHAPE(ArgMaxSizeComputer, OpType_ArgMin);

}  // namespace MNN
