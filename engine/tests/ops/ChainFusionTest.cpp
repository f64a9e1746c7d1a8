// Element-wise chains after a convolution (a scale, hard-swish, per-channel affine, layout changes),
// run by the convolution on runs without callbacks: the same values as the ops run apart, and
// tensors a caller or another op can see are still written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>

#include "ConvTestNet.hpp"
#include "OpTestUtil.hpp"
#include "core/Session.hpp"
#include "modelkit/FaceNets.hpp"

using namespace MNN;
using namespace optest;
using compute::ConvAlgorithm;

namespace {

struct ChainCase {
    const char* name;
    ConvAlgorithm algorithm;
    int n, ic, ih, iw, oc, k, stride, pad;
    bool depthwise;
    bool scaleOp;    // the first affine as a Scale op, else a multiply (constant first) and an add
    bool perChannel; // the second affine by [1, C, 1, 1] constants, else by one value
    bool divide;     // hard-swish divides by 6, else multiplies by 1/6
    bool packedEnd;  // the chain converts back to NC4HW4, else it ends in NCHW
};

// clang-format off
const ChainCase kCases[] = {
    //  name              algorithm                    n  ic  ih  iw  oc  k  s  p  dw     scale  perCh  div    packed
    {"tiled",           ConvAlgorithm::TiledOpt,     1, 13, 14, 17, 21, 3, 2, 1, false, false, true,  true,  true},
    {"one_by_one",      ConvAlgorithm::Strassen1x1,  2, 16,  9, 11, 22, 1, 1, 0, false, true,  false, false, true},
    {"winograd_nchw",   ConvAlgorithm::Winograd,     1, 16, 21, 18, 14, 3, 1, 1, false, false, true,  true,  false},
    {"depthwise",       ConvAlgorithm::Depthwise,    1, 19, 17, 16, 19, 3, 2, 1, true,  true,  true,  true,  true},
    {"direct_rgb_nchw", ConvAlgorithm::TiledOpt,     1,  3, 24, 23, 10, 3, 1, 0, false, false, false, false, false},
};
// clang-format on

// Who else sees a tensor inside the chain ("r", the clamp's output).
enum class Visible { None, Saved, ReadByAnotherOp };

struct Values {
    std::vector<float> input, weight, bias, scale, shift, mul, add;
};

Values makeValues(const ChainCase& c) {
    refops::Rng rng(17 + c.oc * 5 + c.ic);
    Values v;
    v.input = rng.vec((size_t)c.n * c.ic * c.ih * c.iw, 2.0f);
    v.weight = rng.vec((size_t)c.oc * (c.depthwise ? 1 : c.ic) * c.k * c.k, 0.5f);
    v.bias = rng.vec(c.oc, 0.5f);
    v.scale = c.scaleOp ? rng.vec(c.oc, 1.5f) : std::vector<float>{1.25f};
    v.shift = c.scaleOp ? rng.vec(c.oc) : std::vector<float>{-0.5f};
    v.mul = c.perChannel ? rng.vec(c.oc, 2.0f) : std::vector<float>{0.75f};
    v.add = c.perChannel ? rng.vec(c.oc) : std::vector<float>{0.125f};
    return v;
}

// in -> conv -> x -> NCHW -> affine -> y; y * relu6(y + 3) / 6 -> h; h * mul + add -> z [-> NC4HW4] -> out
std::vector<uint8_t> buildNet(const ChainCase& c, const Values& v, Visible visible) {
    modelkit::NetBuilder b;
    b.addInput("in", {c.n, c.ic, c.ih, c.iw});
    const int group = c.depthwise ? c.ic : 1;
    b.addConvolution("x", "in", "x", convParams(c.ic, c.oc, c.k, c.stride, 1, c.pad, group), v.weight, v.bias,
                     c.depthwise ? OpType_ConvolutionDepthwise : OpType_Convolution);
    b.addConvertTensor("xn", "x", "xn", MNN_DATA_FORMAT_NC4HW4, MNN_DATA_FORMAT_NCHW);
    if (c.scaleOp) {
        b.addScale("y", "xn", "y", v.scale, v.shift);
    } else {
        b.addConst("a", {1}, v.scale);
        b.addConst("b", {}, v.shift);
        b.addBinary("m", "a", "xn", "m", BinaryOpOperation_MUL);
        b.addBinary("y", "m", "b", "y", BinaryOpOperation_ADD);
    }
    b.addConst("three", {}, {3.0f});
    b.addBinary("y3", "y", "three", "y3", BinaryOpOperation_ADD);
    auto relu6 = new Relu6T;
    relu6->minValue = 0.0f;
    relu6->maxValue = 6.0f;
    OpParameterUnion param;
    param.type = OpParameter_Relu6;
    param.value = relu6;
    b.addOp("r", OpType_ReLU6, {"y3"}, {"r"}, param);
    b.addBinary("p", "y", "r", "p", BinaryOpOperation_MUL);
    b.addConst("six", {}, {c.divide ? 6.0f : 1.0f / 6.0f});
    b.addBinary("h", "p", "six", "h", c.divide ? BinaryOpOperation_DIV : BinaryOpOperation_MUL);
    const std::vector<int> constDims = c.perChannel ? std::vector<int>{1, c.oc, 1, 1} : std::vector<int>{1};
    b.addConst("cm", constDims, v.mul);
    b.addConst("ca", constDims, v.add);
    b.addBinary("h2", "h", "cm", "h2", BinaryOpOperation_MUL);
    if (c.packedEnd) {
        b.addBinary("z", "h2", "ca", "z", BinaryOpOperation_ADD);
        b.addConvertTensor("out", "z", "out", MNN_DATA_FORMAT_NCHW, MNN_DATA_FORMAT_NC4HW4);
    } else {
        b.addBinary("out", "h2", "ca", "out", BinaryOpOperation_ADD);
    }
    if (visible == Visible::ReadByAnotherOp) b.addReLU("side", "r", "side");
    return b.finish();
}

int outSize(int in, int k, int stride, int pad) {
    return (in + 2 * pad - k) / stride + 1;
}

// The naive convolution of a case (square kernel, stride and padding; depthwise or not).
template <typename Case>
std::vector<float> convOf(const Case& c, const std::vector<float>& input, const std::vector<float>& weight,
                          const std::vector<float>& bias) {
    refops::Conv p;
    p.kh = p.kw = c.k;
    p.sh = p.sw = c.stride;
    p.padTop = p.padLeft = c.pad;
    p.group = c.depthwise ? c.ic : 1;
    return refops::conv2d(input, c.n, c.ic, c.ih, c.iw, weight, bias, c.oc, outSize(c.ih, c.k, c.stride, c.pad),
                          outSize(c.iw, c.k, c.stride, c.pad), p);
}

std::vector<float> expected(const ChainCase& c, const Values& v) {
    const int oh = outSize(c.ih, c.k, c.stride, c.pad), ow = outSize(c.iw, c.k, c.stride, c.pad);
    auto out = convOf(c, v.input, v.weight, v.bias);
    for (size_t i = 0; i < out.size(); ++i) {
        const int ch = (int)(i / ((size_t)oh * ow) % c.oc);
        const float y = out[i] * v.scale[c.scaleOp ? ch : 0] + v.shift[c.scaleOp ? ch : 0];
        const float h = y * std::min(std::max(y + 3.0f, 0.0f), 6.0f) / 6.0f;
        out[i] = h * v.mul[c.perChannel ? ch : 0] + v.add[c.perChannel ? ch : 0];
    }
    return out;
}

OpenedNet open(const std::vector<uint8_t>& bytes, const ChainCase& c, const Values& v, int threads,
               const std::vector<std::string>& saved) {
    OpenedNet o = openNet(bytes, threads, saved);
    if (o.session != nullptr && !feedInput(o, "in", {c.n, c.ic, c.ih, c.iw}, v.input)) o.session = nullptr;
    return o;
}

// A run with callbacks runs every op apart; the outputs of ops by name.
std::map<std::string, Tensor*> runApart(Interpreter* net, Session* session) {
    std::map<std::string, Tensor*> seen;
    const auto code = net->runSessionWithCallBackInfo(
        session, [](const std::vector<Tensor*>&, const OperatorInfo*) { return true; },
        [&](const std::vector<Tensor*>& outs, const OperatorInfo* info) {
            seen[info->name()] = outs[0];
            return true;
        });
    if (code != NO_ERROR) seen.clear();
    return seen;
}

std::vector<float> raw(const Tensor* t) {
    return std::vector<float>(t->host<float>(), t->host<float>() + t->size() / sizeof(float));
}

void fill(Tensor* t, float value) {
    std::fill(t->host<float>(), t->host<float>() + t->size() / sizeof(float), value);
}

constexpr float kMarker = -12345.0f;

bool allMarker(const Tensor* t) {
    const auto v = raw(t);
    return std::all_of(v.begin(), v.end(), [](float x) { return x == kMarker; });
}

bool overlaps(const Tensor* a, const Tensor* b) {
    const uint8_t* pa = a->host<uint8_t>();
    const uint8_t* pb = b->host<uint8_t>();
    return pa < pb + b->size() && pb < pa + a->size();
}

class ChainFusion : public ::testing::TestWithParam<std::tuple<ChainCase, int>> {};

TEST_P(ChainFusion, PlainRunEqualsOpsRunApartAndSkipsTheChain) {
    const ChainCase& c = std::get<0>(GetParam());
    const int threads = std::get<1>(GetParam());
    const Values v = makeValues(c);
    ForcedAlgorithm force(c.algorithm);
    auto o = open(buildNet(c, v, Visible::None), c, v, threads, {});
    ASSERT_NE(o.session, nullptr);
    auto seen = runApart(o.net.get(), o.session);
    ASSERT_EQ(seen.count("p"), 1u);
    const auto apart = valuesOf(o.net.get(), o.session, "out");
    EXPECT_LT(refops::relDiff(apart, expected(c, v)), 1e-4);

    // Plain: the tensors inside the chain stay as they were, but for memory they share with the
    // convolution's output, where a chain ending in NCHW stages its values.
    fill(seen["p"], kMarker);
    fill(seen["r"], kMarker);
    fill(o.net->getSessionOutput(o.session, "out"), 0.0f);
    ASSERT_EQ(o.net->runSession(o.session), NO_ERROR);
    EXPECT_LT(refops::relDiff(valuesOf(o.net.get(), o.session, "out"), apart), 1e-6);
    for (const char* inside : {"p", "r"}) {
        SCOPED_TRACE(inside);
        EXPECT_TRUE(allMarker(seen[inside]) || (!c.packedEnd && overlaps(seen[inside], seen["x"])));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ChainFusion, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(1, 4)),
                         [](const ::testing::TestParamInfo<std::tuple<ChainCase, int>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_t" +
                                    std::to_string(std::get<1>(info.param));
                         });

// A tensor inside the chain that a caller saves or another op reads is written as when the ops run
// apart, and so is everything after it; the fused part stops before it.
TEST(ChainFusion, TensorSeenOutsideIsStillWritten) {
    for (const ChainCase& c : {kCases[0], kCases[2]}) {
        for (Visible visible : {Visible::Saved, Visible::ReadByAnotherOp}) {
            SCOPED_TRACE(std::string(c.name) + (visible == Visible::Saved ? " saved" : " read by another op"));
            const Values v = makeValues(c);
            ForcedAlgorithm force(c.algorithm);
            const auto saved = visible == Visible::Saved ? std::vector<std::string>{"r"} : std::vector<std::string>{};
            auto o = open(buildNet(c, v, visible), c, v, 4, saved);
            ASSERT_NE(o.session, nullptr);
            auto seen = runApart(o.net.get(), o.session);
            ASSERT_EQ(seen.count("r"), 1u);
            const auto rApart = raw(seen["r"]);
            const auto pApart = raw(seen["p"]);
            const auto outApart = valuesOf(o.net.get(), o.session, "out");
            const auto sideApart = valuesOf(o.net.get(), o.session, "side");
            EXPECT_LT(refops::relDiff(outApart, expected(c, v)), 1e-4);
            fill(seen["r"], kMarker);
            fill(seen["p"], kMarker);
            ASSERT_EQ(o.net->runSession(o.session), NO_ERROR);
            EXPECT_EQ(raw(seen["r"]), rApart);
            EXPECT_EQ(raw(seen["p"]), pApart);
            EXPECT_EQ(valuesOf(o.net.get(), o.session, "out"), outApart);
            EXPECT_EQ(valuesOf(o.net.get(), o.session, "side"), sideApart);
        }
    }
}

// A sum (difference, product, maximum) of the convolution's output and tensors computed before
// it, then a PReLU: the convolution applies both, reading the other tensors at each tile's place.
struct OperandCase {
    const char* name;
    ConvAlgorithm algorithm;
    int n, ic, ih, iw, oc, k, stride, pad;
    bool depthwise;
    EltwiseType type;
    std::vector<float> coeff; // sums only
    int convAt;               // the convolution's output is input 0 or 1
    bool third;               // a third input, a session input
    bool binary;              // a BinaryOp ADD instead of an Eltwise
    enum Fusion { Fused, SideAfter, SidePlain } fusion;
};

// clang-format off
const OperandCase kOperandCases[] = {
    //  name                  algorithm                   n  ic ih  iw  oc k  s  p  dw     type                    coeff              at third  binary fusion
    {"sum_1x1",             ConvAlgorithm::Strassen1x1, 1, 16, 9, 11, 20, 1, 1, 0, false, EltwiseType_SUM,       {},                0, false, false, OperandCase::Fused},
    {"sum_1x1_batch2",      ConvAlgorithm::Strassen1x1, 2, 12, 5,  6, 17, 1, 1, 0, false, EltwiseType_SUM,       {},                1, false, false, OperandCase::Fused},
    {"sum_coeff_tiled",     ConvAlgorithm::TiledOpt,    1, 13, 14, 17, 21, 3, 2, 1, false, EltwiseType_SUM,      {0.5f, -1.25f},    1, false, false, OperandCase::Fused},
    {"sum3_coeff_1x1",      ConvAlgorithm::Strassen1x1, 1, 24, 7,  7, 32, 1, 1, 0, false, EltwiseType_SUM,       {2.0f, 0.5f, -1.0f}, 0, true, false, OperandCase::Fused},
    {"sub_depthwise",       ConvAlgorithm::Depthwise,   1, 19, 17, 16, 19, 3, 2, 1, true,  EltwiseType_SUB,      {},                1, true,  false, OperandCase::Fused},
    {"prod_winograd",       ConvAlgorithm::Winograd,    1, 16, 21, 18, 14, 3, 1, 1, false, EltwiseType_PROD,     {},                0, false, false, OperandCase::Fused},
    {"max_direct_rgb",      ConvAlgorithm::TiledOpt,    1,  3, 24, 23, 10, 3, 1, 0, false, EltwiseType_MAXIMUM,  {},                1, true,  false, OperandCase::Fused},
    {"binary_add_1x1",      ConvAlgorithm::Strassen1x1, 1, 32, 3,  3, 64, 1, 1, 0, false, EltwiseType_SUM,       {},                1, false, true,  OperandCase::Fused},
    {"side_after_conv",     ConvAlgorithm::Strassen1x1, 1, 16, 6,  6, 16, 1, 1, 0, false, EltwiseType_SUM,       {},                0, false, false, OperandCase::SideAfter},
    {"side_plain_layout",   ConvAlgorithm::TiledOpt,    1, 13, 14, 17, 21, 3, 2, 1, false, EltwiseType_SUM,      {},                0, false, false, OperandCase::SidePlain},
};
// clang-format on

struct OperandValues {
    std::vector<float> input, side, third, weight, bias, slope;
};

OperandValues operandValues(const OperandCase& c) {
    refops::Rng rng(29 + c.oc * 3 + c.ic);
    const size_t outCount =
        (size_t)c.n * c.oc * outSize(c.ih, c.k, c.stride, c.pad) * outSize(c.iw, c.k, c.stride, c.pad);
    OperandValues v;
    v.input = rng.vec((size_t)c.n * c.ic * c.ih * c.iw, 2.0f);
    v.side = rng.vec(outCount, 2.0f);
    v.third = rng.vec(outCount, 2.0f);
    v.weight = rng.vec((size_t)c.oc * (c.depthwise ? 1 : c.ic) * c.k * c.k, 0.5f);
    v.bias = rng.vec(c.oc, 0.5f);
    v.slope = rng.vec(c.oc, 0.5f);
    return v;
}

// in -> conv -> x; side -> ReLU -> s (before the convolution, or after it); e = x op s [op third];
// PReLU(e) -> out.
std::vector<uint8_t> operandNet(const OperandCase& c, const OperandValues& v) {
    const int oh = outSize(c.ih, c.k, c.stride, c.pad), ow = outSize(c.iw, c.k, c.stride, c.pad);
    modelkit::NetBuilder b;
    b.addInput("in", {c.n, c.ic, c.ih, c.iw});
    b.addInput("side", {c.n, c.oc, oh, ow});
    if (c.third) b.addInput("third", {c.n, c.oc, oh, ow});
    auto addSide = [&]() {
        if (c.fusion == OperandCase::SidePlain) {
            b.addConvertTensor("sn", "side", "sn", MNN_DATA_FORMAT_NC4HW4, MNN_DATA_FORMAT_NCHW);
            b.addReLU("s", "sn", "s");
        } else {
            b.addReLU("s", "side", "s");
        }
    };
    if (c.fusion != OperandCase::SideAfter) addSide();
    const int group = c.depthwise ? c.ic : 1;
    b.addConvolution("x", "in", "x", convParams(c.ic, c.oc, c.k, c.stride, 1, c.pad, group), v.weight, v.bias,
                     c.depthwise ? OpType_ConvolutionDepthwise : OpType_Convolution);
    if (c.fusion == OperandCase::SideAfter) addSide();
    std::vector<std::string> inputs =
        c.convAt == 0 ? std::vector<std::string>{"x", "s"} : std::vector<std::string>{"s", "x"};
    if (c.third) inputs.push_back("third");
    if (c.binary)
        b.addBinary("e", inputs[0], inputs[1], "e", BinaryOpOperation_ADD);
    else
        b.addEltwise("e", inputs, "e", c.type, c.coeff);
    auto prelu = new PReluT;
    prelu->slope = v.slope;
    prelu->slopeCount = c.oc;
    OpParameterUnion param;
    param.type = OpParameter_PRelu;
    param.value = prelu;
    b.addOp("out", OpType_PReLU, {"e"}, {"out"}, param);
    return b.finish();
}

std::vector<float> operandExpected(const OperandCase& c, const OperandValues& v) {
    const int oh = outSize(c.ih, c.k, c.stride, c.pad), ow = outSize(c.iw, c.k, c.stride, c.pad);
    auto out = convOf(c, v.input, v.weight, v.bias);
    for (size_t i = 0; i < out.size(); ++i) {
        const int ch = (int)(i / ((size_t)oh * ow) % c.oc);
        std::vector<float> xs = {std::max(v.side[i], 0.0f)};
        xs.insert(xs.begin() + c.convAt, out[i]);
        if (c.third) xs.push_back(v.third[i]);
        float e = c.coeff.empty() ? xs[0] : xs[0] * c.coeff[0];
        for (size_t k = 1; k < xs.size(); ++k) {
            const float t = c.coeff.empty() ? xs[k] : xs[k] * c.coeff[k];
            if (c.type == EltwiseType_SUM) e += t;
            if (c.type == EltwiseType_SUB) e -= t;
            if (c.type == EltwiseType_PROD) e *= t;
            if (c.type == EltwiseType_MAXIMUM) e = std::max(e, t);
        }
        out[i] = e > 0.0f ? e : e * v.slope[ch];
    }
    return out;
}

class ChainOperands : public ::testing::TestWithParam<std::tuple<OperandCase, int>> {};

TEST_P(ChainOperands, PlainRunEqualsOpsRunApart) {
    const OperandCase& c = std::get<0>(GetParam());
    const int threads = std::get<1>(GetParam());
    const OperandValues v = operandValues(c);
    ForcedAlgorithm force(c.algorithm);
    OpenedNet o = openNet(operandNet(c, v), threads);
    ASSERT_NE(o.session, nullptr);
    const int oh = outSize(c.ih, c.k, c.stride, c.pad), ow = outSize(c.iw, c.k, c.stride, c.pad);
    ASSERT_TRUE(feedInput(o, "in", {c.n, c.ic, c.ih, c.iw}, v.input));
    ASSERT_TRUE(feedInput(o, "side", {c.n, c.oc, oh, ow}, v.side));
    if (c.third) {
        ASSERT_TRUE(feedInput(o, "third", {c.n, c.oc, oh, ow}, v.third));
    }
    Interpreter* net = o.net.get();
    Session* session = o.session;
    auto seen = runApart(net, session);
    ASSERT_EQ(seen.count("e"), 1u);
    const auto apart = valuesOf(net, session, "out");
    EXPECT_LT(refops::relDiff(apart, operandExpected(c, v)), 1e-4);
    fill(net->getSessionOutput(session, "out"), 0.0f);
    std::vector<Session::UnitTime> units;
    session->setUnitTimes(&units);
    ASSERT_EQ(net->runSession(session), NO_ERROR);
    session->setUnitTimes(nullptr);
    EXPECT_EQ(valuesOf(net, session, "out"), apart);
    // Fused: the convolution runs the sum and the PReLU.
    size_t fused = 0;
    for (const auto& t : units)
        if (session->unitInfo(t.unit)->name() == "x") fused = t.fused;
    EXPECT_EQ(fused, c.fusion == OperandCase::Fused ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, ChainOperands,
                         ::testing::Combine(::testing::ValuesIn(kOperandCases), ::testing::Values(1, 4)),
                         [](const ::testing::TestParamInfo<std::tuple<OperandCase, int>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_t" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The test kit's face networks (blocks ending in a 1x1 convolution, a sum with the block's input and
// a PReLU) give the same values run plain as with every op apart, with the shortcut's pooling and
// padding before the block's convolutions (fused sums) or after them (sums apart).
TEST(ChainOperands, FaceNetworksPlainEqualsApart) {
    for (auto kind : {modelkit::FaceNet::Landmark, modelkit::FaceNet::Iris}) {
        for (bool shortcutFirst : {true, false}) {
            for (int threads : {1, 4}) {
                SCOPED_TRACE(testing::Message()
                             << (kind == modelkit::FaceNet::Landmark ? "landmark" : "iris")
                             << (shortcutFirst ? " shortcut first" : " shortcut last") << " threads " << threads);
                OpenedNet o = openNet(modelkit::buildFaceNet(kind, shortcutFirst), threads);
                ASSERT_NE(o.session, nullptr);
                const auto shape = modelkit::faceNetInputShape(kind);
                refops::Rng rng(5);
                ASSERT_TRUE(feedInput(o, "input", shape, rng.vec((size_t)shape[0] * shape[1] * shape[2] * shape[3])));
                Interpreter* net = o.net.get();
                Session* session = o.session;
                ASSERT_FALSE(runApart(net, session).empty());
                std::vector<std::vector<float>> apart;
                for (const auto& name : modelkit::faceNetOutputs(kind)) {
                    apart.push_back(valuesOf(net, session, name.c_str()));
                    ASSERT_FALSE(apart.back().empty());
                    // Values near 1: the weights keep them from growing or vanishing.
                    double size = 0;
                    for (float x : apart.back()) size = std::max(size, (double)std::fabs(x));
                    EXPECT_GT(size, 0.05);
                    EXPECT_LT(size, 100.0);
                }
                ASSERT_EQ(net->runSession(session), NO_ERROR);
                for (size_t i = 0; i < apart.size(); ++i)
                    EXPECT_EQ(valuesOf(net, session, modelkit::faceNetOutputs(kind)[i].c_str()), apart[i]);
            }
        }
    }
}

} // namespace
