/*
 * Builds two face networks with NetBuilder: a 192x192 one with landmarks and flag outputs, and a
 * 64x64 one with contour and iris outputs. A private Net helper wraps the builder, numbers fresh
 * tensor names from one counter and draws every weight from one seeded linear congruential
 * sequence, so a build with the same arguments draws the same values. Residual blocks sum a
 * convolution branch with a shortcut that is max-pooled when the block has stride 2 and
 * zero-padded in channels when it widens. shortcutFirst decides whether the shortcut ops come
 * before or after the branch, and PadLayout decides whether the padding runs on packed tensors or
 * between NCHW conversions.
 */
#include "modelkit/FaceNets.hpp"

#include <cmath>

#include "modelkit/NetBuilder.hpp"

namespace modelkit {

namespace {

// Values of a fixed linear congruential sequence, uniform in [-scale, scale).
class Uniform {
public:
    explicit Uniform(uint32_t seed) : mState(seed) {}
    std::vector<float> next(size_t n, float scale) {
        std::vector<float> v(n);
        for (float& x : v) {
            // Unsigned arithmetic wraps modulo 2^32, which is the step; the state carries across
            // calls, so the order in which conv and prelu ask for values fixes every weight.
            mState = mState * 1664525u + 1013904223u;
            // The top 24 bits divided by 2^23 lie in [0, 2), so minus one gives [-1, 1): a state
            // of 0 yields -scale, the largest state just under +scale.
            x = ((float)(mState >> 8) / 8388608.0f - 1.0f) * scale;
        }
        return v;
    }

private:
    uint32_t mState;
};

struct Net {
    NetBuilder b;
    PadLayout padLayout = PadLayout::Packed;
    Uniform values{20240611u};
    // One counter serves every kind of name, so fresh("conv") then fresh("prelu") give conv1 and
    // prelu2; a conv given an explicit name does not advance it.
    int serial = 0;

    std::string fresh(const char* what) { return std::string(what) + std::to_string(++serial); }

    // Weights of variance gain^2 / fan-in; small biases.
    std::string conv(const std::string& in, int ic, int oc, int k, int stride, int pad, bool depthwise,
                     float gain = 1.0f, const std::string& name = std::string()) {
        ConvParams p;
        p.inputCount = ic;
        p.outputCount = oc;
        p.kernelX = p.kernelY = k;
        p.strideX = p.strideY = stride;
        p.padX = p.padY = pad;
        // One group per input channel: callers pass oc equal to ic, and each filter sees a single
        // channel, which is why the fan-in drops to k*k.
        p.group = depthwise ? ic : 1;
        const int fanIn = (depthwise ? 1 : ic) * k * k;
        // A uniform range of ±a has variance a²/3, so a = gain·sqrt(3/fanIn) gives gain²/fanIn;
        // for the 3-channel 3x3 stem fanIn is 27 and a is 1/3.
        const auto w = values.next((size_t)oc * fanIn, gain * std::sqrt(3.0f / (float)fanIn));
        const auto bias = values.next((size_t)oc, 0.05f);
        const std::string out = name.empty() ? fresh(depthwise ? "dw" : "conv") : name;
        b.addConvolution(out, in, out, p, w, bias,
                         depthwise ? MNN::OpType_ConvolutionDepthwise : MNN::OpType_Convolution);
        return out;
    }

    std::string prelu(const std::string& in, int channels) {
        auto p = new MNN::PReluT;
        p->slope = values.next((size_t)channels, 0.1f);
        // Draws lie in [-0.1, 0.1), so the shift puts every slope in [0.1, 0.3).
        for (float& s : p->slope) s += 0.2f;
        p->slopeCount = channels;
        MNN::OpParameterUnion param;
        param.type = MNN::OpParameter_PRelu;
        param.value = p;
        const std::string out = fresh("prelu");
        b.addOp(out, MNN::OpType_PReLU, {in}, {out}, std::move(param));
        return out;
    }

    std::string pool(const std::string& in) {
        const std::string out = fresh("pool");
        b.addPool(out, in, out, MNN::PoolType_MAXPOOL, 2, 2);
        return out;
    }

    std::string convert(const std::string& in, MNN::MNN_DATA_FORMAT from, MNN::MNN_DATA_FORMAT to) {
        const std::string out = fresh("convert");
        b.addConvertTensor(out, in, out, from, to);
        return out;
    }

    // Zeros appended to the channels; with a plain Pad, converted to NCHW and back around it.
    std::string padChannels(const std::string& packed, int extra) {
        const bool plain = padLayout == PadLayout::Plain;
        const std::string in = plain ? convert(packed, MNN::MNN_DATA_FORMAT_NC4HW4, MNN::MNN_DATA_FORMAT_NCHW) : packed;
        const std::string pads = fresh("pads");
        // The eight ints are before/after pairs for N, C, H, W; only the channel's after-slot is
        // set, so going from 16 to 32 channels appends 16 zero channels after the existing ones.
        b.addConstInt(pads, {8}, {0, 0, 0, extra, 0, 0, 0, 0});
        auto p = new MNN::PadParamT;
        p->mode = MNN::PadValueMode_CONSTANT;
        MNN::OpParameterUnion param;
        param.type = MNN::OpParameter_PadParam;
        param.value = p;
        const std::string out = fresh("pad");
        b.addOp(out, MNN::OpType_Padding, {in, pads}, {out}, std::move(param));
        return plain ? convert(out, MNN::MNN_DATA_FORMAT_NCHW, MNN::MNN_DATA_FORMAT_NC4HW4) : out;
    }

