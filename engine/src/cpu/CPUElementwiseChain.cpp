// A chain of element-wise float steps in one pass over blocks of the shared layout: the steps'
// intermediate values stay in a small buffer per thread, only the last output is written.
#include <algorithm>
#include <vector>

#include "compute/Elementwise.hpp"
#include "core/Execution.hpp"
#include "cpu/CPUBackend.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {
constexpr size_t kBlock = 512; // floats per step and block: the chain's values stay in cache
}

ErrorCode CPUBackend::onRunElementwise(const std::vector<ElementwiseStep>& steps) const {
    if (steps.empty()) return NOT_SUPPORT;
    Tensor* out = steps.back().out;
    const size_t n = TensorUtils::getRawElements(out);
    const int count = (int)steps.size();
    // Where each step reads an operand: -1 from its tensor, else the step that wrote it.
    std::vector<int> fromA(count, -1), fromB(count, -1);
    for (int s = 0; s < count; ++s)
        for (int p = 0; p < s; ++p) {
            if (steps[s].a == steps[p].out) fromA[s] = p;
            if (steps[s].b != nullptr && steps[s].b == steps[p].out) fromB[s] = p;
        }
    const size_t blocks = (n + kBlock - 1) / kBlock;
    const int threads = kernels::threadsForWork(threadNumber(), blocks, n * count, 4096);
    const size_t per = (blocks + threads - 1) / threads;
    parallelFor(threads, [&](int t) {
        std::vector<float> local((size_t)count * kBlock);
        const size_t b1 = std::min(blocks, (size_t)(t + 1) * per);
        for (size_t blk = (size_t)t * per; blk < b1; ++blk) {
            const size_t begin = blk * kBlock, len = std::min(kBlock, n - begin);
            auto operand = [&](const Tensor* x, int from, bool* one, float* value) -> const float* {
                *one = false;
                if (from >= 0) return local.data() + (size_t)from * kBlock;
                if (kernels::elementCount(x) == 1) {
                    *one = true;
                    *value = x->host<float>()[0];
                    return nullptr;
                }
                return x->host<float>() + begin;
            };
            for (int s = 0; s < count; ++s) {
                const ElementwiseStep& st = steps[s];
                float* dst = s + 1 == count ? out->host<float>() + begin : local.data() + (size_t)s * kBlock;
                bool oneA, oneB = false;
                float va = 0.0f, vb = 0.0f;
                const float* pa = operand(st.a, fromA[s], &oneA, &va);
                if (st.clamp) {
                    // A one-value input is not chained (the steps share the output's size).
                    compute::clampFloats(pa, dst, len, st.lo, st.hi);
                    continue;
                }
                const float* pb = operand(st.b, fromB[s], &oneB, &vb);
                const auto op = (compute::Arith)st.op;
                if (oneB) {
                    compute::arithScalar(op, pa, vb, false, dst, len);
                } else if (oneA) {
                    compute::arithScalar(op, pb, va, true, dst, len);
                } else {
                    compute::arithFull(op, pa, pb, dst, len);
                }
            }
        }
    });
    kernels::zeroPadLanes(out);
    return NO_ERROR;
}

} // namespace MNN
