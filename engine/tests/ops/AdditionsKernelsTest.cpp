// HS, ReLU6_CAFFE_MN and Reverse executions, and the hard activations fused into convolutions.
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

// Returns the raw bits so tests can tell -0 from +0 and require bit-exact results; memcpy copies
// them without breaking aliasing rules.
uint32_t bitsOf(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

// Runs one parameterless op on the given number of threads, with an NHWC host tensor for the NHWC
// format and NCHW otherwise. On failure it records the error and returns an empty vector, so the
// caller's size assertion stops the test.
std::vector<float> runActivation(OpType type, const std::vector<int>& shape, const std::vector<float>& values,
                                 MNN_DATA_FORMAT format, int threads) {
    auto op = makeOp(type);
    auto host = hostFloat(shape, values, format == MNN_DATA_FORMAT_NHWC ? Tensor::TENSORFLOW : Tensor::CAFFE);
    auto r = test::runOp(op, {host.get()}, {format}, 1, threads);
    EXPECT_EQ(r.code, NO_ERROR);
    if (r.code != NO_ERROR) return {};
    return floats(r.outputs[0].get());
}

}  // namespace

TEST(AdditionsActivation, SixthConstant) {
    // Pins the exact bits of the constant the expectations below are built from, so those exact
    // comparisons share one rounding.
    EXPECT_EQ(bitsOf(kernels::sixthFloat()), 0x3E2AAAABu);
}

TEST(AdditionsActivation, HardSwishValues) {
    const std::vector<float> in = {-4.0f, -3.0f, 0.0f, 1.0f, 3.0f, 5.0f, -1.5f, 2.0f};
    // As checked here, hard swish is x * (c6 * (x + 3)) between -3 and 3, x times zero at or below
    // -3, and x itself at or above 3; x = 1 gives 1 * (c6 * 4).
    const auto out = runActivation(OpType_HS, {1, 8}, in, MNN_DATA_FORMAT_NCHW, 1);
    ASSERT_EQ(out.size(), in.size());
    // -4 and -3 give negative zero.
    EXPECT_EQ(bitsOf(out[0]), 0x80000000u);
    // -3 gives -3 * (c6 * 0): a negative number times +0 is -0, with the sign bit set, and the
    // clamped -4 behaves the same.
    EXPECT_EQ(bitsOf(out[1]), 0x80000000u);
    EXPECT_EQ(bitsOf(out[2]), 0u);
    EXPECT_EQ(out[3], kernels::sixthFloat() * 4.0f);
    EXPECT_FLOAT_EQ(out[3], 0.6666667f);
    EXPECT_EQ(out[4], 3.0f);
    EXPECT_EQ(out[5], 5.0f);
    const float c6 = kernels::sixthFloat();
    // The factor c6 * (x + 3) is formed first and then multiplied by x; the exact comparison
    // depends on that order.
    EXPECT_EQ(out[6], -1.5f * (c6 * 1.5f));
    EXPECT_EQ(out[7], 2.0f * (c6 * 5.0f));
}

TEST(AdditionsActivation, HardSigmoidValues) {
    const std::vector<float> in = {-4.0f, 0.0f, 3.0f, 5.0f, -3.0f, 1.0f};
    // Hard sigmoid is (x + 3) * c6 clamped to [0, 1]: 0 gives 3 * c6, 1 gives 4 * c6, 3 and above
    // give 1, and -3 and below give 0.
    const auto out = runActivation(OpType_ReLU6_CAFFE_MN, {6}, in, MNN_DATA_FORMAT_NCHW, 1);
    ASSERT_EQ(out.size(), in.size());
    const float c6 = kernels::sixthFloat();
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 3.0f * c6);
    EXPECT_FLOAT_EQ(out[1], 0.5f);
    EXPECT_EQ(out[2], 1.0f);
    EXPECT_EQ(out[3], 1.0f);
    EXPECT_EQ(out[4], 0.0f);
    EXPECT_EQ(out[5], 4.0f * c6);
}

