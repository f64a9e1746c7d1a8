// Reshape, Flatten, Squeeze, Unsqueeze and ExpandDims: a copy in row-major element order.
#include <cstring>

#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {

// NCHW <-> NHWC for a 4-D row-major buffer of 4-byte elements.
void nchwToNhwc(const float* s, float* d, int n, int c, int hw) {
    // This maps source index (b, k, p) to destination index (b, p, k). With n = 1, c = 2 and hw =
    // 3, the element at s[3] (k = 1, p = 0) lands in d[1].
    for (int b = 0; b < n; ++b)
        for (int p = 0; p < hw; ++p)
            for (int k = 0; k < c; ++k) d[((size_t)b * hw + p) * c + k] = s[((size_t)b * c + k) * hw + p];
}
// This is the inverse mapping of nchwToNhwc, so applying both in turn returns the original buffer.
void nhwcToNchw(const float* s, float* d, int n, int c, int hw) {
    for (int b = 0; b < n; ++b)
        for (int k = 0; k < c; ++k)
            for (int p = 0; p < hw; ++p) d[((size_t)b * c + k) * hw + p] = s[((size_t)b * hw + p) * c + k];
}

class CPUReshape : public Execution {
public:
    // nhwcOrder: for packed 4-D tensors, the element order of the reshape is N, H, W, C.
    CPUReshape(Backend* b, bool nhwcOrder) : Execution(b), mNhwc(nhwcOrder) {}

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        const Tensor* out = outputs[0];
        // A reshape keeps the element width and the element count. Packed layouts go through the
        // float scratch buffers, so they are accepted only for 4-byte elements.
        if (in->getType().bytes() != out->getType().bytes() ||
            kernels::elementCount(in) != kernels::elementCount(out)) {
            return COMPUTE_SIZE_ERROR;
        }
        if ((TensorUtils::isC4(in) || TensorUtils::isC4(out)) && in->getType().bytes() != 4) return NOT_SUPPORT;
        return NO_ERROR;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        Tensor* out = outputs[0];
        const size_t n = kernels::elementCount(in);
        // An empty tensor has nothing to copy.
        if (n == 0) return NO_ERROR;
        if (!TensorUtils::isC4(in) && !TensorUtils::isC4(out)) {
            // When neither side is packed, both buffers are already in row-major order, so a byte
            // move suffices. memmove tolerates overlap, and the copy is skipped when both tensors
            // share storage.
            if (in->host<void>() != out->host<void>())
                std::memmove(out->host<void>(), in->host<void>(), n * in->getType().bytes());
            return NO_ERROR;
        }
        // The scratch buffers persist across runs and are resized to the current element count.
        mBuf.resize(n);
        mTmp.resize(n);
        kernels::readLogical(in, mBuf.data(), backend());
        // For an NHWC-ordered reshape, a packed 4-D input is reordered from N, C, H·W to N, H·W, C
        // before it is reinterpreted. The swap leaves the result in mBuf.
        if (mNhwc && TensorUtils::isC4(in) && in->dimensions() == 4) {
            nchwToNhwc(mBuf.data(), mTmp.data(), in->length(0), in->length(1), in->length(2) * in->length(3));
            mBuf.swap(mTmp);
        }
        if (mNhwc && TensorUtils::isC4(out) && out->dimensions() == 4) {
            // On the output side, the flat data is read as N, H·W, C of the output shape and
            // converted back to N, C, H·W before it is written packed.
            nhwcToNchw(mBuf.data(), mTmp.data(), out->length(0), out->length(1), out->length(2) * out->length(3));
            mBuf.swap(mTmp);
        }
        kernels::writeLogical(mBuf.data(), out, backend());
        return NO_ERROR;
    }

private:
    bool mNhwc;
    std::vector<float> mBuf, mTmp;
};

class CPUReshapeCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        bool nhwc = false;
        // Only a Reshape op can select NHWC order; the other registered op types always use the
        // default order.
        if (op->type() == OpType_Reshape && op->main_as_Reshape() != nullptr) {
            nhwc = op->main_as_Reshape()->dimType() == MNN_DATA_FORMAT_NHWC;
        }
        return new CPUReshape(backend, nhwc);
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUReshapeCreator, OpType_Reshape);
// One creator serves all five op types, because each of them is a copy in row-major element order.
REGISTER_CPU_OP_CREATOR(CPUReshapeCreator, OpType_Flatten);
REGISTER_CPU_OP_CREATOR(CPUReshapeCreator, OpType_Squeeze);
REGISTER_CPU_OP_CREATOR(CPUReshapeCreator, OpType_Unsqueeze);
REGISTER_CPU_OP_CREATOR(CPUReshapeCreator, OpType_ExpandDims);

} // namespace MNN
