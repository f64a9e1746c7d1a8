// Output shape of MatMul (transposeA / transposeB) and BatchMatMul (adjX / adjY): the broadcast
// batch dimensions of both operands, then M x N.
#include "core/SizeComputer.hpp"
#include "core/TensorUtils.hpp"
#include "shape/MatMulShapeUtils.hpp"

namespace MNN {

class MatMulSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() != 2 || outputs.size() != 1) return false;
        bool ta = false, tb = false;
        // BatchMatMul reads adjX and adjY, while MatMul reads transposeA and transposeB. Without a
        // parameter, neither operand is transposed.
        if (op->type() == OpType_BatchMatMul) {
            if (auto p = op->main_as_BatchMatMulParam()) {
                ta = p->adjX();
                tb = p->adjY();
            }
        } else if (auto p = op->main_as_MatMul()) {
            ta = p->transposeA();
            tb = p->transposeB();
        }
        const Tensor* a = inputs[0];
        const Tensor* b = inputs[1];
        const auto type = a->getType();
        // Both operands must be 32-bit float of the same type. Any other pairing fails before the
        // shapes are looked at.
        if (type.code != halide_type_float || type.bits != 32 || b->getType() != type) return false;
        matmulshape::Dims d;
        // compute checks the inner sizes and the batch broadcast for the given transposes, and
        // fills d.output with the full result shape.
        if (!matmulshape::compute(a, b, ta, tb, &d)) return false;
        outputs[0]->buffer().type = type;
        if (!TensorUtils::setShape(outputs[0], d.output)) return false;
        const auto format = TensorUtils::getFormat(a);
        // The result takes input 0's layout, except that NC4HW4 becomes NCHW.
        TensorUtils::setFormat(outputs[0], format == MNN_DATA_FORMAT_NC4HW4 ? MNN_DATA_FORMAT_NCHW : format);
        return true;
    }
};

REGISTER_SHAPE(MatMulSizeComputer, OpType_MatMul);
REGISTER_SHAPE(MatMulSizeComputer, OpType_BatchMatMul);

} // namespace MNN
