// Element-wise float activations. Input and output share shape and layout (the default shape
// rule), so the raw buffers line up.
#ifndef MNN_CPU_CPUACTIVATION_HPP
#define MNN_CPU_CPUACTIVATION_HPP

#include <algorithm>
#include <atomic>

#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

class CPUActivation : public Execution {
public:
    explicit CPUActivation(Backend* b) : Execution(b) {}

    // False unless input and output share layout and element count; *n: raw elements to compute.
    static bool sameLayout(const Tensor* input, const Tensor* output, size_t* n) {
        if (TensorUtils::getFormat(input) != TensorUtils::getFormat(output) ||
            input->elementSize() != output->elementSize()) {
            return false;
        }
        *n = std::min(TensorUtils::getRawElements(input), TensorUtils::getRawElements(output));
        return true;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* input = inputs[0];
        Tensor* output = outputs[0];
        size_t n = 0;
        if (!sameLayout(input, output, &n)) return COMPUTE_SIZE_ERROR;
        if (!kernels::isFloat32(input)) return onOtherType(input, output, n);
        const float* src = input->host<float>();
        float* dst = output->host<float>();
        std::atomic<bool> ok(true);
        kernels::parallelRange(backend(), n, [&](size_t b, size_t e) {
            if (!apply(src + b, dst + b, e - b)) ok.store(false);
        });
        kernels::zeroPadLanes(output);
        return ok.load() ? NO_ERROR : NOT_SUPPORT;
    }

protected:
    // dst[i] = f(src[i]) for n floats; false when the operation is not supported.
    virtual bool apply(const float* src, float* dst, size_t n) const = 0;
    // The first n elements of an input that is not float32.
    virtual ErrorCode onOtherType(const Tensor* /*input*/, Tensor* /*output*/, size_t /*n*/) { return NOT_SUPPORT; }
};

} // namespace MNN

#endif
