// ConvertTensor on the CPU: layout conversion between NCHW, NHWC and NC4HW4.
#include <cstdint>

#include "core/TensorUtils.hpp"
#include "cpu/CPUBackend.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

class CPUTensorConvert : public Execution {
public:
    explicit CPUTensorConvert(Backend* backend) : Execution(backend) {}
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        mPacked = TensorUtils::planPackedConversion(inputs[0], outputs[0], &mPlan);
        return NO_ERROR;
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* source = inputs[0];
        Tensor* dest = outputs[0];
        if (mPacked && source->buffer().host != nullptr && dest->buffer().host != nullptr) {
            kernels::runPackedConversion(backend(), mPlan, source->host<uint32_t>(), dest->host<uint32_t>());
            return NO_ERROR;
        }
        if (!TensorUtils::convertLayout(source, dest)) {
            return INPUT_DATA_ERROR;
        }
        return NO_ERROR;
    }

private:
    // The common case of a network's layout changes, decided at resize: 4-byte elements of one shape
    // between NC4HW4 and NCHW or 4-D NHWC, ranges of channel blocks over the backend's threads.
    bool mPacked = false;
    PackedConversion mPlan;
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
