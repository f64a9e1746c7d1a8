// Float convolutions through the packed compute kernels.
#include "cpu/CPUConvolutionFast.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "compute/Convolution.hpp"
#include "cpu/CPUBackend.hpp"
#include "cpu/CPUTensorHelpers.hpp"
#include "shape/ConvShapeUtils.hpp"

namespace MNN {

namespace {

// Algorithm code read by every prepare call; 0 lets the kernel library choose.
// setConvolutionAlgorithmForTest may store it from another thread, hence the atomic.
std::atomic<int> gForcedAlgorithm{0};
// Guards gLastName, which every successful onResize writes and lastFastConvolutionName reads.
std::mutex gNameMutex;
std::string gLastName;

// Maps the kernels' activation code to the compute enum; any code not listed here, including
// unknown ones, gives no activation.
compute::Activation activationOf(int act) {
    switch (act) {
        case kernels::kActRelu:
            return compute::Activation::Relu;
        case kernels::kActRelu6:
            return compute::Activation::Relu6;
        case kernels::kActHardSigmoid:
            return compute::Activation::HardSigmoid;
        case kernels::kActHardSwish:
            return compute::Activation::HardSwish;
        default:
            return compute::Activation::None;
    }
}

// Owns the weights and bias and one packed kernel. prepare picks that kernel for the current
// extents, onResize sizes its scratch, and onExecute or onExecuteFused runs it.
class CPUConvolutionFast : public Execution {
public:
    // The vectors are swapped in, so the caller's vectors end up empty until giveBack swaps them
    // back.
    CPUConvolutionFast(Backend* backend, const compute::ConvParams& params, PadMode padMode, const int pads[4],
                       std::vector<float>& weight, std::vector<float>& bias)
        : Execution(backend), mParams(params), mPadMode(padMode) {
        mWeight.swap(weight);
        mBias.swap(bias);
        // prepare reads mPads[0] as the vertical pad and mPads[1] as the horizontal pad.
        for (int i = 0; i < 4; ++i) mPads[i] = pads[i];
    }

    // Picks and packs the kernel for these extents (a new one only when the padding, the forced
    // algorithm or the choice for this output size changed); false when no kernel takes them.
    bool prepare(int ih, int iw, int oh, int ow) {
        // mParams has no padding; each call derives the begin padding from the pad mode and the
        // end padding from the extents, so the kernel sees all four sides.
        compute::ConvParams p = mParams;
        p.padY = convshape::convPadBegin(ih, oh, p.kernelY, p.strideY, p.dilateY, mPads[0], mPadMode);
        p.padX = convshape::convPadBegin(iw, ow, p.kernelX, p.strideX, p.dilateX, mPads[1], mPadMode);
        p.padBottom = convshape::convPadEnd(ih, oh, p.kernelY, p.strideY, p.dilateY, p.padY);
        p.padRight = convshape::convPadEnd(iw, ow, p.kernelX, p.strideX, p.dilateX, p.padX);
        // Loaded once, so the whole call works with one value even if a test changes it meanwhile.
        const int forced = gForcedAlgorithm.load();
        const auto choice = compute::chooseConvolution(p, oh, ow);
        const int unit = compute::chooseWinogradUnit(p, oh, ow);
        // The kernel is kept when the padding and forced value match. When nothing is forced, the
        // library's algorithm choice and Winograd unit for this output size must also match. For
        // example, a resize from 32x32 to 64x64 with equal padding keeps the packed kernel unless
        // either choice changes.
        const compute::ConvParams* had = mKernel != nullptr ? &mKernel->params() : nullptr;
        if (had != nullptr && p.padY == had->padY && p.padX == had->padX && p.padBottom == had->padBottom &&
            p.padRight == had->padRight && forced == mForced && (forced != 0 || (choice == mChoice && unit == mUnit))) {
            return true;
        }
        // Cleared before creation, so if both attempts fail mKernel stays null: runKernel then
        // returns INPUT_DATA_ERROR and onFuseEpilogue refuses.
        mKernel.reset();
        const auto chosen = static_cast<compute::ConvAlgorithm>(forced);
        const int cpuType = static_cast<CPUBackend*>(backend())->processorType();
        std::string error;
        // A forced algorithm is only tried when it supports these parameters; otherwise, or if its
        // creation fails, the Auto attempt below runs.
        if (forced != 0 && compute::convolutionSupports(chosen, p)) {
            mKernel = compute::createConvolution(p, mWeight.data(), mBias.data(), chosen, oh, ow, cpuType, &error);
        }
        if (mKernel == nullptr) {
            mKernel = compute::createConvolution(p, mWeight.data(), mBias.data(), compute::ConvAlgorithm::Auto, oh, ow,
                                                 cpuType, &error);
        }
        if (mKernel == nullptr) {
            // Reports the error left by the last creation attempt.
            printf("Convolution: %s\n", error.c_str());
            return false;
        }
        // Recorded only on success; after a failure mKernel is null, so the next call cannot take
        // the reuse path.
        mForced = forced;
        mChoice = choice;
        mUnit = unit;
        if (!mKernel->name().empty()) setName(mKernel->name().c_str());
        return true;
    }

