// Output shape of ArgMax and ArgMin.
#include "core/SizeComputer.hpp"

namespace MNN {

// ArgMax / ArgMin along `axis`: the axis becomes topK long (dropped when topK is 1 and no values
// are asked for); with outMaxVal the output holds the values instead of the indices.
class ArgMaxSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() != 1 || outputs.size() != 1) return false;
        const Tensor* input = inputs[0];
        const int rank = input->dimensions();
        if (rank < 1) return false;
        const auto p = op->main_as_ArgMax();
        int axis = p != nullptr ? p->axis() : 0;
        if (axis < 0) axis += rank;
        if (axis < 0 || axis >= rank) return false;
        const int topK = p != nullptr && p->topK() > 1 ? p->topK() : 1;
        const bool values = p != nullptr && p->outMaxVal() != 0;
        if (topK > input->length(axis)) return false;
        std::vector<int> shape = input->shape();
        if (topK == 1 && !values) {
            shape.erase(shape.begin() + axis);
        } else {
            shape[axis] = topK;
        }
        Tensor* out = outputs[0];
        out->buffer().type = values ? input->getType() : halide_type_of<int32_t>();
        if (!TensorUtils::setShape(out, shape)) return false;
        MNN_DATA_FORMAT fmt = TensorUtils::getFormat(input);
        if (fmt == MNN_DATA_FORMAT_NC4HW4) fmt = MNN_DATA_FORMAT_NCHW;
        TensorUtils::setFormat(out, fmt);
        return true;
    }
};

REGISTER_SHAPE(ArgMaxSizeComputer, OpType_ArgMax);
REGISTER_SHAPE(ArgMaxSizeComputer, OpType_ArgMin);

} // namespace MNN
