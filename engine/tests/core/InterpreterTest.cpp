// Interpreter and session behaviour: loading, names, maps, callbacks, fallbacks, resizing.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>

#include <MNN/Interpreter.hpp>

#include "core/Execution.hpp"
#include "core/Session.hpp"
#include "core/TensorUtils.hpp"
#include "modelkit/NetBuilder.hpp"
#include "test_support/fifo.h"
#include "test_support/support.h"

using namespace MNN;

namespace {

// Two inputs ("b_in" NCHW, "A_in" NCHW) and three outputs through ConvertTensor ops only.
std::vector<uint8_t> namedModel() {
    // Names are chosen so sorted order differs from insertion order: "b_in" is added first but 'A'
    // (65) sorts before 'b' (98); mid is read by toLast, so Zeta, alpha and last are the outputs.
    modelkit::NetBuilder b;
    b.addInput("b_in", {1, 3, 2, 2}, MNN_DATA_FORMAT_NCHW);
    b.addInput("A_in", {1, 2, 2, 2}, MNN_DATA_FORMAT_NCHW);
    b.addConvertTensor("toZeta", "b_in", "Zeta", MNN_DATA_FORMAT_NCHW, MNN_DATA_FORMAT_NHWC);
    b.addConvertTensor("toAlpha", "b_in", "alpha", MNN_DATA_FORMAT_NCHW, MNN_DATA_FORMAT_NC4HW4);
    b.addConvertTensor("toMid", "A_in", "mid", MNN_DATA_FORMAT_NCHW, MNN_DATA_FORMAT_NC4HW4);
    b.addConvertTensor("toLast", "mid", "last", MNN_DATA_FORMAT_NC4HW4, MNN_DATA_FORMAT_NHWC);
    return b.finish();
}

struct Loaded {
    std::unique_ptr<Interpreter> net;
    Session* session = nullptr;
};

// session stays null when the buffer fails to load; callers assert on it.
Loaded load(const std::vector<uint8_t>& bytes, int threads = 1) {
    Loaded l;
    l.net.reset(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    if (l.net) {
        ScheduleConfig config;
        config.numThread = threads;
        l.session = l.net->createSession(config);
    }
    return l;
}

void fillIota(Interpreter* net, Session* session, const char* name, float start) {
    auto input = net->getSessionInput(session, name);
    Tensor host(input, Tensor::CAFFE);
    // Values run start, start + 1, ... over every element of the input.
    std::iota(host.host<float>(), host.host<float>() + host.elementSize(), start);
    // ASSERT_TRUE here returns from fillIota only, not from the calling test.
    ASSERT_TRUE(input->copyFromHostTensor(&host));
}

} // namespace

TEST(Interpreter, InputAndOutputMapsAreOrderedByName) {
    auto l = load(namedModel());
    ASSERT_NE(l.session, nullptr);
    auto& inputs = l.net->getSessionInputAll(l.session);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs.begin()->first, "A_in");
    // A nullptr name gives the first entry of the name-ordered map, here A_in.
    EXPECT_EQ(l.net->getSessionInput(l.session, nullptr), inputs.at("A_in"));
    EXPECT_EQ(l.net->getSessionInput(l.session, "b_in")->name(), "b_in");
    EXPECT_EQ(l.net->getSessionInput(l.session, "nope"), nullptr);

    auto& outputs = l.net->getSessionOutputAll(l.session);
    std::vector<std::string> names;
    for (auto& o : outputs) names.push_back(o.first);
    // 'Z' (90) sorts before 'a' (97), so Zeta leads.
    EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "last"}));
    EXPECT_EQ(l.net->getSessionOutput(l.session, nullptr)->name(), "Zeta");
    // The NC4HW4 output alpha reports CAFFE and the NHWC output Zeta reports TENSORFLOW with shape
    // 1x2x2x3 from the 1x3x2x2 input.
    EXPECT_EQ(l.net->getSessionOutput(l.session, "alpha")->getDimensionType(), Tensor::CAFFE);
    EXPECT_EQ(l.net->getSessionOutput(l.session, "Zeta")->getDimensionType(), Tensor::TENSORFLOW);
    EXPECT_EQ(l.net->getSessionOutput(l.session, "Zeta")->shape(), (std::vector<int>{1, 2, 2, 3}));
}

