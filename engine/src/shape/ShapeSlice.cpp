// Output shapes of Slice: Caffe slice points or TensorFlow sizes along one axis.
#include "core/SizeComputer.hpp"

namespace MNN {

// Splits the input along one axis into one piece per output. Every other extent is copied from the
// input.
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
        // Negative axes wrap once, and the axis must exist in the input.
        if (axis < 0) axis += rank;
        if (axis < 0 || axis >= rank) return false;
        const int len = input->length(axis);
        const int count = (int)outputs.size();
        std::vector<int> sizes;
        const auto points = p->slicePoints();
        // Without slice points the axis is split evenly: extent 12 over 3 outputs gives 4 each. An
        // uneven split fails.
        if (points == nullptr || points->size() == 0) {
            if (len % count != 0) return false;
            sizes.assign(count, len / count);
        } else if (p->sourceType() == NetSource_CAFFE) {
            // Boundaries between consecutive outputs.
            if ((int)points->size() != count - 1) return false;
            int prev = 0;
            for (int i = 0; i < count; ++i) {
                // The last output ends at the end of the axis. Example: extent 10 with points
                // {3,7} and three outputs gives sizes 3, 4 and 3. Points must not decrease or run
                // past the extent.
                const int end = i < count - 1 ? points->Get(i) : len;
                if (end < prev || end > len) return false;
                sizes.push_back(end - prev);
                prev = end;
            }
        } else {
            // Sizes of the outputs; one -1 takes the rest.
            if ((int)points->size() != count) return false;
            int known = 0, rest = -1;
            for (int i = 0; i < count; ++i) {
                const int s = points->Get(i);
                // Only the first -1 takes the rest. A second -1 counts as negative and fails.
                if (s == -1 && rest < 0) {
                    rest = i;
                } else if (s < 0) {
                    return false;
                } else {
                    known += s;
                }
                sizes.push_back(s);
            }
            // Example: extent 10 with sizes {2,-1,3}: known is 5, so the -1 becomes 5. Without a
            // -1, the sizes must sum exactly to the extent.
            if (known > len) return false;
            if (rest >= 0)
                sizes[rest] = len - known;
            else if (known != len)
                return false;
        }
        for (int i = 0; i < count; ++i) {
            std::vector<int> shape = input->shape();
            shape[axis] = sizes[i];
            outputs[i]->buffer().type = input->getType();
            if (!TensorUtils::setShape(outputs[i], shape)) return false;
            // Every output keeps the input's type and layout.
            TensorUtils::setFormat(outputs[i], TensorUtils::getFormat(input));
        }
        return true;
    }
};

REGISTER_SHAPE(SliceSizeComputer, OpType_Slice);

} // namespace MNN
