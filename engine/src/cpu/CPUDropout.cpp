// Dropout at inference: a copy of the input, of any element type.
#include <cstring>

#include "cpu/CPUActivation.hpp"

namespace MNN {

namespace {

class CPUDropout : public Execution {
public:
    explicit CPUDropout(Backend* b) : Execution(b) {}

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* input = inputs[0];
        Tensor* output = outputs[0];
        size_t n = 0;
        // sameLayout gives the element count n and refuses outputs whose layout differs from the
        // input's.
        if (!CPUActivation::sameLayout(input, output, &n)) return COMPUTE_SIZE_ERROR;
        // In-place runs skip the copy; otherwise n elements are copied at the byte size of the
        // input's element type.
        if (input->host<void>() != output->host<void>())
            std::memcpy(output->host<void>(), input->host<void>(), n * input->getType().bytes());
        return NO_ERROR;
    }
};

class CPUDropoutCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op*,
                        Backend* backend) const override {
        // The op's parameters, including any drop ratio, are ignored: the output is always the
        // input.
        return new CPUDropout(backend);
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUDropoutCreator, OpType_Dropout);

} // namespace MNN
