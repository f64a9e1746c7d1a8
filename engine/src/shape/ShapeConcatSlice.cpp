// Output shapes of Concat, Slice and SliceTf.
#include <algorithm>

#include "core/SizeComputer.hpp"

namespace MNN {

class ConcatSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.size() != 1) return false;
        const Tensor* first = inputs[0];
        const int rank = first->dimensions();
        const auto p = op->main_as_Axis();
        // Same rule as the standalone Concat: default axis 1, negative axes wrap once, and
        // out-of-range axes fail.
        int axis = p != nullptr ? p->axis() : 1;
        if (axis < 0) axis += rank;
        if (axis < 0 || axis >= rank) return false;
        std::vector<int> shape = first->shape();
        long total = 0;
        for (const Tensor* t : inputs) {
            // Every input needs input 0's rank and element byte size, and its extents may differ
            // only along the axis.
            if (t->dimensions() != rank || t->getType().bytes() != first->getType().bytes()) return false;
            for (int i = 0; i < rank; ++i) {
                if (i != axis && t->length(i) != shape[i]) return false;
            }
            total += t->length(axis);
        }
        // The summed axis length is held in a long and rejected above 2^30 before it is narrowed
        // to int.
        if (total > (1L << 30)) return false;
        shape[axis] = (int)total;
        Tensor* out = outputs[0];
        out->buffer().type = first->getType();
        if (!TensorUtils::setShape(out, shape)) return false;
        TensorUtils::setFormat(out, TensorUtils::getFormat(first));
        return true;
    }
};

// The number of outputs fixes how many pieces the axis is cut into. The slice points, read
// according to the source framework, fix their sizes.
class SliceSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() != 1 || outputs.empty()) return false;
        const Tensor* input = inputs[0];
        const int rank = input->dimensions();
        const auto p = op->main_as_Slice();
        if (p == nullptr) return false;
        int axis = p->axis();
        if (axis < 0) axis += rank;
        if (axis < 0 || axis >= rank) return false;
        const int len = input->length(axis);
        const int count = (int)outputs.size();
        std::vector<int> sizes;
        const auto points = p->slicePoints();
        // With no slice points the axis is split evenly: length 12 into 3 outputs gives 4 each,
        // while 10 into 3 fails.
        if (points == nullptr || points->size() == 0) {
            if (len % count != 0) return false;
            sizes.assign(count, len / count);
        } else if (p->sourceType() == NetSource_CAFFE) {
            // Boundaries between consecutive outputs.
            if ((int)points->size() != count - 1) return false;
            // Caffe points are cut positions. Length 10 with points [3,7] and 3 outputs gives
            // sizes 3, 4, 3. Points must not decrease and must not pass the length, and equal
            // points give an empty output.
            int prev = 0;
            for (int i = 0; i < count; ++i) {
                const int end = i < count - 1 ? points->Get(i) : len;
                if (end < prev || end > len) return false;
                sizes.push_back(end - prev);
                prev = end;
            }
        } else {
            // Sizes of the outputs; one -1 takes the rest.
            if ((int)points->size() != count) return false;
            // Only the first -1 is a filler, and a second -1 fails because it is negative.
            // Example: length 10 with [2,-1,3] gives [2,5,3].
            int known = 0, rest = -1;
            for (int i = 0; i < count; ++i) {
                const int s = points->Get(i);
                if (s == -1 && rest < 0) {
                    rest = i;
                } else if (s < 0) {
                    return false;
                } else {
                    known += s;
                }
                sizes.push_back(s);
            }
            // Fixed sizes may not exceed the axis. Without a filler they must add up to it
            // exactly.
            if (known > len) return false;
            if (rest >= 0) sizes[rest] = len - known;
            else if (known != len) return false;
        }
        // Each output is the input shape with only the axis extent replaced, and it keeps the
        // input's type and layout.
        for (int i = 0; i < count; ++i) {
            std::vector<int> shape = input->shape();
            shape[axis] = sizes[i];
            outputs[i]->buffer().type = input->getType();
            if (!TensorUtils::setShape(outputs[i], shape)) return false;
            TensorUtils::setFormat(outputs[i], TensorUtils::getFormat(input));
        }
        return true;
    }
};

// SliceTf: inputs (x, begin, size); size -1 takes the rest of the axis.
class SliceTfSizeComputer : public SizeComputer {
public:
    // The op parameter is not read. All slicing data comes from inputs 1 and 2.
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        (void)op;
        if (inputs.size() != 3 || outputs.size() != 1) return false;
        const Tensor* input = inputs[0];
        const int rank = input->dimensions();
        const Tensor* begin = inputs[1];
        const Tensor* size = inputs[2];
        for (const Tensor* t : {begin, size}) {
            // Begin and size must both carry int32 values on the host with one entry per input
            // axis.
            if (!TensorUtils::hasInt32Values(t) || t->elementSize() != rank) {
                return false;
            }
        }
        std::vector<int> shape(rank);
        for (int i = 0; i < rank; ++i) {
            const int b = begin->host<int32_t>()[i];
            int s = size->host<int32_t>()[i];
            // A begin equal to the extent is allowed and gives an empty slice. A size of -1 means
            // the rest: extent 5, begin 2 gives 3. The bound check adds in long so that begin +
            // size cannot wrap.
            if (b < 0 || b > input->length(i)) return false;
            if (s == -1) s = input->length(i) - b;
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

REGISTER_SHAPE(ConcatSizeComputer, OpType_Concat);
REGISTER_SHAPE(SliceSizeComputer, OpType_Slice);
// Indices 1 and 2 are the inputs whose values, not just shapes, this rule reads.
REGISTER_SHAPE_INPUTS(SliceTfSizeComputer, OpType_SliceTf, {1, 2});

}  // namespace MNN