TEST(Interpreter, SessionTensorsCarryTheModelNamesInListOrder) {
    modelkit::NetBuilder b;
    b.addInput("first", {1, 1, 2, 2}, MNN_DATA_FORMAT_NCHW);
    b.addConvertTensor("op1", "first", "second", MNN_DATA_FORMAT_NCHW, MNN_DATA_FORMAT_NC4HW4);
    b.addConvertTensor("op2", "second", "third", MNN_DATA_FORMAT_NC4HW4, MNN_DATA_FORMAT_NCHW);
    // Tensor names follow creation order, so index i in the session matches entry i.
    ASSERT_EQ(b.tensorNames(), (std::vector<std::string>{"first", "second", "third"}));
    auto bytes = b.finish();
    auto l = load(bytes);
    ASSERT_NE(l.session, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(l.session->tensor(i)->name(), b.tensorNames()[i]);
    }
    // Outputs seen by the after-callback carry the names too; host copies do not.
    std::vector<std::string> seen;
    // Only an after-callback is given; it sees each op's outputs.
    auto code = l.net->runSessionWithCallBack(l.session, nullptr,
                                              [&](const std::vector<Tensor*>& tensors, const std::string& op) {
                                                  for (auto t : tensors) seen.push_back(op + ":" + t->name());
                                                  return true;
                                              });
    EXPECT_EQ(code, NO_ERROR);
    EXPECT_EQ(seen, (std::vector<std::string>{"op1:second", "op2:third"}));
    std::unique_ptr<Tensor> host(Tensor::createHostTensorFromDevice(l.session->tensor(2), true));
    // A host copy made from a named tensor carries no name.
    EXPECT_TRUE(host->name().empty());
}

TEST(Interpreter, RunConvertsLayoutsAndCallbacksSeeOperatorInfo) {
    auto l = load(namedModel(), 4);
    ASSERT_NE(l.session, nullptr);
    fillIota(l.net.get(), l.session, "b_in", 0.0f);
    // A_in holds 100..107.
    fillIota(l.net.get(), l.session, "A_in", 100.0f);
    std::vector<std::string> infos;
    auto code = l.net->runSessionWithCallBackInfo(
        l.session,
        [&](const std::vector<Tensor*>&, const OperatorInfo* info) {
            infos.push_back(info->type() + "/" + info->name());
            return true;
        },
        nullptr);
    ASSERT_EQ(code, NO_ERROR);
    // Callbacks fire in op insertion order.
    EXPECT_EQ(infos, (std::vector<std::string>{"ConvertTensor/toZeta", "ConvertTensor/toAlpha", "ConvertTensor/toMid",
                                               "ConvertTensor/toLast"}));
    auto zeta = l.net->getSessionOutput(l.session, "Zeta");
    Tensor host(zeta, Tensor::CAFFE);
    ASSERT_TRUE(zeta->copyToHostTensor(&host));
    // Read back in CAFFE layout, Zeta returns the 0..11 fed to b_in, so the NHWC conversion
    // round-trips.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(host.host<float>()[i], (float)i);
    auto last = l.net->getSessionOutput(l.session, "last");
    Tensor lastHost(last, Tensor::CAFFE);
    ASSERT_TRUE(last->copyToHostTensor(&lastHost));
    EXPECT_EQ(lastHost.shape(), (std::vector<int>{1, 2, 2, 2}));
    // A_in went to NC4HW4 and on to NHWC; read back in CAFFE layout it gives 100..107 again.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(lastHost.host<float>()[i], 100.0f + i);
}

TEST(Interpreter, CallbacksSkipAndStop) {
    auto l = load(namedModel());
    ASSERT_NE(l.session, nullptr);
    int after = 0;
    // The before-callback skips toAlpha; the after-callback stops at toMid, so it runs for toZeta
    // and toMid only (2) and toLast never runs.
    auto code = l.net->runSessionWithCallBack(
        l.session, [](const std::vector<Tensor*>&, const std::string& op) { return op != "toAlpha"; },
        [&](const std::vector<Tensor*>&, const std::string& op) {
            ++after;
            EXPECT_NE(op, "toAlpha");
            return op != "toMid";
        });
    EXPECT_EQ(code, CALL_BACK_STOP);
    EXPECT_EQ(after, 2);
}

