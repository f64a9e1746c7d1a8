// Convolution, ConvolutionDepthwise, Deconvolution and DeconvolutionDepthwise on the CPU.
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/Execution.hpp"
#include "cpu/CPURuntime.hpp"
#include "cpu/CPUTensorHelpers.hpp"
#include "cpu/CPUConvolutionFast.hpp"
#include "compute/ConvKernels.hpp"
#include "shape/ConvShapeUtils.hpp"

namespace MNN {

namespace {

// An unnamed op prints as an empty string.
const char* opName(const Op* op) {
    return op->name() != nullptr ? op->name()->c_str() : "";
}

// Float weights of a convolution: stored floats, or half floats in an IDST block of type 3.
bool loadWeights(const Op* op, const Convolution2D* conv, std::vector<float>& weight, std::vector<float>& bias) {
    // Stored floats take precedence over a quantized block when both are present.
    if (conv->weight() != nullptr && conv->weight()->size() > 0) {
        weight.resize(conv->weight()->size());
        std::memcpy(weight.data(), conv->weight()->data(), sizeof(float) * weight.size());
    } else if (conv->quanParameter() != nullptr) {
        const auto quan = conv->quanParameter();
        // Only type 3 is decoded; any other quantized type fails creation.
        if (quan->type() != 3 || quan->buffer() == nullptr) {
            printf("%s: quantized weights of type %d are not supported\n", opName(op), quan->type());
            return false;
        }
        const auto buffer = quan->buffer();
        // Two bytes per half float.
        weight.resize(buffer->size() / 2);
        kernels::halvesToFloats(reinterpret_cast<const uint8_t*>(buffer->data()), weight.size(), weight.data());
    }
    if (conv->bias() != nullptr) bias.assign(conv->bias()->begin(), conv->bias()->end());
    // Also reached when the op has neither float weights nor a quantized block.
    if (weight.empty()) {
        printf("%s has no weight or bias. The model may be benchmark model, please revert the weight/bias firstly\n",
               opName(op));
        return false;
    }
    return true;
}

// Keeps the geometry fixed at creation and completes it with the tensor sizes at resize. Three
// kinds hand the weights to a prepared kernel; depthwise deconvolution runs straight from the
// plain arrays.
class CPUConvolution : public Execution {
public:
    enum Kind { kGemm, kDepthwise, kDeconv, kDeconvDepthwise };

