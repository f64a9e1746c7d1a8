// Network handle: creation, loading, input shape, batch and reset.
#include <cfenv>
#include <cmath>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "marlin.h"
#include "marlin_content.h"
#include "marlin_test_models.h"
#include "test_support/fifo.h"
#include "test_support/support.h"

using namespace marlintest;

namespace {

// Builds a network with the given device and thread count and no cores, then loads the model from
// memory without a size. size keeps the returned byte count, or -1, and tests check it to confirm
// the load.
struct Loaded {
    explicit Loaded(const std::vector<unsigned char>& file, DeviceType device = CPU, int threads = 0)
        : net(device, threads, {}) {
        size = net.InitModelMem(file.data());
    }
    Marlin net;
    int size = -1;
};

} // namespace

TEST(MarlinHandle, CreationThreadsAndCores) {
    // passCores chooses between the case's core array and a null pointer. The want fields are the
    // handle's resulting thread count and core list.
    struct Case {
        int threads;
        std::vector<int> cores;
        bool passCores;
        int wantThreads;
        std::vector<int> wantCores;
    };
    // Zero threads give one thread and no cores, and the core list is cut to the thread count, so
    // 2 threads with four cores keep {4, 5}. A negative count gives one thread and keeps only the
    // first core.
    const Case cases[] = {
        {0, {}, false, 1, {}},
        {4, {4, 5, 6, 7}, true, 4, {4, 5, 6, 7}},
        {2, {4, 5, 6, 7}, true, 2, {4, 5}},
        {-3, {9, 8}, true, 1, {9}},
    };
    for (const Case& c : cases) {
        // The constructor's handle is deleted and a new one is created in its place, so only
        // marlin_crate_handle's own results are checked.
        Marlin owner(CPU, 0, {});
        marlin_delete_handle(handleOf(owner));
        std::vector<int> cores = c.cores;
        marlin_crate_handle(&owner, CPU, c.threads, c.passCores ? cores.data() : nullptr);
        marlin_content* h = handleOf(owner);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->thread_count, c.wantThreads) << c.threads;
        EXPECT_EQ(h->cores, c.wantCores) << c.threads;
        // A new handle is unloaded, with batch 0 and no interpreter.
        EXPECT_FALSE(h->loaded);
        EXPECT_EQ(h->batch, 0);
        EXPECT_EQ(h->interpreter, nullptr);
    }
}

TEST(MarlinHandle, NegativeCoreIsReportedAndKept) {
    std::vector<int> cores = {-1, 2};
    // A negative core id is printed as an input error, yet it stays in the core list.
    std::string out = test_support::captureStdout([&] {
        Marlin m(CPU, 2, cores);
        EXPECT_EQ(handleOf(m)->cores, cores);
    });
    EXPECT_NE(out.find("Input err!!!"), std::string::npos);
    // find equal to rfind proves the message appears exactly once.
    EXPECT_EQ(out.find("Input err!!!"), out.rfind("Input err!!!"));
}

TEST(MarlinHandle, ConstructorTakesNoMoreCoresThanGiven) {
    struct Case {
        DeviceType device;
        int threads;
        std::vector<int> cores;
        int wantThreads;
        std::vector<int> wantCores;
    };
    // Zero threads drop the cores even when cores are given, and more threads than cores keep only
    // the cores given. The device is stored as passed, ArmGPU included.
    const Case cases[] = {
        {CPU, 0, {}, 1, {}},   {CPU, 0, {3, 4}, 1, {}}, {CPU, 2, {6, 7}, 2, {6, 7}},
        {CPU, 4, {6}, 4, {6}}, {CPU, 3, {}, 3, {}},     {ArmGPU, 0, {}, 1, {}},
    };
    for (const Case& c : cases) {
        Marlin m(c.device, c.threads, c.cores);
        EXPECT_EQ(handleOf(m)->thread_count, c.wantThreads);
        EXPECT_EQ(handleOf(m)->cores, c.wantCores);
        EXPECT_EQ(handleOf(m)->device, c.device);
    }
}

