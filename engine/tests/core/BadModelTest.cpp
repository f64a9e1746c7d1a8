// Broken model files: truncated or bit-flipped buffers are refused or fail cleanly, never crash.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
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
    // A null interpreter from createFromBuffer is the only way this helper returns false, so
    // callers learn only whether the buffer loaded; a failed session or run still returns true.
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    if (!net) return false;
    ScheduleConfig config;
    config.numThread = 1;
    auto session = net->createSession(config);
    if (session != nullptr) {
        // Each input is fed through a CAFFE-layout host tensor built from that input's own shape,
        // so whatever shape survived parsing is also exercised by the copy.
        for (auto& input : net->getSessionInputAll(session)) {
            Tensor host(input.second, Tensor::CAFFE);
            input.second->copyFromHostTensor(&host);
        }
        // A failed run still returns true, because the result reports loading only; outputs are
        // copied back only after a run succeeds.
        if (net->runSession(session) != NO_ERROR) return true;
        for (auto& output : net->getSessionOutputAll(session)) {
            // Copying each output to the host walks the output path; the copy is dropped when it
            // leaves scope.
            std::unique_ptr<Tensor> host(Tensor::createHostTensorFromDevice(output.second, true));
        }
    }
    return true;
}

// Base buffer for the first fuzz test: one input, two layout conversions and a 2x2 const holding
// four floats.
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
    // Default member initializers run before the constructor body, so saved holds the engine's
    // limit before it is lowered to 1 << 20 = 1048576 elements; the destructor restores it even
    // when an ASSERT leaves fuzzBuffer early.
    int64_t saved = MNN::SizeComputer::kMaxElements;
    SmallTensors() { MNN::SizeComputer::kMaxElements = 1 << 20; }
    ~SmallTensors() { MNN::SizeComputer::kMaxElements = saved; }
};

void fuzzBuffer(const std::vector<uint8_t>& model, int flips, size_t truncations) {
    SmallTensors small;
    // The untouched model must load first, or every refusal below would prove nothing; ASSERT_TRUE
    // returns from fuzzBuffer on failure.
    ASSERT_TRUE(tryModel(model));
    // A fixed seed makes every run flip the same bits at the same places.
    std::mt19937 rng(1234);
    test_support::captureStdout([&] {
        // Truncations (all of them for small buffers).
        const size_t step = std::max<size_t>(1, model.size() / truncations);
        // n stays below the size, so only proper prefixes are tried, and each one must be refused.
        for (size_t n = 0; n < model.size(); n += step) {
            std::vector<uint8_t> cut(model.begin(), model.begin() + n);
            // The zero-length prefix is replaced by a single zero byte, so every tried buffer
            // holds at least one byte.
            if (n == 0) cut.push_back(0);
            EXPECT_FALSE(tryModel(cut)) << "prefix " << n << " loaded";
        }
        for (int i = 0; i < flips; ++i) {
            auto copy = model;
            // The modulo keeps the position inside the buffer.
            const size_t at = rng() % copy.size();
            // 1u << (0..7) picks one bit of the byte to flip.
            copy[at] ^= (uint8_t)(1u << (rng() % 8));
            // On every third copy (i = 0, 3, 6, ...) a second random position also gets a whole
            // random byte, so up to two bytes differ from the model.
            if (i % 3 == 0) copy[rng() % copy.size()] = (uint8_t)rng();
            // The result is ignored: a flipped buffer may load or be refused, and only a crash
            // fails the test.
            tryModel(copy);
        }
    });
}

} // namespace

TEST(BadModel, SmallModelTruncatedAndFlipped) {
    // 100000 truncations give step 1 for any model under 100000 bytes, so every prefix of the
    // small model is tried; 3000 copies are flipped.
    fuzzBuffer(smallModel(), 3000, 100000);
}

