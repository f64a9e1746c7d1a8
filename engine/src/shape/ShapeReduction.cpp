// Output shape of Reduction: the reduced axes dropped (or kept as 1 with keepDims).
#include "core/SizeComputer.hpp"
#include "shape/ShapeFormatUtils.hpp"

namespace MNN {

class ReductionSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.size() != 1) return false;
        const auto p = op->main_as_ReductionParam();
        const Tensor* input = inputs[0];
        const int rank = input->dimensions();
        std::vector<int> axes;
        // Axes come from input 1 when it is present, otherwise from the parameter's dim list. With
        // neither, axes stays empty.
        if (inputs.size() >= 2) {
            if (!TensorUtils::hasInt32Values(inputs[1])) return false;
            axes.assign(inputs[1]->host<int32_t>(), inputs[1]->host<int32_t>() + inputs[1]->elementSize());
        } else if (p != nullptr && p->dim() != nullptr) {
            axes.assign(p->dim()->begin(), p->dim()->end());
        }
        // An empty axis list reduces every axis, so each flag starts as axes.empty().
        std::vector<bool> reduce(rank, axes.empty());
        for (int a : axes) {
            // Negative axes wrap once. A repeated axis just sets its flag again.
            if (a < 0) a += rank;
            if (a < 0 || a >= rank) return false;
            reduce[a] = true;
        }
        const bool keep = p != nullptr && p->keepDims();
        std::vector<int> shape;
        for (int i = 0; i < rank; ++i) {
            // Example: input {2,3,4} with axes {-1} gives {2,3} without keepDims and {2,3,1} with
            // it. Reducing every axis without keepDims leaves an empty shape.
            if (!reduce[i])
                shape.push_back(input->length(i));
            else if (keep)
                shape.push_back(1);
        }
        Tensor* out = outputs[0];
        out->buffer().type = input->getType();
        if (!TensorUtils::setShape(out, shape)) return false;
        // The output layout comes from shapeformat::packedFor4D, given the input and the output
        // rank.
        TensorUtils::setFormat(out, shapeformat::packedFor4D(input, shape.size()));
        return true;
    }
};

REGISTER_SHAPE_INPUTS(ReductionSizeComputer, OpType_Reduction, {1});

} // namespace MNN
