// TanH.
#include "compute/Elementwise.hpp"
#include "cpu/CPUActivation.hpp"

namespace MNN {

namespace {

class CPUTanH : public CPUActivation {
public:
    using CPUActivation::CPUActivation;

protected:
    // Never reports failure; the result is true for any n.
    bool apply(const float* src, float* dst, size_t n) const override {
        compute::tanhFloats(src, dst, n);
        return true;
    }
};

class CPUTanHCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op*,
                        Backend* backend) const override {
        // The op's parameters are not read, so every TanH op gets the same execution.
        return new CPUTanH(backend);
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUTanHCreator, OpType_TanH);

} // namespace MNN