TEST(BadModel, HostileIndexesAndShapes) {
    // Each builder below makes one hostile model; EXPECT_TRUE only requires that it loads, and the
    // session and run must then fail or finish without crashing.
    test_support::captureStdout([] {
        // Negative tensor index.
        modelkit::NetBuilder a;
        a.addInput("x", {1, 1, 2, 2});
        // addOp returns the op it added, so its first input index can be overwritten with -5 after
        // the builder resolved it by name.
        a.addOp("neg", OpType_ConvertTensor, {"x"}, {"y"})->inputIndexes[0] = -5;
        EXPECT_TRUE(tryModel(a.finish()));
        // An op reading its own output, a tensor written twice, an input with 9 dims, a huge const.
        modelkit::NetBuilder b;
        b.addInput("x", {1, 1, 2, 2});
        // Input and output are both "y", so the op reads the tensor it writes.
        b.addConvertTensor("self", "y", "y", MNN_DATA_FORMAT_NCHW, MNN_DATA_FORMAT_NHWC);
        EXPECT_TRUE(tryModel(b.finish()));
        modelkit::NetBuilder c;
        c.addInput("x", {1, 1, 2, 2});
        // The second addInput reuses "x", so the same tensor is written by two inputs.
        c.addInput("x", {1, 1, 2, 2});
        EXPECT_TRUE(tryModel(c.finish()));
        modelkit::NetBuilder d;
        d.addInput("x", {1, 1, 1, 1, 1, 1, 1, 1, 1});
        EXPECT_TRUE(tryModel(d.finish()));
        modelkit::NetBuilder e;
        // The shape holds 100000^3 = 10^15 elements while only one value is given.
        e.addConst("big", {100000, 100000, 100000}, {1.0f});
        e.addConvertTensor("c", "big", "out", MNN_DATA_FORMAT_NCHW, MNN_DATA_FORMAT_NC4HW4);
        EXPECT_TRUE(tryModel(e.finish()));
        // A tensor index far beyond the name list.
        modelkit::NetBuilder f;
        f.addInput("x", {1, 1, 2, 2});
        // Output index 3000 lies far past the few names this builder made.
        f.addOp("far", OpType_ConvertTensor, {"x"}, {"y"})->outputIndexes[0] = 3000;
        EXPECT_TRUE(tryModel(f.finish()));
    });
}

TEST(BadModel, OpWithoutOutputIsRefusedAtSessionCreation) {
    // Each of the four op types in turn gets one input and an empty output list.
    for (OpType type : {OpType_ReLU, OpType_Sigmoid, OpType_Softmax, OpType_Pooling}) {
        modelkit::NetBuilder b;
        b.addInput("x", {1, 2, 3, 3});
        b.addOp("lonely", type, {"x"}, {});
        auto bytes = b.finish();
        std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
        // Loading must succeed, so the refusal checked below can only come from createSession.
        ASSERT_NE(net, nullptr);
        std::string out =
            test_support::captureStdout([&] { EXPECT_EQ(net->createSession(ScheduleConfig()), nullptr); });
        // The message names the op, here "lonely".
        EXPECT_NE(out.find("lonely has no output"), std::string::npos) << out;
    }
}

TEST(BadModel, FixtureModelTruncatedAndFlipped) {
    REQUIRE_FIXTURE("mnn/mtcnn/det1.mnn");
    auto bytes = test_support::readFile(test_support::fixturePath("mnn/mtcnn/det1.mnn"));
    ASSERT_FALSE(bytes.empty());
    // The bytes read are copied into a uint8_t vector; 300 flips, and a step of size / 200 gives
    // about 200 evenly spaced prefixes of the file.
    fuzzBuffer(std::vector<uint8_t>(bytes.begin(), bytes.end()), 300, 200);
}

TEST(BadModel, StrippedBenchmarkModelsVerify) {
    REQUIRE_FIXTURE("mnn/mnn-benchmark-stripped");
    for (auto name : {"MobileNetV2_224.mnn", "SqueezeNetV1.0.mnn", "inception-v3.mnn", "mobilenet-v1-1.0.mnn",
                      "resnet-v2-50.mnn"}) {
        auto path = test_support::fixturePath(std::string("mnn/mnn-benchmark-stripped/") + name);
        std::unique_ptr<Interpreter> net(Interpreter::createFromFile(path.c_str()));
        ASSERT_NE(net, nullptr) << name;
        // Every stripped model carries the biz code "benchmark".
        EXPECT_STREQ(net->bizCode(), "benchmark");
    }
}

