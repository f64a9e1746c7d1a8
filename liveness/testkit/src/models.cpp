/*
 * Builds small model files for the liveness tests: single-convolution networks whose outputs are
 * fixed linear functions of the mean colour of an 8x8 BGR input, heavier networks behind a
 * convolution stack, and broken byte strings. LinearEngineModel makes the network, LinearModel
 * wraps it with cascadefolder::MarlinFileBytes for the same 3x8x8 input, and the named builders
 * choose coefficients for meters, tints, constants and motion. NamedModels lists them all by name.
 */
#include "liveness_testkit/models.h"

#include <cmath>
#include <random>

#include "cascade_folder.h"
#include "modelkit/ConvStack.hpp"
#include "modelkit/NetBuilder.hpp"

namespace livenesskit {

namespace {
constexpr int kSide = 8;
constexpr int kChannels = 3;
} // namespace

// The kernel covers the whole 8x8 input, so each output is a single value: the sum over all 64
// pixels of pixel·coefficient/(255·64) plus bias. For 0..255 inputs this is bias + b·mean(B)/255 +
// g·mean(G)/255 + r·mean(R)/255; for example, uniform G 204 with g 1 and the rest 0 gives 0.8.
std::vector<uint8_t> LinearEngineModel(const std::vector<Linear>& outputs) {
    modelkit::NetBuilder b;
    b.addInput("data", {1, kChannels, kSide, kSide});
    modelkit::ConvParams c;
    c.inputCount = kChannels;
    c.outputCount = static_cast<int>(outputs.size());
    c.kernelX = c.kernelY = kSide;
    const size_t per = static_cast<size_t>(kChannels) * kSide * kSide;
    std::vector<float> w(per * outputs.size(), 0.0f);
    std::vector<float> bias;
    const float unit = 1.0f / (255.0f * kSide * kSide);
    for (size_t k = 0; k < outputs.size(); ++k) {
        const float per_channel[3] = {outputs[k].b, outputs[k].g, outputs[k].r};
        for (int ch = 0; ch < kChannels; ++ch) {
            for (int i = 0; i < kSide * kSide; ++i)
                w[k * per + static_cast<size_t>(ch) * kSide * kSide + i] = per_channel[ch] * unit;
        }
        bias.push_back(outputs[k].bias);
    }
    b.addConvolution("out", "data", "out", c, w, bias);
    return b.finish();
}

std::vector<uint8_t> LinearModel(const std::vector<Linear>& outputs) {
    std::vector<uint8_t> file;
    cascadefolder::MarlinFileBytes(LinearEngineModel(outputs), kChannels, kSide, kSide, file);
    return file;
}

// The colour coefficients stay 0, so each output equals its value whatever the image.
std::vector<uint8_t> ConstantModel(const std::vector<float>& values) {
    std::vector<Linear> outputs;
    for (float v : values) outputs.push_back(Linear{v, 0, 0, 0});
    return LinearModel(outputs);
}

// Softmax over (0, log(p/(1−p))) gives p for the second class. For p 0.8 the logit is log 4 ≈
// 1.386, and e^1.386/(1+e^1.386) = 0.8. p must lie strictly between 0 and 1.
std::vector<uint8_t> SoftmaxConstantModel(float p) {
    return ConstantModel({0.0f, std::log(p / (1.0f - p))});
}

std::vector<uint8_t> MeterModel() {
    return LinearModel({Linear{1, 0, -1, 0}, Linear{0, 0, 1, 0}});
}

std::vector<uint8_t> TintModel() {
    return LinearModel({Linear{0, 1, 0, 0}, Linear{0, 0, 0, 1}, Linear{0.05f, 0, 0, 0}});
}

std::vector<uint8_t> MotionModel() {
    return LinearModel({Linear{0, 0, 0, 0}, Linear{-1, 0, 20, 20}});
}

std::vector<uint8_t> CostlyModel(int side, int outputs) {
    modelkit::NetBuilder b;
    b.addInput("data", {1, kChannels, side, side});
    const std::string in = modelkit::AddConvStack(b, "data", kChannels, 0.1f);
    const int in_count = modelkit::kConvStackChannels;
    int in_side = side;
    // Three ceiling halvings: side 56 gives 28, 14, 7 and side 64 gives 32, 16, 8. The last
    // convolution's kernel spans that side.
    for (int i = 0; i < 3; ++i) in_side = (in_side + 1) / 2;
    modelkit::ConvParams c;
    c.inputCount = in_count;
    c.outputCount = outputs;
    c.kernelX = c.kernelY = in_side;
    std::vector<float> w(static_cast<size_t>(outputs) * in_count * in_side * in_side);
    // The weights are deterministic: the remainder 0..12, scaled and shifted, gives values from
    // −0.005 to about 0.0042.
    for (size_t k = 0; k < w.size(); ++k) w[k] = static_cast<float>((k * 104729) % 13) / 1300.0f - 0.005f;
    b.addConvolution("out", in, "out", c, w, std::vector<float>(static_cast<size_t>(outputs), 0.0f));
    std::vector<uint8_t> file;
    cascadefolder::MarlinFileBytes(b.finish(), kChannels, side, side, file);
    return file;
}

std::vector<uint8_t> OneOutputModel() {
    return ConstantModel({0.9f});
}

// Keeps the first half of a valid meter model file.
std::vector<uint8_t> TruncatedModel() {
    std::vector<uint8_t> bytes = MeterModel();
    bytes.resize(bytes.size() / 2);
    return bytes;
}

std::vector<uint8_t> GarbageModel() {
    // mt19937 with a fixed seed yields the same 600 bytes on every run; the cast keeps the low
    // byte of each draw.
    std::mt19937 rng(7);
    std::vector<uint8_t> bytes(600);
    for (uint8_t& v : bytes) v = static_cast<uint8_t>(rng());
    return bytes;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> NamedModels() {
    return {
        {"meter", MeterModel()},
        {"tint", TintModel()},
        {"flow_hi", ConstantModel({0.0f, 2.0f})},
        {"flow_lo", ConstantModel({0.0f, -2.0f})},
        {"prepare_hi", SoftmaxConstantModel(0.8f)},
        {"prepare_lo", SoftmaxConstantModel(0.3f)},
        {"motion", MotionModel()},
        {"bad_one_output", OneOutputModel()},
        {"bad_truncated", TruncatedModel()},
        {"bad_garbage", GarbageModel()},
    };
}

} // namespace livenesskit
