// Output shape of BinaryOp: numpy-style broadcasting of the two inputs.
#include "core/SizeComputer.hpp"
#include "shape/BinaryOpUtils.hpp"

namespace MNN {

// A single rule serves every BinaryOp kind. The output shape comes only from the two input shapes,
// and the op parameter picks only the element type.
class BinaryOpSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() != 2 || outputs.size() != 1) return false;
        const Tensor* a = inputs[0];
        const Tensor* b = inputs[1];
        const int da = a->dimensions(), db = b->dimensions();
        const int d = std::max(da, db);
        std::vector<int> shape(d);
        for (int i = 0; i < d; ++i) {
            // Shapes are aligned from the right, so a negative index means that input has fewer
            // axes there, and that axis is treated as extent 1. Example: a [2,3,4] with b [4]
            // gives d = 3, and at i = 0 ib = -2, so eb = 1.
            const int ia = i - (d - da), ib = i - (d - db);
            const int ea = ia >= 0 ? a->length(ia) : 1;
            const int eb = ib >= 0 ? b->length(ib) : 1;
            // An extent of 1 stretches to match the other. [5,1] with [1,3] gives [5,3], and [2]
            // with [3] fails. When eb is 1, ea is taken as is, even when it is 0.
            if (ea == eb || eb == 1) {
                shape[i] = ea;
            } else if (ea == 1) {
                shape[i] = eb;
            } else {
                return false;
            }
        }
        Tensor* out = outputs[0];
        const auto param = op->main_as_BinaryOp();
        const int opType = param != nullptr ? param->opType() : 0;
        // Comparison kinds produce int32. All others take input 0's type. With no parameter,
        // opType 0 is used.
        out->buffer().type = binaryop::isCompare(opType) ? halide_type_of<int32_t>() : a->getType();
        if (!TensorUtils::setShape(out, shape)) return false;
        // The layout of the input that has the output's rank (input 0 first).
        TensorUtils::setFormat(out, TensorUtils::getFormat(da == d ? a : b));
        return true;
    }
};

REGISTER_SHAPE(BinaryOpSizeComputer, OpType_BinaryOp);

} // namespace MNN
