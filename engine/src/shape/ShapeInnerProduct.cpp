// Output shape of InnerProduct: the extents before `axis`, then outputCount.
#include "core/SizeComputer.hpp"
#include "shape/ShapeFormatUtils.hpp"

namespace MNN {

class InnerProductSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() != 1 || outputs.size() != 1) return false;
        const auto p = op->main_as_InnerProduct();
        const Tensor* input = inputs[0];
        const int rank = input->dimensions();
        if (p == nullptr || p->outputCount() <= 0) return false;
        // Extents before the axis are kept, and everything from the axis on becomes outputCount.
        // [8,3,4,4] with axis 1 and outputCount 10 gives [8,10]. An axis equal to the rank keeps
        // every extent and appends outputCount.
        int axis = p->axis();
        if (axis < 0) axis += rank;
        if (axis < 0 || axis > rank) return false;
        std::vector<int> shape;
        for (int i = 0; i < axis; ++i) shape.push_back(input->length(i));
        shape.push_back(p->outputCount());
        Tensor* out = outputs[0];
        // The output is float whatever the input type, and it stays NC4HW4 only when the result is
        // 4-D.
        out->buffer().type = halide_type_of<float>();
        if (!TensorUtils::setShape(out, shape)) return false;
        TensorUtils::setFormat(out, shapeformat::packedFor4D(input, shape.size()));
        return true;
    }
};

REGISTER_SHAPE(InnerProductSizeComputer, OpType_InnerProduct);

} // namespace MNN