    CPUConvolution(Backend* backend, Kind kind, const compute::ConvGeom& base, PadMode padMode, const int pads[4],
                   std::vector<float> weight, std::vector<float> bias)
        : Execution(backend),
          mKind(kind),
          mBase(base),
          mPadMode(padMode),
          mWeight(std::move(weight)),
          mBias(std::move(bias)) {
        for (int i = 0; i < 4; ++i) mPads[i] = pads[i];
        // The matrix-multiply variant follows the processor type of the backend's core list; both
        // variants share one implementation here.
        mCortexA53 = static_cast<CPUBackend*>(backend)->processorType() == MNN_CPU_TYPE_CORTEX_A53;
        if (mKind == kGemm) {
            // Only sets the execution's name: 1x1 kernel, stride 1, no padding, no SAME mode and a
            // single group.
            const bool pointwise = base.kh == 1 && base.kw == 1 && base.sh == 1 && base.sw == 1 && pads[0] == 0 &&
                                   pads[1] == 0 && pads[2] == 0 && pads[3] == 0 && padMode != PadMode_SAME &&
                                   base.group == 1;
            setName(pointwise ? "Convolution1x1Strassen" : "ConvolutionTiledExecutor");
        }
        // prepare builds the kernel's own form of the weights, after which the plain copy is
        // freed. Only kDeconvDepthwise keeps mWeight, because onExecute reads it.
        switch (mKind) {
            case kGemm:
                mGemm.prepare(mBase, mWeight.data(), mBias.data());
                mWeight.clear();
                mWeight.shrink_to_fit();
                break;
            case kDepthwise:
                mDepthwise.prepare(mBase, mWeight.data(), mBias.data());
                mWeight.clear();
                mWeight.shrink_to_fit();
                break;
            case kDeconv:
                mDeconv.prepare(mBase, mWeight.data(), mBias.data());
                mWeight.clear();
                mWeight.shrink_to_fit();
                break;
            case kDeconvDepthwise:
                break; // runs from the plain weights
        }
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* input = inputs[0];
        const Tensor* output = outputs[0];
        // Channels must match those fixed at creation, and the input must be float32.
        if (input->dimensions() != 4 || output->dimensions() != 4 || input->channel() != mBase.ic ||
            output->channel() != mBase.oc || !kernels::isFloat32(input)) {
            printf("Convolution: input of %d channels does not fit the weights (%d)\n", input->channel(), mBase.ic);
            return COMPUTE_SIZE_ERROR;
        }
        // Batch and spatial sizes come from the current tensors; the rest stays as created.
        compute::ConvGeom g = mBase;
        g.batch = input->length(0);
        g.ih = input->length(2);
        g.iw = input->length(3);
        g.oh = output->length(2);
        g.ow = output->length(3);
        if (mKind == kDeconv || mKind == kDeconvDepthwise) {
            // Transposed and forward convolutions derive the leading padding with separate helpers
            // from the same pads and mode.
            g.padTop = convshape::deconvPadBegin(g.ih, g.oh, g.kh, g.sh, g.dh, mPads[0], mPadMode);
            g.padLeft = convshape::deconvPadBegin(g.iw, g.ow, g.kw, g.sw, g.dw, mPads[1], mPadMode);
        } else {
            g.padTop = convshape::convPadBegin(g.ih, g.oh, g.kh, g.sh, g.dh, mPads[0], mPadMode);
            g.padLeft = convshape::convPadBegin(g.iw, g.ow, g.kw, g.sw, g.dw, mPads[1], mPadMode);
        }
        mGeom = g;
        const int threads = kernels::threadsOf(backend());
        switch (mKind) {
            case kGemm:
                mGemm.setGeom(g);
                // Each thread gets its own slice of scratch, so the total scales with the
                // backend's thread count.
                mScratch.assign(mGemm.scratchPerThread() * threads, 0.0f);
                break;
            case kDepthwise:
                mDepthwise.setGeom(g);
                break;
            case kDeconv:
                mDeconv.setGeom(g);
                mScratch.assign(mDeconv.scratchPerThread() * threads, 0.0f);
                break;
            case kDeconvDepthwise:
                break;
        }
        return NO_ERROR;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // The input pointer comes from asC4, which is given mInputPack as storage. A null result,
        // or a null output buffer, stops the run with INPUT_DATA_ERROR.
        const float* in = kernels::asC4(inputs[0], mInputPack);
        float* out = outputs[0]->host<float>();
        if (in == nullptr || out == nullptr) return INPUT_DATA_ERROR;
        const int threads = kernels::threadsOf(backend());
        const auto runner = kernels::runnerOf(backend());
        switch (mKind) {
            case kGemm:
                mGemm.run(in, out, threads, mScratch.data(), runner);
                break;
            case kDepthwise:
                mDepthwise.run(in, out, threads, runner);
                break;
            case kDeconv:
                mDeconv.run(in, out, threads, mScratch.data(), runner);
                break;
            case kDeconvDepthwise:
                compute::deconvDepthwise(mGeom, in, out, mWeight.data(), mBias.data(), threads, runner);
                break;
        }
        return NO_ERROR;
    }

private:
    Kind mKind;
    bool mCortexA53 = false;
    compute::ConvGeom mBase;
    compute::ConvGeom mGeom;
    PadMode mPadMode;
    int mPads[4];
    std::vector<float> mWeight;
    std::vector<float> mBias;
    compute::ConvGemm mGemm;
    compute::ConvDepthwise mDepthwise;
    compute::DeconvGemm mDeconv;
    std::vector<float> mScratch;
    std::vector<float> mInputPack;
};

class CPUConvolutionCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        const auto conv = op->main_as_Convolution2D();
        if (conv == nullptr || conv->common() == nullptr || inputs.empty()) return nullptr;
        const auto common = conv->common();
        std::vector<float> weight, bias;
        if (!loadWeights(op, conv, weight, bias)) return nullptr;
        const auto win = convshape::windowOf(common);
        if (!convshape::validWindow(win)) return nullptr;
        const bool transposed = op->type() == OpType_Deconvolution || op->type() == OpType_DeconvolutionDepthwise;
        const bool depthwiseOp =
            op->type() == OpType_ConvolutionDepthwise || op->type() == OpType_DeconvolutionDepthwise;
        compute::ConvGeom g;
        g.oc = common->outputCount();
        g.kh = win.kh;
        g.kw = win.kw;
        g.sh = win.sh;
        g.sw = win.sw;
        g.dh = win.dh;
        g.dw = win.dw;
        // When several fused activations are set, the first in this order wins: relu, relu6, hard
        // sigmoid, then hard swish.
        g.act = common->relu()              ? kernels::kActRelu
                : common->relu6()           ? kernels::kActRelu6
                : common->fuseHardSigmoid() ? kernels::kActHardSigmoid
                : common->fuseHardSwish()   ? kernels::kActHardSwish
                                            : kernels::kActNone;
        const size_t kk = (size_t)g.kh * g.kw;
        if (g.oc <= 0) return nullptr;
        if (depthwiseOp) {
            // A depthwise op has one group per channel, so its weight count must be oc * kh * kw;
            // 32 channels of 3x3 need 288.
            g.group = g.oc;
            g.ic = g.oc;
            if (weight.size() != (size_t)g.oc * kk) {
                printf("%s: weight count %zu does not fit %d channels\n", opName(op), weight.size(), g.oc);
                return nullptr;
            }
        } else {
            g.group = common->group() > 0 ? common->group() : 1;
            g.ic = common->inputCount();
            if (g.ic <= 0) {
                // Derive the input channels from the weight count.
                const size_t per = (size_t)g.oc * kk;
                // ic = weights * group / (oc * kh * kw); 432 weights with oc 16, a 3x3 kernel and
                // group 1 give ic 3.
                g.ic = (int)(weight.size() * g.group / per);
            }
            if (g.ic <= 0 || g.ic % g.group != 0 || g.oc % g.group != 0) {
                printf("%s: channels %d -> %d do not split into %d groups\n", opName(op), g.ic, g.oc, g.group);
                return nullptr;
            }
            // Transposed weights hold ic * (oc / group) * kh * kw values, forward ones oc * (ic /
            // group) * kh * kw; a deconvolution with ic 8, oc 4, group 2 and a 3x3 kernel needs
            // 144.
            const size_t expect =
                transposed ? (size_t)g.ic * (g.oc / g.group) * kk : (size_t)g.oc * (g.ic / g.group) * kk;
            if (weight.size() != expect) {
                printf("%s: weight count %zu, expected %zu\n", opName(op), weight.size(), expect);
                return nullptr;
            }
        }
        // Only checked when the input is already 4-dimensional.
        if (inputs[0]->dimensions() == 4 && inputs[0]->channel() != g.ic) {
            printf("%s: input has %d channels, the weights expect %d\n", opName(op), inputs[0]->channel(), g.ic);
            return nullptr;
        }
        // A missing bias becomes zeros. A shorter bias fails, while extra values beyond oc are
        // kept.
        if (bias.empty()) bias.assign(g.oc, 0.0f);
        if (bias.size() < (size_t)g.oc) {
            printf("%s: bias count %zu is below %d\n", opName(op), bias.size(), g.oc);
            return nullptr;
        }
        int pads[4];
        convshape::explicitPads(common, pads);
        if (!convshape::validPads(pads)) return nullptr;
        CPUConvolution::Kind kind;
        // A grouped convolution with one channel per group takes the depthwise path, as does a
        // depthwise op with a single output channel.
        const bool dw = g.group == g.ic && g.group == g.oc && g.group > 1;
        if (transposed) {
            kind = (dw || (depthwiseOp && g.oc == 1)) ? CPUConvolution::kDeconvDepthwise : CPUConvolution::kDeconv;
        } else {
            kind = (dw || (depthwiseOp && g.oc == 1)) ? CPUConvolution::kDepthwise : CPUConvolution::kGemm;
        }
        // Only forward convolutions try the fast path, and a null result falls back to the general
        // execution.
        if (!transposed) {
            Execution* fast = createFastConvolution(backend, g, common->padMode(), pads, weight, bias, inputs[0],
                                                    outputs.empty() ? nullptr : outputs[0]);
            if (fast != nullptr) return fast;
        }
        return new CPUConvolution(backend, kind, g, common->padMode(), pads, std::move(weight), std::move(bias));
    }
};

} // namespace

// One creator serves all four convolution op types and tells them apart by op->type().
REGISTER_CPU_OP_CREATOR(CPUConvolutionCreator, OpType_Convolution);
REGISTER_CPU_OP_CREATOR(CPUConvolutionCreator, OpType_ConvolutionDepthwise);
REGISTER_CPU_OP_CREATOR(CPUConvolutionCreator, OpType_Deconvolution);
REGISTER_CPU_OP_CREATOR(CPUConvolutionCreator, OpType_DeconvolutionDepthwise);

} // namespace MNN
