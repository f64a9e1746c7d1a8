// Per-element and per-channel ops: activations, UnaryOp, PReLU, Scale, BatchNorm, Dropout.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

// Five values per table, one per channel of the test input. kBias also serves as the BatchNorm
// mean and kSlopes as its bias.
const std::vector<float> kSlopes = {0.1f, -0.2f, 0.3f, 0.5f, 2.0f};
const std::vector<float> kScale = {1.5f, -2.0f, 0.25f, 3.0f, -0.5f};
const std::vector<float> kBias = {0.1f, 0.2f, -0.3f, 0.0f, 1.0f};

// make is called once per run, so each run gets a fresh op. expect takes a value and its channel
// index. tolerance bounds the worst relative error and is measured against max(1, |expected|); 0
// demands an exact result.
struct ChannelCase {
    const char* name;
    std::function<OpT()> make;
    std::function<float(float, int)> expect; // value, channel
    float tolerance;
};

// Slope 0 gives plain ReLU; any other slope scales negative inputs.
OpT reluOp(float slope) {
    auto p = new ReluT;
    p->slope = slope;
    return makeOp(OpType_ReLU, OpParameter_Relu, p);
}

OpT unaryOp(UnaryOpOperation t) {
    auto p = new UnaryOpT;
    p->opType = t;
    return makeOp(OpType_UnaryOp, OpParameter_UnaryOp, p);
}

std::vector<ChannelCase> cases() {
    return {
        {"relu", [] { return reluOp(0.0f); }, [](float x, int) { return std::max(x, 0.0f); }, 0},
        {"leaky_relu", [] { return reluOp(0.1f); }, [](float x, int) { return x > 0 ? x : 0.1f * x; }, 1e-7f},
        {"relu6_default", [] { return makeOp(OpType_ReLU6, OpParameter_Relu6, new Relu6T); },
         [](float x, int) { return std::min(std::max(x, 0.0f), 6.0f); }, 0},
        {"relu6_bounds",
         [] {
             auto p = new Relu6T;
             p->minValue = -1.0f;
             p->maxValue = 1.0f;
             return makeOp(OpType_ReLU6, OpParameter_Relu6, p);
         },
         [](float x, int) { return std::min(std::max(x, -1.0f), 1.0f); }, 0},
        {"sigmoid", [] { return makeOp(OpType_Sigmoid); }, [](float x, int) { return 1.0f / (1.0f + std::exp(-x)); },
         1e-6f},
        {"tanh", [] { return makeOp(OpType_TanH); }, [](float x, int) { return std::tanh(x); }, 1e-6f},
        {"dropout", [] { return makeOp(OpType_Dropout); }, [](float x, int) { return x; }, 0},
        {"prelu_per_channel",
         [] {
             auto p = new PReluT;
             p->slopeCount = 5;
             p->slope = kSlopes;
             return makeOp(OpType_PReLU, OpParameter_PRelu, p);
         },
         [](float x, int c) { return x > 0 ? x : x * kSlopes[c]; }, 1e-7f},
        {"prelu_shared",
         [] {
             auto p = new PReluT;
             p->slopeCount = 1;
             p->slope = {0.25f};
             return makeOp(OpType_PReLU, OpParameter_PRelu, p);
         },
         [](float x, int) { return x > 0 ? x : x * 0.25f; }, 1e-7f},
        {"scale",
         [] {
             auto p = new ScaleT;
             p->channels = 5;
             p->scaleData = kScale;
             p->biasData = kBias;
             return makeOp(OpType_Scale, OpParameter_Scale, p);
         },
         [](float x, int c) { return x * kScale[c] + kBias[c]; }, 1e-6f},
        {"batchnorm",
         [] {
             auto p = new BatchNormT;
             p->channels = 5;
             p->slopeData = kScale;
             p->meanData = kBias;
             // These variances are repeated in the expect lambda and must stay in sync with it.
             p->varData = {1.0f, 0.5f, 2.0f, 0.1f, 4.0f};
             p->biasData = kSlopes;
             p->epsilon = 0.001f;
             return makeOp(OpType_BatchNorm, OpParameter_BatchNorm, p);
         },
         [](float x, int c) {
             const float var[5] = {1.0f, 0.5f, 2.0f, 0.1f, 4.0f};
             // The expected result is scale × (x − mean) / sqrt(var + eps) + bias, with the
             // epsilon matching the op's 0.001.
             return kScale[c] * (x - kBias[c]) / std::sqrt(var[c] + 0.001f) + kSlopes[c];
         },
         1e-5f},
        {"unary_abs", [] { return unaryOp(UnaryOpOperation_ABS); }, [](float x, int) { return std::fabs(x); }, 0},
        {"unary_neg", [] { return unaryOp(UnaryOpOperation_NEG); }, [](float x, int) { return -x; }, 0},
        {"unary_square", [] { return unaryOp(UnaryOpOperation_SQUARE); }, [](float x, int) { return x * x; }, 1e-7f},
        {"unary_exp", [] { return unaryOp(UnaryOpOperation_EXP); }, [](float x, int) { return std::exp(x); }, 1e-6f},
        {"unary_floor", [] { return unaryOp(UnaryOpOperation_FLOOR); }, [](float x, int) { return std::floor(x); }, 0},
        {"unary_sign", [] { return unaryOp(UnaryOpOperation_SIGN); },
         [](float x, int) { return (float)((x > 0) - (x < 0)); }, 0},
        {"unary_reciprocal", [] { return unaryOp(UnaryOpOperation_RECIPROCAL); }, [](float x, int) { return 1.0f / x; },
         1e-6f},
    };
}

