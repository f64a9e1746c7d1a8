// StridedSlice planning (TensorFlow semantics with begin/end/ellipsis/new-axis/shrink masks),
// shared by the shape rule and the execution.
#ifndef MNN_SHAPE_STRIDEDSLICEUTILS_HPP
#define MNN_SHAPE_STRIDEDSLICEUTILS_HPP

#include <MNN/Tensor.hpp>

#include <algorithm>
#include <vector>

#include "MNN_generated.h"

namespace MNN {
namespace stridedslice {

// Plan holds begin, step and count for each input axis, which the execution uses. It also holds
// outShape for each output axis, which includes new axes and leaves out shrunk ones.
struct Plan {
    // Per input axis: first index, step and count.
    std::vector<int> begin, step, count;
    std::vector<int> outShape;
};

struct Masks {
    int begin = 0, end = 0, ellipsis = 0, newAxis = 0, shrink = 0;
    // Copies the five bit masks. A null parameter leaves all of them zero, which means plain
    // per-axis slicing.
    static Masks of(const StridedSliceParam* p) {
        Masks m;
        if (p != nullptr) {
            m.begin = p->beginMask();
            m.end = p->endMask();
            m.ellipsis = p->ellipsisMask();
            m.newAxis = p->newAxisMask();
            m.shrink = p->shrinkAxisMask();
        }
        return m;
    }
};

// Bit i of each mask applies to spec entry i. The entries are read from the begin, end and
// optional stride vectors, which must be non-null and share the same length n.
inline bool build(const std::vector<int>& inShape, const Tensor* beginT, const Tensor* endT, const Tensor* strideT,
                  const Masks& masks, Plan* plan) {
    const int rank = (int)inShape.size();
    const int n = beginT->elementSize();
    // n is capped at 32 because each mask holds one bit per entry in an int.
    if (beginT->host<int32_t>() == nullptr || endT->host<int32_t>() == nullptr ||
        (strideT != nullptr && strideT->host<int32_t>() == nullptr) || endT->elementSize() != n ||
        (strideT != nullptr && strideT->elementSize() != n) || n > 32)
        return false;
    const int32_t* b = beginT->host<int32_t>();
    const int32_t* e = endT->host<int32_t>();
    const int32_t* s = strideT != nullptr ? strideT->host<int32_t>() : nullptr;
    const int beginMask = masks.begin;
    const int endMask = masks.end;
    const int ellipsisMask = masks.ellipsis;
    const int newAxisMask = masks.newAxis;
    const int shrinkMask = masks.shrink;
    // Axes consumed by the spec entries that are not new axes or the ellipsis.
    int consumed = 0;
    bool hasEllipsis = false;
    // A second ellipsis fails. New-axis entries consume no input axis.
    for (int i = 0; i < n; ++i) {
        if (((unsigned)ellipsisMask >> i) & 1u) {
            if (hasEllipsis) return false;
            hasEllipsis = true;
        } else if (!(((unsigned)newAxisMask >> i) & 1u)) {
            ++consumed;
        }
    }
    // A spec that names more input axes than exist fails.
    if (consumed > rank) return false;
    // Axes that no entry names default to the whole axis: begin 0, step 1 and the full count.
    plan->begin.assign(rank, 0);
    plan->step.assign(rank, 1);
    plan->count.assign(rank, 0);
    for (int a = 0; a < rank; ++a) plan->count[a] = inShape[a];
    plan->outShape.clear();
    int axis = 0;
    auto fullAxis = [&](int a) { plan->outShape.push_back(inShape[a]); };
    for (int i = 0; i < n; ++i) {
        if (((unsigned)ellipsisMask >> i) & 1u) {
            // The ellipsis covers the axes no other entry names.
            const int cover = rank - consumed;
            for (int k = 0; k < cover; ++k) fullAxis(axis++);
            continue;
        }
        if (((unsigned)newAxisMask >> i) & 1u) {
            // A new axis adds extent 1 to the output without moving to the next input axis.
            plan->outShape.push_back(1);
            continue;
        }
        if (axis >= rank) return false;
        const int dim = inShape[axis];
        const long stride = s != nullptr ? s[i] : 1;
        if (stride == 0) return false;
        // Shrink picks a single index, wrapped once. The axis keeps count 1 in the plan but adds
        // nothing to outShape.
        if (((unsigned)shrinkMask >> i) & 1u) {
            long idx = b[i];
            if (idx < 0) idx += dim;
            if (idx < 0 || idx >= dim) return false;
            plan->begin[axis] = (int)idx;
            plan->step[axis] = 1;
            plan->count[axis] = 1;
            ++axis;
            continue;
        }
        long lo, hi;
        // With a positive stride, negative ends wrap once and both ends are then clamped to [0,
        // dim].
        if (stride > 0) {
            lo = (((unsigned)beginMask >> i) & 1u) ? 0 : b[i];
            hi = (((unsigned)endMask >> i) & 1u) ? dim : e[i];
            if (lo < 0) lo += dim;
            if (hi < 0) hi += dim;
            lo = std::min<long>(std::max<long>(lo, 0), dim);
            hi = std::min<long>(std::max<long>(hi, 0), dim);
        } else {
            // With a negative stride, both ends are clamped to [-1, dim-1]. An end of -1 set by
            // the end mask means past index 0 and is not wrapped, while an explicit negative end
            // is wrapped.
            lo = (((unsigned)beginMask >> i) & 1u) ? dim - 1 : b[i];
            hi = (((unsigned)endMask >> i) & 1u) ? -1 : e[i];
            if (lo < 0) lo += dim;
            if (!(((unsigned)endMask >> i) & 1u) && hi < 0) hi += dim;
            lo = std::min<long>(std::max<long>(lo, -1), dim - 1);
            hi = std::min<long>(std::max<long>(hi, -1), dim - 1);
        }
        // The count is the distance divided by the stride, rounded up. Example: dim 10, begin 2,
        // end 8 and stride 3 give (6+2)/3 = 2 elements, at indices 2 and 5. Dim 5 with both masks
        // and stride -1 gives 5 elements, from index 4 down.
        long cnt = stride > 0 ? (hi - lo + stride - 1) / stride : (lo - hi + (-stride) - 1) / (-stride);
        if (cnt < 0) cnt = 0;
        // Empty ranges get begin 0.
        plan->begin[axis] = cnt > 0 ? (int)lo : 0;
        // Strides beyond ±2^30 fail before they are narrowed to int.
        if (stride < -(1L << 30) || stride > (1L << 30)) return false;
        plan->step[axis] = (int)stride;
        plan->count[axis] = (int)cnt;
        plan->outShape.push_back((int)cnt);
        ++axis;
    }
    while (axis < rank) fullAxis(axis++);
    // The output rank, which new axes can raise, must fit within the tensor limit.
    return plan->outShape.size() <= MNN_MAX_TENSOR_DIM;
}

} // namespace stridedslice
} // namespace MNN

#endif
