// ReLU (with a slope for negatives), ReLU6 (clamp to [min, max]) and PReLU (a slope per channel).
#include <algorithm>
#include <cstdio>

#include "compute/Convolution.hpp"
#include "compute/Elementwise.hpp"
#include "cpu/CPUActivation.hpp"

namespace MNN {

namespace {

// Leaky ReLU: positive inputs pass through unchanged and every other input is multiplied by
// mSlope. A slope of 0 gives plain ReLU; with slope 0.1, an input of -2 becomes -0.2.
class CPURelu : public CPUActivation {
public:
    CPURelu(Backend* b, float slope) : CPUActivation(b), mSlope(slope) {}

protected:
    bool apply(const float* src, float* dst, size_t n) const override {
        const float a = mSlope;
        // Zero fails the strict > test and takes the slope branch, which still gives 0 for a
        // finite slope. NaN also takes that branch and stays NaN.
        for (size_t i = 0; i < n; ++i) dst[i] = src[i] > 0.0f ? src[i] : src[i] * a;
        return true;
    }

private:
    float mSlope;
};

// Clamps every element to [mMin, mMax]; the creator below defaults these bounds to 0 and 6.
class CPURelu6 : public CPUActivation {
public:
    CPURelu6(Backend* b, float lo, float hi) : CPUActivation(b), mMin(lo), mMax(hi) {}

protected:
    bool apply(const float* src, float* dst, size_t n) const override {
        // The bounds are passed on unchanged; nothing here checks that mMin <= mMax.
        compute::clampFloats(src, dst, n, mMin, mMax);
        return true;
    }

private:
    float mMin, mMax;
};

// Per-channel slope; the channel of an element depends on the layout.
class CPUPRelu : public Execution {
public:
    CPUPRelu(Backend* b, std::vector<float> slope) : Execution(b), mSlope(std::move(slope)) {}

    // Each element is scaled by the slope of its own channel, so the three branches below differ
    // only in how a flat index maps to a channel.
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* input = inputs[0];
        Tensor* output = outputs[0];
        // The index math below assumes that input and output share one float32 layout, so any
        // other case returns NOT_SUPPORT.
        if (!kernels::isFloat32(input) || TensorUtils::getFormat(input) != TensorUtils::getFormat(output))
            return NOT_SUPPORT;
        const TensorLayout l = TensorUtils::layout(input);
        // A single slope is broadcast to every channel; otherwise there must be at least one slope
        // per channel. With 4 channels, 3 slopes are rejected, and with 5 slopes the extra one is
        // ignored.
        if (mSlope.size() != 1 && (int)mSlope.size() < l.channel) {
            printf("PReLU: %zu slopes for %d channels\n", mSlope.size(), l.channel);
            return INPUT_DATA_ERROR;
        }
        const float* src = input->host<float>();
        float* dst = output->host<float>();
        auto slopeOf = [&](int c) { return mSlope.size() == 1 ? mSlope[0] : mSlope[c]; };
        const MNN_DATA_FORMAT fmt = TensorUtils::getFormat(input);
        const size_t area = (size_t)l.area;
        if (fmt == MNN_DATA_FORMAT_NC4HW4) {
            // Slices run over the packed positions, so a few channels still spread over every thread.
            const int cb = divUp(l.channel, 4);
            // Packed data is batch × ceil(C/4) planes, each holding area positions of 4 floats.
            // With batch 1, C 6 and area 10, cb is 2 and there are 20 positions.
            const size_t positions = (size_t)l.batch * cb * area;
            kernels::parallelRange(backend(), positions, [&](size_t b, size_t e) {
                for (size_t i = b; i < e;) {
                    const size_t block = i / area;
                    // Each chunk stops at the end of its plane or of the thread's range, whichever
                    // comes first, so one set of four slopes covers the whole chunk. With area 10,
                    // the range [7, 23) splits into [7, 10), [10, 20) and [20, 23).
                    const size_t end = std::min(e, (block + 1) * area);
                    // Planes are stored batch-major, with block = batch * cb + z, so the remainder
                    // gives the channel block.
                    const int z = (int)(block % (size_t)cb);
                    float s4[4];
                    // Padding lanes past the last channel get slope 0. With C = 6 and z = 1, lanes
                    // 6 and 7 use 0.
                    for (int j = 0; j < 4; ++j) s4[j] = (z * 4 + j) < l.channel ? slopeOf(z * 4 + j) : 0.0f;
                    // Each position holds 4 floats, so the float offset is i * 4, and the call is
                    // given end - i positions.
                    compute::applySlopes(src + i * 4, dst + i * 4, end - i, s4);
                    i = end;
                }
            });
        } else if (fmt == MNN_DATA_FORMAT_NHWC && input->dimensions() == 4) {
            // In NHWC the channel varies fastest, so the data is batch·area rows of channel
            // values.
            const size_t n = (size_t)l.batch * area;
            for (size_t i = 0; i < n; ++i)
                for (int c = 0; c < l.channel; ++c) {
                    const float v = src[i * l.channel + c];
                    dst[i * l.channel + c] = v > 0.0f ? v : v * slopeOf(c);
                }
        } else {
            // In the planar order, each (batch, channel) plane is contiguous, so the slope is
            // looked up once per plane.
            for (int b = 0; b < l.batch; ++b)
                for (int c = 0; c < l.channel; ++c) {
                    const float k = slopeOf(c);
                    const size_t off = ((size_t)b * l.channel + c) * area;
                    for (size_t p = 0; p < area; ++p) {
                        const float v = src[off + p];
                        dst[off + p] = v > 0.0f ? v : v * k;
                    }
                }
        }
        return NO_ERROR;
    }

private:
    std::vector<float> mSlope;
};

class CPUReluCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        const auto p = op->main_as_Relu();
        // When the op has no Relu parameter table, the slope is 0, which gives plain ReLU.
        return new CPURelu(backend, p != nullptr ? p->slope() : 0.0f);
    }
};

class CPURelu6Creator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        const auto p = op->main_as_Relu6();
        const float lo = p != nullptr ? p->minValue() : 0.0f;
        // Without a Relu6 parameter table, the clamp range is [0, 6].
        const float hi = p != nullptr ? p->maxValue() : 6.0f;
        return new CPURelu6(backend, lo, hi);
    }
};

class CPUPReluCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        const auto p = op->main_as_PRelu();
        // PReLU gets no execution unless there is at least one slope; the slopes are copied into a
        // vector that the execution owns.
        if (p == nullptr || p->slope() == nullptr || p->slope()->size() == 0) return nullptr;
        return new CPUPRelu(backend, std::vector<float>(p->slope()->begin(), p->slope()->end()));
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUReluCreator, OpType_ReLU);
REGISTER_CPU_OP_CREATOR(CPURelu6Creator, OpType_ReLU6);
REGISTER_CPU_OP_CREATOR(CPUPReluCreator, OpType_PReLU);

} // namespace MNN