TEST(AdditionsActivation, QuadSplit) {
    // 10 floats on 4 threads: 2 quads, share 0, the last slice takes both.
    int b, e;
    for (int t = 0; t < 3; ++t) {
        kernels::quadSlice(2, 4, t, &b, &e);
        EXPECT_EQ(e - b, 0) << t;
    }
    kernels::quadSlice(2, 4, 3, &b, &e);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(e, 2);
    // 9 quads on 4 threads: 2, 2, 2, 3.
    int covered = 0;
    for (int t = 0; t < 4; ++t) {
        kernels::quadSlice(9, 4, t, &b, &e);
        EXPECT_EQ(b, covered);
        covered = e;
    }
    EXPECT_EQ(covered, 9);
}

struct ActCase {
    OpType type;
    std::vector<int> shape;
    MNN_DATA_FORMAT format;
    int threads;
};

class AdditionsActivationSplit : public ::testing::TestWithParam<ActCase> {};

TEST_P(AdditionsActivationSplit, EveryElementComputed) {
    const auto& c = GetParam();
    size_t n = 1;
    for (int d : c.shape) n *= (size_t)d;
    std::vector<float> in(n);
    // The ramp starts at -5, below the lower clamp, and rises by 0.37 per element, so larger
    // shapes pass through every region.
    for (size_t i = 0; i < n; ++i) in[i] = -5.0f + 0.37f * (float)i;
    const auto out = runActivation(c.type, c.shape, in, c.format, c.threads);
    ASSERT_EQ(out.size(), n);
    for (size_t i = 0; i < n; ++i) {
        const float expect = c.type == OpType_HS ? kernels::hardSwish(in[i]) : kernels::hardSigmoid(in[i]);
        // Each element is compared bit for bit with the scalar function, whichever thread slice or
        // tail produced it.
        EXPECT_EQ(bitsOf(out[i]), bitsOf(expect)) << i;
    }
}

// Shapes include element counts that are not multiples of four (10 and 105) and 5 or 6 channels
// under NC4HW4, on 2 to 4 threads.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdditionsActivationSplit,
    ::testing::Values(ActCase{OpType_HS, {10}, MNN_DATA_FORMAT_NCHW, 4},
                      ActCase{OpType_ReLU6_CAFFE_MN, {10}, MNN_DATA_FORMAT_NCHW, 4},
                      ActCase{OpType_HS, {1, 3, 5, 7}, MNN_DATA_FORMAT_NCHW, 3},
                      ActCase{OpType_ReLU6_CAFFE_MN, {2, 5, 3, 3}, MNN_DATA_FORMAT_NC4HW4, 4},
                      ActCase{OpType_HS, {2, 6, 3, 3}, MNN_DATA_FORMAT_NC4HW4, 2},
                      ActCase{OpType_ReLU6_CAFFE_MN, {1, 2, 2, 3}, MNN_DATA_FORMAT_NHWC, 4}),
    ([](const ::testing::TestParamInfo<ActCase>& info) {
        const auto& c = info.param;
        return caseName({c.type == OpType_HS ? "HardSwish" : "HardSigmoid", dimsName(c.shape), formatName(c.format),
                         "t" + std::to_string(c.threads)});
    }));

