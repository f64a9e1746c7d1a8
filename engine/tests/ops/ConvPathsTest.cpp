// Every convolution kernel path forced through a real session and compared with naive loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include <MNN/Interpreter.hpp>

#include "OpTestUtil.hpp"
#include "ConvTestNet.hpp"
#include "test_support/support.h"

using namespace MNN;
using namespace optest;
using compute::ConvAlgorithm;

namespace {

// Activation that the reference applies after the naive convolution.
enum Act { kNone, kRelu, kRelu6, kHardSigmoid, kHardSwish };

// One forced kernel path with its input shape, kernel geometry and fused activation; expectName
// must match the start of the name the session reports.
struct PathCase {
    const char* name;
    ConvAlgorithm algorithm;
    const char* expectName; // prefix of the execution name
    int n, ic, ih, iw, oc;
    int k, stride, dilate, pad, group;
    Act act;
    std::vector<int> pads = {}; // explicit top, left, bottom, right (else pad on every side)
};

float sixth() {
    return 1.0f / 6.0f;
}

// Hard sigmoid is clamp(v + 3, 0, 6) / 6, and hard swish is v times that. For example, v = 1 gives
// 4/6 for both, and any v at or below -3 gives 0.
float applyAct(float v, Act act) {
    switch (act) {
        case kRelu:
            return std::max(v, 0.0f);
        case kRelu6:
            return std::min(std::max(v, 0.0f), 6.0f);
        case kHardSigmoid:
            return std::min(std::max(v + 3.0f, 0.0f), 6.0f) * sixth();
        case kHardSwish:
            return v * (sixth() * std::min(std::max(v + 3.0f, 0.0f), 6.0f));
        default:
            return v;
    }
}

// The parameter pairs a path case with a thread count.
class ConvPaths : public ::testing::TestWithParam<std::tuple<PathCase, int>> {};

TEST_P(ConvPaths, ForcedPathMatchesReference) {
    const PathCase& c = std::get<0>(GetParam());
    const int threads = std::get<1>(GetParam());
    const bool depthwise = c.algorithm == ConvAlgorithm::Depthwise;
    // Pads are in the order top, left, bottom, right; without explicit pads, pad goes on all four
    // sides.
    const std::vector<int> pads = c.pads.empty() ? std::vector<int>(4, c.pad) : c.pads;
    // For example, in tiled_k5_s2_groups, oh = (17 + 2 + 2 - 5) / 2 + 1 = 9 and ow = (15 + 4 - 5)
    // / 2 + 1 = 8.
    const int oh = (c.ih + pads[0] + pads[2] - ((c.k - 1) * c.dilate + 1)) / c.stride + 1;
    const int ow = (c.iw + pads[1] + pads[3] - ((c.k - 1) * c.dilate + 1)) / c.stride + 1;
    // The seed depends on the channel counts, so cases with different channel counts draw
    // different data.
    refops::Rng rng(77 + c.ic * 13 + c.oc);
    const auto input = rng.vec((size_t)c.n * c.ic * c.ih * c.iw);
    // Each output channel has ic / group input channels of k * k weights.
    const auto weight = rng.vec((size_t)c.oc * (c.ic / c.group) * c.k * c.k, 0.5f);
    const auto bias = rng.vec(c.oc, 0.5f);

    modelkit::NetBuilder b;
    b.addInput("in", {c.n, c.ic, c.ih, c.iw});
    modelkit::ConvParams cp = convParams(c.ic, c.oc, c.k, c.stride, c.dilate, c.pad, c.group);
    // ReLU and ReLU6 go through ConvParams, while the hard sigmoid and hard swish flags are set on
    // the built op's common parameters further down.
    cp.relu = c.act == kRelu;
    cp.relu6 = c.act == kRelu6;
    cp.pads = c.pads;
    auto op = b.addConvolution("conv", "in", "out", cp, weight, bias,
                               depthwise ? OpType_ConvolutionDepthwise : OpType_Convolution);
    op->main.AsConvolution2D()->common->fuseHardSigmoid = c.act == kHardSigmoid;
    op->main.AsConvolution2D()->common->fuseHardSwish = c.act == kHardSwish;
    const auto bytes = b.finish();

    // The forced choice must live across createSession, where the convolutions take their shapes.
    // Its destructor resets the choice when the test ends.
    ForcedAlgorithm force(c.algorithm);
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(net, nullptr);
    ScheduleConfig config;
    config.numThread = threads;
    auto session = net->createSession(config);
    ASSERT_NE(session, nullptr);
    // rfind with position 0 returns 0 only when the reported name starts with expectName.
    EXPECT_EQ(lastFastConvolutionName().rfind(c.expectName, 0), 0u) << lastFastConvolutionName();
    auto in = net->getSessionInput(session, "in");
    auto hostIn = hostFloat({c.n, c.ic, c.ih, c.iw}, input);
    ASSERT_TRUE(in->copyFromHostTensor(hostIn.get()));
    ASSERT_EQ(net->runSession(session), NO_ERROR);
    auto out = net->getSessionOutput(session, "out");
    ASSERT_EQ(out->shape(), (std::vector<int>{c.n, c.oc, oh, ow}));
    // The host tensor uses the CAFFE layout, so floats reads it in NCHW order.
    Tensor hostOut(out, Tensor::CAFFE);
    ASSERT_TRUE(out->copyToHostTensor(&hostOut));

    // The reference gets only the top and left pads; bottom and right padding reach it through oh
    // and ow.
    refops::Conv p;
    p.kh = p.kw = c.k;
    p.sh = p.sw = c.stride;
    p.dh = p.dw = c.dilate;
    p.padTop = pads[0];
    p.padLeft = pads[1];
    p.group = c.group;
    auto expect = refops::conv2d(input, c.n, c.ic, c.ih, c.iw, weight, bias, c.oc, oh, ow, p);
    for (float& v : expect) v = applyAct(v, c.act);
    // The kernel output may differ from the reference by a relative difference of less than 1e-4.
    EXPECT_LT(refops::relDiff(floats(&hostOut), expect), 1e-4);
}

// Fields run name, algorithm, expected name prefix, n, ic, ih, iw, oc, k, stride, dilate, pad,
// group, activation and optional pads. In end_pads_1x1, a 6x7 input with bottom pad 1 and right
// pad 2 gives a 7x9 output, and the tiled name is expected even though Strassen1x1 is forced. In
// depthwise_k1_pad3, oh = 4 + 6 = 10, so the three rows on each side hold only bias and
// activation.
const PathCase kPathCases[] = {
    {"tiled_k5_s2_groups", ConvAlgorithm::Tiled, "ConvolutionTiledExecutor", 1, 6, 17, 15, 9, 5, 2, 1, 2, 3, kRelu},
    {"tiled_dilated", ConvAlgorithm::Tiled, "ConvolutionTiledExecutor", 2, 5, 12, 11, 7, 3, 1, 2, 2, 1, kNone},
    {"tiledopt_wide", ConvAlgorithm::TiledOpt, "ConvTiledExecOpt", 1, 13, 14, 19, 21, 3, 2, 1, 1, 1, kRelu6},
    {"tiledopt_direct_rgb", ConvAlgorithm::TiledOpt, "ConvTiledExecOpt", 1, 3, 24, 23, 10, 3, 1, 1, 0, 1, kNone},
    {"tiledopt_one_channel_s2", ConvAlgorithm::TiledOpt, "ConvTiledExecOpt", 1, 1, 21, 40, 6, 5, 2, 2, 2, 1, kRelu},
    {"strassen_1x1", ConvAlgorithm::Strassen1x1, "Convolution1x1Strassen", 2, 37, 9, 11, 45, 1, 1, 1, 0, 1, kHardSwish},
    {"one_by_one_8x8", ConvAlgorithm::Strassen1x1, "Convolution1x1Strassen", 1, 128, 8, 8, 64, 1, 1, 1, 0, 1, kRelu},
    {"one_by_one_3x3", ConvAlgorithm::Strassen1x1, "Convolution1x1Strassen", 1, 128, 3, 3, 132, 1, 1, 1, 0, 1, kNone},
    {"one_by_one_2x2", ConvAlgorithm::Strassen1x1, "Convolution1x1Strassen", 1, 64, 2, 2, 96, 1, 1, 1, 0, 1, kRelu6},
    {"one_by_one_pixel", ConvAlgorithm::Strassen1x1, "Convolution1x1Strassen", 1, 96, 1, 1, 40, 1, 1, 1, 0, 1, kNone},
    // Trailing pads grow the output past the input: the tiled path writes the border.
    // clang-format off
    {"end_pads_1x1", ConvAlgorithm::Strassen1x1, "ConvTiledExecOpt", 1, 24, 6, 7, 20, 1, 1, 1, 0, 1, kRelu6, {0, 0, 1, 2}},
    {"end_pad_1x1", ConvAlgorithm::Auto, "ConvTiledExecOpt", 2, 37, 9, 5, 45, 1, 1, 1, 0, 1, kHardSwish, {0, 0, 1, 0}},
    // clang-format on
    {"winograd_3x3", ConvAlgorithm::Winograd, "ConvolutionWinograd_F(", 1, 16, 21, 18, 24, 3, 1, 1, 1, 1, kRelu},
    {"winograd_odd", ConvAlgorithm::Winograd, "ConvolutionWinograd_F(", 2, 7, 13, 9, 5, 3, 1, 1, 0, 1, kHardSigmoid},
    {"conv3x3", ConvAlgorithm::Conv3x3, "Convolution3x3", 1, 10, 10, 12, 14, 3, 1, 1, 1, 1, kNone},
    {"depthwise_s2", ConvAlgorithm::Depthwise, "NULL", 1, 19, 17, 16, 19, 3, 2, 1, 1, 19, kRelu6},
    {"depthwise_dilated", ConvAlgorithm::Depthwise, "NULL", 2, 8, 11, 12, 8, 3, 1, 2, 2, 8, kHardSwish},
    // padding past the kernel's reach: rows and columns of bias alone
    {"depthwise_k1_pad3", ConvAlgorithm::Depthwise, "NULL", 1, 6, 4, 70, 6, 1, 1, 1, 3, 6, kRelu6},
    {"depthwise_k3_pad4_small", ConvAlgorithm::Depthwise, "NULL", 2, 5, 5, 6, 5, 3, 1, 1, 4, 5, kHardSigmoid},
    {"depthwise_k3_pad5_wide", ConvAlgorithm::Depthwise, "NULL", 1, 8, 6, 75, 8, 3, 2, 1, 5, 8, kNone},
    {"auto_3x3_large", ConvAlgorithm::Auto, "Convolution", 1, 32, 40, 40, 32, 3, 1, 1, 1, 1, kRelu},
};

// Every case runs at 1 and at 4 threads, with names such as tiled_dilated_t4.
INSTANTIATE_TEST_SUITE_P(Paths, ConvPaths, ::testing::Combine(::testing::ValuesIn(kPathCases), ::testing::Values(1, 4)),
                         [](const ::testing::TestParamInfo<std::tuple<PathCase, int>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_t" +
                                    std::to_string(std::get<1>(info.param));
                         });

// A 5x5 kernel with pad 2 at stride 1 keeps the 9x9 map, so the reference is 9x9 too.
TEST(ConvPaths, UnsupportedForcedPathFallsBackToChosenKernel) {
    // Winograd does not take a 5x5 kernel: the chosen kernel runs instead.
    PathCase c{"x", ConvAlgorithm::Winograd, "", 1, 4, 9, 9, 4, 5, 1, 1, 2, 1, kNone};
    modelkit::NetBuilder b;
    b.addInput("in", {c.n, c.ic, c.ih, c.iw});
    modelkit::ConvParams cp;
    cp.inputCount = c.ic;
    cp.outputCount = c.oc;
    cp.kernelX = cp.kernelY = c.k;
    cp.padX = cp.padY = c.pad;
    refops::Rng rng(5);
    const auto weight = rng.vec((size_t)c.oc * c.ic * c.k * c.k);
    const auto bias = rng.vec(c.oc);
    b.addConvolution("conv", "in", "out", cp, weight, bias);
    const auto bytes = b.finish();
    ForcedAlgorithm force(c.algorithm);
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(net, nullptr);
    auto session = net->createSession(ScheduleConfig());
    ASSERT_NE(session, nullptr);
    // The test only requires that no Winograd kernel was chosen; it does not name the kernel that
    // runs instead.
    EXPECT_EQ(lastFastConvolutionName().find("Winograd"), std::string::npos);
    auto in = net->getSessionInput(session, "in");
    // The input is drawn from the same generator after the weights and bias.
    auto hostIn = hostFloat({c.n, c.ic, c.ih, c.iw}, rng.vec((size_t)c.ic * c.ih * c.iw));
    ASSERT_TRUE(in->copyFromHostTensor(hostIn.get()));
    ASSERT_EQ(net->runSession(session), NO_ERROR);
    auto out = net->getSessionOutput(session, "out");
    Tensor hostOut(out, Tensor::CAFFE);
    ASSERT_TRUE(out->copyToHostTensor(&hostOut));
    refops::Conv p;
    p.kh = p.kw = c.k;
    p.padTop = p.padLeft = c.pad;
    const auto expect = refops::conv2d(floats(hostIn.get()), 1, c.ic, c.ih, c.iw, weight, bias, c.oc, 9, 9, p);
    EXPECT_LT(refops::relDiff(floats(&hostOut), expect), 1e-4);
}

// Sizes 6, 48 and 7 run in that order on one session, so the second and third runs each follow a
// resize from a different shape.
TEST(ConvPaths, ResizedSessionKeepsResultsRight) {
    // A 3x3 convolution resized from a small map (tiled) to a large one (Winograd) and back.
    const int ic = 16, oc = 16;
    refops::Rng rng(11);
    const auto weight = rng.vec((size_t)oc * ic * 9, 0.5f);
    const auto bias = rng.vec(oc, 0.5f);
    modelkit::NetBuilder b;
    b.addInput("in", {1, ic, 6, 6});
    modelkit::ConvParams cp;
    cp.inputCount = ic;
    cp.outputCount = oc;
    cp.kernelX = cp.kernelY = 3;
    cp.padX = cp.padY = 1;
    b.addConvolution("conv", "in", "out", cp, weight, bias);
    const auto bytes = b.finish();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(net, nullptr);
    ScheduleConfig config;
    config.numThread = 2;
    auto session = net->createSession(config);
    ASSERT_NE(session, nullptr);
    for (int size : {6, 48, 7}) {
        SCOPED_TRACE(size);
        auto in = net->getSessionInput(session, "in");
        // resizeTensor then resizeSession, in that order, so the session recomputes its shapes
        // before the copy and the run.
        net->resizeTensor(in, {1, ic, size, size});
        net->resizeSession(session);
        const auto input = rng.vec((size_t)ic * size * size);
        auto hostIn = hostFloat({1, ic, size, size}, input);
        ASSERT_TRUE(in->copyFromHostTensor(hostIn.get()));
        ASSERT_EQ(net->runSession(session), NO_ERROR);
        auto out = net->getSessionOutput(session, "out");
        Tensor hostOut(out, Tensor::CAFFE);
        ASSERT_TRUE(out->copyToHostTensor(&hostOut));
        refops::Conv p;
        p.kh = p.kw = 3;
        p.padTop = p.padLeft = 1;
        // A 3x3 kernel with pad 1 and stride 1 keeps the map size, so the expected output is size
        // x size.
        const auto expect = refops::conv2d(input, 1, ic, size, size, weight, bias, oc, size, size, p);
        EXPECT_LT(refops::relDiff(floats(&hostOut), expect), 1e-4);
    }
}

// A 1x1 convolution of one small image reads its input in place; of a batch of them, rows gathered
// across the images. Each image's values come out with the same bits either way, at 1 and 4 threads.
TEST(ConvPaths, OneByOneInPlaceEqualsGatheredBits) {
    const int ic = 64, oc = 72;
    refops::Rng rng(31);
    const auto weight = rng.vec((size_t)oc * ic, 0.5f);
    const auto bias = rng.vec(oc, 0.5f);
    modelkit::NetBuilder b;
    b.addInput("in", {1, ic, 3, 3});
    b.addConvolution("conv", "in", "out", convParams(ic, oc, 1, 1, 1, 0, 1), weight, bias);
    const auto bytes = b.finish();
    for (int side : {1, 3, 5}) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << side << "x" << side << " threads " << threads);
            const size_t plane = (size_t)side * side;
            // input holds two images; the n = 1 run feeds only the first ic * plane values of it.
            const auto input = rng.vec(2 * ic * plane);
            std::vector<float> outputs[2];
            for (int n : {1, 2}) {
                // Each batch size gets its own session, so each picks its kernel for its own
                // shape.
                OpenedNet o = openNet(bytes, threads);
                ASSERT_NE(o.session, nullptr);
                ASSERT_TRUE(feedInput(o, "in", {n, ic, side, side},
                                      std::vector<float>(input.begin(), input.begin() + n * ic * plane)));
                ASSERT_EQ(o.net->runSession(o.session), NO_ERROR);
                outputs[n - 1] = valuesOf(o.net.get(), o.session, "out");
            }
            // The first image's values from the batch of two must equal the single-image run
            // exactly, not just within a tolerance.
            ASSERT_EQ(outputs[1].size(), 2 * outputs[0].size());
            EXPECT_TRUE(std::equal(outputs[0].begin(), outputs[0].end(), outputs[1].begin()));
            refops::Conv p;
            // The reference covers both images with p left at its defaults.
            const auto expect = refops::conv2d(input, 2, ic, side, side, weight, bias, oc, side, side, p);
            EXPECT_LT(refops::relDiff(outputs[1], expect), 1e-4);
        }
    }
}

