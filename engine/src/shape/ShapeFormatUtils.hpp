// Layout of a shape rule's output.
#ifndef MNN_SHAPE_SHAPEFORMATUTILS_HPP
#define MNN_SHAPE_SHAPEFORMATUTILS_HPP

#include "core/TensorUtils.hpp"

namespace MNN {
namespace shapeformat {

// The input's layout, but packed only for 4-D results; other ranks are plain.
inline MNN_DATA_FORMAT packedFor4D(const Tensor* input, size_t outRank) {
    MNN_DATA_FORMAT fmt = TensorUtils::getFormat(input);
    if (fmt == MNN_DATA_FORMAT_NC4HW4 && outRank != 4) return MNN_DATA_FORMAT_NCHW;
    return fmt;
}

} // namespace shapeformat
} // namespace MNN

#endif