TEST(AdditionsActivation, PackedPadLanesStayZero) {
    // Hard sigmoid of 0 is 0.5: the lanes past the last channel must not take it.
    auto op = makeOp(OpType_ReLU6_CAFFE_MN);
    auto host = hostFloat({1, 5, 1, 2}, std::vector<float>(10, 1.0f));
    test::PackedOp p(op);
    CPUBackend backend(1);
    std::unique_ptr<Tensor> in(new Tensor(4)), out(new Tensor(4));
    // The execution is driven by hand. The input gets its shape and NC4HW4 format before its
    // buffer, the output shape is computed before the output buffer, and onResize comes before
    // onExecute.
    TensorUtils::copyShape(host.get(), in.get());
    TensorUtils::setFormat(in.get(), MNN_DATA_FORMAT_NC4HW4);
    ASSERT_TRUE(backend.onAcquireBuffer(in.get(), Backend::STATIC));
    ASSERT_TRUE(TensorUtils::convertLayout(host.get(), in.get()));
    ASSERT_TRUE(SizeComputer::computeOutputSize(p.get(), {in.get()}, {out.get()}));
    ASSERT_TRUE(backend.onAcquireBuffer(out.get(), Backend::STATIC));
    std::unique_ptr<Execution> e(backend.onCreate({in.get()}, {out.get()}, p.get()));
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->onResize({in.get()}, {out.get()}), NO_ERROR);
    ASSERT_EQ(e->onExecute({in.get()}, {out.get()}), NO_ERROR);
    const float* raw = out->host<float>();
    // Block 1 holds channel 4 in lane 0 and pad lanes 1..3.
    for (int pix = 0; pix < 2; ++pix) {
        // Each block holds 2 pixels of 4 lanes, so block 1 starts at float 8 and pixel pix at 8 +
        // pix * 4.
        EXPECT_EQ(raw[8 + pix * 4], kernels::hardSigmoid(1.0f));
        for (int k = 1; k < 4; ++k) EXPECT_EQ(raw[8 + pix * 4 + k], 0.0f);
    }
}

TEST(AdditionsActivation, NonFloatInputIsRefused) {
    auto op = makeOp(OpType_HS);
    auto host = hostInt({4}, {1, 2, 3, 4});
    std::string out;
    test::OpRunResult r;
    // Capturing stdout keeps the engine's messages out of the test log; only a failing code is
    // required.
    out = test_support::captureStdout([&] { r = test::runOp(op, {host.get()}, {MNN_DATA_FORMAT_NCHW}); });
    EXPECT_NE(r.code, NO_ERROR);
}

// Reverse

TEST(AdditionsReverse, ReversesFirstDimension) {
    // A default ReverseParamT reverses the first dimension: rows {1,2},{3,4},{5,6} come back as
    // {5,6},{3,4},{1,2} in both layouts.
    auto op = makeOp(OpType_Reverse, OpParameter_ReverseParam, new ReverseParamT);
    auto host = hostFloat({3, 2}, {1, 2, 3, 4, 5, 6});
    for (auto format : {MNN_DATA_FORMAT_NCHW, MNN_DATA_FORMAT_NC4HW4}) {
        auto r = test::runOp(op, {host.get()}, {format});
        ASSERT_EQ(r.code, NO_ERROR);
        EXPECT_EQ(floats(r.outputs[0].get()), (std::vector<float>{5, 6, 3, 4, 1, 2}));
    }
    auto ints4 = hostInt({2, 1, 2}, {1, 2, 3, 4});
    // Int32 data of shape {2, 1, 2} swaps its two outer blocks the same way.
    auto r = test::runOp(op, {ints4.get()}, {MNN_DATA_FORMAT_NCHW});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(optest::ints(r.outputs[0].get()), (std::vector<int32_t>{3, 4, 1, 2}));
}

TEST(AdditionsReverse, EightBitInputIsRefusedWithWidth) {
    auto op = makeOp(OpType_Reverse, OpParameter_ReverseParam, new ReverseParamT);
    std::unique_ptr<Tensor> host(Tensor::create<uint8_t>({4}, nullptr, Tensor::CAFFE));
    test::OpRunResult r;
    auto out = test_support::captureStdout([&] { r = test::runOp(op, {host.get()}, {MNN_DATA_FORMAT_NCHW}); });
    // The messages are matched verbatim, so their wording, including the type number in the
    // creator's refusal, must stay as it is.
    EXPECT_FALSE(r.created);
    EXPECT_NE(out.find("Don't support 8 bit's Reverse\n"), std::string::npos) << out;
    EXPECT_NE(out.find("The Creator Don't support type 1000, op\n"), std::string::npos) << out;
}

