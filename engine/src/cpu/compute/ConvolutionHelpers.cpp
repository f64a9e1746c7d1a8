// Convolution helpers: the bias/activation step, layout conversions, the inner product and the
// plain reference convolution.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "ConvolutionCommon.hpp"
#include "LayoutKernels.hpp"
#include "Vec4.hpp"

namespace MNN {
namespace compute {

namespace {
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kSixth = 0.16666667f;

// clamp(x + 3, 0, 6) / 6: x = 0 gives 0.5, and x <= -3 gives 0.
inline float hardSigmoid(float x) {
    return std::min(std::max(x + 3.f, 0.f), 6.f) * kSixth;
}
// x times the hard sigmoid: x = -1 gives -1 * 2 / 6, about -0.333, and x >= 3 gives x.
inline float hardSwish(float x) {
    return x * (kSixth * std::min(std::max(x + 3.f, 0.f), 6.f));
}
} // namespace

// Only None, Relu and Relu6 reduce to a clamp the multiply can apply. For the others the function
// still writes an open range (-inf, inf) and returns false, so the caller must apply them in a
// separate pass.
bool activationAsClamp(Activation act, float* lo, float* hi) {
    switch (act) {
        case Activation::None:
            *lo = -kInf;
            *hi = kInf;
            return true;
        case Activation::Relu:
            *lo = 0.f;
            *hi = kInf;
            return true;
        case Activation::Relu6:
            *lo = 0.f;
            *hi = 6.f;
            return true;
        default:
            *lo = -kInf;
            *hi = kInf;
            return false;
    }
}

// Only the return value matters; the bounds are discarded.
bool ConvolutionKernel::acceptsEpilogue() const {
    float lo = 0.f, hi = 0.f;
    return activationAsClamp(mParams.activation, &lo, &hi);
}

// Each lane uses its own slope. With slope 0.1, x = -2 gives 0 + (-2) * 0.1 = -0.2 and x = 3 gives
// 3. Each pixel is loaded before it is stored, which is why dst may equal src.
void applySlopes(const float* src, float* dst, size_t count, const float* slope4) {
    const Vec4 slope = Vec4::load(slope4), zero(0.0f);
    for (size_t k = 0; k < count; ++k) {
        const Vec4 v = Vec4::load(src + k * 4);
        Vec4::fma(Vec4::max(v, zero), Vec4::min(v, zero), slope).store(dst + k * 4);
    }
}

void applyBiasActivation(float* data, int batch, int channels, int plane, const float* bias, Activation act,
                         const Parallel& parallel) {
    // Work items are the batch * c4 channel blocks, ordered [batch][block], so i % c4 is the block
    // within the batch.
    const int c4 = divUp(channels, 4);
    const int total = batch * c4;
    if (total <= 0 || plane <= 0) return;
    // No more slices than blocks, and at least one; slice s takes blocks s, s + slices, and so on.
    const int slices = std::max(1, std::min(parallel.threads, total));
    parallel.run(slices, [&](int s) {
        for (int i = s; i < total; i += slices) {
            const int blk = i % c4;
            float b[4] = {0.f, 0.f, 0.f, 0.f};
            // Lanes past the channel count are written as 0 to keep the zero pad-lane rule. With
            // channels = 6, block 1 has lanes 2 and 3 dead.
            bool live[4];
            for (int l = 0; l < 4; ++l) {
                const int c = blk * 4 + l;
                live[l] = c < channels;
                if (bias && live[l]) b[l] = bias[c];
            }
            // Each block holds plane * 4 consecutive floats.
            float* p = data + (size_t)i * plane * 4;
            for (int q = 0; q < plane; ++q, p += 4) {
                for (int l = 0; l < 4; ++l) {
                    if (!live[l]) {
                        p[l] = 0.f;
                        continue;
                    }
                    const float t = p[l] + b[l];
                    switch (act) {
                        case Activation::None:
                            p[l] = t;
                            break;
                        case Activation::Relu:
                            p[l] = std::max(t, 0.f);
                            break;
                        case Activation::Relu6:
                            p[l] = std::min(std::max(t, 0.f), 6.f);
                            break;
                        case Activation::HardSigmoid:
                            p[l] = hardSigmoid(t);
                            break;
                        case Activation::HardSwish:
                            p[l] = hardSwish(t);
                            break;
                    }
                }
            }
        }
    });
}

// Relu and Relu6 become clamp bounds inside the multiply. HardSigmoid and HardSwish get an open
// range and are applied afterwards in run().
InnerProduct::InnerProduct(int inputCount, int outputCount, const float* weight, const float* bias, Activation act,
                           int processorType)
    : mMatMul(inputCount, outputCount, weight, 1, (size_t)inputCount, bias,
              act == Activation::Relu || act == Activation::Relu6 ? 0.f : -kInf, act == Activation::Relu6 ? 6.f : kInf,
              processorType),
      mAct(act) {}

void InnerProduct::run(int batch, const float* input, float* output, float* workspace, const Parallel& parallel) const {
    // Row-major output: each of the batch rows holds N floats, and each input row holds K.
    mMatMul.run(batch, input, mMatMul.K(), output, mMatMul.N(), workspace, parallel);
    // This pass runs on the calling thread only, over batch * N values.
    if (mAct == Activation::HardSigmoid || mAct == Activation::HardSwish) {
        const size_t n = (size_t)batch * mMatMul.N();
        for (size_t i = 0; i < n; ++i)
            output[i] = mAct == Activation::HardSigmoid ? hardSigmoid(output[i]) : hardSwish(output[i]);
    }
}

void nchwToNc4hw4(const float* src, float* dst, int batch, int channels, int plane) {
    const int c4 = divUp(channels, 4);
    for (int b = 0; b < batch; ++b)
        for (int cb = 0; cb < c4; ++cb)
            packRows(reinterpret_cast<const uint32_t*>(src) + ((size_t)b * channels + cb * 4) * plane, (size_t)plane,
                     std::min(4, channels - cb * 4),
                     reinterpret_cast<uint32_t*>(dst) + ((size_t)b * c4 + cb) * plane * 4, (size_t)plane);
}

// The inverse of nchwToNc4hw4(): only the live lanes, min(4, channels - cb * 4), are copied back,
// and pad lanes are dropped.
void nc4hw4ToNchw(const float* src, float* dst, int batch, int channels, int plane) {
    const int c4 = divUp(channels, 4);
    for (int b = 0; b < batch; ++b)
        for (int cb = 0; cb < c4; ++cb)
            unpackRows(reinterpret_cast<const uint32_t*>(src) + ((size_t)b * c4 + cb) * plane * 4,
                       reinterpret_cast<uint32_t*>(dst) + ((size_t)b * channels + cb * 4) * plane, (size_t)plane,
                       std::min(4, channels - cb * 4), (size_t)plane);
}

// Sums in double for a reference result. The output size comes from g; only the top and left
// padding shift the window, and taps outside the input are skipped, which acts as zero padding.
void convolutionNaive(const ConvParams& p, const ConvGeometry& g, const float* input, const float* weight,
                      const float* bias, float* output) {
    const int cg = p.inputChannels / p.group, ocg = p.outputChannels / p.group;
    for (int b = 0; b < g.batch; ++b)
        for (int oc = 0; oc < p.outputChannels; ++oc) {
            // Output channels are split evenly over the groups; the weight holds cg input channels
            // per output channel.
            const int grp = oc / ocg;
            for (int oy = 0; oy < g.outputHeight; ++oy)
                for (int ox = 0; ox < g.outputWidth; ++ox) {
                    double acc = bias ? bias[oc] : 0.0;
                    for (int ci = 0; ci < cg; ++ci)
                        for (int ky = 0; ky < p.kernelY; ++ky)
                            for (int kx = 0; kx < p.kernelX; ++kx) {
                                const int iy = oy * p.strideY - p.padY + ky * p.dilateY;
                                const int ix = ox * p.strideX - p.padX + kx * p.dilateX;
                                if (iy < 0 || iy >= g.inputHeight || ix < 0 || ix >= g.inputWidth) continue;
                                const int c = grp * cg + ci;
                                acc +=
                                    (double)
                                        input[(((size_t)b * p.inputChannels + c) * g.inputHeight + iy) * g.inputWidth +
                                              ix] *
                                    weight[(((size_t)oc * cg + ci) * p.kernelY + ky) * p.kernelX + kx];
                            }
                    // Rounded to float first, then the same activation formulas as
                    // applyBiasActivation().
                    float t = (float)acc;
                    switch (p.activation) {
                        case Activation::None:
                            break;
                        case Activation::Relu:
                            t = std::max(t, 0.f);
                            break;
                        case Activation::Relu6:
                            t = std::min(std::max(t, 0.f), 6.f);
                            break;
                        case Activation::HardSigmoid:
                            t = hardSigmoid(t);
                            break;
                        case Activation::HardSwish:
                            t = hardSwish(t);
                            break;
                    }
                    output[(((size_t)b * p.outputChannels + oc) * g.outputHeight + oy) * g.outputWidth + ox] = t;
                }
        }
}

} // namespace compute
} // namespace MNN
