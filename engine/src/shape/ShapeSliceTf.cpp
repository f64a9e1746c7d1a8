// Output shape of SliceTf: inputs (x, begin, size) read by value.
#include "core/SizeComputer.hpp"

namespace MNN {

// SliceTf: inputs (x, begin, size); size -1 takes the rest of the axis.
class SliceTfSizeComputer : public SizeComputer {
public:
    // Each output extent is the size entry for its axis, counted from the begin entry. Both begin
    // and size need exactly one int32 per input axis.
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        (void)op;
        if (inputs.size() != 3 || outputs.size() != 1) return false;
        const Tensor* input = inputs[0];
        const int rank = input->dimensions();
        const Tensor* begin = inputs[1];
        const Tensor* size = inputs[2];
        for (const Tensor* t : {begin, size}) {
            if (!TensorUtils::hasInt32Values(t) || t->elementSize() != rank) {
                return false;
            }
        }
        std::vector<int> shape(rank);
        for (int i = 0; i < rank; ++i) {
            const int b = begin->host<int32_t>()[i];
            int s = size->host<int32_t>()[i];
            // Begin may equal the extent, which gives an empty axis when size is 0 or -1.
            if (b < 0 || b > input->length(i)) return false;
            // Size -1 takes everything from begin onward. Example: extent 5 with begin 2 gives 3.
            if (s == -1) s = input->length(i) - b;
            // The long cast keeps begin + size from overflowing int. A slice that runs past the
            // end of the axis fails.
            if (s < 0 || b + (long)s > input->length(i)) return false;
            shape[i] = s;
        }
        Tensor* out = outputs[0];
        out->buffer().type = input->getType();
        if (!TensorUtils::setShape(out, shape)) return false;
        TensorUtils::setFormat(out, TensorUtils::getFormat(input));
        return true;
    }
};

// Inputs 1 and 2 are listed because their values set the shape.
REGISTER_SHAPE_INPUTS(SliceTfSizeComputer, OpType_SliceTf, {1, 2});

} // namespace MNN
