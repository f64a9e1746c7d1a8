// Output shape of Padding.
#include "core/SizeComputer.hpp"

namespace MNN {

// Padding: inputs (x, paddings [rank x 2]).
class PaddingSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        (void)op;
        if (inputs.size() < 2 || outputs.size() != 1) return false;
        const Tensor* input = inputs[0];
        const Tensor* pads = inputs[1];
        const int rank = input->dimensions();
        // Paddings hold a (before, after) pair for each input axis, so exactly 2*rank int32 values
        // are needed.
        if (!TensorUtils::hasInt32Values(pads) || pads->elementSize() != rank * 2) return false;
        std::vector<int> shape(rank);
        for (int i = 0; i < rank; ++i) {
            // Values are read as long so the sum below cannot overflow int. Negative padding
            // fails.
            const long a = pads->host<int32_t>()[2 * i], b = pads->host<int32_t>()[2 * i + 1];
            if (a < 0 || b < 0) return false;
            // Example: extent 8 with pads (1, 2) gives 11.
            const long e = input->length(i) + a + b;
            // Extents of 2^30 or more are rejected before they are narrowed to int.
            if (e >= (1L << 30)) return false;
            shape[i] = (int)e;
        }
        Tensor* out = outputs[0];
        out->buffer().type = input->getType();
        if (!TensorUtils::setShape(out, shape)) return false;
        // The output keeps the input's layout.
        TensorUtils::setFormat(out, TensorUtils::getFormat(input));
        return true;
    }
};

// Input 1 is listed because this rule reads the values of the paddings.
REGISTER_SHAPE_INPUTS(PaddingSizeComputer, OpType_Padding, {1});

} // namespace MNN
