// Output shape of Interp (4-D): the stored output size, a size input, or the scales.
#include "core/SizeComputer.hpp"
#include "shape/ShapeInterpND.hpp"

namespace MNN {

class InterpSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.size() != 1) return false;
        const Tensor* input = inputs[0];
        // Ranks other than 4 go to computeInterpNDSize, which accepts only 3-D and 5-D.
        if (input->dimensions() != 4) return computeInterpNDSize(op, inputs, outputs);
        const auto p = op->main_as_Interp();
        // NHWC keeps height and width at axes 1 and 2. Every other layout is read with them at 2
        // and 3.
        const bool nhwc = TensorUtils::getFormat(input) == MNN_DATA_FORMAT_NHWC;
        const int hAxis = nhwc ? 1 : 2, wAxis = nhwc ? 2 : 3;
        const int ih = input->length(hAxis), iw = input->length(wAxis);
        long oh = 0, ow = 0;
        // A size input wins and gives H then W from its first two int32 values. Next comes the
        // stored size, used only when both parts are positive. Otherwise the scales are used.
        if (inputs.size() >= 2) {
            const Tensor* size = inputs[1];
            if (!TensorUtils::hasInt32Values(size) || size->elementSize() < 2) {
                return false;
            }
            oh = size->host<int32_t>()[0];
            ow = size->host<int32_t>()[1];
        } else if (p != nullptr && p->outputWidth() > 0 && p->outputHeight() > 0) {
            oh = p->outputHeight();
            ow = p->outputWidth();
        } else if (p != nullptr) {
            // Scale times extent is truncated, so scale 1.5 on height 7 gives 10. The range test
            // also rejects NaN, because every comparison with NaN is false.
            const double h = (double)p->heightScale() * ih, w = (double)p->widthScale() * iw;
            if (!(h >= 0 && h < (1 << 30) && w >= 0 && w < (1 << 30))) return false;
            oh = (long)h;
            ow = (long)w;
        }
        // If there is no parameter and no size input, oh and ow stay 0 and the op fails here.
        if (oh <= 0 || ow <= 0 || oh >= (1L << 30) || ow >= (1L << 30)) return false;
        std::vector<int> shape = input->shape();
        shape[hAxis] = (int)oh;
        shape[wAxis] = (int)ow;
        Tensor* out = outputs[0];
        out->buffer().type = input->getType();
        if (!TensorUtils::setShape(out, shape)) return false;
        TensorUtils::setFormat(out, TensorUtils::getFormat(input));
        return true;
    }
};

REGISTER_SHAPE_INPUTS(InterpSizeComputer, OpType_Interp, {1});

} // namespace MNN
