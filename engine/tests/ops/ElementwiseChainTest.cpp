// Element-wise chains (a scale, a hard-swish, another scale) run as one pass on runs without
// callbacks: the same bytes as the ops run apart, and a tensor between them stays unwritten only
// where nobody can see it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>

#include "OpTestUtil.hpp"
#include "RefOps.hpp"
#include "modelkit/NetBuilder.hpp"

using namespace MNN;
using namespace optest;

namespace {

const std::vector<int> kShape = {1, 6, 37, 41};

// in * 1.5 - 0.25 = y; y * relu6(y + 3) / 6 = q; q * 0.75 + 0.1 = out. `sideRead` adds a ReLU of y
// after the chain; the input is laid out as `format`.
std::vector<uint8_t> buildChain(MNN_DATA_FORMAT format, bool sideRead) {
    modelkit::NetBuilder b;
    b.addInput("in", kShape, format);
    const std::pair<const char*, float> consts[] = {{"a", 1.5f}, {"b", -0.25f}, {"three", 3.0f},
                                                    {"six", 6.0f}, {"c", 0.75f},  {"d", 0.1f}};
    for (const auto& c : consts) b.addConst(c.first, {1}, {c.second});
    b.addBinary("m1", "in", "a", "m1", BinaryOpOperation_MUL);
    b.addBinary("y", "m1", "b", "y", BinaryOpOperation_ADD);
    b.addBinary("t", "y", "three", "t", BinaryOpOperation_ADD);
    auto relu6 = new Relu6T;
    relu6->minValue = 0.0f;
    relu6->maxValue = 6.0f;
    OpParameterUnion param;
    param.type = OpParameter_Relu6;
    param.value = relu6;
    b.addOp("r", OpType_ReLU6, {"t"}, {"r"}, param);
    b.addBinary("h", "y", "r", "h", BinaryOpOperation_MUL);
    b.addBinary("q", "h", "six", "q", BinaryOpOperation_REALDIV);
    b.addBinary("z", "q", "c", "z", BinaryOpOperation_MUL);
    b.addBinary("out", "z", "d", "out", BinaryOpOperation_ADD);
    if (sideRead) b.addReLU("side", "y", "side");
    return b.finish();
}

std::vector<float> valuesOf(Interpreter* net, Session* session, const char* name) {
    auto t = net->getSessionOutput(session, name);
    if (t == nullptr) return {};
    Tensor host(t, Tensor::CAFFE);
    t->copyToHostTensor(&host);
    return floats(&host);
}

struct ChainCase {
    MNN_DATA_FORMAT format;
    int threads;
    bool sideRead, saveH;
};

TEST(ElementwiseChain, PlainRunEqualsOpsRunApartAndSkipsOnlyUnseenTensors) {
    const ChainCase cases[] = {
        {MNN_DATA_FORMAT_NCHW, 1, false, false},  {MNN_DATA_FORMAT_NCHW, 4, false, false},
        {MNN_DATA_FORMAT_NC4HW4, 1, false, false}, {MNN_DATA_FORMAT_NC4HW4, 4, false, false},
        {MNN_DATA_FORMAT_NCHW, 4, true, false},   {MNN_DATA_FORMAT_NC4HW4, 4, false, true},
    };
    refops::Rng rng(17);
    const auto input = rng.vec((size_t)kShape[0] * kShape[1] * kShape[2] * kShape[3], 4.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(formatName(c.format) + " threads " + std::to_string(c.threads) + (c.sideRead ? " side" : "") +
                     (c.saveH ? " saved" : ""));
        const auto bytes = buildChain(c.format, c.sideRead);
        std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
        ASSERT_NE(net, nullptr);
        ScheduleConfig config;
        config.numThread = c.threads;
        if (c.saveH) config.saveTensors = {"h"};
        auto session = net->createSession(config);
        ASSERT_NE(session, nullptr);
        auto hostIn = hostFloat(kShape, input);
        ASSERT_TRUE(net->getSessionInput(session, "in")->copyFromHostTensor(hostIn.get()));
        // Apart: callbacks see every op; keep the tensors between the ops.
        std::vector<std::pair<Tensor*, std::vector<uint8_t>>> middles;
        ASSERT_EQ(net->runSessionWithCallBackInfo(
                      session, [](const std::vector<Tensor*>&, const OperatorInfo*) { return true; },
                      [&](const std::vector<Tensor*>& outs, const OperatorInfo* info) {
                          if (info->name() == "y" || info->name() == "h") {
                              const uint8_t* p = outs[0]->host<uint8_t>();
                              middles.push_back({outs[0], std::vector<uint8_t>(p, p + outs[0]->size())});
                          }
                          return true;
                      }),
                  NO_ERROR);
        ASSERT_EQ(middles.size(), 2u);
        const auto outApart = valuesOf(net.get(), session, "out");
        const auto sideApart = c.sideRead ? valuesOf(net.get(), session, "side") : std::vector<float>();
        // The expected values, computed step by step as the ops do.
        std::vector<float> expect(input.size());
        for (size_t i = 0; i < input.size(); ++i) {
            const float y = input[i] * 1.5f + -0.25f;
            const float r = std::min(std::max(y + 3.0f, 0.0f), 6.0f);
            expect[i] = (y * r / 6.0f) * 0.75f + 0.1f;
        }
        EXPECT_LT(refops::relDiff(outApart, expect), 1e-6);
        for (auto& m : middles) std::memset(m.first->host<uint8_t>(), 0x5a, m.second.size());
        ASSERT_EQ(net->runSession(session), NO_ERROR);
        const auto outPlain = valuesOf(net.get(), session, "out");
        ASSERT_EQ(outPlain.size(), outApart.size());
        EXPECT_EQ(std::memcmp(outPlain.data(), outApart.data(), outPlain.size() * 4), 0);
        // y is written when the ReLU after the chain reads it, h when it is saved. With neither, both
        // stay unwritten (no op after the chain reuses their memory); with a saved h the chain
        // ends there and ops after it may reuse y's memory.
        auto untouched = [](const std::pair<Tensor*, std::vector<uint8_t>>& m) {
            const uint8_t* p = m.first->host<uint8_t>();
            return std::all_of(p, p + m.second.size(), [](uint8_t v) { return v == 0x5a; });
        };
        auto same = [](const std::pair<Tensor*, std::vector<uint8_t>>& m) {
            return std::memcmp(m.first->host<uint8_t>(), m.second.data(), m.second.size()) == 0;
        };
        if (c.sideRead) {
            EXPECT_TRUE(same(middles[0]));
            EXPECT_EQ(valuesOf(net.get(), session, "side"), sideApart);
        } else if (!c.saveH) {
            EXPECT_TRUE(untouched(middles[0]));
        }
        if (c.saveH) {
            EXPECT_TRUE(same(middles[1]));
        } else {
            EXPECT_TRUE(untouched(middles[1]));
        }
    }
}

} // namespace
