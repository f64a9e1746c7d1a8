// Padding: constant, reflect or symmetric borders around every axis.
#include <algorithm>
#include <cstring>

#include "compute/ChannelPad.hpp"
#include "compute/PadRuns.hpp"
#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {

class CPUPadding : public Execution {
public:
    CPUPadding(Backend* b, PadValueMode mode) : Execution(b), mMode(mode) {}

    // Reads the pads from inputs[1] as one (before, after) pair per axis and checks each output
    // length against them. For example, length 5 with pads 1 and 2 needs an output length of 8.
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        const int rank = in->dimensions();
        const Tensor* pads = inputs[1];
        // Only 4-byte elements are handled, and exactly two pad values per axis are required.
        if (in->getType().bytes() != 4 || pads->host<int32_t>() == nullptr || pads->elementSize() != rank * 2)
            return INPUT_DATA_ERROR;
        std::vector<int> dims(rank), before(rank), after(rank);
        for (int i = 0; i < rank; ++i) {
            dims[i] = in->length(i);
            before[i] = pads->host<int32_t>()[2 * i];
            after[i] = pads->host<int32_t>()[2 * i + 1];
            if (outputs[0]->length(i) != in->length(i) + before[i] + after[i]) return COMPUTE_SIZE_ERROR;
        }
        // Any mode other than reflect or symmetric is planned as constant.
        const auto mode = mMode == PadValueMode_REFLECT     ? compute::PadMode::Reflect
                          : mMode == PadValueMode_SYMMETRIC ? compute::PadMode::Symmetric
                                                            : compute::PadMode::Constant;
        // Mirrored modes need enough source to mirror.
        if (!mRuns.plan(dims, before, after, mode)) return INPUT_DATA_ERROR;
        // Constant channels added to a packed 4-D float tensor: block copies, no layout round trip.
        const Tensor* out = outputs[0];
        // The channel fast path needs rank 4, constant mode, float32 data and the packed layout on
        // both sides.
        mChannels = rank == 4 && mMode == PadValueMode_CONSTANT && kernels::isFloat32(in) && TensorUtils::isC4(in) &&
                    TensorUtils::isC4(out);
        // Padding on any axis other than 1 turns the fast path off.
        for (int i = 0; i < rank && mChannels; ++i)
            if (i != 1 && out->length(i) != in->length(i)) mChannels = false;
        // These are the geometry fields that onExecute copies into each run of
        // compute::ChannelPad.
        if (mChannels) {
            mPad.batch = in->length(0);
            mPad.inChannels = in->length(1);
            mPad.outChannels = out->length(1);
            mPad.before = before[1];
            mPad.plane = (size_t)in->length(2) * in->length(3);
        }
        return NO_ERROR;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        Tensor* out = outputs[0];
        const size_t n = kernels::elementCount(out);
        if (n == 0) return NO_ERROR;
        // A pad value is used only in constant mode, and only when a third input holds at least
        // one float. Otherwise the fill is 0.
        const bool valueGiven = inputs.size() >= 3 && inputs[2]->host<float>() != nullptr &&
                                inputs[2]->elementSize() >= 1 && mMode == PadValueMode_CONSTANT;
        const int most = kernels::threadsOf(backend());
        if (mChannels) {
            // Works on a local copy, so the pad value chosen for this run never changes mPad.
            compute::ChannelPad pad = mPad;
            pad.value = valueGiven ? inputs[2]->host<float>()[0] : 0.0f;
            const size_t items = pad.items();
            const int threads = kernels::threadsForWork(most, items, items * pad.plane * 4, 16384);
            // Work is split into contiguous ranges of per items, clamped by std::min. For example,
            // 10 items on 4 threads gives per 3 and the ranges [0,3), [3,6), [6,9) and [9,10).
            const size_t per = (items + threads - 1) / threads;
            const float* src = in->host<float>();
            float* dst = out->host<float>();
            kernels::runnerOf(backend())(threads, [&](int t) {
                pad.run(src, dst, std::min(items, (size_t)t * per), std::min(items, (size_t)(t + 1) * per));
            });
            return NO_ERROR;
        }
        uint32_t fill = 0;
        // The fill is the raw 32-bit pattern of the given float, since the general path copies
        // 4-byte words without interpreting them.
        if (valueGiven) std::memcpy(&fill, inputs[2]->host<void>(), sizeof(fill));
        // Row-major data in place; packed tensors go through plain copies.
        const bool packedIn = TensorUtils::isC4(in), packedOut = TensorUtils::isC4(out);
        const uint32_t* src = in->host<uint32_t>();
        // Packed input is first read into mIn in logical row-major order.
        if (packedIn) {
            mIn.resize(kernels::elementCount(in));
            kernels::readLogical(in, mIn.data(), backend());
            src = mIn.data();
        }
        uint32_t* dst = out->host<uint32_t>();
        // Packed output is staged in mRes and is only written to the tensor after all ranges
        // finish.
        if (packedOut) {
            mRes.resize(n);
            dst = mRes.data();
        }
        const size_t items = mRuns.items();
        const int threads = kernels::threadsForWork(most, items, n * 4, 16384);
        const size_t per = (items + threads - 1) / threads;
        kernels::runnerOf(backend())(threads, [&](int t) {
            mRuns.run(src, dst, fill, std::min(items, (size_t)t * per), std::min(items, (size_t)(t + 1) * per));
        });
        if (packedOut) kernels::writeLogical(mRes.data(), out, backend());
        return NO_ERROR;
    }

private:
    PadValueMode mMode;
    bool mChannels = false;
    compute::ChannelPad mPad;
    compute::PadRuns mRuns;
    std::vector<uint32_t> mIn, mRes;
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
