// Output shape of Interp for inputs that are not four-dimensional ([N, C, W] and [N, C, D, H, W]).
#ifndef MNN_SHAPE_SHAPEINTERPND_HPP
#define MNN_SHAPE_SHAPEINTERPND_HPP

#include <vector>

#include "MNN_generated.h"
#include <MNN/Tensor.hpp>

namespace MNN {

bool computeInterpNDSize(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs);

} // namespace MNN

#endif
