// Cast between float, int32, uint8 and int8; out-of-range values saturate, NaN becomes 0.
#include <algorithm>

#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {

// Converts element by element through a double, which holds every supported source value exactly.
class CPUCast : public Execution {
public:
    explicit CPUCast(Backend* b) : Execution(b) {}

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        Tensor* out = outputs[0];
        // Packed inputs are walked over their raw stored elements, plain ones over the logical
        // count.
        const size_t n = TensorUtils::isC4(in) ? TensorUtils::getRawElements(in) : kernels::elementCount(in);
        // Both tensors must be packed or both plain and hold the same count, since element k of
        // the input goes to element k of the output.
        if ((TensorUtils::isC4(in) != TensorUtils::isC4(out)) ||
            (TensorUtils::isC4(out) ? TensorUtils::getRawElements(out) : kernels::elementCount(out)) != n) {
            return COMPUTE_SIZE_ERROR;
        }
        const auto ti = in->getType(), to = out->getType();
        // The type checks run on every element; an unsupported pair returns NOT_SUPPORT at element
        // 0, before anything is written.
        for (size_t k = 0; k < n; ++k) {
            double v;
            if (ti.code == halide_type_float && ti.bits == 32)
                v = in->host<float>()[k];
            else if (ti.code == halide_type_int && ti.bits == 32)
                v = in->host<int32_t>()[k];
            else if (ti.code == halide_type_uint && ti.bits == 8)
                v = in->host<uint8_t>()[k];
            else if (ti.code == halide_type_int && ti.bits == 8)
                v = in->host<int8_t>()[k];
            else
                return NOT_SUPPORT;
            // NaN becomes 0; other values clamp to [lo, hi] and then truncate in the integer cast,
            // so 300.7 to uint8 gives 255 and -3.5 to int8 gives -3.
            auto clampTo = [&](double lo, double hi) { return !(v == v) ? 0.0 : std::min(std::max(v, lo), hi); };
            if (to.code == halide_type_float && to.bits == 32)
                out->host<float>()[k] = (float)v;
            else if (to.code == halide_type_int && to.bits == 32)
                out->host<int32_t>()[k] = (int32_t)clampTo(-2147483648.0, 2147483647.0);
            else if (to.code == halide_type_uint && to.bits == 8)
                out->host<uint8_t>()[k] = (uint8_t)clampTo(0, 255);
            else if (to.code == halide_type_int && to.bits == 8)
                out->host<int8_t>()[k] = (int8_t)clampTo(-128, 127);
            else
                return NOT_SUPPORT;
        }
        return NO_ERROR;
    }
};

class CPUCastCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op*,
                        Backend* backend) const override {
        // No parameters to check, so creation always succeeds and type problems surface during the
        // run.
        return new CPUCast(backend);
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUCastCreator, OpType_Cast);

} // namespace MNN
