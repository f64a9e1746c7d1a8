// Sigmoid: 1 / (1 + e^-x).
#include "compute/Elementwise.hpp"
#include "cpu/CPUActivation.hpp"

namespace MNN {

namespace {

// Element-wise sigmoid: the float loop is compute::sigmoidFloats, and this class only plugs it
// into CPUActivation's apply hook.
class CPUSigmoid : public CPUActivation {
public:
    using CPUActivation::CPUActivation;

protected:
    bool apply(const float* src, float* dst, size_t n) const override {
        compute::sigmoidFloats(src, dst, n);
        // Never reports failure; the result is true for any n.
        return true;
    }
};

class CPUSigmoidCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op*,
                        Backend* backend) const override {
        // The op's parameters are not read, so every Sigmoid op gets the same execution.
        return new CPUSigmoid(backend);
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUSigmoidCreator, OpType_Sigmoid);

} // namespace MNN
