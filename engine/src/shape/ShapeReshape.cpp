// Output shapes of the ops that only change a tensor's shape: Reshape, Flatten, Squeeze,
// Unsqueeze and ExpandDims. The element order (row-major over the shape) is kept.
#include <algorithm>

#include "core/SizeComputer.hpp"

namespace MNN {

namespace {

// Element count, saturating at 2^40 so huge extents cannot wrap around.
size_t product(const std::vector<int>& v) {
    size_t p = 1;
    for (int x : v) {
        p *= (size_t)std::max(x, 0);
        if (p > (1ull << 40)) return 1ull << 40;
    }
    return p;
}

bool finish(const Tensor* input, Tensor* output, const std::vector<int>& shape) {
    if (product(shape) != product(input->shape())) return false;
    output->buffer().type = input->getType();
    if (!TensorUtils::setShape(output, shape)) return false;
    MNN_DATA_FORMAT fmt = TensorUtils::getFormat(input);
    if (fmt == MNN_DATA_FORMAT_NC4HW4 && shape.size() < 2) fmt = MNN_DATA_FORMAT_NCHW;
    TensorUtils::setFormat(output, fmt);
    return true;
}

}  // namespace

class ReshapeSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.size() != 1) return false;
        const Tensor* input = inputs[0];
        std::vector<int> dims;
        if (inputs.size() >= 2) {
            const Tensor* shapeTensor = inputs[1];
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
        if (dims.size() > MNN_MAX_TENSOR_DIM) return false;
        int inferAt = -1;
        size_t known = 1;
        for (size_t i = 0; i < dims.size(); ++i) {
            if (dims[i] == 0) {
                if ((int)i >= input->dimensions()) return false;
                dims[i] = input->length((int)i);
            }
            if (dims[i] == -1) {
                if (inferAt >= 0) return false;
                inferAt = (int)i;
                continue;
            }
            if (dims[i] < 0) return false;
            known *= (size_t)dims[i];
            if (known > (1ull << 40)) return false;
        }
        const size_t total = product(input->shape());
        if (inferAt >= 0) {
            if (known == 0 || total % known != 0) return false;
            dims[inferAt] = (int)(total / known);
        }
        return finish(input, outputs[0], dims);
    }
};

class FlattenSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() != 1 || outputs.size() != 1) return false;
        const Tensor* input = inputs[0];
        const int rank = input->dimensions();
        const auto p = op->main_as_Flatten();
        int axis = p != nullptr ? p->axis() : 1;
        int end = p != nullptr ? p->endAxis() : -1;
        if (axis < 0) axis += rank;
        if (end < 0) end += rank;
        if (end < axis) end = rank - 1;
        if (axis < 0 || axis > rank || end >= rank) return false;
        std::vector<int> shape;
        for (int i = 0; i < axis; ++i) shape.push_back(input->length(i));
        int merged = 1;
        for (int i = axis; i <= end; ++i) merged *= input->length(i);
        shape.push_back(merged);
        for (int i = end + 1; i < rank; ++i) shape.push_back(input->length(i));
        return finish(input, outputs[0], shape);
    }
};

class SqueezeSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.size() != 1) return false;
        const Tensor* input = inputs[0];
        const int rank = input->dimensions();
        std::vector<bool> drop(rank, false);
        const auto p = op->main_as_SqueezeParam();
        if (p != nullptr && p->squeezeDims() != nullptr && p->squeezeDims()->size() > 0) {
            for (int d : *p->squeezeDims()) {
                if (d < 0) d += rank;
                if (d < 0 || d >= rank || input->length(d) != 1) return false;
                drop[d] = true;
            }
        } else {
            for (int i = 0; i < rank; ++i) drop[i] = input->length(i) == 1;
        }
        std::vector<int> shape;
        for (int i = 0; i < rank; ++i) {
            if (!drop[i]) shape.push_back(input->length(i));
        }
        return finish(input, outputs[0], shape);
    }
};

// Unsqueeze (SqueezeParam dims) and ExpandDims (axis parameter or a second input).
class UnsqueezeSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.size() != 1) return false;
        const Tensor* input = inputs[0];
        std::vector<int> axes;
        if (op->type() == OpType_ExpandDims) {
            if (inputs.size() >= 2) {
                const Tensor* a = inputs[1];
                if (!TensorUtils::hasInt32Values(a) || a->elementSize() < 1) {
                    return false;
                }
                axes.push_back(a->host<int32_t>()[0]);
            } else {
                const auto p = op->main_as_ExpandDims();
                axes.push_back(p != nullptr ? p->axis() : 0);
            }
        } else {
            const auto p = op->main_as_SqueezeParam();
            if (p == nullptr || p->squeezeDims() == nullptr) return false;
            axes.assign(p->squeezeDims()->begin(), p->squeezeDims()->end());
        }
        const int outRank = input->dimensions() + (int)axes.size();
        if (outRank > MNN_MAX_TENSOR_DIM) return false;
        std::vector<bool> isNew(outRank, false);
        for (int a : axes) {
            if (a < 0) a += outRank;
            if (a < 0 || a >= outRank || isNew[a]) return false;
            isNew[a] = true;
        }
        std::vector<int> shape;
        int k = 0;
        for (int i = 0; i < outRank; ++i) shape.push_back(isNew[i] ? 1 : input->length(k++));
        return finish(input, outputs[0], shape);
    }
};

REGISTER_SHAPE_INPUTS(ReshapeSizeComputer, OpType_Reshape, {1});
REGISTER_SHAPE(FlattenSizeComputer, OpType_Flatten);
REGISTER_SHAPE(SqueezeSizeComputer, OpType_Squeeze);
REGISTER_SHAPE(UnsqueezeSizeComputer, OpType_Unsqueeze);
REGISTER_SHAPE_INPUTS(UnsqueezeSizeComputer, OpType_ExpandDims, {1});

}  // namespace MNN
