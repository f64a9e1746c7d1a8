// Hard sigmoid and hard swish fused into convolutions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include <MNN/Interpreter.hpp>

#include "OpTestUtil.hpp"
#include "cpu/HardActivation.hpp"
#include "modelkit/Additions.hpp"
#include "test_support/support.h"

using namespace MNN;
using namespace optest;

namespace {

// Activation that the fused convolution output must show.
enum Fused { kNone, kSigmoid, kSwish, kRelu, kRelu6 };

// f15 sets fuseHardSigmoid and f16 sets fuseHardSwish; expect is the activation that should win
// when these flags are combined with relu and relu6.
struct FusedCase {
    const char* name;
    OpType type;
    bool relu, relu6, f15, f16;
    Fused expect;
};

// Runs a 3x3, pad 1 convolution on a 1 x channels x 5 x 5 input at two threads. With flags false,
// no activation field is set, which gives the plain output to compare against. With 5 channels,
// the biases are -4, -2.3, -0.6, 1.1 and 2.8.
std::vector<float> runConv(const FusedCase& c, const std::vector<float>& input, int channels, bool flags) {
    const int k = 3;
    const bool depthwise = c.type == OpType_ConvolutionDepthwise;
    auto conv = new Convolution2DT;
    conv->common.reset(new Convolution2DCommonT);
    auto& cm = *conv->common;
    cm.kernelX = cm.kernelY = k;
    cm.padX = cm.padY = 1;
    cm.inputCount = channels;
    cm.outputCount = channels;
    cm.group = depthwise ? channels : 1;
    if (flags) {
        cm.relu = c.relu;
        cm.relu6 = c.relu6;
        cm.fuseHardSigmoid = c.f15;
        cm.fuseHardSwish = c.f16;
    }
    // A depthwise convolution has one k x k filter per channel; the others have channels x
    // channels filters.
    const size_t wcount = depthwise ? (size_t)channels * k * k : (size_t)channels * channels * k * k;
    for (size_t i = 0; i < wcount; ++i) conv->weight.push_back(0.3f * std::sin(0.7f * (float)i));
    for (int i = 0; i < channels; ++i) conv->bias.push_back(-4.0f + 1.7f * (float)i);
    auto op = makeOp(c.type, OpParameter_Convolution2D, conv);
    auto host = hostFloat({1, channels, 5, 5}, input);
    auto r = test::runOp(op, {host.get()}, {MNN_DATA_FORMAT_NC4HW4}, 1, 2);
    EXPECT_EQ(r.code, NO_ERROR);
    // An empty result on failure makes the caller's ASSERT_FALSE(plain.empty()) stop the test.
    if (r.code != NO_ERROR) return {};
    return floats(r.outputs[0].get());
}

float apply(Fused f, float t) {
    switch (f) {
        case kSigmoid:
            return kernels::hardSigmoid(t);
        case kSwish:
            return kernels::hardSwish(t);
        case kRelu:
            return t > 0.0f ? t : 0.0f;
        case kRelu6:
            return t < 0.0f ? 0.0f : (t > 6.0f ? 6.0f : t);
        default:
            return t;
    }
}

} // namespace

class AdditionsFusedActivation : public ::testing::TestWithParam<FusedCase> {};

