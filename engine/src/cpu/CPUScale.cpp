// Per-channel affine ops: Scale and BatchNorm.
#include <cmath>
#include <cstdio>

#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {

// Computes y = x * scale[c] + bias[c] for each channel c; missing bias entries count as 0.
class CPUScale : public Execution {
public:
    CPUScale(Backend* b, std::vector<float> scale, std::vector<float> bias)
        : Execution(b), mScale(std::move(scale)), mBias(std::move(bias)) {}

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* input = inputs[0];
        Tensor* output = outputs[0];
        if (!kernels::isFloat32(input) || TensorUtils::getFormat(input) != TensorUtils::getFormat(output))
            return NOT_SUPPORT;
        const TensorLayout l = TensorUtils::layout(input);
        // Unlike PReLU, a single value is not broadcast: there must be at least one scale per
        // channel.
        if ((int)mScale.size() < l.channel) {
            printf("Scale: %zu values for %d channels\n", mScale.size(), l.channel);
            return INPUT_DATA_ERROR;
        }
        const float* src = input->host<float>();
        float* dst = output->host<float>();
        const size_t area = (size_t)l.area;
        // Padding lanes beyond the channel count get scale 0 and bias 0, so finite inputs there
        // become 0.
        auto sc = [&](int c) { return c < l.channel ? mScale[c] : 0.0f; };
        auto bi = [&](int c) { return c < l.channel && c < (int)mBias.size() ? mBias[c] : 0.0f; };
        const MNN_DATA_FORMAT fmt = TensorUtils::getFormat(input);
        if (fmt == MNN_DATA_FORMAT_NC4HW4) {
            const int cb = divUp(l.channel, 4);
            const int total = l.batch * cb;
            // The thread count is capped at the number of (batch, channel-block) planes and is at
            // least 1. Thread t takes planes t, t + threads, and so on.
            const int threads = std::max(1, std::min(kernels::threadsOf(backend()), total));
            kernels::runnerOf(backend())(threads, [&](int t) {
                for (int task = t; task < total; task += threads) {
                    // Planes are stored batch-major, so task % cb gives the channel block.
                    const int z = task % cb;
                    float s4[4], b4[4];
                    for (int j = 0; j < 4; ++j) {
                        s4[j] = sc(z * 4 + j);
                        b4[j] = bi(z * 4 + j);
                    }
                    // Each plane holds area positions of 4 floats, which puts it at float offset
                    // task·area·4.
                    const float* s = src + (size_t)task * area * 4;
                    float* d = dst + (size_t)task * area * 4;
                    for (size_t p = 0; p < area; ++p)
                        for (int j = 0; j < 4; ++j) d[p * 4 + j] = s[p * 4 + j] * s4[j] + b4[j];
                }
            });
        } else if (fmt == MNN_DATA_FORMAT_NHWC && input->dimensions() == 4) {
            // In NHWC the channel varies fastest inside each of the batch·area rows.
            const size_t n = (size_t)l.batch * area;
            for (size_t i = 0; i < n; ++i)
                for (int c = 0; c < l.channel; ++c) dst[i * l.channel + c] = src[i * l.channel + c] * mScale[c] + bi(c);
        } else {
            // In the planar order, each (batch, channel) plane is contiguous.
            for (int b = 0; b < l.batch; ++b)
                for (int c = 0; c < l.channel; ++c) {
                    const size_t off = ((size_t)b * l.channel + c) * area;
                    for (size_t p = 0; p < area; ++p) dst[off + p] = src[off + p] * mScale[c] + bi(c);
                }
        }
        return NO_ERROR;
    }

private:
    std::vector<float> mScale, mBias;
};

class CPUScaleCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        if (op->type() == OpType_Scale) {
            const auto p = op->main_as_Scale();
            // Scale requires scale data; bias data is optional and may be shorter than the scale
            // data.
            if (p == nullptr || p->scaleData() == nullptr) return nullptr;
            std::vector<float> scale(p->scaleData()->begin(), p->scaleData()->end());
            std::vector<float> bias;
            if (p->biasData() != nullptr) bias.assign(p->biasData()->begin(), p->biasData()->end());
            return new CPUScale(backend, std::move(scale), std::move(bias));
        }
        // BatchNorm: y = slope * (x - mean) / sqrt(var + eps) + bias, or the stored A/B form.
        const auto p = op->main_as_BatchNorm();
        if (p == nullptr) return nullptr;
        const int channels = p->channels();
        if (channels <= 0) return nullptr;
        std::vector<float> scale(channels), bias(channels);
        // Returns def when the vector is missing or too short at index i.
        auto at = [](const flatbuffers::Vector<float>* v, int i, float def) {
            return v != nullptr && i < (int)v->size() ? v->Get(i) : def;
        };
        // The stored A/B form is used only when both arrays cover every channel; otherwise the
        // mean/variance form applies.
        const bool hasAB = p->Adata() != nullptr && p->Bdata() != nullptr && (int)p->Adata()->size() >= channels &&
                           (int)p->Bdata()->size() >= channels;
        for (int c = 0; c < channels; ++c) {
            if (hasAB) {
                scale[c] = p->Adata()->Get(c);
                bias[c] = p->Bdata()->Get(c);
            } else {
                const float var = at(p->varData(), c, 1.0f);
                // Missing variances and slopes count as 1. With slope 2, variance 3 and epsilon 1,
                // a is 2/2 = 1; with bias 0.5 and mean 4, the bias becomes 0.5 - 4·1 = -3.5.
                const float a = at(p->slopeData(), c, 1.0f) / std::sqrt(var + p->epsilon());
                scale[c] = a;
                bias[c] = at(p->biasData(), c, 0.0f) - at(p->meanData(), c, 0.0f) * a;
            }
        }
        return new CPUScale(backend, std::move(scale), std::move(bias));
    }
};

} // namespace

// Scale and BatchNorm share one execution class; the creator checks the op type to tell them
// apart.
REGISTER_CPU_OP_CREATOR(CPUScaleCreator, OpType_Scale);
REGISTER_CPU_OP_CREATOR(CPUScaleCreator, OpType_BatchNorm);

} // namespace MNN