TEST(MarlinHandle, VersionText) {
    Marlin m(CPU, 0, {});
    // GetVersion is turned into a std::string below, so it returns a char pointer. EXPECT_EQ then
    // compares addresses, and both calls must return the same stored text, which must start with
    // the library prefix; rfind from position 0 tests for that prefix.
    EXPECT_EQ(m.GetVersion(), marlin_get_version());
    EXPECT_EQ(marlin_get_version(), marlin_ver_info);
    EXPECT_EQ(std::string(m.GetVersion()).rfind("MarlinV2 Forward Library: ", 0), 0u);
    // SetSchedAffinity succeeds, and GetLayerOutput is refused with -1 and a not-supported
    // message.
    EXPECT_EQ(SetSchedAffinity({1, 2}), 0);
    std::string out = test_support::captureStdout([&] { EXPECT_EQ(m.GetLayerOutput(nullptr, nullptr, 0), -1); });
    EXPECT_NE(out.find("Not suported yet!"), std::string::npos);
}

TEST(MarlinHandle, LoadFromFileAndMemory) {
    std::vector<unsigned char> file = wrapModel(identityNet(1, 3, 4, 4));
    test_support::TempDir dir;
    ASSERT_TRUE(test_support::writeFile(dir.file("net.marlin"), file.data(), file.size()));

    Marlin fromFile(CPU, 0, {});
    // A file load returns 0, while a memory load returns the number of bytes taken, with or
    // without a size.
    EXPECT_EQ(fromFile.InitModelFile(dir.file("net.marlin").c_str()), 0);
    Marlin fromMem(CPU, 0, {});
    EXPECT_EQ(fromMem.InitModelMem(file.data()), static_cast<int>(file.size()));
    Marlin sized(CPU, 0, {});
    EXPECT_EQ(sized.InitModelMem(file.data(), file.size()), static_cast<int>(file.size()));

    // Bytes after the model are neither read nor counted.
    std::vector<unsigned char> longer = file;
    longer.insert(longer.end(), 100, 0xAB);
    Marlin extra(CPU, 0, {});
    // Extra bytes after the model do not change the returned count.
    EXPECT_EQ(extra.InitModelMem(longer.data(), longer.size()), static_cast<int>(file.size()));

    std::vector<int> shape;
    EXPECT_EQ(fromFile.GetInputShape(shape), 0);
    EXPECT_EQ(shape, (std::vector<int>{1, 3, 4, 4}));

    std::string path = dir.file("missing.marlin");
    Marlin missing(CPU, 0, {});
    std::string out = test_support::captureStdout([&] { EXPECT_EQ(missing.InitModelFile(path.c_str()), -1); });
    // The message names the missing path.
    EXPECT_NE(out.find("open file " + path + " err!"), std::string::npos);
    // A null path is refused too.
    EXPECT_EQ(missing.InitModelFile(nullptr), -1);
    // A directory or a device node is refused before any buffer is sized from it.
    for (const std::string& other : {dir.path(), std::string("/dev/zero"), std::string("/dev/null")}) {
        Marlin refused(CPU, 0, {});
        out = test_support::captureStdout([&] { EXPECT_EQ(refused.InitModelFile(other.c_str()), -1); });
        // Each refused path reports a read error rather than an open error.
        EXPECT_NE(out.find("read file err!"), std::string::npos) << other << ": " << out;
    }
}

// A FIFO (no writer will come) is refused at once with the error of a file that cannot be read.
TEST(MarlinHandle, AFifoIsRefusedWithoutWaiting) {
    test_support::TempDir dir;
    const std::string fifo = dir.file("net.marlin");
    ASSERT_TRUE(test_support::makeFifo(fifo));
    Marlin net(CPU, 0, {});
    std::optional<int> code;
    const std::string out = test_support::captureStdout(
        [&] { code = test_support::callWithoutWaiting(fifo, [&] { return net.InitModelFile(fifo.c_str()); }); });
    ASSERT_TRUE(code.has_value()) << "waited on the FIFO";
    EXPECT_EQ(*code, -1);
    EXPECT_NE(out.find("read file err!"), std::string::npos) << out;
}