    // Checks the shapes, picks the kernel, then asks it for its scratch size and plans that
    // scratch on the backend.
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* input = inputs[0];
        const Tensor* output = outputs[0];
        if (input->dimensions() != 4 || output->dimensions() != 4 || input->channel() != mParams.inputChannels ||
            output->channel() != mParams.outputChannels || !kernels::isFloat32(input)) {
            printf("Convolution: input of %d channels does not fit the weights (%d)\n", input->channel(),
                   mParams.inputChannels);
            return COMPUTE_SIZE_ERROR;
        }
        // A batch of zero or less is refused before any kernel is built.
        if (input->length(0) <= 0) {
            printf("Convolution: the input batch is %d\n", input->length(0));
            return COMPUTE_SIZE_ERROR;
        }
        compute::ConvGeometry g;
        g.batch = input->length(0);
        g.inputHeight = input->length(2);
        g.inputWidth = input->length(3);
        g.outputHeight = output->length(2);
        g.outputWidth = output->length(3);
        if (!prepare(g.inputHeight, g.inputWidth, g.outputHeight, g.outputWidth)) return NOT_SUPPORT;
        // Stored only after prepare succeeds; onFuseEpilogue checks the fused tensors against this
        // output.
        mGeom = g;
        mOutput = output;
        auto cpu = static_cast<CPUBackend*>(backend());
        const int threads = cpu->threadNumber();
        // The kernel returns the number of scratch floats it needs for this geometry and thread
        // count; a negative count means the extents do not fit each other.
        const long floats = mKernel->resize(g, threads);
        if (floats < 0) {
            printf("Convolution: output %dx%d does not fit the input %dx%d\n", g.outputHeight, g.outputWidth,
                   g.inputHeight, g.inputWidth);
            return COMPUTE_SIZE_ERROR;
        }
        const ErrorCode planned = cpu->planScratch(static_cast<size_t>(floats), mWorkspace);
        if (planned != NO_ERROR) return planned;
        {
            std::lock_guard<std::mutex> lock(gNameMutex);
            // Stores "NULL" for a kernel with an empty name, so tests always read a non-empty
            // name.
            gLastName = mKernel->name().empty() ? std::string("NULL") : mKernel->name();
        }
        return NO_ERROR;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // Plain run: no epilogue, results go straight into the output's memory.
        return runKernel(inputs, outputs[0]->host<float>(), nullptr);
    }

    // The element-wise ops after the convolution, applied tile by tile; a chain ending in another
    // layout gets the result through this convolution's own output.
    bool onFuseEpilogue(const compute::Epilogue& post, const Tensor* end,
                        const std::vector<const Tensor*>& tensors) override {
        // Reset first, so any refusal below leaves no epilogue and onExecuteFused answers
        // NOT_SUPPORT.
        mPost.reset();
        if (mKernel == nullptr || mOutput == nullptr || !mKernel->acceptsEpilogue() ||
            post.channels != mParams.outputChannels || !post.valid() || end->shape() != mOutput->shape() ||
            tensors.size() != post.tensors.size()) {
            return false;
        }
        // The tensors read are laid out as the output and apart from what the run writes.
        for (const Tensor* t : tensors) {
            // Every extra operand must match the output in shape, packed layout and raw size, and
            // must not overlap the chain's end or the output. A tensor without host memory counts
            // as overlapping, so it is refused.
            if (t->shape() != mOutput->shape() || !TensorUtils::isC4(t) ||
                TensorUtils::getRawSize(t) != TensorUtils::getRawSize(mOutput) || overlaps(t, end) ||
                overlaps(t, mOutput)) {
                return false;
            }
        }
        // When the end is packed, the fused run writes into it directly. Otherwise it writes into
        // this convolution's output and a planned conversion copies it to the end.
        mEndPacked = TensorUtils::isC4(end);
        if (!mEndPacked && !TensorUtils::planPackedConversion(mOutput, end, &mEndPlan)) return false;
        mPost.reset(new compute::Epilogue(post));
        mPostTensors = tensors;
        return true;
    }

    ErrorCode onExecuteFused(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (mPost == nullptr) return NOT_SUPPORT;
        // Host pointers are read at each run, not when fusing, and handed to the epilogue.
        float* out = mEndPacked ? outputs[0]->host<float>() : mOutput->host<float>();
        mPost->origin = out;
        for (size_t k = 0; k < mPostTensors.size(); ++k) mPost->tensors[k] = mPostTensors[k]->host<float>();
        const ErrorCode code = runKernel(inputs, out, mPost.get());
        if (code != NO_ERROR || mEndPacked) return code;
        // The conversion moves the floats as 32-bit words, so their bits are copied unchanged.
        kernels::runPackedConversion(backend(), mEndPlan, mOutput->host<uint32_t>(), outputs[0]->host<uint32_t>());
        return NO_ERROR;
    }

