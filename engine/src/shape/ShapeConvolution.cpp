// Output shape of Convolution, ConvolutionDepthwise, Deconvolution and DeconvolutionDepthwise.
#include "core/SizeComputer.hpp"
#include "shape/ConvShapeUtils.hpp"

namespace MNN {

// One rule covers the four convolution kinds. Input 0 must be 4-D with height and width at axes 2
// and 3, and only its batch extent is carried to the output.
class ConvolutionSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.size() != 1) return false;
        const auto conv = op->main_as_Convolution2D();
        if (conv == nullptr || conv->common() == nullptr) return false;
        const auto common = conv->common();
        const Tensor* input = inputs[0];
        if (input->dimensions() != 4) return false;
        const auto w = convshape::windowOf(common);
        if (!convshape::validWindow(w) || common->outputCount() <= 0) return false;
        int pads[4];
        // The pads are read as height at pads[0] and pads[2], and width at pads[1] and pads[3].
        convshape::explicitPads(common, pads);
        if (!convshape::validPads(pads)) return false;
        // The transposed kinds grow the spatial extents through deconvOut, while the others shrink
        // them through convOut. Both receive the same window, pads and padMode.
        const bool transposed = op->type() == OpType_Deconvolution || op->type() == OpType_DeconvolutionDepthwise;
        const int ih = input->length(2), iw = input->length(3);
        int oh, ow;
        if (transposed) {
            oh = convshape::deconvOut(ih, w.kh, w.sh, w.dh, pads[0], pads[2], common->padMode());
            ow = convshape::deconvOut(iw, w.kw, w.sw, w.dw, pads[1], pads[3], common->padMode());
        } else {
            oh = convshape::convOut(ih, w.kh, w.sh, w.dh, pads[0], pads[2], common->padMode());
            ow = convshape::convOut(iw, w.kw, w.sw, w.dw, pads[1], pads[3], common->padMode());
        }
        // A window that leaves no output row or column rejects the op rather than producing an
        // empty tensor.
        if (oh <= 0 || ow <= 0) return false;
        Tensor* output = outputs[0];
        output->buffer().type = halide_type_of<float>();
        // The output is always float [N, outputCount, oh, ow] in NC4HW4, whatever the input's type
        // or layout.
        if (!TensorUtils::setShape(output, {input->length(0), common->outputCount(), oh, ow})) return false;
        TensorUtils::setFormat(output, MNN_DATA_FORMAT_NC4HW4);
        return true;
    }
};

REGISTER_SHAPE(ConvolutionSizeComputer, OpType_Convolution);
REGISTER_SHAPE(ConvolutionSizeComputer, OpType_ConvolutionDepthwise);
REGISTER_SHAPE(ConvolutionSizeComputer, OpType_Deconvolution);
REGISTER_SHAPE(ConvolutionSizeComputer, OpType_DeconvolutionDepthwise);

} // namespace MNN