TEST(MarlinHandle, ParameterBoxInputFieldsGiveWayToTheEngineModel) {
    // The channel count and size of the parameter box are informative: a box that contradicts the
    // engine model loads, and the network takes the engine model's input. A mean type other than
    // 1 and 2 means no mean subtraction; 2 does not load (MeanTypeTwoDoesNotLoad).
    const struct {
        DeclaredInput declared;
        int meanType;
    } cases[] = {
        {{1, 16, 16}, 0},
        {{4, 7, 9}, 0},
        {{3, 0, 0}, 5},
        {{-1, -3, 100000}, -7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.declared.channels) + " " + std::to_string(c.declared.height) + "x" +
                     std::to_string(c.declared.width) + " mean type " + std::to_string(c.meanType));
        Norm norm;
        norm.meanType = c.meanType;
        // Each channel mean is 100, so subtracting it would turn the pixel value 40 into -60. An
        // output of 40 shows no mean was applied.
        norm.b = norm.g = norm.r = 100.0f;
        const std::vector<unsigned char> file = wrapModel(identityNet(1, 3, 16, 16), norm, 8, c.declared);
        Marlin net(CPU, 0, {});
        ASSERT_EQ(net.InitModelMem(file.data(), file.size()), static_cast<int>(file.size()));
        std::vector<int> shape;
        EXPECT_EQ(net.GetInputShape(shape), 0);
        // Whatever the box declares, the input shape is the engine model's 1x3x16x16.
        EXPECT_EQ(shape, (std::vector<int>{1, 3, 16, 16}));
        std::vector<unsigned char> image(16 * 16 * 3, 40);
        ASSERT_EQ(net.PushImg(image.data(), 16, 16, MARLIN_COLOR_BGR), 1);
        ASSERT_GT(net.Forward(), 0);
        std::vector<std::vector<int>> shapes;
        std::vector<float*> data;
        ASSERT_EQ(net.GetOutput(shapes, data), 0);
        EXPECT_EQ(data[0][0], 40.0f); // no mean subtracted
    }
}

TEST(MarlinHandle, LeadingBoxSizesAddUp) {
    std::vector<uint8_t> model = identityNet(1, 1, 2, 2);
    for (size_t filler : {1u, 40u, 300u}) {
        std::vector<unsigned char> file = wrapModel(model, Norm(), filler);
        Loaded l(file);
        // For each filler size the load must return the whole wrapped file, so the leading box and
        // the model section are counted together.
        EXPECT_EQ(l.size, static_cast<int>(file.size()));
    }
}

TEST(MarlinHandle, BadDeviceLeavesHandleUnloaded) {
    std::vector<unsigned char> file = wrapModel(identityNet(1, 3, 4, 4));
    Marlin m(static_cast<DeviceType>(7), 0, {});
    // Device 7 is neither CPU nor ArmGPU, so the load fails and prints the device list.
    std::string out = test_support::captureStdout([&] { EXPECT_EQ(m.InitModelMem(file.data()), -1); });
    EXPECT_NE(out.find("Input device_type error!!"), std::string::npos);
    EXPECT_NE(out.find("Device_type list: 0 => CPU, 1 => ArmGPU, Others => invalid"), std::string::npos);
    std::vector<int> shape;
    std::string err = test_support::captureStderr([&] { EXPECT_EQ(m.GetInputShape(shape), -1); });
    EXPECT_NE(err.find("Initialization is needed!@"), std::string::npos);
    // The refused call still leaves shape with four entries.
    EXPECT_EQ(shape.size(), 4u);
}

TEST(MarlinHandle, BrokenModelSectionFails) {
    // A model section of 64 bytes of 0x5A fails to initialise, and the message reports its size of
    // 64.
    std::vector<uint8_t> model(64, 0x5A);
    std::vector<unsigned char> file = wrapModel(model);
    Marlin m(CPU, 0, {});
    std::string out = test_support::captureStdout([&] { EXPECT_EQ(m.InitModelMem(file.data(), file.size()), -1); });
    EXPECT_NE(out.find("Init err netsize:64!"), std::string::npos);
    EXPECT_FALSE(handleOf(m)->loaded);
}

TEST(MarlinHandle, MeanTypeTwoDoesNotLoad) {
    Norm norm;
    norm.meanType = 2;
    std::vector<unsigned char> file = wrapModel(identityNet(1, 3, 2, 2), norm);
    Marlin m(CPU, 0, {});
    // Mean type 2 makes the whole load fail.
    EXPECT_EQ(m.InitModelMem(file.data(), file.size()), -1);
}

