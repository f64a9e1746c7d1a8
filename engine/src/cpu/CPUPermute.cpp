// Permute and Transpose: reorder the axes (row-major element order over each shape).
#include <cstring>

#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {

class CPUPermute : public Execution {
public:
    CPUPermute(Backend* b, std::vector<int> perm) : Execution(b), mPerm(std::move(perm)) {}

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        const int rank = in->dimensions();
        if (inputs.size() >= 2) {
            const Tensor* p = inputs[1];
            if (p->host<int32_t>() == nullptr || p->elementSize() != rank) return INPUT_DATA_ERROR;
            mPerm.assign(p->host<int32_t>(), p->host<int32_t>() + rank);
        }
        if ((int)mPerm.size() != rank) return INPUT_DATA_ERROR;
        for (int& p : mPerm) {
            if (p < 0) p += rank;
            if (p < 0 || p >= rank) return INPUT_DATA_ERROR;
        }
        if ((TensorUtils::isC4(in) || TensorUtils::isC4(outputs[0])) && in->getType().bytes() != 4) return NOT_SUPPORT;
        return NO_ERROR;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        Tensor* out = outputs[0];
        const int rank = in->dimensions();
        const size_t n = kernels::elementCount(out);
        const size_t elem = in->getType().bytes();
        if (n == 0) return NO_ERROR;
        const uint8_t* src = kernels::plainOf(in, mIn);
        kernels::PlainOut po{out, &mOut};
        uint8_t* dst = po.ptr();
        // Input stride of each output axis.
        std::vector<size_t> inStride(rank + 1, 1), step(rank);
        for (int i = rank - 1; i >= 0; --i) inStride[i] = inStride[i + 1] * (size_t)in->length(i);
        for (int i = 0; i < rank; ++i) step[i] = inStride[mPerm[i] + 1];
        std::vector<int> idx(rank, 0);
        size_t off = 0;
        for (size_t k = 0; k < n; ++k) {
            std::memcpy(dst + k * elem, src + off * elem, elem);
            for (int i = rank - 1; i >= 0; --i) {
                if (++idx[i] < out->length(i)) {
                    off += step[i];
                    break;
                }
                off -= step[i] * (size_t)(out->length(i) - 1);
                idx[i] = 0;
            }
        }
        po.commit();
        return NO_ERROR;
    }

private:
    std::vector<int> mPerm;
    std::vector<float> mIn, mOut;
};

class CPUPermuteCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        std::vector<int> perm;
        if (op->type() == OpType_Permute) {
            const auto p = op->main_as_Permute();
            if (p == nullptr || p->dims() == nullptr) return nullptr;
            perm.assign(p->dims()->begin(), p->dims()->end());
        }
        return new CPUPermute(backend, std::move(perm));
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUPermuteCreator, OpType_Permute);
REGISTER_CPU_OP_CREATOR(CPUPermuteCreator, OpType_Transpose);

} // namespace MNN
