// Output shape of Concat: the inputs' extents along the axis added up.
#include "core/SizeComputer.hpp"

namespace MNN {

class ConcatSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.size() != 1) return false;
        const Tensor* first = inputs[0];
        const int rank = first->dimensions();
        const auto p = op->main_as_Axis();
        // With no Axis parameter the axis is 1, and negative values count from the end, so -1 on
        // rank 4 is axis 3.
        int axis = p != nullptr ? p->axis() : 1;
        if (axis < 0) axis += rank;
        if (axis < 0 || axis >= rank) return false;
        std::vector<int> shape = first->shape();
        long total = 0;
        for (const Tensor* t : inputs) {
            // Inputs must match input 0 in rank and element byte size (the type code is not
            // compared), and in every extent except the axis.
            if (t->dimensions() != rank || t->getType().bytes() != first->getType().bytes()) return false;
            for (int i = 0; i < rank; ++i) {
                if (i != axis && t->length(i) != shape[i]) return false;
            }
            total += t->length(axis);
        }
        // The sum is kept in a long and capped at 2^30 so that the cast to int is exact. Example:
        // [2,3] and [2,5] on axis 1 give [2,8].
        if (total > (1L << 30)) return false;
        shape[axis] = (int)total;
        Tensor* out = outputs[0];
        out->buffer().type = first->getType();
        if (!TensorUtils::setShape(out, shape)) return false;
        TensorUtils::setFormat(out, TensorUtils::getFormat(first));
        return true;
    }
};

REGISTER_SHAPE(ConcatSizeComputer, OpType_Concat);

} // namespace MNN
