// Padding: constant, reflect or symmetric borders around every axis.
#include <algorithm>

#include "compute/ChannelPad.hpp"
#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {

class CPUPadding : public Execution {
public:
    CPUPadding(Backend* b, PadValueMode mode) : Execution(b), mMode(mode) {}

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        const int rank = in->dimensions();
        const Tensor* pads = inputs[1];
        if (in->getType().bytes() != 4 || pads->host<int32_t>() == nullptr || pads->elementSize() != rank * 2)
            return INPUT_DATA_ERROR;
        mBefore.resize(rank);
        for (int i = 0; i < rank; ++i) {
            mBefore[i] = pads->host<int32_t>()[2 * i];
            const int after = pads->host<int32_t>()[2 * i + 1];
            if (outputs[0]->length(i) != in->length(i) + mBefore[i] + after) return COMPUTE_SIZE_ERROR;
            // Mirrored modes need enough source to mirror.
            const int limit = mMode == PadValueMode_REFLECT ? in->length(i) - 1 : in->length(i);
            if (mMode != PadValueMode_CONSTANT && (mBefore[i] > limit || after > limit)) return INPUT_DATA_ERROR;
        }
        // Constant channels added to a packed 4-D float tensor: block copies, no layout round trip.
        const Tensor* out = outputs[0];
        mChannels = rank == 4 && mMode == PadValueMode_CONSTANT && kernels::isFloat32(in) && TensorUtils::isC4(in) &&
                    TensorUtils::isC4(out);
        for (int i = 0; i < rank && mChannels; ++i)
            if (i != 1 && out->length(i) != in->length(i)) mChannels = false;
        if (mChannels) {
            mPad.batch = in->length(0);
            mPad.inChannels = in->length(1);
            mPad.outChannels = out->length(1);
            mPad.before = mBefore[1];
            mPad.plane = (size_t)in->length(2) * in->length(3);
        }
        return NO_ERROR;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        Tensor* out = outputs[0];
        const int rank = in->dimensions();
        const size_t n = kernels::elementCount(out);
        if (n == 0) return NO_ERROR;
        const bool valueGiven = inputs.size() >= 3 && inputs[2]->host<float>() != nullptr &&
                                inputs[2]->elementSize() >= 1 && mMode == PadValueMode_CONSTANT;
        if (mChannels) {
            compute::ChannelPad pad = mPad;
            pad.value = valueGiven ? inputs[2]->host<float>()[0] : 0.0f;
            const size_t items = pad.items();
            const int threads =
                kernels::threadsForWork(kernels::threadsOf(backend()), items, items * pad.plane * 4, 16384);
            const size_t per = (items + threads - 1) / threads;
            const float* src = in->host<float>();
            float* dst = out->host<float>();
            kernels::runnerOf(backend())(threads, [&](int t) {
                pad.run(src, dst, std::min(items, (size_t)t * per), std::min(items, (size_t)(t + 1) * per));
            });
            return NO_ERROR;
        }
        mIn.resize(kernels::elementCount(in));
        kernels::readLogical(in, mIn.data());
        mRes.assign(n, 0.0f);
        if (valueGiven) {
            const float v = inputs[2]->host<float>()[0];
            std::fill(mRes.begin(), mRes.end(), v);
        }
        std::vector<size_t> stride(rank + 1, 1);
        for (int i = rank - 1; i >= 0; --i) stride[i] = stride[i + 1] * (size_t)in->length(i);
        std::vector<int> idx(rank, 0);
        for (size_t k = 0; k < n; ++k) {
            size_t off = 0;
            bool inside = true;
            for (int i = 0; i < rank && inside; ++i) {
                int s = idx[i] - mBefore[i];
                const int len = in->length(i);
                if (s < 0 || s >= len) {
                    if (mMode == PadValueMode_CONSTANT) {
                        inside = false;
                        break;
                    }
                    if (mMode == PadValueMode_REFLECT)
                        s = s < 0 ? -s : 2 * (len - 1) - s;
                    else
                        s = s < 0 ? -s - 1 : 2 * len - 1 - s;
                }
                off += (size_t)s * stride[i + 1];
            }
            if (inside) mRes[k] = mIn[off];
            for (int i = rank - 1; i >= 0; --i) {
                if (++idx[i] < out->length(i)) break;
                idx[i] = 0;
            }
        }
        kernels::writeLogical(mRes.data(), out);
        return NO_ERROR;
    }

private:
    PadValueMode mMode;
    std::vector<int> mBefore;
    bool mChannels = false;
    compute::ChannelPad mPad;
    std::vector<float> mIn, mRes;
};

class CPUPaddingCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        const auto p = op->main_as_PadParam();
        return new CPUPadding(backend, p != nullptr ? p->mode() : PadValueMode_CONSTANT);
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUPaddingCreator, OpType_Padding);

} // namespace MNN