// ReLU or ReLU6 overrides both hard flags, and with both hard flags set, hard sigmoid wins.
TEST_P(AdditionsFusedActivation, ChoosesByPrecedence) {
    const auto& c = GetParam();
    const int channels = 5;
    std::vector<float> input((size_t)channels * 25);
    for (size_t i = 0; i < input.size(); ++i) input[i] = 2.0f * std::cos(0.31f * (float)i);
    const auto plain = runConv(c, input, channels, false);
    const auto fused = runConv(c, input, channels, true);
    ASSERT_EQ(plain.size(), fused.size());
    ASSERT_FALSE(plain.empty());
    int clampedLow = 0, clampedHigh = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        // The fused output must have the same bits as the plain output passed through the expected
        // activation.
        EXPECT_EQ(bitsOf(fused[i]), bitsOf(apply(c.expect, plain[i]))) << c.name << " " << i;
        // -3 and 3 are where the hard activations' clamps start, so these counts show that both
        // ends are exercised.
        clampedLow += plain[i] < -3.0f;
        clampedHigh += plain[i] > 3.0f;
    }
    // The values reach both clamps of the hard activations.
    EXPECT_GT(clampedLow, 0);
    EXPECT_GT(clampedHigh, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdditionsFusedActivation,
    ::testing::Values(FusedCase{"sigmoid", OpType_Convolution, false, false, true, false, kSigmoid},
                      FusedCase{"swish", OpType_Convolution, false, false, false, true, kSwish},
                      FusedCase{"both", OpType_Convolution, false, false, true, true, kSigmoid},
                      FusedCase{"reluWins", OpType_Convolution, true, false, true, true, kRelu},
                      FusedCase{"relu6Wins", OpType_Convolution, false, true, true, true, kRelu6},
                      FusedCase{"none", OpType_Convolution, false, false, false, false, kNone},
                      FusedCase{"dwSigmoid", OpType_ConvolutionDepthwise, false, false, true, false, kSigmoid},
                      FusedCase{"dwSwish", OpType_ConvolutionDepthwise, false, false, false, true, kSwish},
                      FusedCase{"deconvSwish", OpType_Deconvolution, false, false, false, true, kSwish},
                      FusedCase{"deconvBoth", OpType_Deconvolution, false, false, true, true, kSigmoid}),
    [](const ::testing::TestParamInfo<FusedCase>& info) { return std::string(info.param.name); });

TEST(AdditionsFusedActivationModel, FieldsTravelThroughTheModelFile) {
    // 1x1 convolution, 1 -> 2 channels, weights 1 and -1, biases 0.5 and 1.
    auto build = [](bool hardSigmoid, bool hardSwish) {
        modelkit::NetBuilder b;
        b.addInput("in", {1, 1, 2, 3});
        modelkit::ConvParams spec;
        spec.inputCount = 1;
        spec.outputCount = 2;
        // One input channel maps to two output channels: out0 = x + 0.5 and out1 = -x + 1.
        auto conv = b.addConvolution("conv", "in", "out", spec, {1.0f, -1.0f}, {0.5f, 1.0f});
        // setFusedHardActivation must report success for the flags to be written into the model.
        EXPECT_TRUE(modelkit::setFusedHardActivation(conv, hardSigmoid, hardSwish));
        return b.finish();
    };
    // For example, x = -5 gives t0 = -4.5, below the low clamp, and t1 = 6, above the high one.
    const std::vector<float> x = {-5.0f, -2.5f, 0.0f, 1.0f, 2.5f, 4.0f};
    // Mode 0 sets only hard sigmoid, and mode 1 sets only hard swish.
    for (int mode = 0; mode < 2; ++mode) {
        auto bytes = build(mode == 0, mode == 1);
        std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
        ASSERT_NE(net, nullptr);
        auto session = net->createSession(ScheduleConfig());
        ASSERT_NE(session, nullptr);
        auto input = net->getSessionInput(session, "in");
        Tensor hostIn(input, Tensor::CAFFE);
        // The six values fill the 1x1x2x3 input in NCHW order.
        std::copy(x.begin(), x.end(), hostIn.host<float>());
        ASSERT_TRUE(input->copyFromHostTensor(&hostIn));
        ASSERT_EQ(net->runSession(session), NO_ERROR);
        auto output = net->getSessionOutput(session, "out");
        Tensor hostOut(output, Tensor::CAFFE);
        ASSERT_TRUE(output->copyToHostTensor(&hostOut));
        const float* y = hostOut.host<float>();
        for (int i = 0; i < 6; ++i) {
            const float t0 = x[i] + 0.5f, t1 = -x[i] + 1.0f;
            const float e0 = mode == 0 ? kernels::hardSigmoid(t0) : kernels::hardSwish(t0);
            const float e1 = mode == 0 ? kernels::hardSigmoid(t1) : kernels::hardSwish(t1);
            EXPECT_FLOAT_EQ(y[i], e0) << mode << " " << i;
            // In NCHW order, output channel 1 starts after channel 0's six values.
            EXPECT_FLOAT_EQ(y[6 + i], e1) << mode << " " << i;
        }
    }
}
