// ConvertTensor: same values in another layout; 4-D shapes are permuted between NCHW and NHWC.
#include "core/SizeComputer.hpp"

namespace MNN {

// Copies the input's type, relabels the layout and reorders the shape to suit the destination.
class TensorConvertSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() != 1 || outputs.size() != 1) return false;
        auto info = op->main_as_TensorConvertInfo();
        if (info == nullptr) return false;
        auto input = inputs[0];
        auto output = outputs[0];
        const auto source = TensorUtils::getFormat(input);
        const auto dest = info->dest();
        // Only NCHW, NHWC and NC4HW4 are accepted as destinations.
        if (dest != MNN_DATA_FORMAT_NCHW && dest != MNN_DATA_FORMAT_NHWC && dest != MNN_DATA_FORMAT_NC4HW4) {
            return false;
        }
        // The reorder is told only whether the source and the destination are NHWC. NCHW and
        // NC4HW4 both count as not NHWC here.
        const std::vector<int> shape =
            TensorUtils::reorderShape(input->shape(), source == MNN_DATA_FORMAT_NHWC, dest == MNN_DATA_FORMAT_NHWC);
        output->buffer().type = input->buffer().type;
        // The format is set before the shape, and the result of setShape becomes the rule's
        // result.
        TensorUtils::setFormat(output, dest);
        return TensorUtils::setShape(output, shape);
    }
};

REGISTER_SHAPE(TensorConvertSizeComputer, OpType_ConvertTensor);
} // namespace MNN
