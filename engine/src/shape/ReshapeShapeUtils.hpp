// Shared by the rules of the ops that only change a tensor's shape (Reshape, Flatten, Squeeze,
// Unsqueeze, ExpandDims): the element order (row-major over the shape) is kept.
#ifndef MNN_SHAPE_RESHAPESHAPEUTILS_HPP
#define MNN_SHAPE_RESHAPESHAPEUTILS_HPP

#include <algorithm>
#include <vector>

#include "core/TensorUtils.hpp"

namespace MNN {
namespace reshapeshape {

// Element count, saturating at 2^40 so huge extents cannot wrap around.
inline size_t product(const std::vector<int>& v) {
    size_t p = 1;
    for (int x : v) {
        p *= (size_t)std::max(x, 0);
        if (p > (1ull << 40)) return 1ull << 40;
    }
    return p;
}

// Gives the output `shape` with the input's type and layout; false when the element count differs.
inline bool finish(const Tensor* input, Tensor* output, const std::vector<int>& shape) {
    if (product(shape) != product(input->shape())) return false;
    output->buffer().type = input->getType();
    if (!TensorUtils::setShape(output, shape)) return false;
    MNN_DATA_FORMAT fmt = TensorUtils::getFormat(input);
    if (fmt == MNN_DATA_FORMAT_NC4HW4 && shape.size() < 2) fmt = MNN_DATA_FORMAT_NCHW;
    TensorUtils::setFormat(output, fmt);
    return true;
}

} // namespace reshapeshape
} // namespace MNN

#endif
