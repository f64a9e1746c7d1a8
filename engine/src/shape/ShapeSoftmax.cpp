// Output shape of Softmax: the input's shape, along an axis the input has.
#include "core/Macro.h"
#include "core/SizeComputer.hpp"

namespace MNN {

class SoftmaxSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || inputs[0] == nullptr) return outputs.empty();
        const Tensor* input = inputs[0];
        const auto p = op->main_as_Axis();
        const int axis = p != nullptr ? p->axis() : 1;
        // A scalar has the one axis of its single value.
        const int rank = input->dimensions() > 0 ? input->dimensions() : 1;
        if (axis < -rank || axis >= rank) {
            MNN_ERROR("Softmax %s: axis %d is outside the %d dimensions of its input\n",
                      op->name() != nullptr ? op->name()->c_str() : "", axis, input->dimensions());
            return false;
        }
        for (auto output : outputs) TensorUtils::copyShape(input, output, true);
        return true;
    }
};

REGISTER_SHAPE(SoftmaxSizeComputer, OpType_Softmax);

} // namespace MNN
