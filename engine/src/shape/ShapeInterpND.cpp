// Output shape of Interp on 3-D and 5-D inputs: stored output sizes or the scales, N and C kept.
#include "shape/ShapeInterpND.hpp"

#include <cstdio>

#include "core/TensorUtils.hpp"

namespace MNN {

namespace {

// (int)(scale * size), or -1 when it does not fit an int.
long scaled(float scale, int size) {
    // The product is computed in double so that it cannot overflow. Values in (-1, 0) truncate to
    // 0, and NaN, out-of-range results and anything at or below -1 give -1. The callers reject
    // both.
    const double v = (double)scale * (double)size;
    if (!(v > -1.0 && v < (double)(1 << 30))) return -1;
    return (long)v;
}

} // namespace

bool computeInterpNDSize(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    if (inputs.empty() || outputs.size() != 1) return false;
    const Tensor* input = inputs[0];
    const int d = input->dimensions();
    const auto p = op->main_as_Interp();
    if (p == nullptr) return false;
    // Only [N,C,W] and [N,C,D,H,W] are handled here. Other ranks print the source location and
    // fail.
    if (d != 3 && d != 5) {
        printf("Error for %s, %d\n", __FILE__, __LINE__);
        return false;
    }
    std::vector<int> shape = input->shape();
    if (d == 3) {
        // For 3-D inputs the width is at index 2. A non-zero stored width wins over the scale.
        const long w = p->outputWidth() != 0 ? (long)p->outputWidth() : scaled(p->widthScale(), shape[2]);
        shape[2] = (int)w;
        if (w <= 0) {
            printf("Error for %s, %d\n", __FILE__, __LINE__);
            return false;
        }
    } else {
        long od, oh, ow;
        // Stored sizes are used only when all three are non-zero. Otherwise all three come from
        // the scales, so depthScale 2 on depth 4 gives 8.
        if (p->outputWidth() != 0 && p->outputHeight() != 0 && p->outputDepth() != 0) {
            od = p->outputDepth();
            oh = p->outputHeight();
            ow = p->outputWidth();
        } else {
            od = scaled(p->depthScale(), shape[2]);
            oh = scaled(p->heightScale(), shape[3]);
            ow = scaled(p->widthScale(), shape[4]);
        }
        // Zero or negative results, including the -1 from scaled, print the location and reject
        // the op.
        if (od <= 0 || oh <= 0 || ow <= 0) {
            printf("Error for %s, %d\n", __FILE__, __LINE__);
            return false;
        }
        shape[2] = (int)od;
        shape[3] = (int)oh;
        shape[4] = (int)ow;
    }
    // N and C are unchanged, and the output keeps the input's type and layout.
    Tensor* out = outputs[0];
    out->buffer().type = input->getType();
    if (!TensorUtils::setShape(out, shape)) return false;
    TensorUtils::setFormat(out, TensorUtils::getFormat(input));
    return true;
}

} // namespace MNN
