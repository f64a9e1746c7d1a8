// A PReLU after a convolution, applied by the convolution on runs without callbacks: same bytes as
// the two ops run apart, and the tensor between them stays unwritten only where nobody can see it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>

#include "OpTestUtil.hpp"
#include "ConvTestNet.hpp"

using namespace MNN;
using namespace optest;
using compute::ConvAlgorithm;

namespace {

struct FusionCase {
    const char* name;
    ConvAlgorithm algorithm;
    int n, ic, ih, iw, oc, k, stride, pad, group;
    bool relu;      // the convolution's own clamp, before the slopes
    bool hardSwish; // an activation the kernels apply after the run: no fusion
    bool sharedSlope;
    bool fuses;
    std::vector<int> pads = {}; // explicit top, left, bottom, right (else pad on every side)
};

// clang-format off
const FusionCase kCases[] = {
    //  name                 algorithm                    n  ic  ih  iw  oc  k  s  p  g     relu   hswish shared fuses
    {"tiled_groups",       ConvAlgorithm::Tiled,        1,  6, 13, 11,  9, 3, 2, 1, 3,    false, false, false, true},
    {"tiledopt",           ConvAlgorithm::TiledOpt,     2, 13, 14, 17, 21, 3, 1, 1, 1,    false, false, false, true},
    {"direct_rgb",         ConvAlgorithm::TiledOpt,     1,  3, 24, 23, 10, 3, 1, 0, 1,    false, false, false, true},
    {"strassen_1x1",       ConvAlgorithm::Strassen1x1,  2, 16,  9, 11, 24, 1, 1, 0, 1,    true,  false, true,  true},
    {"small_map_1x1",      ConvAlgorithm::Auto,        32, 144, 1,  1, 118, 1, 1, 0, 1,   false, false, false, true},
    {"end_pads_1x1",       ConvAlgorithm::Strassen1x1,  2, 16,  9, 11, 24, 1, 1, 0, 1,    false, false, false, true, {0, 0, 2, 1}},
    {"winograd",           ConvAlgorithm::Winograd,     1, 16, 21, 18, 14, 3, 1, 1, 1,    false, false, false, true},
    {"conv3x3",            ConvAlgorithm::Conv3x3,      2, 10, 10, 12,  7, 3, 1, 1, 1,    true,  false, true,  true},
    {"depthwise",          ConvAlgorithm::Depthwise,    1, 19, 17, 16, 19, 3, 2, 1, 19,   false, false, false, true},
    {"hard_swish_apart",   ConvAlgorithm::Auto,         1,  8, 12, 12,  8, 3, 1, 1, 1,    false, true,  false, false},
};
// clang-format on

// in -> conv -> "mid" -> PReLU -> "out", and with `alsoRelu` a ReLU that reads "mid" too.
std::vector<uint8_t> buildNet(const FusionCase& c, const std::vector<float>& weight, const std::vector<float>& bias,
                              const std::vector<float>& slopes, bool alsoRelu) {
    modelkit::NetBuilder b;
    b.addInput("in", {c.n, c.ic, c.ih, c.iw});
    modelkit::ConvParams cp = convParams(c.ic, c.oc, c.k, c.stride, 1, c.pad, c.group);
    cp.relu = c.relu;
    cp.pads = c.pads;
    const bool depthwise = c.algorithm == ConvAlgorithm::Depthwise;
    auto conv = b.addConvolution("conv", "in", "mid", cp, weight, bias,
                                 depthwise ? OpType_ConvolutionDepthwise : OpType_Convolution);
    conv->main.AsConvolution2D()->common->fuseHardSwish = c.hardSwish;
    auto prelu = new PReluT;
    prelu->slopeCount = (int)slopes.size();
    prelu->slope = slopes;
    OpParameterUnion param;
    param.type = OpParameter_PRelu;
    param.value = prelu;
    b.addOp("prelu", OpType_PReLU, {"mid"}, {"out"}, param);
    if (alsoRelu) b.addReLU("relu", "mid", "side");
    return b.finish();
}

std::vector<float> outputOf(Interpreter* net, Session* session, const char* name) {
    auto t = net->getSessionOutput(session, name);
    Tensor host(t, Tensor::CAFFE);
    t->copyToHostTensor(&host);
    return floats(&host);
}

// A session on `threads` threads (saving `saved`) with the input fed; null when none is made.
Session* openFed(Interpreter* net, const FusionCase& c, const std::vector<float>& input, int threads,
                 const std::vector<std::string>& saved = {}) {
    ScheduleConfig config;
    config.numThread = threads;
    config.saveTensors = saved;
    auto session = net->createSession(config);
    if (session == nullptr) return nullptr;
    auto hostIn = hostFloat({c.n, c.ic, c.ih, c.iw}, input);
    return net->getSessionInput(session, "in")->copyFromHostTensor(hostIn.get()) ? session : nullptr;
}

// A run with callbacks, which sees every op and so runs the two apart; the convolution's output.
Tensor* runApart(Interpreter* net, Session* session) {
    Tensor* mid = nullptr;
    const auto code = net->runSessionWithCallBackInfo(
        session, [](const std::vector<Tensor*>&, const OperatorInfo*) { return true; },
        [&](const std::vector<Tensor*>& outs, const OperatorInfo* info) {
            if (info->name() == "conv") mid = outs[0];
            return true;
        });
    return code == NO_ERROR ? mid : nullptr;
}

bool sameBytes(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class PReLUFusion : public ::testing::TestWithParam<std::tuple<FusionCase, int>> {};

TEST_P(PReLUFusion, PlainRunEqualsOpsRunApartAndSkipsTheMiddleTensor) {
    const FusionCase& c = std::get<0>(GetParam());
    const int threads = std::get<1>(GetParam());
    refops::Rng rng(31 + c.oc * 7 + c.ic);
    const auto input = rng.vec((size_t)c.n * c.ic * c.ih * c.iw);
    const auto weight = rng.vec((size_t)c.oc * (c.ic / c.group) * c.k * c.k, 0.5f);
    const auto bias = rng.vec(c.oc, 0.5f);
    const auto slopes = c.sharedSlope ? std::vector<float>{0.25f} : rng.vec(c.oc);
    const auto bytes = buildNet(c, weight, bias, slopes, false);

    ForcedAlgorithm force(c.algorithm);
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(net, nullptr);
    auto session = openFed(net.get(), c, input, threads);
    ASSERT_NE(session, nullptr);
    Tensor* mid = runApart(net.get(), session);
    ASSERT_NE(mid, nullptr);
    const auto apart = outputOf(net.get(), session, "out");

    refops::Conv p;
    p.kh = p.kw = c.k;
    p.sh = p.sw = c.stride;
    const std::vector<int> pads = c.pads.empty() ? std::vector<int>(4, c.pad) : c.pads;
    p.padTop = pads[0];
    p.padLeft = pads[1];
    p.group = c.group;
    const int oh = (c.ih + pads[0] + pads[2] - c.k) / c.stride + 1,
              ow = (c.iw + pads[1] + pads[3] - c.k) / c.stride + 1;
    auto expect = refops::conv2d(input, c.n, c.ic, c.ih, c.iw, weight, bias, c.oc, oh, ow, p);
    for (size_t i = 0; i < expect.size(); ++i) {
        float v = expect[i];
        if (c.relu) v = std::max(v, 0.0f);
        if (c.hardSwish) v = v * (std::min(std::max(v + 3.0f, 0.0f), 6.0f) / 6.0f);
        const int ch = (int)(i / ((size_t)oh * ow) % c.oc);
        expect[i] = v > 0.0f ? v : v * slopes[c.sharedSlope ? 0 : ch];
    }
    EXPECT_LT(refops::relDiff(apart, expect), 1e-4);

    // Plain: the middle tensor, filled with a marker, stays so exactly when the pair fuses.
    float* midData = mid->host<float>();
    const size_t midFloats = (size_t)mid->size() / sizeof(float);
    std::vector<float> marker(midFloats, -12345.0f);
    std::memcpy(midData, marker.data(), midFloats * sizeof(float));
    ASSERT_EQ(net->runSession(session), NO_ERROR);
    EXPECT_TRUE(sameBytes(outputOf(net.get(), session, "out"), apart));
    EXPECT_EQ(std::memcmp(midData, marker.data(), midFloats * sizeof(float)) == 0, c.fuses);
}

INSTANTIATE_TEST_SUITE_P(Paths, PReLUFusion, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(1, 4)),
                         [](const ::testing::TestParamInfo<std::tuple<FusionCase, int>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_t" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The middle tensor is written as usual when a caller can see it: a saved tensor, or the input of
// another op as well.
TEST(PReLUFusion, VisibleMiddleTensorIsStillWritten) {
    const FusionCase c = kCases[1];
    refops::Rng rng(5);
    const auto input = rng.vec((size_t)c.n * c.ic * c.ih * c.iw);
    const auto weight = rng.vec((size_t)c.oc * c.ic * c.k * c.k, 0.5f);
    const auto bias = rng.vec(c.oc, 0.5f);
    const auto slopes = rng.vec(c.oc);
    for (bool alsoRelu : {false, true}) {
        SCOPED_TRACE(alsoRelu ? "read by a ReLU too" : "saved");
        const auto bytes = buildNet(c, weight, bias, slopes, alsoRelu);
        std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
        ASSERT_NE(net, nullptr);
        auto session =
            openFed(net.get(), c, input, 4, alsoRelu ? std::vector<std::string>{} : std::vector<std::string>{"mid"});
        ASSERT_NE(session, nullptr);
        Tensor* mid = runApart(net.get(), session);
        ASSERT_NE(mid, nullptr);
        const std::vector<float> midApart(mid->host<float>(), mid->host<float>() + mid->size() / sizeof(float));
        const auto outApart = outputOf(net.get(), session, "out");
        std::fill(mid->host<float>(), mid->host<float>() + midApart.size(), -12345.0f);
        ASSERT_EQ(net->runSession(session), NO_ERROR);
        EXPECT_TRUE(std::equal(midApart.begin(), midApart.end(), mid->host<float>()));
        EXPECT_TRUE(sameBytes(outputOf(net.get(), session, "out"), outApart));
    }
}

} // namespace