TEST(ConvPaths, InnerProductThroughPackedMultiply) {
    // Rows 9, 300 inputs per row, 37 outputs (not a multiple of 4), at 1 and 4 threads.
    const int n = 9, c = 12, h = 5, w = 5, out = 37, k = c * h * w;
    refops::Rng rng(21);
    const auto x = rng.vec((size_t)n * k);
    const auto wt = rng.vec((size_t)out * k, 0.2f);
    const auto bias = rng.vec(out);
    std::vector<float> expect((size_t)n * out);
    // The reference accumulates in double and rounds to float once per output.
    for (int b = 0; b < n; ++b)
        for (int j = 0; j < out; ++j) {
            double acc = bias[j];
            // The weights are stored row-major as out rows of k values.
            for (int i = 0; i < k; ++i) acc += (double)x[(size_t)b * k + i] * wt[(size_t)j * k + i];
            expect[(size_t)b * out + j] = (float)acc;
        }
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        modelkit::NetBuilder b;
        b.addInput("in", {n, c, h, w});
        MNN::OpParameterUnion param;
        // The raw InnerProductT goes into param.value, and param is moved into addOp.
        auto ip = new InnerProductT;
        ip->outputCount = out;
        ip->axis = 1;
        ip->biasTerm = 1;
        ip->weight = wt;
        ip->bias = bias;
        param.type = OpParameter_InnerProduct;
        param.value = ip;
        b.addOp("ip", OpType_InnerProduct, {"in"}, {"out"}, std::move(param));
        OpenedNet o = openNet(b.finish(), threads);
        ASSERT_NE(o.session, nullptr);
        ASSERT_TRUE(feedInput(o, "in", {n, c, h, w}, x));
        ASSERT_EQ(o.net->runSession(o.session), NO_ERROR);
        // This path is held to a tighter tolerance, 1e-5.
        EXPECT_LT(refops::relDiff(valuesOf(o.net.get(), o.session, "out"), expect), 1e-5);
    }
}

