// Broken model files: truncated or bit-flipped buffers are refused or fail cleanly, never crash.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include <MNN/Interpreter.hpp>

#include "core/SizeComputer.hpp"
#include "modelkit/NetBuilder.hpp"
#include "test_support/support.h"

using namespace MNN;

namespace {

// Loads, schedules and runs whatever survives; returns whether the buffer loaded.
bool tryModel(const std::vector<uint8_t>& bytes) {
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    if (!net) return false;
    ScheduleConfig config;
    config.numThread = 1;
    auto session = net->createSession(config);
    if (session != nullptr) {
        for (auto& input : net->getSessionInputAll(session)) {
            Tensor host(input.second, Tensor::CAFFE);
            input.second->copyFromHostTensor(&host);
        }
        if (net->runSession(session) != NO_ERROR) return true;
        for (auto& output : net->getSessionOutputAll(session)) {
            std::unique_ptr<Tensor> host(Tensor::createHostTensorFromDevice(output.second, true));
        }
    }
    return true;
}

std::vector<uint8_t> smallModel() {
    modelkit::NetBuilder b;
    b.addInput("x", {1, 3, 4, 4});
    b.addConvertTensor("c1", "x", "y", MNN_DATA_FORMAT_NC4HW4, MNN_DATA_FORMAT_NHWC);
    b.addConvertTensor("c2", "y", "z", MNN_DATA_FORMAT_NHWC, MNN_DATA_FORMAT_NCHW);
    b.addConst("k", {2, 2}, {1, 2, 3, 4});
    return b.finish();
}

// Small tensors only, so hostile shapes fail fast.
struct SmallTensors {
    int64_t saved = MNN::SizeComputer::kMaxElements;
    SmallTensors() { MNN::SizeComputer::kMaxElements = 1 << 20; }
    ~SmallTensors() { MNN::SizeComputer::kMaxElements = saved; }
};

void fuzzBuffer(const std::vector<uint8_t>& model, int flips, size_t truncations) {
    SmallTensors small;
    ASSERT_TRUE(tryModel(model));
    std::mt19937 rng(1234);
    test_support::captureStdout([&] {
        // Truncations (all of them for small buffers).
        const size_t step = std::max<size_t>(1, model.size() / truncations);
        for (size_t n = 0; n < model.size(); n += step) {
            std::vector<uint8_t> cut(model.begin(), model.begin() + n);
            if (n == 0) cut.push_back(0);
            EXPECT_FALSE(tryModel(cut)) << "prefix " << n << " loaded";
        }
        for (int i = 0; i < flips; ++i) {
            auto copy = model;
            const size_t at = rng() % copy.size();
            copy[at] ^= (uint8_t)(1u << (rng() % 8));
            if (i % 3 == 0) copy[rng() % copy.size()] = (uint8_t)rng();
            tryModel(copy);
        }
    });
}

} // namespace

TEST(BadModel, SmallModelTruncatedAndFlipped) {
    fuzzBuffer(smallModel(), 3000, 100000);
}

TEST(BadModel, HostileIndexesAndShapes) {
    test_support::captureStdout([] {
        // Negative tensor index.
        modelkit::NetBuilder a;
        a.addInput("x", {1, 1, 2, 2});
        a.addOp("neg", OpType_ConvertTensor, {"x"}, {"y"})->inputIndexes[0] = -5;
        EXPECT_TRUE(tryModel(a.finish()));
        // An op reading its own output, a tensor written twice, an input with 9 dims, a huge const.
        modelkit::NetBuilder b;
        b.addInput("x", {1, 1, 2, 2});
        b.addConvertTensor("self", "y", "y", MNN_DATA_FORMAT_NCHW, MNN_DATA_FORMAT_NHWC);
        EXPECT_TRUE(tryModel(b.finish()));
        modelkit::NetBuilder c;
        c.addInput("x", {1, 1, 2, 2});
        c.addInput("x", {1, 1, 2, 2});
        EXPECT_TRUE(tryModel(c.finish()));
        modelkit::NetBuilder d;
        d.addInput("x", {1, 1, 1, 1, 1, 1, 1, 1, 1});
        EXPECT_TRUE(tryModel(d.finish()));
        modelkit::NetBuilder e;
        e.addConst("big", {100000, 100000, 100000}, {1.0f});
        e.addConvertTensor("c", "big", "out", MNN_DATA_FORMAT_NCHW, MNN_DATA_FORMAT_NC4HW4);
        EXPECT_TRUE(tryModel(e.finish()));
        // A tensor index far beyond the name list.
        modelkit::NetBuilder f;
        f.addInput("x", {1, 1, 2, 2});
        f.addOp("far", OpType_ConvertTensor, {"x"}, {"y"})->outputIndexes[0] = 3000;
        EXPECT_TRUE(tryModel(f.finish()));
    });
}

TEST(BadModel, OpWithoutOutputIsRefusedAtSessionCreation) {
    for (OpType type : {OpType_ReLU, OpType_Sigmoid, OpType_Softmax, OpType_Pooling}) {
        modelkit::NetBuilder b;
        b.addInput("x", {1, 2, 3, 3});
        b.addOp("lonely", type, {"x"}, {});
        auto bytes = b.finish();
        std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
        ASSERT_NE(net, nullptr);
        std::string out =
            test_support::captureStdout([&] { EXPECT_EQ(net->createSession(ScheduleConfig()), nullptr); });
        EXPECT_NE(out.find("lonely has no output"), std::string::npos) << out;
    }
}

TEST(BadModel, FixtureModelTruncatedAndFlipped) {
    REQUIRE_FIXTURE("mnn/mtcnn/det1.mnn");
    auto bytes = test_support::readFile(test_support::fixturePath("mnn/mtcnn/det1.mnn"));
    ASSERT_FALSE(bytes.empty());
    fuzzBuffer(std::vector<uint8_t>(bytes.begin(), bytes.end()), 300, 200);
}

TEST(BadModel, StrippedBenchmarkModelsVerify) {
    REQUIRE_FIXTURE("mnn/mnn-benchmark-stripped");
    for (auto name : {"MobileNetV2_224.mnn", "SqueezeNetV1.0.mnn", "inception-v3.mnn", "mobilenet-v1-1.0.mnn",
                      "resnet-v2-50.mnn"}) {
        auto path = test_support::fixturePath(std::string("mnn/mnn-benchmark-stripped/") + name);
        std::unique_ptr<Interpreter> net(Interpreter::createFromFile(path.c_str()));
        ASSERT_NE(net, nullptr) << name;
        EXPECT_STREQ(net->bizCode(), "benchmark");
    }
}

TEST(BadModel, RefusedShapeLeavesEmptyOutput) {
    modelkit::NetBuilder b;
    b.addInput("x", {1, 5, 6, 8});
    MNN::OpParameterUnion param;
    auto interp = new MNN::InterpT;
    interp->resizeType = 1;
    interp->outputWidth = 65536;
    interp->outputHeight = 65536;
    param.type = MNN::OpParameter_Interp;
    param.value = interp;
    b.addOp("huge", OpType_Interp, {"x"}, {"y"}, std::move(param));
    auto bytes = b.finish();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(net, nullptr);
    ScheduleConfig config;
    Session* session = nullptr;
    test_support::captureStdout([&] { session = net->createSession(config); });
    ASSERT_NE(session, nullptr);
    auto output = net->getSessionOutput(session, "y");
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->elementSize(), 0);
    EXPECT_NE(net->runSession(session), NO_ERROR);
    std::unique_ptr<Tensor> host(Tensor::createHostTensorFromDevice(output, true));
    EXPECT_EQ(host->elementSize(), 0);
}