TEST(MarlinHandle, EveryTruncationFailsCleanly) {
    std::vector<unsigned char> file = wrapModel(identityNet(1, 3, 2, 2));
    Marlin m(CPU, 0, {});
    test_support::captureStdout([&] {
        // Every prefix shorter than the file must fail and leave the handle unloaded; the empty
        // prefix is passed as a null pointer.
        for (size_t n = 0; n < file.size(); ++n) {
            // An exact-size copy, so that any read past the end is caught.
            std::vector<unsigned char> cut(file.begin(), file.begin() + n);
            ASSERT_EQ(m.InitModelMem(cut.empty() ? nullptr : cut.data(), n), -1) << n;
            ASSERT_FALSE(handleOf(m)->loaded) << n;
        }
    });
    // The same handle then loads the full file, so the failed loads left nothing that blocks a
    // later one.
    EXPECT_EQ(m.InitModelMem(file.data(), file.size()), static_cast<int>(file.size()));
}

TEST(MarlinHandle, ReloadReplacesTheEngine) {
    Marlin m(CPU, 0, {});
    std::vector<unsigned char> a = wrapModel(identityNet(1, 3, 4, 4));
    std::vector<unsigned char> b = wrapModel(identityNet(1, 1, 6, 5));
    ASSERT_GT(m.InitModelMem(a.data()), 0);
    ASSERT_GT(m.InitModelMem(b.data()), 0);
    std::vector<int> shape;
    ASSERT_EQ(m.GetInputShape(shape), 0);
    // The second load wins, so the shape is b's 1x1x6x5.
    EXPECT_EQ(shape, (std::vector<int>{1, 1, 6, 5}));

    // A failed load leaves the handle unloaded, not with the earlier network.
    std::vector<unsigned char> cut(b.begin(), b.begin() + b.size() / 2);
    test_support::captureStdout([&] { EXPECT_EQ(m.InitModelMem(cut.data(), cut.size()), -1); });
    EXPECT_FALSE(handleOf(m)->loaded);
    EXPECT_EQ(handleOf(m)->interpreter, nullptr);
    test_support::captureStderr([&] { EXPECT_EQ(m.GetInputShape(shape), -1); });
}

TEST(MarlinHandle, InputReshapeByLayout) {
    Loaded caffe(wrapModel(identityNet(1, 3, 112, 112)));
    ASSERT_GT(caffe.size, 0);
    // InputReshape takes width, then height: 96, 64 gives height 64 and width 96. This model is
    // NCHW, and the second model is NHWC.
    EXPECT_EQ(caffe.net.InputReshape(96, 64), 0);
    std::vector<int> shape;
    caffe.net.GetInputShape(shape);
    EXPECT_EQ(shape, (std::vector<int>{1, 3, 64, 96}));

    Loaded tf(wrapModel(identityNetTf(1, 112, 112, 3)));
    ASSERT_GT(tf.size, 0);
    EXPECT_EQ(tf.net.InputReshape(96, 64), 0);
    tf.net.GetInputShape(shape);
    EXPECT_EQ(shape, (std::vector<int>{1, 64, 96, 3}));
}

TEST(MarlinHandle, InputReshapeRefusesBadSizes) {
    Loaded l(wrapModel(identityNet(1, 3, 8, 8)));
    ASSERT_GT(l.size, 0);
    // Zero sizes, negative sizes and 2^20 x 2^20 (2^40 pixels) are each refused with -1 and a
    // logged error.
    const int bad[][2] = {{0, 8}, {8, 0}, {-1, 8}, {8, -5}, {1 << 20, 1 << 20}};
    for (const auto& wh : bad) {
        std::string err = test_support::captureStderr([&] { EXPECT_EQ(l.net.InputReshape(wh[0], wh[1]), -1); });
        EXPECT_NE(err.find("@"), std::string::npos);
    }
    std::vector<int> shape;
    l.net.GetInputShape(shape);
    // The refusals left the shape as it was after loading.
    EXPECT_EQ(shape, (std::vector<int>{1, 3, 8, 8}));
}