TEST(BadModel, RefusedShapeLeavesEmptyOutput) {
    modelkit::NetBuilder b;
    b.addInput("x", {1, 5, 6, 8});
    MNN::OpParameterUnion param;
    auto interp = new MNN::InterpT;
    // Resize to 65536x65536 over 5 channels: 5 * 65536 * 65536 = 21,474,836,480 elements, far past
    // 32-bit range.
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
    // Session creation still succeeds with the shape refused; the engine's messages are swallowed.
    test_support::captureStdout([&] { session = net->createSession(config); });
    ASSERT_NE(session, nullptr);
    auto output = net->getSessionOutput(session, "y");
    ASSERT_NE(output, nullptr);
    // The refused shape leaves an output with no elements rather than the huge count.
    EXPECT_EQ(output->elementSize(), 0);
    EXPECT_NE(net->runSession(session), NO_ERROR);
    std::unique_ptr<Tensor> host(Tensor::createHostTensorFromDevice(output, true));
    // The host copy of the empty output is empty too.
    EXPECT_EQ(host->elementSize(), 0);
}

namespace {

// Session creation of a built model: whether it succeeded, and what the engine printed.
std::pair<bool, std::string> sessionOf(const std::vector<uint8_t>& bytes) {
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    // "not loaded" keeps a load failure apart from a refused session in the returned text.
    if (!net) return {false, "not loaded"};
    bool made = false;
    const std::string out =
        test_support::captureStdout([&] { made = net->createSession(ScheduleConfig()) != nullptr; });
    return {made, out};
}

// Two inputs a, b added into out.
modelkit::NetBuilder addedPair() {
    // The builder is returned unfinished so each case can edit names before finish packs it.
    modelkit::NetBuilder b;
    b.addInput("a", {1, 1, 2, 2}, MNN_DATA_FORMAT_NCHW);
    b.addInput("b", {1, 1, 2, 2}, MNN_DATA_FORMAT_NCHW);
    b.addBinary("add", "a", "b", "out", BinaryOpOperation_ADD);
    return b;
}

} // namespace

// Inputs and outputs are found by name: a file where two share a name (or have none) is refused,
// since one of them could never be fed or read.
TEST(BadModel, InputsAndOutputsThatShareANameAreRefused) {
    struct Case {
        const char* what;
        std::function<void(modelkit::NetBuilder&)> edit;
        const char* message; // empty: the session is made
    };
    const Case cases[] = {
        {"distinct names", [](modelkit::NetBuilder&) {}, ""},
        {"two inputs named a", [](modelkit::NetBuilder& b) { b.net().tensorName[b.tensor("b")] = "a"; },
         "two inputs are named a"},
        {"two outputs named out",
         [](modelkit::NetBuilder& b) {
             // A second output out2 is added, then renamed to "out", so two outputs share a name.
             b.addReLU("relu", "a", "out2");
             b.net().tensorName[b.tensor("out2")] = "out";
         },
         "two outputs are named out"},
        {"an output named like a saved tensor",
         [](modelkit::NetBuilder& b) {
             // r feeds relu2 and is also marked an output by addOutputName; renaming out2 to "r"
             // then gives two outputs that name.
             b.addReLU("relu", "a", "r");
             b.addReLU("relu2", "r", "out2");
             b.addOutputName("r");
             b.net().tensorName[b.tensor("out2")] = "r";
         },
         "two outputs are named r"},
        {"no tensor names", [](modelkit::NetBuilder& b) { b.net().tensorName.assign(b.net().tensorName.size(), ""); },
         "two inputs have no name"},
    };
    for (const Case& c : cases) {
        auto b = addedPair();
        c.edit(b);
        const auto result = sessionOf(b.finish());
        // A session is expected exactly when message is empty (its first char is 0).
        EXPECT_EQ(result.first, c.message[0] == 0) << c.what << ": " << result.second;
        if (c.message[0] != 0) {
            EXPECT_NE(result.second.find(c.message), std::string::npos) << c.what << ": " << result.second;
        }
    }
}

TEST(BadModel, FixtureWithoutTensorNamesIsRefused) {
    REQUIRE_FIXTURE("mnn/mtcnn/det1.mnn");
    auto bytes = test_support::readFile(test_support::fixturePath("mnn/mtcnn/det1.mnn"));
    // UnPackNet gives the object form, so tensorName can be cleared and the net packed again.
    std::unique_ptr<NetT> net(UnPackNet(bytes.data()));
    ASSERT_NE(net, nullptr);
    // Repacked with its names, det1 must still make a session, so the refusal below comes from
    // clearing the names alone.
    const auto named = sessionOf(modelkit::packNet(*net));
    EXPECT_TRUE(named.first) << named.second;
    // det1 has two outputs; without names they would be one.
    net->tensorName.clear();
    const auto unnamed = sessionOf(modelkit::packNet(*net));
    EXPECT_FALSE(unnamed.first);
    EXPECT_NE(unnamed.second.find("two outputs have no name"), std::string::npos) << unnamed.second;
}

