// Output shape of Pooling.
#include "core/SizeComputer.hpp"
#include "shape/PoolShapeUtils.hpp"

namespace MNN {

// Keeps N and C of a 4-D input and replaces H and W with the pooled extents.
class PoolSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() != 1 || outputs.size() != 1) return false;
        const auto pool = op->main_as_Pool();
        const Tensor* input = inputs[0];
        if (pool == nullptr || input->dimensions() != 4) return false;
        poolshape::Resolved r;
        // poolshape::resolve works from the op's pool parameters and the input's H (axis 2) and W
        // (axis 3). If it fails, the rule fails.
        if (!poolshape::resolve(poolshape::Params::of(pool), input->length(2), input->length(3), &r)) return false;
        Tensor* output = outputs[0];
        output->buffer().type = input->getType();
        if (!TensorUtils::setShape(output, {input->length(0), input->length(1), r.oh, r.ow})) return false;
        // The output is always marked NC4HW4, whatever the input's layout.
        TensorUtils::setFormat(output, MNN_DATA_FORMAT_NC4HW4);
        return true;
    }
};

REGISTER_SHAPE(PoolSizeComputer, OpType_Pooling);

} // namespace MNN