#if defined(__SANITIZE_ADDRESS__)
// Set under GCC's address sanitizer macro, or when clang's __has_feature reports the sanitizer.
#define CONV_PATHS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CONV_PATHS_ASAN 1
#endif
#endif

// Reads the second field of /proc/self/statm, the resident page count, and multiplies it by 4 to
// get KiB at 4 KiB pages. It returns -1 if the file does not open or two fields are not read.
long residentKiB() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    long size = 0, resident = 0;
    const int got = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    return got == 2 ? resident * 4 : -1;
}

// Runs the proposal network `runs` times on one session; resident memory may grow by at most
// `slackKiB` past the level it had after run 20.
void expectFlatResidentMemory(int height, int width, int runs, long slackKiB) {
#ifdef CONV_PATHS_ASAN
    GTEST_SKIP() << "the address sanitizer keeps freed memory in quarantine";
#endif
    REQUIRE_FIXTURE("mnn/mtcnn/det1.mnn");
    const std::string path = test_support::fixturePath("mnn/mtcnn/det1.mnn");
    std::unique_ptr<Interpreter> net(Interpreter::createFromFile(path.c_str()));
    ASSERT_NE(net, nullptr);
    ScheduleConfig config;
    config.numThread = 2;
    auto session = net->createSession(config);
    ASSERT_NE(session, nullptr);
    // A null name asks the interpreter for the session's input without naming it.
    auto in = net->getSessionInput(session, nullptr);
    net->resizeTensor(in, {1, 3, height, width});
    net->resizeSession(session);
    refops::Rng rng(3);
    auto hostIn = hostFloat({1, 3, height, width}, rng.vec((size_t)3 * height * width));
    // after20 stays -1 when there are fewer than 20 runs or the read fails, and the ASSERT_GT
    // below then fails.
    long after20 = -1;
    for (int i = 1; i <= runs; ++i) {
        ASSERT_TRUE(in->copyFromHostTensor(hostIn.get()));
        ASSERT_EQ(net->runSession(session), NO_ERROR);
        // The baseline is taken at run 20, so allocations made during the first runs are not
        // counted as growth.
        if (i == 20) after20 = residentKiB();
    }
    const long afterAll = residentKiB();
    ASSERT_GT(after20, 0);
    EXPECT_LE(afterAll - after20, slackKiB)
        << "resident KiB after run 20: " << after20 << ", after run " << runs << ": " << afterAll;
}

TEST(ConvPathsMemory, RepeatedDetectorRunsKeepResidentMemoryFlat) {
    // The full 480x640 case is skipped under emulation, where the smaller companion test runs
    // instead.
    if (test_support::emulated()) GTEST_SKIP() << "too slow under emulation; the smaller case runs there";
    // Resident memory settles within some 60 KiB of its level after run 20: 256 KiB over the 280
    // runs after it finds a leak of 0.9 KiB a run.
    expectFlatResidentMemory(480, 640, 300, 256);
}

// The same check at a size and count that an emulated run finishes in seconds; resident memory
// stays flat there from run 20 on: 256 KiB over 40 runs finds 6.4 KiB a run.
TEST(ConvPathsMemory, RepeatedDetectorRunsKeepResidentMemoryFlatEmulated) {
    // Runs only under emulation; 120x160 over 60 runs leaves 40 runs after the baseline.
    if (!test_support::emulated()) GTEST_SKIP() << "the full case runs natively";
    expectFlatResidentMemory(120, 160, 60, 256);
}

} // namespace