// threads, layout, height, width
class ChannelOpTest : public ::testing::TestWithParam<std::tuple<int, MNN_DATA_FORMAT, int, int>> {};

// One input drives every op in cases(), and each result is checked against its formula using the
// channel of that element.
TEST_P(ChannelOpTest, EveryOpMatchesFormula) {
    const int threads = std::get<0>(GetParam());
    const MNN_DATA_FORMAT format = std::get<1>(GetParam());
    const int n = 2, c = 5, h = std::get<2>(GetParam()), w = std::get<3>(GetParam());
    refops::Rng rng(5);
    auto input = rng.vec((size_t)n * c * h * w, 4.0f);
    for (auto& v : input) {
        // A zero would make the reciprocal infinite, and the relative error would then be NaN.
        if (v == 0.0f) v = 0.5f; // keeps the reciprocal finite
    }
    for (const auto& oc : cases()) {
        SCOPED_TRACE(oc.name);
        // A fresh host tensor is made for each op.
        auto host = hostFloat({n, c, h, w}, input);
        auto r = test::runOp(oc.make(), {host.get()}, {format}, 1, threads);
        ASSERT_EQ(r.code, NO_ERROR);
        ASSERT_EQ(r.outputs[0]->shape(), (std::vector<int>{n, c, h, w}));
        const auto got = floats(r.outputs[0].get());
        double worst = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            // Channel of NCHW flat index i. Example h 3, w 7: i 50 gives 50 / 21 = 2, and 2 % 5 =
            // 2.
            const int ch = (int)((i / (h * w)) % c);
            const float e = oc.expect(input[i], ch);
            // Dividing by at least 1 makes small expected values be checked by absolute error.
            worst = std::max(worst, (double)std::fabs(got[i] - e) / std::max(1.0f, std::fabs(e)));
        }
        EXPECT_LE(worst, oc.tolerance);
    }
}

// The 61x97 case gives planes big enough to split over three threads.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ChannelOpTest,
    ::testing::Values(std::make_tuple(1, MNN_DATA_FORMAT_NC4HW4, 3, 7),
                      std::make_tuple(3, MNN_DATA_FORMAT_NC4HW4, 3, 7), std::make_tuple(1, MNN_DATA_FORMAT_NCHW, 3, 7),
                      // Large enough to slice over threads, with slices
                      // that start inside a channel block.
                      std::make_tuple(3, MNN_DATA_FORMAT_NC4HW4, 61, 97)),
    ([](const ::testing::TestParamInfo<ChannelOpTest::ParamType>& info) {
        return caseName({"t" + std::to_string(std::get<0>(info.param)), formatName(std::get<1>(info.param)),
                         std::to_string(std::get<2>(info.param)) + "x" + std::to_string(std::get<3>(info.param))});
    }));

// Shape {1, 1, 2, 3} in NHWC makes the last axis, of size 3, the channel axis. Negatives take
// slopes 0.5, 1 and 2 by position: -1 gives -0.5, -1, -2, and the second row -2, 2, -2 gives -1,
// 2, -4.
TEST(ChannelOps, NhwcPreluUsesLastAxisAsChannel) {
    auto p = new PReluT;
    p->slopeCount = 3;
    p->slope = {0.5f, 1.0f, 2.0f};
    auto op = makeOp(OpType_PReLU, OpParameter_PRelu, p);
    auto host = hostFloat({1, 1, 2, 3}, {-1, -1, -1, -2, 2, -2}, Tensor::TENSORFLOW);
    auto r = test::runOp(op, {host.get()}, {MNN_DATA_FORMAT_NHWC});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(floats(r.outputs[0].get()), (std::vector<float>{-0.5f, -1, -2, -1, 2, -4}));
}

// Two scale values and no biases for a 5-channel input must be refused.
TEST(ChannelOps, ScaleWithTooFewValuesIsRefused) {
    auto p = new ScaleT;
    p->channels = 2;
    p->scaleData = {1, 2};
    auto op = makeOp(OpType_Scale, OpParameter_Scale, p);
    auto host = hostFloat({1, 5, 2, 2}, std::vector<float>(20, 1.0f));
    EXPECT_NE(test::runOp(op, {host.get()}).code, NO_ERROR);
}

// 77 is not a defined operation; the op must not be created at all.
TEST(ChannelOps, UnknownUnaryOperationIsRefused) {
    auto p = new UnaryOpT;
    p->opType = (UnaryOpOperation)77;
    auto op = makeOp(OpType_UnaryOp, OpParameter_UnaryOp, p);
    auto host = hostFloat({1, 1, 1, 2}, {1, 2});
    auto r = test::runOp(op, {host.get()});
    EXPECT_FALSE(r.created);
}

} // namespace