TEST(MarlinHandle, BatchSet) {
    Loaded l(wrapModel(identityNet(1, 3, 4, 4)));
    ASSERT_GT(l.size, 0);
    marlin_content* h = handleOf(l.net);
    // A loaded handle starts at batch 1.
    EXPECT_EQ(h->batch, 1);
    EXPECT_EQ(l.net.BatchSet(1), 0);
    // Batch 0 is accepted as well as 1, while -1 gets the lower-bound message.
    EXPECT_EQ(l.net.BatchSet(0), 0);
    std::string err = test_support::captureStderr([&] { EXPECT_EQ(l.net.BatchSet(-1), -1); });
    EXPECT_NE(err.find("batchSet input parameter value can not be lower than 0!\n@"), std::string::npos);
    EXPECT_EQ(l.net.BatchSet(3), 0);
    EXPECT_EQ(h->batch, 3);
    std::vector<int> shape;
    l.net.GetInputShape(shape);
    // Batch 3 changes the first dimension of the input shape.
    EXPECT_EQ(shape, (std::vector<int>{3, 3, 4, 4}));
    // 2^28 images of 3 x 4 x 4 would be 12,884,901,888 floats, and the call is refused.
    test_support::captureStderr([&] { EXPECT_EQ(l.net.BatchSet(1 << 28), -1); });
}

TEST(MarlinHandle, ResetLevels) {
    std::vector<unsigned char> file = wrapModel(identityNet(1, 3, 4, 4));
    Loaded l(file);
    ASSERT_GT(l.size, 0);
    marlin_content* h = handleOf(l.net);
    std::vector<unsigned char> img(4 * 4 * 3, 7);
    ASSERT_EQ(l.net.PushImg(img.data(), 4, 4, MARLIN_COLOR_BGR), 1);

    // Out-of-range levels are refused and leave the queued image in place.
    for (int level : {3, -1}) {
        std::string err = test_support::captureStderr([&] { EXPECT_EQ(l.net.NetReset(level), -1); });
        EXPECT_NE(err.find("reset level can only be 0 or 1 or 2!\n@"), std::string::npos);
        EXPECT_EQ(h->images.size(), 1u);
    }
    // Level 0 empties the queue, sets the batch to 1 and keeps the session.
    EXPECT_EQ(l.net.NetReset(0), 0);
    EXPECT_TRUE(h->images.empty());
    EXPECT_EQ(h->batch, 1);
    EXPECT_NE(h->session, nullptr);

    // Level 1: no session; everything that needs it fails cleanly.
    ASSERT_EQ(l.net.PushImg(img.data(), 4, 4, MARLIN_COLOR_BGR), 1);
    // Level 1 also drops the session and sets the batch to 0.
    EXPECT_EQ(l.net.NetReset(1), 0);
    EXPECT_TRUE(h->images.empty());
    EXPECT_EQ(h->session, nullptr);
    EXPECT_EQ(h->batch, 0);
    test_support::captureStderr([&] {
        std::vector<int> shape;
        std::vector<std::vector<int>> shapes;
        std::vector<float*> data;
        std::map<const char*, input> inputs;
        std::map<const char*, feature> features;
        std::vector<float> floats(48, 1.0f);
        EXPECT_EQ(l.net.GetInputShape(shape), -1);
        EXPECT_EQ(l.net.InputReshape(8, 8), -1);
        EXPECT_EQ(l.net.BatchSet(2), -1);
        // Without a session nothing is queued, so PushImg returns 0.
        EXPECT_EQ(l.net.PushImg(img.data(), 4, 4, MARLIN_COLOR_BGR), 0);
        EXPECT_EQ(l.net.PushImg(img.data(), 4, 4, MARLIN_COLOR_BGR, 1, 1, 2, 2), 0);
        EXPECT_EQ(l.net.Forward(), -1);
        EXPECT_EQ(l.net.Forward(floats.data(), 1, 3, 4, 4), -1);
        EXPECT_EQ(l.net.GetOutput(shapes, data), -1);
        EXPECT_EQ(l.net.GetOutputShape(shapes), -1);
        EXPECT_EQ(l.net.GetInput(inputs), -1);
        features["out"] = feature();
        EXPECT_EQ(l.net.ForwardGetMidFea(features), -1);
    });

    // Level 2: unloaded, one thread; the handle loads again.
    EXPECT_EQ(l.net.NetReset(2), 0);
    // Level 2 unloads the model and drops the interpreter.
    EXPECT_FALSE(h->loaded);
    EXPECT_EQ(h->interpreter, nullptr);
    EXPECT_EQ(h->thread_count, 1);
    std::vector<int> shape;
    test_support::captureStderr([&] { EXPECT_EQ(l.net.GetInputShape(shape), -1); });
    // ReleaseModel needs a loaded model, so it fails here.
    test_support::captureStderr([&] { EXPECT_EQ(l.net.ReleaseModel(), -1); });
    // The handle loads again from memory after the reset.
    EXPECT_EQ(l.net.InitModelMem(file.data()), static_cast<int>(file.size()));
    EXPECT_EQ(l.net.GetInputShape(shape), 0);
}