TEST(Interpreter, ResizeNeedsResizeSessionBeforeRunning) {
    auto l = load(namedModel());
    ASSERT_NE(l.session, nullptr);
    auto input = l.net->getSessionInput(l.session, "b_in");
    // resizeTensor only records the shape; until resizeSession, runSession gives
    // COMPUTE_SIZE_ERROR.
    l.net->resizeTensor(input, {2, 3, 4, 5});
    std::string out = test_support::captureStdout([&] { EXPECT_EQ(l.net->runSession(l.session), COMPUTE_SIZE_ERROR); });
    EXPECT_NE(out.find("not resized"), std::string::npos);
    l.net->resizeSession(l.session);
    EXPECT_EQ(l.net->runSession(l.session), NO_ERROR);
    // NCHW 2x3x4x5 becomes NHWC 2x4x5x3.
    EXPECT_EQ(l.net->getSessionOutput(l.session, "Zeta")->shape(), (std::vector<int>{2, 4, 5, 3}));
    // Bad shapes are refused and leave the tensor alone.
    test_support::captureStdout([&] { l.net->resizeTensor(input, {1, 2, 3, 4, 5, 6, 7}); });
    EXPECT_EQ(input->shape(), (std::vector<int>{2, 3, 4, 5}));
}

namespace {

// Input x (1x3x8x8) through a 3x3 convolution with ReLU, a 2x2 max pool and a channel softmax.
std::vector<uint8_t> smallConvModel() {
    modelkit::NetBuilder b;
    b.addInput("x", {1, 3, 8, 8});
    modelkit::ConvParams p;
    p.inputCount = 3;
    p.outputCount = 4;
    p.kernelX = p.kernelY = 3;
    p.relu = true;
    std::vector<float> weight(4 * 3 * 3 * 3);
    // The 108 weights cycle through 0.05 * (0..10) - 0.2, from -0.2 to 0.3.
    for (size_t i = 0; i < weight.size(); ++i) weight[i] = 0.05f * (float)((i * 7) % 11) - 0.2f;
    b.addConvolution("conv", "x", "c", p, weight, {0.1f, -0.1f, 0.2f, 0.0f});
    b.addPool("pool", "c", "p", PoolType_MAXPOOL, 2, 2);
    b.addSoftmax("prob", "p", "y", 1);
    return b.finish();
}

// Every output of a session copied to the host, by name.
std::map<std::string, std::vector<float>> outputsOf(Interpreter* net, Session* session) {
    std::map<std::string, std::vector<float>> values;
    for (auto& out : net->getSessionOutputAll(session)) {
        std::unique_ptr<Tensor> host(Tensor::createHostTensorFromDevice(out.second, true));
        // Keyed by output name, so whole result maps compare with ==.
        values[out.first].assign(host->host<float>(), host->host<float>() + host->elementSize());
    }
    return values;
}

} // namespace

