// Output shape of Reshape: dims from the parameter or a second input; 0 keeps the input's extent,
// one -1 takes the rest.
#include "core/SizeComputer.hpp"
#include "shape/ReshapeShapeUtils.hpp"

namespace MNN {

class ReshapeSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.size() != 1) return false;
        const Tensor* input = inputs[0];
        std::vector<int> dims;
        if (inputs.size() >= 2) {
            const Tensor* shapeTensor = inputs[1];
            // The target shape tensor must be a scalar or a 1-D list. A scalar gives one
            // dimension.
            if (!TensorUtils::hasInt32Values(shapeTensor) || shapeTensor->dimensions() > 1) {
                return false;
            }
            const int n = shapeTensor->dimensions() == 0 ? 1 : shapeTensor->length(0);
            dims.assign(shapeTensor->host<int32_t>(), shapeTensor->host<int32_t>() + n);
        } else {
            const auto p = op->main_as_Reshape();
            if (p == nullptr || p->dims() == nullptr) return false;
            dims.assign(p->dims()->begin(), p->dims()->end());
        }
        // A target with more dims than a tensor can hold fails.
        if (dims.size() > MNN_MAX_TENSOR_DIM) return false;
        int inferAt = -1;
        size_t known = 1;
        for (size_t i = 0; i < dims.size(); ++i) {
            // A 0 copies the input's extent at the same position, so the input must have that
            // axis.
            if (dims[i] == 0) {
                if ((int)i >= input->dimensions()) return false;
                dims[i] = input->length((int)i);
            }
            // Only one -1 is allowed. It is left out of the product and solved below.
            if (dims[i] == -1) {
                if (inferAt >= 0) return false;
                inferAt = (int)i;
                continue;
            }
            if (dims[i] < 0) return false;
            known *= (size_t)dims[i];
            // The product of the known dims is capped at 2^40 so it stays far from overflowing
            // size_t.
            if (known > (1ull << 40)) return false;
        }
        const size_t total = reshapeshape::product(input->shape());
        if (inferAt >= 0) {
            // The remaining extent must divide evenly. Example: input {2,3,4} (24 elements) with
            // dims {0,-1}: dims[0] becomes 2, known is 2, so -1 becomes 12 and the result is
            // {2,12}. A zero among the known dims leaves -1 unsolvable, so the rule fails.
            if (known == 0 || total % known != 0) return false;
            dims[inferAt] = (int)(total / known);
        }
        // reshapeshape::finish sets the output from the input and the resolved dims.
        return reshapeshape::finish(input, outputs[0], dims);
    }
};

REGISTER_SHAPE_INPUTS(ReshapeSizeComputer, OpType_Reshape, {1});

} // namespace MNN