TEST(MarlinHandle, ResetTwoDeletesAnUnloadedInterpreter) {
    // A bad device leaves an interpreter behind in an unloaded handle; level 2 must free it.
    std::vector<unsigned char> file = wrapModel(identityNet(1, 3, 4, 4));
    Marlin m(static_cast<DeviceType>(9), 0, {});
    test_support::captureStdout([&] { EXPECT_EQ(m.InitModelMem(file.data()), -1); });
    EXPECT_NE(handleOf(m)->interpreter, nullptr);
    EXPECT_EQ(m.NetReset(2), 0);
    EXPECT_EQ(handleOf(m)->interpreter, nullptr);
}

TEST(MarlinHandle, ReleaseModelKeepsTheSession) {
    Loaded l(wrapModel(identityNet(1, 1, 2, 2)));
    ASSERT_GT(l.size, 0);
    // Releasing the model succeeds on a loaded handle.
    EXPECT_EQ(l.net.ReleaseModel(), 0);
    std::vector<float> in = {1, 2, 3, 4};
    // A float run still works afterwards and returns 1, so the session survives the release.
    EXPECT_EQ(l.net.Forward(in.data(), 1, 1, 2, 2), 1);
}

TEST(MarlinHandle, UnloadedHandleRefusesEverything) {
    // Created with two threads and two cores, but never loaded.
    Marlin m(CPU, 2, {0, 1});
    std::vector<unsigned char> img(16 * 3, 1);
    std::vector<float> floats(48, 0.0f);
    test_support::captureStderr([&] {
        std::vector<std::vector<int>> shapes;
        std::vector<float*> data;
        std::map<const char*, feature> features;
        std::map<const char*, input> inputs;
        // Every call that needs a loaded model is refused, and PushImg queues nothing and returns
        // 0.
        EXPECT_EQ(m.PushImg(img.data(), 4, 4, MARLIN_COLOR_BGR), 0);
        EXPECT_EQ(m.Forward(), -1);
        EXPECT_EQ(m.Forward(floats.data(), 1, 3, 4, 4), -1);
        EXPECT_EQ(m.GetOutput(shapes, data), -1);
        EXPECT_EQ(m.GetOutput(features), -1);
        EXPECT_EQ(m.GetOutputShape(shapes), -1);
        EXPECT_EQ(m.InputReshape(4, 4), -1);
        EXPECT_EQ(m.BatchSet(2), -1);
        EXPECT_EQ(m.ReleaseModel(), -1);
        EXPECT_EQ(m.GetInput(inputs), -1);
        float* d = floats.data();
        std::vector<int> s = {1, 3, 4, 4};
        inputs["data"] = input{s, d};
        EXPECT_EQ(m.Forward(inputs, features), -1);
    });
    // Both reset levels still succeed on a handle that was never loaded.
    EXPECT_EQ(m.NetReset(1), 0);
    EXPECT_EQ(m.NetReset(2), 0);
}

TEST(MarlinHandle, FlushToZeroFollowsTheCreatingThread) {
    // New threads start from their creator's floating-point state: each thread first restores the
    // default environment, the other thread looks only after the network was created.
    bool creatorBefore = true, creatorFlushed = false, otherFlushed = true;
    std::promise<void> created;
    std::shared_future<void> createdFuture = created.get_future().share();
    std::promise<void> checked;
    std::thread other([&] {
        fesetenv(FE_DFL_ENV);
        // This thread starts before the network exists and resets its own environment. Its check
        // shows whether creating the network touched any thread other than its creator.
        createdFuture.wait();
        otherFlushed = test_support::denormalFlushes();
        checked.set_value();
    });
    std::thread creator([&] {
        fesetenv(FE_DFL_ENV);
        creatorBefore = test_support::denormalFlushes();
        Marlin m(CPU, 0, {});
        creatorFlushed = test_support::denormalFlushes();
        created.set_value();
        // The creator waits until the check is done, so the network still exists while the other
        // thread looks.
        checked.get_future().wait();
    });
    creator.join();
    other.join();
    EXPECT_FALSE(creatorBefore);
    EXPECT_TRUE(creatorFlushed);
    EXPECT_FALSE(otherFlushed);
}