// A refused resize leaves nothing that reads as an answer: outputs are empty without memory, the run
// keeps failing, the input can still be filled, and a good shape afterwards gives the same answers.
TEST(Interpreter, RefusedResizeLeavesNothingToRead) {
    struct Case {
        const char* what;
        bool onDet1;
        std::vector<int> shape;
        const char* said;
    };
    const Case cases[] = {
        {"zero batch", false, {0, 3, 8, 8}, "Convolution: the input batch is 0"},
        {"smaller than the kernel", false, {1, 3, 2, 2}, "Compute size error for op conv"},
        {"too large", false, {1, 3, 1 << 15, 1 << 15}, "Input x is too large"},
        {"zero batch, det1", true, {0, 3, 12, 12}, "Convolution: the input batch is 0"},
    };
    std::vector<uint8_t> det1;
    // When det1 is absent its case is skipped below.
    if (test_support::fixtureExists("mnn/mtcnn/det1.mnn")) {
        auto bytes = test_support::readFile(test_support::fixturePath("mnn/mtcnn/det1.mnn"));
        det1.assign(bytes.begin(), bytes.end());
    }
    for (const Case& c : cases) {
        if (c.onDet1 && det1.empty()) continue;
        for (int threads : {1, 4}) {
            SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
            // A fresh interpreter for each shape and thread count keeps cases apart.
            auto l = load(c.onDet1 ? det1 : smallConvModel(), threads);
            ASSERT_NE(l.session, nullptr);
            Tensor* input = l.net->getSessionInput(l.session, nullptr);
            const std::vector<int> good = input->shape();
            auto fill = [&] {
                Tensor host(input, Tensor::CAFFE);
                float* v = host.host<float>();
                // v is null when the input has no memory, and then nothing is written.
                for (int i = 0; v != nullptr && i < host.elementSize(); ++i) v[i] = (float)((i * 37) % 101) / 50 - 1;
                return input->copyFromHostTensor(&host);
            };
            ASSERT_TRUE(fill());
            ASSERT_EQ(l.net->runSession(l.session), NO_ERROR);
            // Answers from the good shape, for comparison after recovery.
            const auto answers = outputsOf(l.net.get(), l.session);

            l.net->resizeTensor(input, c.shape);
            const std::string said = test_support::captureStdout([&] { l.net->resizeSession(l.session); });
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
            EXPECT_NE(l.net->runSession(l.session), NO_ERROR);
            for (auto& out : l.net->getSessionOutputAll(l.session)) {
                SCOPED_TRACE(out.first);
                EXPECT_EQ(out.second->elementSize(), 0);
                // A null host pointer shows the output holds no memory.
                EXPECT_EQ(out.second->host<void>(), nullptr);
                std::unique_ptr<Tensor> host(Tensor::createHostTensorFromDevice(out.second, true));
                EXPECT_EQ(host->elementSize(), 0);
            }
            // The input keeps the refused shape with memory of its own, unless it is too large to have any.
            EXPECT_EQ(input->shape(), c.shape);
            // Only the too-large case has dimension 2 at 1000 or more (32768 against 8, 2, 12);
            // there fill fails and prints, elsewhere it succeeds silently.
            EXPECT_EQ(test_support::captureStdout([&] { EXPECT_EQ(fill(), c.shape[2] < 1000); }).empty(),
                      c.shape[2] < 1000);
            EXPECT_NE(l.net->runSession(l.session), NO_ERROR);

            l.net->resizeTensor(input, good);
            l.net->resizeSession(l.session);
            ASSERT_TRUE(fill());
            ASSERT_EQ(l.net->runSession(l.session), NO_ERROR);
            // Restoring the good shape must give the same answers as before the refusal.
            EXPECT_EQ(outputsOf(l.net.get(), l.session), answers);
        }
    }
}

TEST(Interpreter, ReleaseModelKeepsSessionsWorking) {
    auto bytes = namedModel();
    auto l = load(bytes);
    ASSERT_NE(l.session, nullptr);
    EXPECT_NE(l.net->getModelBuffer().first, nullptr);
    // The buffer is kept after loading, with the size of the bytes given.
    EXPECT_EQ(l.net->getModelBuffer().second, bytes.size());
    l.net->releaseModel();
    // After releaseModel the existing session can still be resized and run.
    EXPECT_EQ(l.net->getModelBuffer().first, nullptr);
    l.net->resizeTensor(l.net->getSessionInput(l.session, "b_in"), {1, 3, 3, 3});
    l.net->resizeSession(l.session);
    EXPECT_EQ(l.net->runSession(l.session), NO_ERROR);
    ScheduleConfig config;
    // A new session cannot be made once the model is released.
    test_support::captureStdout([&] { EXPECT_EQ(l.net->createSession(config), nullptr); });
    EXPECT_TRUE(l.net->releaseSession(l.session));
    // A second release of the same session returns false.
    EXPECT_FALSE(l.net->releaseSession(l.session));
}

