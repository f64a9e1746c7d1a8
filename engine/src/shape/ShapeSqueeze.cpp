// Output shape of Squeeze: the listed axes of extent 1 (or all of them) dropped.
#include "core/SizeComputer.hpp"
#include "shape/ReshapeShapeUtils.hpp"

namespace MNN {

// Drops axes of extent 1 and passes the remaining extents, in order, to reshapeshape::finish.
class SqueezeSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.size() != 1) return false;
        const Tensor* input = inputs[0];
        const int rank = input->dimensions();
        std::vector<bool> drop(rank, false);
        const auto p = op->main_as_SqueezeParam();
        // With a non-empty squeezeDims list, each named axis must exist after wrapping and must
        // have extent 1, or the rule fails. Repeated axes are harmless.
        if (p != nullptr && p->squeezeDims() != nullptr && p->squeezeDims()->size() > 0) {
            for (int d : *p->squeezeDims()) {
                if (d < 0) d += rank;
                if (d < 0 || d >= rank || input->length(d) != 1) return false;
                drop[d] = true;
            }
        } else {
            // Without such a list, every extent-1 axis is dropped: {1,3,1,4} becomes {3,4}.
            for (int i = 0; i < rank; ++i) drop[i] = input->length(i) == 1;
        }
        std::vector<int> shape;
        for (int i = 0; i < rank; ++i) {
            if (!drop[i]) shape.push_back(input->length(i));
        }
        return reshapeshape::finish(input, outputs[0], shape);
    }
};

REGISTER_SHAPE(SqueezeSizeComputer, OpType_Squeeze);

} // namespace MNN