TEST(MarlinHandle, InputWithFewerThanFourDimensions) {
    modelkit::NetBuilder b;
    // The input has only two dimensions, 1x6.
    b.addInput("data", {1, 6}, MNN::MNN_DATA_FORMAT_NCHW);
    b.addConvertTensor("out", "data", "out", MNN::MNN_DATA_FORMAT_NCHW, MNN::MNN_DATA_FORMAT_NCHW);
    b.addOutputName("out");
    std::vector<unsigned char> file = wrapModel(b.finish());
    Marlin m(CPU, 0, {});
    ASSERT_EQ(m.InitModelMem(file.data(), file.size()), static_cast<int>(file.size()));
    std::vector<int> shape;
    ASSERT_EQ(m.GetInputShape(shape), 0);
    // The shape is reported padded to four dimensions, as 1x6x1x1.
    EXPECT_EQ(shape, (std::vector<int>{1, 6, 1, 1}));
    std::vector<unsigned char> img(12, 1);
    std::vector<float> data(12, 1.0f);
    test_support::captureStderr([&] {
        // Size changes, raw float runs and queued runs all refuse an input with fewer than four
        // dimensions, though the image itself is queued.
        EXPECT_EQ(m.InputReshape(4, 4), -1);
        EXPECT_EQ(m.Forward(data.data(), 1, 6, 1, 1), -1);
        ASSERT_EQ(m.PushImg(img.data(), 2, 2, MARLIN_COLOR_BGR), 1);
        EXPECT_EQ(m.Forward(), -1);
    });
    // Batch changes still work and set the first dimension.
    EXPECT_EQ(m.BatchSet(2), 0);
    ASSERT_EQ(m.GetInputShape(shape), 0);
    EXPECT_EQ(shape, (std::vector<int>{2, 6, 1, 1}));
    // The named-input road takes any rank.
    std::map<const char*, input> inputs;
    inputs["data"] = input{{2, 6}, data.data()};
    std::map<const char*, feature> features;
    features["out"] = feature();
    ASSERT_EQ(m.Forward(inputs, features), 0);
    // The output keeps the input's own two-dimensional shape {2, 6} and passes the 12 values
    // through.
    EXPECT_EQ(features.begin()->second.shape, (std::vector<int>{2, 6}));
    EXPECT_EQ(std::vector<float>(features.begin()->second.data, features.begin()->second.data + 12), data);
}

TEST(MarlinHandle, NetworkWithoutInputStaysUnloaded) {
    modelkit::NetBuilder b;
    // The graph holds only a constant, so it has no input and the load fails.
    b.addConst("k", {1, 2}, {1.0f, 2.0f});
    b.addConvertTensor("out", "k", "out", MNN::MNN_DATA_FORMAT_NCHW, MNN::MNN_DATA_FORMAT_NCHW);
    b.addOutputName("out");
    std::vector<unsigned char> file = wrapModel(b.finish());
    Marlin m(CPU, 0, {});
    std::string out = test_support::captureStdout([&] { EXPECT_EQ(m.InitModelMem(file.data(), file.size()), -1); });
    EXPECT_NE(out.find("err!"), std::string::npos);
    // The failed load leaves the handle unloaded, with no interpreter.
    EXPECT_FALSE(handleOf(m)->loaded);
    EXPECT_EQ(handleOf(m)->interpreter, nullptr);
    std::vector<unsigned char> img(12, 1);
    test_support::captureStderr([&] {
        // The unloaded handle queues nothing and refuses runs and batch changes.
        EXPECT_EQ(m.PushImg(img.data(), 2, 2, MARLIN_COLOR_BGR), 0);
        EXPECT_EQ(m.Forward(), -1);
        EXPECT_EQ(m.BatchSet(1), -1);
    });
}