TEST(Interpreter, UnknownForwardTypeFallsBackToCpuWithMessage) {
    auto bytes = namedModel();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(net, nullptr);
    BackendConfig backendConfig;
    backendConfig.precision = BackendConfig::Precision_Low;
    ScheduleConfig config;
    config.type = MNN_FORWARD_OPENCL;
    config.numThread = 1;
    config.backendConfig = &backendConfig;
    Session* session = nullptr;
    auto out = test_support::captureStdout([&] { session = net->createSession(config); });
    // OpenCL (type 3) is not found and CPU (type 0) is used; the message is compared exactly.
    EXPECT_EQ(out, "Can't Find type=3 backend, use 0 instead\n");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(net->getBackend(session, net->getSessionInput(session, nullptr))->type(), MNN_FORWARD_CPU);
    EXPECT_EQ(net->runSession(session), NO_ERROR);
}

TEST(Interpreter, UnsupportedOpFailsSessionCreationWithMessage) {
    modelkit::NetBuilder b;
    b.addInput("x", {1, 1, 2, 2});
    // 1001 is not a known op type.
    b.addOp("mystery", (OpType)1001, {"x"}, {"y"});
    auto bytes = b.finish();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(net, nullptr);
    ScheduleConfig config;
    Session* session = nullptr;
    auto out = test_support::captureStdout([&] { session = net->createSession(config); });
    EXPECT_EQ(session, nullptr);
    EXPECT_NE(out.find("Don't support type 1001, mystery\n"), std::string::npos) << out;
    // The message begins with a bracketed prefix at position 0.
    EXPECT_EQ(out.find("["), 0u);
}

TEST(Interpreter, OpTypeNamesArePublished) {
    EXPECT_STREQ(EnumNameOpType(OpType_Convolution), "Convolution");
    EXPECT_STREQ(EnumNameOpType(OpType_ConvertTensor), "ConvertTensor");
    EXPECT_STREQ(EnumNameOpType(OpType_EltwiseInt8), "EltwiseInt8");
    // Values without a name, 125 and 1050, give an empty string.
    EXPECT_STREQ(EnumNameOpType((OpType)125), "");
    EXPECT_STREQ(EnumNameOpType((OpType)1050), "");
}

TEST(Interpreter, BizCodeAndFileLoading) {
    test_support::TempDir dir;
    modelkit::NetBuilder b;
    b.setBizCode("unit");
    b.addInput("x", {1, 1, 1, 1}, MNN_DATA_FORMAT_NCHW);
    ASSERT_TRUE(b.save(dir.file("m.mnn")));
    std::unique_ptr<Interpreter> net(Interpreter::createFromFile(dir.file("m.mnn").c_str()));
    ASSERT_NE(net, nullptr);
    EXPECT_STREQ(net->bizCode(), "unit");
    std::string out = test_support::captureStdout([&] {
        EXPECT_EQ(Interpreter::createFromFile(dir.file("missing.mnn").c_str()), nullptr);
        EXPECT_EQ(Interpreter::createFromFile(nullptr), nullptr);
        // A null buffer is refused even with a non-zero size.
        EXPECT_EQ(Interpreter::createFromBuffer(nullptr, 10), nullptr);
    });
    EXPECT_FALSE(out.empty());
    // What is not a regular file is refused before anything is read from it.
    for (const std::string& path : {dir.path(), std::string("/dev/zero"), std::string("/dev/null")}) {
        out = test_support::captureStdout([&] { EXPECT_EQ(Interpreter::createFromFile(path.c_str()), nullptr); });
        EXPECT_NE(out.find("not a regular file"), std::string::npos) << path << ": " << out;
    }
}

// A FIFO (no writer will come) is refused at once, as any other path that is not a regular file.
TEST(Interpreter, AFifoIsRefusedWithoutWaiting) {
    test_support::TempDir dir;
    const std::string fifo = dir.file("m.mnn");
    ASSERT_TRUE(test_support::makeFifo(fifo));
    std::optional<bool> refused;
    const std::string out = test_support::captureStdout([&] {
        // callWithoutWaiting leaves refused empty when the call blocked on the FIFO.
        refused = test_support::callWithoutWaiting(
            fifo, [&] { return std::unique_ptr<Interpreter>(Interpreter::createFromFile(fifo.c_str())) == nullptr; });
    });
    ASSERT_TRUE(refused.has_value()) << "waited on the FIFO";
    EXPECT_TRUE(*refused);
    EXPECT_NE(out.find(fifo + " is not a regular file"), std::string::npos) << out;
}

