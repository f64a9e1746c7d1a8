// HS (hard swish) and ReLU6_CAFFE_MN (hard sigmoid) on float tensors of any layout.
#include <cstdio>

#include "core/Execution.hpp"
#include "core/TensorUtils.hpp"
#include "cpu/CPUBackend.hpp"
#include "cpu/CPUTensorHelpers.hpp"
#include "cpu/HardActivation.hpp"

namespace MNN {

namespace {

template <float (*F)(float)>
class CPUHardActivation : public Execution {
public:
    explicit CPUHardActivation(Backend* b) : Execution(b) {}

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (inputs.empty() || outputs.empty()) return INVALID_VALUE;
        const auto type = inputs[0]->getType();
        // Only 32-bit floats are accepted, and the output must have the same type.
        if (type.code != halide_type_float || type.bits != 32 || outputs[0]->getType() != type) {
            printf("Don't support %d bit's activation of type %d\n", (int)type.bits, (int)type.code);
            return NOT_SUPPORT;
        }
        // The output must hold at least as many raw elements as the input, since every input
        // element is written.
        if (TensorUtils::getRawElements(outputs[0]) < TensorUtils::getRawElements(inputs[0])) return INVALID_VALUE;
        return NO_ERROR;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* input = inputs[0];
        Tensor* output = outputs[0];
        const float* src = input->host<float>();
        float* dst = output->host<float>();
        if (src == nullptr || dst == nullptr) return INVALID_VALUE;
        const int n = (int)TensorUtils::getRawElements(input);
        // The work is split in groups of four elements across threads; the n % 4 remaining
        // elements are done after parallelFor. For example, n = 10 gives q = 2: the threads cover
        // elements 0 to 7 and the tail loop handles 8 and 9.
        const int q = n / 4;
        const auto cpu = static_cast<const CPUBackend*>(backend());
        const int T = cpu->threadNumber();
        cpu->parallelFor(T, [&](int t) {
            int begin, end;
            // quadSlice gives thread t its share of the q groups; a thread whose share is empty
            // returns at once.
            kernels::quadSlice(q, T, t, &begin, &end);
            if (end <= begin) return;
            for (size_t i = (size_t)begin * 4, e = (size_t)end * 4; i < e; ++i) dst[i] = F(src[i]);
        });
        for (int i = q * 4; i < n; ++i) dst[i] = F(src[i]);
        // The function was also applied to pad lanes, so they are set back to zero.
        kernels::zeroPadLanes(output);
        return NO_ERROR;
    }
};

template <float (*F)(float)>
class CPUHardActivationCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op*,
                        Backend* backend) const override {
        return new CPUHardActivation<F>(backend);
    }
};

using CPUHardSwishCreator = CPUHardActivationCreator<kernels::hardSwish>;
using CPUHardSigmoidCreator = CPUHardActivationCreator<kernels::hardSigmoid>;

} // namespace

// HS runs hard swish and ReLU6_CAFFE_MN runs hard sigmoid, each through the same template.
REGISTER_CPU_OP_CREATOR(CPUHardSwishCreator, OpType_HS);
REGISTER_CPU_OP_CREATOR(CPUHardSigmoidCreator, OpType_ReLU6_CAFFE_MN);

} // namespace MNN
