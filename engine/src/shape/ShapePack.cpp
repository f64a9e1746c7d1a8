// Output shape of Pack: a new axis of the input count.
#include "core/SizeComputer.hpp"

namespace MNN {

// Stacks equal-shaped inputs. The output has one more axis than each input, and that axis's extent
// is the number of inputs.
class PackSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.size() != 1) return false;
        const Tensor* first = inputs[0];
        const int rank = first->dimensions();
        for (const Tensor* t : inputs) {
            // Every input must match the first one in shape and in element width. Any mismatch
            // fails the rule.
            if (t->shape() != first->shape() || t->getType().bytes() != first->getType().bytes()) return false;
        }
        const auto p = op->main_as_PackParam();
        int axis = p != nullptr ? p->axis() : 0;
        // The axis may equal rank, which makes a new last axis, so negatives wrap by rank+1.
        // Example: 3 inputs of {2,4} with axis -1 give axis 2 and an output of {2,4,3}.
        if (axis < 0) axis += rank + 1;
        if (axis < 0 || axis > rank) return false;
        std::vector<int> shape = first->shape();
        shape.insert(shape.begin() + axis, (int)inputs.size());
        Tensor* out = outputs[0];
        out->buffer().type = first->getType();
        if (!TensorUtils::setShape(out, shape)) return false;
        MNN_DATA_FORMAT fmt = TensorUtils::getFormat(first);
        // The output's rank differs from the input's, so a packed NC4HW4 input is reported as NCHW
        // on the output.
        if (fmt == MNN_DATA_FORMAT_NC4HW4) fmt = MNN_DATA_FORMAT_NCHW;
        TensorUtils::setFormat(out, fmt);
        return true;
    }
};

REGISTER_SHAPE(PackSizeComputer, OpType_Pack);

} // namespace MNN