    // The block's input as the sum takes it: pooled when the block halves the map, padded when it
    // widens the channels.
    std::string shortcut(const std::string& in, int ic, int oc, int stride) {
        std::string s = in;
        // A 2x2, stride-2 max pool halves each side as the stride-2 depthwise convolution does on
        // these even maps (96 to 48), so the sum's shapes agree; with stride 1 and equal channels
        // the input comes back unchanged and no op is added.
        if (stride == 2) s = pool(s);
        if (oc > ic) s = padChannels(s, oc - ic);
        return s;
    }

    std::string sumAndPrelu(const std::string& main, const std::string& side, int channels) {
        const std::string sum = fresh("sum");
        b.addEltwise(sum, {main, side}, sum, MNN::EltwiseType_SUM);
        return prelu(sum, channels);
    }
};

// Depthwise k x k (stride 1 or 2), 1x1 convolution, sum with the input, PReLU.
std::string landmarkBlock(Net& n, const std::string& in, int ic, int oc, int stride, int k, bool shortcutFirst) {
    // Neither pool nor pad draws values, so shortcutFirst changes only the op order and the serial
    // numbers in names, never a weight.
    std::string side = shortcutFirst ? n.shortcut(in, ic, oc, stride) : std::string();
    const std::string d = n.conv(in, ic, ic, k, stride, (k - 1) / 2, true);
    const std::string c = n.conv(d, ic, oc, 1, 1, 0, false, 0.5f);
    if (!shortcutFirst) side = n.shortcut(in, ic, oc, stride);
    return n.sumAndPrelu(c, side, oc);
}

// 1x1 convolution to `mid` channels, PReLU, depthwise 3x3 (stride 1 or 2), 1x1 convolution, sum
// with the input, PReLU.
std::string irisBlock(Net& n, const std::string& in, int ic, int mid, int oc, int stride, bool shortcutFirst) {
    std::string side = shortcutFirst ? n.shortcut(in, ic, oc, stride) : std::string();
    const std::string a = n.prelu(n.conv(in, ic, mid, 1, 1, 0, false), mid);
    const std::string d = n.conv(a, mid, mid, 3, stride, 1, true);
    const std::string c = n.conv(d, mid, oc, 1, 1, 0, false, 0.5f);
    if (!shortcutFirst) side = n.shortcut(in, ic, oc, stride);
    return n.sumAndPrelu(c, side, oc);
}

} // namespace

std::vector<int> faceNetInputShape(FaceNet kind) {
    return kind == FaceNet::Landmark ? std::vector<int>{1, 3, 192, 192} : std::vector<int>{1, 3, 64, 64};
}

std::vector<std::string> faceNetOutputs(FaceNet kind) {
    return kind == FaceNet::Landmark ? std::vector<std::string>{"landmarks", "flag"}
                                     : std::vector<std::string>{"contour", "iris"};
}

std::vector<uint8_t> buildFaceNet(FaceNet kind, bool shortcutFirst, PadLayout pad) {
    Net n;
    n.padLayout = pad;
    const auto shape = faceNetInputShape(kind);
    n.b.addInput("input", shape);
    const auto outputs = faceNetOutputs(kind);
    if (kind == FaceNet::Landmark) {
        // The stride-2 stem takes 192 to 96.
        std::string x = n.prelu(n.conv("input", 3, 16, 3, 2, 1, false), 16);
        // Per stage: channels, depthwise kernel; the first block of every stage but the first
        // halves the map.
        const int stages[6][2] = {{16, 3}, {32, 3}, {64, 5}, {128, 5}, {128, 5}, {128, 5}};
        int channels = 16;
        for (int s = 0; s < 6; ++s) {
            const int oc = stages[s][0], k = stages[s][1];
            // Stages 1 to 5 each open with a halving block, taking the map through 48, 24, 12 and
            // 6 to 3; stage 0 stays at 96 with its two stride-1 blocks only.
            if (s > 0) x = landmarkBlock(n, x, channels, oc, 2, k, shortcutFirst);
            for (int i = 0; i < 2; ++i) x = landmarkBlock(n, x, oc, oc, 1, k, shortcutFirst);
            channels = oc;
        }
        // 3x3 map: 3x3 convolutions to one pixel, the landmarks through one more 1x1.
        const std::string h = n.prelu(n.conv(x, channels, 64, 3, 1, 0, false), 64);
        n.conv(h, 64, 1404, 1, 1, 0, false, 1.0f, outputs[0]);
        n.conv(x, channels, 1, 3, 1, 0, false, 1.0f, outputs[1]);
    } else {
        std::string x = n.prelu(n.conv("input", 3, 64, 3, 2, 1, false), 64);
        for (int i = 0; i < 4; ++i) x = irisBlock(n, x, 64, 32, 64, 1, shortcutFirst);
        int channels = 64;
        for (int s = 0; s < 4; ++s) {
            // Only the first stage widens 64 to 128 and pads its shortcut; every stage pools,
            // taking the map from 32 through 16, 8 and 4 to 2.
            x = irisBlock(n, x, channels, 64, 128, 2, shortcutFirst);
            channels = 128;
            for (int i = 0; i < 3; ++i) x = irisBlock(n, x, 128, 64, 128, 1, shortcutFirst);
        }
        // 2x2 map: 2x2 convolutions to one pixel.
        n.conv(x, channels, 213, 2, 1, 0, false, 1.0f, outputs[0]);
        n.conv(x, channels, 15, 2, 1, 0, false, 1.0f, outputs[1]);
    }
    // The output convolutions already write tensors of these names, so registering them after
    // every op only marks them as outputs.
    for (const auto& o : outputs) n.b.addOutputName(o);
    return n.b.finish();
}

} // namespace modelkit
