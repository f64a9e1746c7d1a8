// Reverse: reverses the order of the slices along the first dimension (32-bit elements).
#include <cstdio>
#include <cstring>

#include "core/Execution.hpp"
#include "core/TensorUtils.hpp"
#include "cpu/CPUBackend.hpp"

namespace MNN {

namespace {

class CPUReverse : public Execution {
public:
    CPUReverse(Backend* b, int axis) : Execution(b), mAxis(axis) {}

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // The execution reads element bits as uint32, so both tensors must hold 32-bit elements,
        // and the output needs room for every input element.
        if (inputs.empty() || outputs.empty()) return INVALID_VALUE;
        if (inputs[0]->getType().bits != 32 || outputs[0]->getType().bits != 32) return NOT_SUPPORT;
        if (TensorUtils::getRawElements(outputs[0]) < TensorUtils::getRawElements(inputs[0])) return INVALID_VALUE;
        return NO_ERROR;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* input = inputs[0];
        Tensor* output = outputs[0];
        const size_t total = TensorUtils::getRawElements(input);
        // A scalar, or a tensor with no elements, is copied unchanged; for an empty tensor the
        // copy is skipped.
        if (input->dimensions() == 0 || total == 0) {
            if (total > 0) std::memcpy(output->host<void>(), input->host<void>(), total * 4);
            return NO_ERROR;
        }
        const int n = input->length(0);
        if (n <= 0) return NO_ERROR;
        // s is the number of elements per slice along dimension 0. For shape [3, 2, 2], total is
        // 12 and s is 4, so slice 0 is written at offset 8 and slice 2 at offset 0.
        const size_t s = total / (size_t)n;
        const uint32_t* src = input->host<uint32_t>();
        uint32_t* dst = output->host<uint32_t>();
        for (int i = 0; i < n; ++i) {
            // Copying raw 32-bit patterns works for both float and int elements. memcpy requires
            // that the input and output buffers do not overlap.
            std::memcpy(dst + (size_t)(n - 1 - i) * s, src + (size_t)i * s, s * sizeof(uint32_t));
        }
        return NO_ERROR;
    }

private:
    [[maybe_unused]] int mAxis; // kept from the parameter table; only axis 0 is created
};

class CPUReverseCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        // Creation fails and returns nullptr when there is no parameter table, when the axis is
        // not 0, or when the input is not 32-bit; each case except an empty input list prints a
        // message.
        const auto param = op->main_as_ReverseParam();
        if (param == nullptr) {
            printf("Dont's has Parameters for OpType_Reverse\n");
            return nullptr;
        }
        const int axis = param->axis();
        if (axis != 0) {
            // Only the first dimension can be reversed.
            printf("Don't support axis = %d Reverse\n", axis);
            return nullptr;
        }
        // This check guards the inputs[0] access on the next line.
        if (inputs.empty()) return nullptr;
        const int bits = inputs[0]->getType().bits;
        if (bits != 32) {
            printf("Don't support %d bit's Reverse\n", bits);
            return nullptr;
        }
        return new CPUReverse(backend, axis);
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUReverseCreator, OpType_Reverse);

} // namespace MNN
