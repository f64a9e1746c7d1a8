// Output shapes of Unsqueeze and ExpandDims: new axes of extent 1.
#include "core/SizeComputer.hpp"
#include "shape/ReshapeShapeUtils.hpp"

namespace MNN {

// Unsqueeze (SqueezeParam dims) and ExpandDims (axis parameter or a second input).
class UnsqueezeSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.size() != 1) return false;
        const Tensor* input = inputs[0];
        std::vector<int> axes;
        // ExpandDims reads one axis: the first value of input 1, or else the parameter, or 0 when
        // neither exists. Unsqueeze needs the squeezeDims list.
        if (op->type() == OpType_ExpandDims) {
            if (inputs.size() >= 2) {
                const Tensor* a = inputs[1];
                if (!TensorUtils::hasInt32Values(a) || a->elementSize() < 1) {
                    return false;
                }
                axes.push_back(a->host<int32_t>()[0]);
            } else {
                const auto p = op->main_as_ExpandDims();
                axes.push_back(p != nullptr ? p->axis() : 0);
            }
        } else {
            const auto p = op->main_as_SqueezeParam();
            if (p == nullptr || p->squeezeDims() == nullptr) return false;
            axes.assign(p->squeezeDims()->begin(), p->squeezeDims()->end());
        }
        // Each axis adds one dimension, so the axes are checked against the output rank, not the
        // input rank.
        const int outRank = input->dimensions() + (int)axes.size();
        if (outRank > MNN_MAX_TENSOR_DIM) return false;
        std::vector<bool> isNew(outRank, false);
        for (int a : axes) {
            // Negative axes wrap by the output rank. A repeated axis fails.
            if (a < 0) a += outRank;
            if (a < 0 || a >= outRank || isNew[a]) return false;
            isNew[a] = true;
        }
        std::vector<int> shape;
        int k = 0;
        // New positions get extent 1, and the other positions take the input's extents in order.
        // Example: input {3,4} with axes {0,-1}: outRank is 4, -1 becomes 3, giving {1,3,4,1}.
        for (int i = 0; i < outRank; ++i) shape.push_back(isNew[i] ? 1 : input->length(k++));
        return reshapeshape::finish(input, outputs[0], shape);
    }
};

REGISTER_SHAPE(UnsqueezeSizeComputer, OpType_Unsqueeze);
// ExpandDims lists input 1 because it reads the axis value from it.
REGISTER_SHAPE_INPUTS(UnsqueezeSizeComputer, OpType_ExpandDims, {1});

} // namespace MNN