TEST(AdditionsReverse, MissingParameterTableIsRefused) {
    auto op = makeOp(OpType_Reverse);
    auto host = hostFloat({2}, {1, 2});
    test::OpRunResult r;
    auto out = test_support::captureStdout([&] { r = test::runOp(op, {host.get()}, {MNN_DATA_FORMAT_NCHW}); });
    EXPECT_FALSE(r.created);
    EXPECT_NE(out.find("Dont's has Parameters for OpType_Reverse\n"), std::string::npos) << out;
}

TEST(AdditionsReverse, NonZeroAxisIsRefusedBySession) {
    modelkit::NetBuilder b;
    b.addInput("in", {3, 2}, MNN_DATA_FORMAT_NCHW);
    // The last argument sets axis 1; the op name rev_axis then appears in the refusal matched
    // below.
    modelkit::addReverse(b, "rev_axis", "in", "out", 1);
    auto bytes = b.finish();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(net, nullptr);
    Session* session = nullptr;
    ErrorCode code = NO_ERROR;
    auto out = test_support::captureStdout([&] {
        session = net->createSession(ScheduleConfig());
        if (session != nullptr) code = net->runSession(session);
    });
    // The refusal may come at session creation or at the run, and either one passes.
    EXPECT_TRUE(session == nullptr || code != NO_ERROR);
    EXPECT_NE(out.find("Don't support axis = 1 Reverse\n"), std::string::npos) << out;
    EXPECT_NE(out.find("The Creator Don't support type 1000, rev_axis\n"), std::string::npos) << out;
}

TEST(AdditionsReverse, RunsInSession) {
    modelkit::NetBuilder b;
    b.addInput("in", {3, 2}, MNN_DATA_FORMAT_NCHW);
    modelkit::addReverse(b, "rev", "in", "out");
    auto bytes = b.finish();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(net, nullptr);
    auto session = net->createSession(ScheduleConfig());
    ASSERT_NE(session, nullptr);
    auto input = net->getSessionInput(session, "in");
    Tensor hostIn(input, Tensor::CAFFE);
    for (int i = 0; i < 6; ++i) hostIn.host<float>()[i] = (float)(i + 1);
    ASSERT_TRUE(input->copyFromHostTensor(&hostIn));
    ASSERT_EQ(net->runSession(session), NO_ERROR);
    auto output = net->getSessionOutput(session, "out");
    Tensor hostOut(output, Tensor::CAFFE);
    ASSERT_TRUE(output->copyToHostTensor(&hostOut));
    EXPECT_EQ(floats(&hostOut), (std::vector<float>{5, 6, 3, 4, 1, 2}));
}

// Fused activations of convolutions

namespace {

// The activation the fused convolution output is expected to carry.
enum Fused { kNone, kSigmoid, kSwish, kRelu, kRelu6 };

struct FusedCase {
    const char* name;
    OpType type;
    // runConv copies relu and relu6 into the fields of the same names, f15 into fuseHardSigmoid
    // and f16 into fuseHardSwish.
    bool relu, relu6, f15, f16;
    Fused expect;
};

// A 3x3 kernel with padding 1 keeps the 5 x 5 size. Depthwise uses one group per channel and
// channels * 9 weights; the others use channels * channels * 9. With flags false no activation
// field is set, which gives the plain output that the fused run is checked against.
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
    const size_t wcount = depthwise ? (size_t)channels * k * k : (size_t)channels * channels * k * k;
    for (size_t i = 0; i < wcount; ++i) conv->weight.push_back(0.3f * std::sin(0.7f * (float)i));
    // Biases -4, -2.3, -0.6, 1.1 and 2.8 spread the channel levels across the range of the hard
    // activations.
    for (int i = 0; i < channels; ++i) conv->bias.push_back(-4.0f + 1.7f * (float)i);
    auto op = makeOp(c.type, OpParameter_Convolution2D, conv);
    auto host = hostFloat({1, channels, 5, 5}, input);
    auto r = test::runOp(op, {host.get()}, {MNN_DATA_FORMAT_NC4HW4}, 1, 2);
    EXPECT_EQ(r.code, NO_ERROR);
    if (r.code != NO_ERROR) return {};
    return floats(r.outputs[0].get());
}