    // Returns the weights taken by the constructor (when no execution is made after all).
    void giveBack(std::vector<float>& weight, std::vector<float>& bias) {
        // Swaps the vectors back, leaving this execution without weights; used only before
        // deleting it.
        weight.swap(mWeight);
        bias.swap(mBias);
    }

private:
    // Whether two tensors' memory overlaps (or one has none).
    static bool overlaps(const Tensor* a, const Tensor* b) {
        const auto pa = reinterpret_cast<uintptr_t>(a->host<void>());
        const auto pb = reinterpret_cast<uintptr_t>(b->host<void>());
        // Compares the half-open ranges starting at each host pointer, with lengths from
        // getRawSize. Ranges that only touch, where one ends exactly where the other starts, do
        // not count as overlapping.
        return pa == 0 || pb == 0 || (pa < pb + TensorUtils::getRawSize(b) && pb < pa + TensorUtils::getRawSize(a));
    }

    ErrorCode runKernel(const std::vector<Tensor*>& inputs, float* out, const compute::Epilogue* post) {
        // Gives the input in packed layout, possibly converted into mInputPack; null when that is
        // not possible.
        const float* in = kernels::asC4(inputs[0], mInputPack);
        if (in == nullptr || out == nullptr || mKernel == nullptr) return INPUT_DATA_ERROR;
        const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
        // Wraps the backend's thread count and parallelFor in the form the kernel calls.
        compute::Parallel parallel{cpu->threadNumber(),
                                   [cpu](int n, const std::function<void(int)>& f) { cpu->parallelFor(n, f); }};
        mKernel->runWithEpilogue(in, out, mWorkspace, parallel, post);
        return NO_ERROR;
    }

    // Parameters without padding; prepare fills the padding into a copy.
    compute::ConvParams mParams;
    PadMode mPadMode;
    int mPads[4];
    std::vector<float> mWeight;
    std::vector<float> mBias;
    std::unique_ptr<compute::ConvolutionKernel> mKernel;
    compute::ConvGeometry mGeom;
    // With mChoice and mUnit, the state the current kernel was built for; prepare compares it to
    // decide whether to rebuild.
    int mForced = 0;
    compute::ConvAlgorithm mChoice = compute::ConvAlgorithm::Auto;
    int mUnit = -1;
    // Scratch planned by the backend in onResize, sized from the kernel's resize result.
    float* mWorkspace = nullptr;
    std::vector<float> mInputPack;
    const Tensor* mOutput = nullptr;
    std::unique_ptr<compute::Epilogue> mPost;
    std::vector<const Tensor*> mPostTensors;
    // Whether the fused chain's end is packed; when false, mEndPlan converts mOutput into it.
    bool mEndPacked = true;
    PackedConversion mEndPlan;
};

} // namespace

Execution* createFastConvolution(Backend* backend, const compute::ConvGeom& base, PadMode padMode, const int pads[4],
                                 std::vector<float>& weight, std::vector<float>& bias, const Tensor* input,
                                 const Tensor* output) {
    compute::ConvParams p;
    p.inputChannels = base.ic;
    p.outputChannels = base.oc;
    p.kernelY = base.kh;
    p.kernelX = base.kw;
    p.strideY = base.sh;
    p.strideX = base.sw;
    p.dilateY = base.dh;
    p.dilateX = base.dw;
    p.group = base.group;
    p.activation = activationOf(base.act);
    // The weight count must be exact and the bias may be longer than needed. For example, oc 8, ic
    // 4, group 2 and a 3x3 kernel need 8*2*3*3 = 144 weights and at least 8 bias values.
    if (!compute::checkConvParams(p, nullptr)) return nullptr;
    if (weight.size() != (size_t)base.oc * (base.ic / base.group) * base.kh * base.kw ||
        bias.size() < (size_t)base.oc) {
        return nullptr;
    }
    // Held in a unique_ptr so a failed prepare deletes the execution.
    std::unique_ptr<CPUConvolutionFast> e(new CPUConvolutionFast(backend, p, padMode, pads, weight, bias));
    // With known extents the kernel (and so the execution name) is chosen now.
    if (input != nullptr && output != nullptr && input->dimensions() == 4 && output->dimensions() == 4 &&
        input->length(2) > 0 && input->length(3) > 0 && output->length(2) > 0 && output->length(3) > 0 &&
        !e->prepare(input->length(2), input->length(3), output->length(2), output->length(3))) {
        e->giveBack(weight, bias);
        return nullptr;
    }
    return e.release();
}

void setConvolutionAlgorithmForTest(int algorithm) {
    gForcedAlgorithm.store(algorithm);
}

std::string lastFastConvolutionName() {
    std::lock_guard<std::mutex> lock(gNameMutex);
    return gLastName;
}

} // namespace MNN