TEST(Execution, NamesDefaultToNullAndAreCapped) {
    struct Dummy : public Execution {
        // A minimal Execution with no backend, enough to test names.
        explicit Dummy(Backend* b) : Execution(b) {}
        ErrorCode onExecute(const std::vector<Tensor*>&, const std::vector<Tensor*>&) override { return NO_ERROR; }
    };
    std::shared_ptr<Execution> plain(new Dummy(nullptr));
    EXPECT_STREQ(plain->name(), "NULL");
    std::shared_ptr<Execution> conv(new Dummy(nullptr));
    conv->setName("Convolution3x3");
    EXPECT_STREQ(conv->name(), "Convolution3x3");
    char winograd[64];
    // The name is formatted into a local buffer before setName.
    snprintf(winograd, sizeof(winograd), "ConvolutionWinograd_F(%dx%d, %dx%d)", 4, 4, 3, 3);
    conv->setName(winograd);
    EXPECT_STREQ(conv->name(), "ConvolutionWinograd_F(4x4, 3x3)");
    std::string longName(300, 'x');
    conv->setName(longName.c_str());
    // A 300-character name is cut to 255.
    EXPECT_EQ(strlen(conv->name()), 255u);
}

TEST(Interpreter, MemoryPlanReusesReleasedBuffers) {
    modelkit::NetBuilder b;
    b.addInput("x", {1, 8, 4, 4}, MNN_DATA_FORMAT_NCHW);
    b.addConvertTensor("op1", "x", "a", MNN_DATA_FORMAT_NCHW, MNN_DATA_FORMAT_NC4HW4);
    b.addConvertTensor("op2", "a", "b", MNN_DATA_FORMAT_NC4HW4, MNN_DATA_FORMAT_NCHW);
    b.addConvertTensor("op3", "b", "c", MNN_DATA_FORMAT_NCHW, MNN_DATA_FORMAT_NC4HW4);
    b.addConvertTensor("op4", "c", "d", MNN_DATA_FORMAT_NC4HW4, MNN_DATA_FORMAT_NCHW);
    auto l = load(b.finish());
    ASSERT_NE(l.session, nullptr);
    auto a = l.session->tensor(1);
    auto c = l.session->tensor(3);
    EXPECT_EQ(a->name(), "a");
    EXPECT_EQ(c->name(), "c");
    // a is dead once op2 has read it, so c can reuse its memory.
    EXPECT_EQ(a->host<void>(), c->host<void>());
    // Live tensors never share: the input stays apart from everything, the output from what is
    // alive while it is written.
    std::set<void*> pointers;
    // x, a and b are alive together while op2 runs, so their three pointers differ.
    for (int i : {0, 1, 2}) pointers.insert(l.session->tensor(i)->host<void>());
    EXPECT_EQ(pointers.size(), 3u);
    // d is written while c is read, and the input is never shared, so d has its own memory.
    EXPECT_NE(l.session->tensor(4)->host<void>(), c->host<void>());
    EXPECT_NE(l.session->tensor(4)->host<void>(), l.session->tensor(0)->host<void>());
    fillIota(l.net.get(), l.session, "x", 1.0f);
    ASSERT_EQ(l.net->runSession(l.session), NO_ERROR);
    Tensor out(l.net->getSessionOutput(l.session, "d"), Tensor::CAFFE);
    ASSERT_TRUE(l.net->getSessionOutput(l.session, "d")->copyToHostTensor(&out));
    // 8 * 4 * 4 = 128 values round-trip through four conversions back to 1..128.
    for (int i = 0; i < out.elementSize(); ++i) ASSERT_EQ(out.host<float>()[i], 1.0f + i);
}