float apply(Fused f, float t) {
    switch (f) {
        case kSigmoid: return kernels::hardSigmoid(t);
        case kSwish: return kernels::hardSwish(t);
        case kRelu: return t > 0.0f ? t : 0.0f;
        // The ReLU6 reference clamps to [0, 6].
        case kRelu6: return t < 0.0f ? 0.0f : (t > 6.0f ? 6.0f : t);
        default: return t;
    }
}

}  // namespace

class AdditionsFusedActivation : public ::testing::TestWithParam<FusedCase> {};

// The cases fix the precedence: relu or relu6 beats the hard flags, and with both hard flags set
// hard sigmoid wins. The fused output must match, bit for bit, the reference activation applied to
// the plain output.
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
        EXPECT_EQ(bitsOf(fused[i]), bitsOf(apply(c.expect, plain[i]))) << c.name << " " << i;
        clampedLow += plain[i] < -3.0f;
        clampedHigh += plain[i] > 3.0f;
    }
    // The values reach both clamps of the hard activations.
    EXPECT_GT(clampedLow, 0);
    // Counting plain outputs below -3 and above 3 shows that both clamp regions were reached.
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
        // The 1x1 convolution gives channel 0 = x + 0.5 and channel 1 = -x + 1.
        // setFusedHardActivation marks the op in the built model, so the flag must survive
        // serialisation and loading into the session.
        modelkit::NetBuilder b;
        b.addInput("in", {1, 1, 2, 3});
        modelkit::ConvParams spec;
        spec.inputCount = 1;
        spec.outputCount = 2;
        auto conv = b.addConvolution("conv", "in", "out", spec, {1.0f, -1.0f}, {0.5f, 1.0f});
        EXPECT_TRUE(modelkit::setFusedHardActivation(conv, hardSigmoid, hardSwish));
        return b.finish();
    };
    const std::vector<float> x = {-5.0f, -2.5f, 0.0f, 1.0f, 2.5f, 4.0f};
    for (int mode = 0; mode < 2; ++mode) {
        auto bytes = build(mode == 0, mode == 1);
        std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
        ASSERT_NE(net, nullptr);
        auto session = net->createSession(ScheduleConfig());
        ASSERT_NE(session, nullptr);
        auto input = net->getSessionInput(session, "in");
        Tensor hostIn(input, Tensor::CAFFE);
        std::copy(x.begin(), x.end(), hostIn.host<float>());
        ASSERT_TRUE(input->copyFromHostTensor(&hostIn));
        ASSERT_EQ(net->runSession(session), NO_ERROR);
        auto output = net->getSessionOutput(session, "out");
        Tensor hostOut(output, Tensor::CAFFE);
        ASSERT_TRUE(output->copyToHostTensor(&hostOut));
        // The NCHW host copy puts the six pixels of channel 0 first, so channel 1 starts at y[6].
        const float* y = hostOut.host<float>();
        for (int i = 0; i < 6; ++i) {
            const float t0 = x[i] + 0.5f, t1 = -x[i] + 1.0f;
            const float e0 = mode == 0 ? kernels::hardSigmoid(t0) : kernels::hardSwish(t0);
            const float e1 = mode == 0 ? kernels::hardSigmoid(t1) : kernels::hardSwish(t1);
            EXPECT_FLOAT_EQ(y[i], e0) << mode << " " << i;
            EXPECT_FLOAT_EQ(y[6 + i], e1) << mode << " " << i;
        }
    }
}
