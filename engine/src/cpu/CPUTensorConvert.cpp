// ConvertTensor on the CPU: layout conversion between NCHW, NHWC and NC4HW4.
#include "core/TensorUtils.hpp"
#include "cpu/CPUBackend.hpp"

namespace MNN {

class CPUTensorConvert : public Execution {
public:
    explicit CPUTensorConvert(Backend* backend) : Execution(backend) {}
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (!TensorUtils::convertLayout(inputs[0], outputs[0])) {
            return INPUT_DATA_ERROR;
        }
        return NO_ERROR;
    }
};

class CPUTensorConvertCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        if (inputs.size() != 1 || outputs.size() != 1 || op->main_as_TensorConvertInfo() == nullptr) {
            return nullptr;
        }
        return new CPUTensorConvert(backend);
    }
};

REGISTER_CPU_OP_CREATOR(CPUTensorConvertCreator, OpType_ConvertTensor);
} // namespace MNN
