// Output shape of Flatten: the axes axis..endAxis merged into one.
#include "core/SizeComputer.hpp"
#include "shape/ReshapeShapeUtils.hpp"

namespace MNN {

class FlattenSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() != 1 || outputs.size() != 1) return false;
        const Tensor* input = inputs[0];
        const int rank = input->dimensions();
        const auto p = op->main_as_Flatten();
        // Without a parameter, axis 1 through the last axis are merged.
        int axis = p != nullptr ? p->axis() : 1;
        int end = p != nullptr ? p->endAxis() : -1;
        if (axis < 0) axis += rank;
        if (end < 0) end += rank;
        // An end before the axis is treated as the last axis. [2,3,4,5] with axis 1 and end -1
        // gives [2,60], and axis 1 with end 2 gives [2,12,5].
        if (end < axis) end = rank - 1;
        if (axis < 0 || axis > rank || end >= rank) return false;
        std::vector<int> shape;
        for (int i = 0; i < axis; ++i) shape.push_back(input->length(i));
        int merged = 1;
        for (int i = axis; i <= end; ++i) merged *= input->length(i);
        shape.push_back(merged);
        for (int i = end + 1; i < rank; ++i) shape.push_back(input->length(i));
        // finish rejects a shape whose element count differs from the input's, and it carries over
        // the input's type and layout.
        return reshapeshape::finish(input, outputs[0], shape);
    }
};

REGISTER_SHAPE(FlattenSizeComputer, OpType_Flatten);

} // namespace MNN
