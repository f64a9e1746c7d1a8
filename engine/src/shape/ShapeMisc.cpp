// Output shapes of InnerProduct, Padding, Reduction and Cast.
#include <algorithm>

#include "core/SizeComputer.hpp"

namespace MNN {

namespace {

// Packed layout only for 4-D results; other ranks are plain.
MNN_DATA_FORMAT formatFor(const Tensor* input, size_t outRank) {
    // The result keeps NC4HW4 only when it is 4-D. Any other rank falls back to NCHW.
    MNN_DATA_FORMAT fmt = TensorUtils::getFormat(input);
    if (fmt == MNN_DATA_FORMAT_NC4HW4 && outRank != 4) return MNN_DATA_FORMAT_NCHW;
    return fmt;
}

// INT64 and BOOL become int32, and unlisted types become float.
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

}  // namespace

class InnerProductSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() != 1 || outputs.size() != 1) return false;
        const auto p = op->main_as_InnerProduct();
        const Tensor* input = inputs[0];
        const int rank = input->dimensions();
        // InnerProduct requires a parameter with a positive outputCount.
        if (p == nullptr || p->outputCount() <= 0) return false;
        int axis = p->axis();
        if (axis < 0) axis += rank;
        // An axis equal to the rank is allowed: all extents are kept and outputCount is appended.
        if (axis < 0 || axis > rank) return false;
        std::vector<int> shape;
        for (int i = 0; i < axis; ++i) shape.push_back(input->length(i));
        shape.push_back(p->outputCount());
        Tensor* out = outputs[0];
        out->buffer().type = halide_type_of<float>();
        if (!TensorUtils::setShape(out, shape)) return false;
        TensorUtils::setFormat(out, formatFor(input, shape.size()));
        return true;
    }
};

// Padding: inputs (x, paddings [rank x 2]).
class PaddingSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        (void)op;
        // Only inputs 0 and 1 are read, and any further inputs are ignored.
        if (inputs.size() < 2 || outputs.size() != 1) return false;
        const Tensor* input = inputs[0];
        const Tensor* pads = inputs[1];
        const int rank = input->dimensions();
        // The paddings hold one (before, after) pair per axis, so they need exactly rank x 2 int32
        // values on the host.
        if (!TensorUtils::hasInt32Values(pads) || pads->elementSize() != rank * 2) return false;
        std::vector<int> shape(rank);
        for (int i = 0; i < rank; ++i) {
            // The pads are read into longs so that the sum cannot wrap. Extent 5 with pads (1, 2)
            // gives 8, and results of 2^30 or more fail.
            const long a = pads->host<int32_t>()[2 * i], b = pads->host<int32_t>()[2 * i + 1];
            if (a < 0 || b < 0) return false;
            const long e = input->length(i) + a + b;
            if (e >= (1L << 30)) return false;
            shape[i] = (int)e;
        }
        Tensor* out = outputs[0];
        out->buffer().type = input->getType();
        if (!TensorUtils::setShape(out, shape)) return false;
        TensorUtils::setFormat(out, TensorUtils::getFormat(input));
        return true;
    }
};

class ReductionSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.size() != 1) return false;
        const auto p = op->main_as_ReductionParam();
        const Tensor* input = inputs[0];
        const int rank = input->dimensions();
        std::vector<int> axes;
        // Axes come from input 1's values if it is present, otherwise from the parameter's dim
        // list.
        if (inputs.size() >= 2) {
            if (!TensorUtils::hasInt32Values(inputs[1])) return false;
            axes.assign(inputs[1]->host<int32_t>(), inputs[1]->host<int32_t>() + inputs[1]->elementSize());
        } else if (p != nullptr && p->dim() != nullptr) {
            axes.assign(p->dim()->begin(), p->dim()->end());
        }
        // Each flag starts as axes.empty(), so an empty axis list reduces every axis. Negative
        // axes wrap once, and a repeated axis just sets its flag again.
        std::vector<bool> reduce(rank, axes.empty());
        for (int a : axes) {
            if (a < 0) a += rank;
            if (a < 0 || a >= rank) return false;
            reduce[a] = true;
        }
        const bool keep = p != nullptr && p->keepDims();
        std::vector<int> shape;
        // [2,3,4] reduced on axis 1 gives [2,4], or [2,1,4] with keepDims. Reducing every axis
        // without keepDims gives an empty shape.
        for (int i = 0; i < rank; ++i) {
            if (!reduce[i]) shape.push_back(input->length(i));
            else if (keep) shape.push_back(1);
        }
        Tensor* out = outputs[0];
        out->buffer().type = input->getType();
        if (!TensorUtils::setShape(out, shape)) return false;
        // The element type is unchanged. The layout stays packed only if the reduced shape still
        // has four axes.
        TensorUtils::setFormat(out, formatFor(input, shape.size()));
        return true;
    }
};

class CastSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() != 1 || outputs.size() != 1) return false;
        const auto p = op->main_as_CastParam();
        // Without a CastParam there is no target type, so the op fails.
        if (p == nullptr) return false;
        const Tensor* input = inputs[0];
        Tensor* out = outputs[0];
        out->buffer().type = typeOf(p->dstT());
        if (!TensorUtils::setShape(out, input->shape())) return false;
        MNN_DATA_FORMAT fmt = TensorUtils::getFormat(input);
        // A packed NC4HW4 input is allowed only when both the source and the target elements are 4
        // bytes wide.
        if (fmt == MNN_DATA_FORMAT_NC4HW4 && (out->getType().bytes() != 4 || input->getType().bytes() != 4))
            return false;
        TensorUtils::setFormat(out, fmt);
        return true;
    }
};

REGISTER_SHAPE(InnerProductSizeComputer, OpType_InnerProduct);
// Index 1 marks the paddings as an input whose values this rule reads.
REGISTER_SHAPE_INPUTS(PaddingSizeComputer, OpType_Padding, {1});
// Index 1 marks the optional axes input as one whose values this rule reads.
REGISTER_SHAPE_INPUTS(ReductionSizeComputer, OpType_Reduction, {1});
REGISTER_SHAPE(CastSizeComputer, OpType_Cast);

}  // namespace MNN
