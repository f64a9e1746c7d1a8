// ConvertTensor on the CPU: layout conversion between NCHW, NHWC and NC4HW4.
#include <cstdint>

#include "core/TensorUtils.hpp"
#include "cpu/CPUBackend.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {
// Batch, channel and area of a tensor as its format lays them out.
struct Planes {
    int batch = 1, channel = 1;
    size_t area = 1;
};

bool planesOf(const Tensor* t, bool nhwc, Planes& p) {
    const auto& b = t->buffer();
    if (b.dimensions < 2) return false;
    for (int i = 0; i < b.dimensions; ++i)
        if (b.dim[i].extent <= 0) return false;
    p.batch = b.dim[0].extent;
    if (nhwc) {
        p.area = (size_t)b.dim[1].extent * b.dim[2].extent;
        p.channel = b.dim[3].extent;
        return true;
    }
    p.channel = b.dim[1].extent;
    p.area = 1;
    for (int i = 2; i < b.dimensions; ++i) p.area *= (size_t)b.dim[i].extent;
    return true;
}

// Packs or unpacks channel block (n, cb) of a 4-byte tensor between NC4HW4 and a plain layout
// (NCHW, or NHWC when channelLast). Lanes past the channel count are written as zero.
void convertBlock(const uint32_t* src, uint32_t* dst, const Planes& p, size_t block, bool toPacked, bool channelLast) {
    const int c4 = divUp(p.channel, 4);
    const int n = (int)(block / c4);
    const int cb = (int)(block % c4);
    const int lanes = std::min(4, p.channel - cb * 4);
    const size_t packedBase = ((size_t)n * c4 + cb) * p.area * 4;
    for (int k = 0; k < 4; ++k) {
        const int c = cb * 4 + k;
        // Element a of channel c in the plain layout sits at plainBase + a * step.
        const size_t plainBase =
            channelLast ? (size_t)n * p.area * p.channel + c : ((size_t)n * p.channel + c) * p.area;
        const size_t step = channelLast ? (size_t)p.channel : 1;
        if (toPacked) {
            uint32_t* d = dst + packedBase + k;
            if (k >= lanes) {
                for (size_t a = 0; a < p.area; ++a) d[a * 4] = 0;
            } else {
                const uint32_t* s = src + plainBase;
                for (size_t a = 0; a < p.area; ++a) d[a * 4] = s[a * step];
            }
        } else if (k < lanes) {
            const uint32_t* s = src + packedBase + k;
            uint32_t* d = dst + plainBase;
            for (size_t a = 0; a < p.area; ++a) d[a * step] = s[a * 4];
        }
    }
}
} // namespace

class CPUTensorConvert : public Execution {
public:
    explicit CPUTensorConvert(Backend* backend) : Execution(backend) {}
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        mPacked = planPacked(inputs[0], outputs[0]);
        return NO_ERROR;
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* source = inputs[0];
        Tensor* dest = outputs[0];
        if (mPacked && source->buffer().host != nullptr && dest->buffer().host != nullptr) {
            runPacked(source->host<uint32_t>(), dest->host<uint32_t>());
            return NO_ERROR;
        }
        if (!TensorUtils::convertLayout(source, dest)) {
            return INPUT_DATA_ERROR;
        }
        return NO_ERROR;
    }

private:
    // The common case of a network's layout changes: 4-byte elements of one shape between NC4HW4
    // and NCHW or 4-D NHWC, one channel block per task on the backend's threads. Decided at resize.
    bool planPacked(const Tensor* source, const Tensor* dest) {
        if (source->buffer().type.bytes() != 4 || dest->buffer().type.bytes() != 4) return false;
        const MNN_DATA_FORMAT sf = TensorUtils::getFormat(source);
        const MNN_DATA_FORMAT df = TensorUtils::getFormat(dest);
        mToPacked = df == MNN_DATA_FORMAT_NC4HW4;
        if ((sf == MNN_DATA_FORMAT_NC4HW4) == mToPacked) return false;
        const Tensor* plain = mToPacked ? source : dest;
        const MNN_DATA_FORMAT pf = mToPacked ? sf : df;
        mChannelLast = pf == MNN_DATA_FORMAT_NHWC;
        if (pf != MNN_DATA_FORMAT_NCHW && !(mChannelLast && plain->dimensions() == 4)) return false;
        Planes dp;
        if (!planesOf(source, mToPacked && mChannelLast, mPlanes)) return false;
        if (!planesOf(dest, mChannelLast && !mToPacked, dp)) return false;
        return mPlanes.batch == dp.batch && mPlanes.channel == dp.channel && mPlanes.area == dp.area;
    }

    void runPacked(const uint32_t* src, uint32_t* dst) const {
        const size_t blocks = (size_t)mPlanes.batch * divUp(mPlanes.channel, 4);
        const size_t perBlock = mPlanes.area * 4;
        const int threads = kernels::threadsForWork(kernels::threadsOf(backend()), blocks, blocks * perBlock, 16384);
        const size_t per = (blocks + threads - 1) / threads;
        static_cast<const CPUBackend*>(backend())->parallelFor(threads, [&](int t) {
            const size_t end = std::min(blocks, (t + 1) * per);
            for (size_t b = (size_t)t * per; b < end; ++b) convertBlock(src, dst, mPlanes, b, mToPacked, mChannelLast);
        });
    }

    bool mPacked = false, mToPacked = false, mChannelLast = false;
    Planes mPlanes;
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