// A Const must hold every value of its shape, each in the range of the tensor it fills.
TEST(BadModel, ConstValuesTheEngineCannotHoldAreRefused) {
    struct Case {
        const char* what;
        std::vector<int> dims;
        std::vector<int64_t> int64s; // DT_INT64 when not empty
        std::vector<float> floats;
        const char* message; // empty: the session is made
    };
    const Case cases[] = {
        {"int64 in range", {3}, {INT32_MIN, -1, INT32_MAX}, {}, ""},
        {"int64 of 2^32 + 1", {2}, {1, (int64_t)1 << 32 | 1}, {}, "value 4294967297 does not fit 32 bits"},
        {"int64 of -2^32 + 16", {1}, {-4294967280LL}, {}, "value -4294967280 does not fit 32 bits"},
        {"short int64", {2, 2}, {1, 2, 3}, {}, "holds 3 of its 4 values"},
        {"floats in full", {2, 2}, {}, {1, 2, 3, 4}, ""},
        {"short floats", {2, 2}, {}, {1, 2, 3}, "holds 3 of its 4 values"},
        {"no floats", {3}, {}, {}, "holds 0 of its 3 values"},
    };
    for (const Case& c : cases) {
        modelkit::NetBuilder b;
        b.addInput("x", {1, 1, 2, 2});
        // addConst returns the op so int64 cases can replace its float blob: type DT_INT64,
        // float32s cleared, int64s filled.
        auto op = b.addConst("k", c.dims, c.floats);
        if (!c.int64s.empty()) {
            auto blob = op->main.AsBlob();
            blob->dataType = DataType_DT_INT64;
            blob->float32s.clear();
            blob->int64s = c.int64s;
        }
        // The ReLU gives the net an output; the const is used by no op and is still checked at
        // session creation.
        b.addReLU("relu", "x", "y");
        const auto result = sessionOf(b.finish());
        EXPECT_EQ(result.first, c.message[0] == 0) << c.what << ": " << result.second;
        if (c.message[0] != 0) {
            EXPECT_NE(result.second.find(c.message), std::string::npos) << c.what << ": " << result.second;
        }
    }
}

// The FlatBuffers verifier takes buffers below 2^31 - 1 bytes: larger ones are refused before it,
// from memory and from a file alike. The memory is a sparse file's pages, never touched.
TEST(BadModel, ModelsTheVerifierCannotTakeAreRefusedBySize) {
    test_support::TempDir dir;
    const std::string path = dir.path() + "/huge.mnn";
    // 0x7FFFFFFF = 2147483647 is one byte over the 2147483646 limit, 0x80000000 is 2^31 and 1 <<
    // 33 is 2^33.
    for (uint64_t size : {(uint64_t)0x7FFFFFFF, (uint64_t)0x80000000, (uint64_t)1 << 33}) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // ftruncate extends the file without writing data, so it stays sparse.
        ASSERT_EQ(ftruncate(fd, (off_t)size), 0) << size;
        std::string out = test_support::captureStdout([&] {
            std::unique_ptr<Interpreter> net(Interpreter::createFromFile(path.c_str()));
            EXPECT_EQ(net, nullptr) << size;
        });
        const std::string expected = "Model of " + std::to_string(size) + " bytes is larger than 2147483646 bytes";
        EXPECT_NE(out.find(expected), std::string::npos) << out;
        // The fd is closed right after mmap; the mapping stays valid until munmap.
        void* map = mmap(nullptr, (size_t)size, PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
        ASSERT_NE(map, MAP_FAILED) << size;
        out = test_support::captureStdout([&] {
            std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(map, (size_t)size));
            EXPECT_EQ(net, nullptr) << size;
        });
        // Unmapping before the check frees the mapping even when the expectation fails.
        munmap(map, (size_t)size);
        EXPECT_NE(out.find(expected), std::string::npos) << out;
    }
}
