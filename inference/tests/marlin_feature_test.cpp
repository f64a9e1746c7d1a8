// Named intermediate tensors, multi-input runs and the input listing.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marlin.h"
#include "marlin_content.h"
#include "marlin_test_models.h"
#include "test_support/support.h"

using namespace marlintest;

namespace {

// Copies a feature's data into a vector whose length is the product of its shape. Null data gives
// an empty vector, and an empty shape counts as one element.
std::vector<float> values(const feature& f) {
    size_t n = 1;
    for (int d : f.shape) n *= static_cast<size_t>(d);
    return f.data == nullptr ? std::vector<float>() : std::vector<float>(f.data, f.data + n);
}

} // namespace

TEST(MarlinFeatures, CaptureInternalAndOutputTensors) {
    Net n(twoOutputNet(3, 2, 2, "prob", "conv"));
    ASSERT_GT(n.size, 0);
    std::vector<unsigned char> img = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // PushImg returns the number of queued images: 1, then 2.
    ASSERT_EQ(n.net.PushImg(img.data(), 2, 2, MARLIN_COLOR_BGR), 1);
    ASSERT_EQ(n.net.PushImg(img.data(), 2, 2, MARLIN_COLOR_BGR), 2);
    // Keys compared as texts: these buffers are not the engine's.
    std::string mid1 = "mid1", mid2 = "mid2", prob = "prob";
    // The map is keyed by pointer, so its order follows the three local buffers, not the names.
    std::map<const char*, feature> features;
    features[mid1.c_str()] = feature();
    features[mid2.c_str()] = feature();
    features[prob.c_str()] = feature();
    // The run returns 2, one per queued image, and fills every requested name.
    EXPECT_EQ(n.net.ForwardGetMidFea(features), 2);
    // The 2x2 image is interleaved, with three bytes per pixel. Planar channel 0 takes every third
    // byte from index 0 (1, 4, 7, 10), channel 1 starts at index 1 and channel 2 at index 2.
    const std::vector<float> want = {1, 4, 7, 10, 2, 5, 8, 11, 3, 6, 9, 12};
    for (auto& entry : features) {
        EXPECT_EQ(entry.second.shape, (std::vector<int>{2, 3, 2, 2})) << entry.first;
        std::vector<float> v = values(entry.second);
        // 24 values are 2 images x 3 channels x 2 x 2. Both images are the same, so only the first
        // 12 are compared.
        ASSERT_EQ(v.size(), 24u);
        EXPECT_EQ(std::vector<float>(v.begin(), v.begin() + 12), want) << entry.first;
    }
    // The network outputs can still be read.
    std::vector<std::vector<int>> shapes;
    std::vector<float*> data;
    ASSERT_EQ(n.net.GetOutput(shapes, data), 0);
    // The second output holds the same planar image.
    EXPECT_EQ(std::vector<float>(data[1], data[1] + 12), want);
}

TEST(MarlinFeatures, UnmatchedNameYieldsNothing) {
    Net n(twoOutputNet(1, 1, 2, "prob", "conv"));
    std::vector<unsigned char> img = {10, 20};
    char* names[] = {const_cast<char*>("mid1"), const_cast<char*>("nothing")};
    int* dims = nullptr;
    int** shapes = nullptr;
    float** data = nullptr;
    ASSERT_EQ(n.net.PushImg(img.data(), 2, 1, MARLIN_COLOR_GRAY), 1);
    // With one queued image the call returns 1. The known name gets a four-dimensional result, and
    // the unknown one gets rank 0 and null data.
    ASSERT_EQ(marlin_forward_get_mid_fea(handleOf(n.net), 2, names, &dims, &shapes, &data), 1);
    EXPECT_EQ(dims[0], 4);
    EXPECT_NE(data[0], nullptr);
    EXPECT_EQ(dims[1], 0);
    EXPECT_EQ(data[1], nullptr);

    // The same slot asked for an unknown name next time holds nothing, not the earlier tensor.
    char* again[] = {const_cast<char*>("nothing")};
    ASSERT_EQ(n.net.PushImg(img.data(), 2, 1, MARLIN_COLOR_GRAY), 1);
    ASSERT_EQ(marlin_forward_get_mid_fea(handleOf(n.net), 1, again, &dims, &shapes, &data), 1);
    EXPECT_EQ(dims[0], 0);
    EXPECT_EQ(data[0], nullptr);

    std::map<const char*, feature> features;
    // The entry starts with a made-up shape and a pointer that is never dereferenced. This shows
    // whether the run overwrites both with an empty result.
    features["nothing"] = feature{{9, 9}, reinterpret_cast<float*>(0x10)};
    ASSERT_EQ(n.net.PushImg(img.data(), 2, 1, MARLIN_COLOR_GRAY), 1);
    ASSERT_EQ(n.net.ForwardGetMidFea(features), 1);
    EXPECT_TRUE(features.begin()->second.shape.empty());
    EXPECT_EQ(features.begin()->second.data, nullptr);
}

TEST(MarlinFeatures, CaptureRefusals) {
    Net n(twoOutputNet(1, 1, 2, "prob", "conv"));
    std::map<const char*, feature> features;
    // An empty request and a null name are both refused with -1 before any run.
    std::string err = test_support::captureStderr([&] { EXPECT_EQ(n.net.ForwardGetMidFea(features), -1); });
    EXPECT_NE(err.find("error mid_features num = 0\n@"), std::string::npos);

    features[nullptr] = feature();
    err = test_support::captureStderr([&] { EXPECT_EQ(n.net.ForwardGetMidFea(features), -1); });
    EXPECT_NE(err.find("error mid_features name = NULL\n@"), std::string::npos);

    // Empty queue: 0 from the plain function, passed on by the class.
    std::map<const char*, feature> one;
    one["mid1"] = feature();
    // mid1 is a valid request, so the 0 comes from the empty queue.
    err = test_support::captureStderr([&] { EXPECT_EQ(n.net.ForwardGetMidFea(one), 0); });
    EXPECT_NE(err.find("No input image!@"), std::string::npos);
    EXPECT_NE(err.find("marlin_forward_get_mid_fea error\n@"), std::string::npos);
}

TEST(MarlinFeatures, ListInputs) {
    Net n(twoInputNet(3, 4, 5));
    ASSERT_GT(n.size, 0);
    std::map<const char*, input> inputs;
    // A stale entry is put in to show that GetInput replaces the map's contents instead of adding
    // to them.
    inputs["stale"] = input();
    ASSERT_EQ(n.net.GetInput(inputs), 0);
    ASSERT_EQ(inputs.size(), 2u);
    std::map<std::string, std::vector<int>> byName;
    for (auto& entry : inputs) {
        // Listed inputs carry only a shape; their data stays null.
        EXPECT_EQ(entry.second.data, nullptr);
        // Keys are copied into strings because the pointers come from the engine.
        byName[entry.first] = entry.second.shape;
    }
    EXPECT_EQ(byName["data"], (std::vector<int>{1, 3, 4, 5}));
    EXPECT_EQ(byName["im_info"], (std::vector<int>{1, 3, 1, 1}));
    // A second listing gives the same two entries, not four.
    ASSERT_EQ(n.net.GetInput(inputs), 0);
    EXPECT_EQ(inputs.size(), 2u);
}

TEST(MarlinFeatures, MultiInputRun) {
    Net n(twoInputNet(1, 2, 2));
    ASSERT_GT(n.size, 0);
    std::vector<float> data = {1, 2, 3, 4}, info = {7, 8, 9};
    std::map<const char*, input> inputs;
    inputs["data"] = input{{1, 1, 2, 2}, data.data()};
    inputs["im_info"] = input{{1, 3, 1, 1}, info.data()};
    std::map<const char*, feature> features;
    // An empty feature map is a valid request: the run succeeds and the map stays empty.
    EXPECT_EQ(n.net.Forward(inputs, features), 0);
    EXPECT_TRUE(features.empty());
    std::map<const char*, feature> outputs;
    ASSERT_EQ(n.net.GetOutput(outputs), 0);
    std::map<std::string, std::vector<float>> got;
    for (auto& entry : outputs) got[entry.first] = values(entry.second);
    // Each output equals its input, since the model passes both through.
    EXPECT_EQ(got["out_data"], data);
    EXPECT_EQ(got["out_info"], info);

    // With a feature name the run also captures it.
    features["out_info"] = feature();
    EXPECT_EQ(n.net.Forward(inputs, features), 0);
    EXPECT_EQ(values(features.begin()->second), info);
    EXPECT_EQ(features.begin()->second.shape, (std::vector<int>{1, 3, 1, 1}));
}

TEST(MarlinFeatures, MultiInputResizesOnlyChangedInputs) {
    Net n(twoInputNet(1, 2, 2));
    // The data input is fed as 1x1x3x2 instead of the model's 1x1x2x2, while im_info keeps its
    // shape. The values are i + 0.25, so each position can be told apart.
    std::vector<float> data(1 * 1 * 3 * 2), info = {1, 2, 3};
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i) + 0.25f;
    char* names[] = {const_cast<char*>("data"), const_cast<char*>("im_info")};
    int dims[] = {4, 4};
    int dataShape[] = {1, 1, 3, 2};
    int infoShape[] = {1, 3, 1, 1};
    int* shapes[] = {dataShape, infoShape};
    float* ptrs[] = {data.data(), info.data()};
    ASSERT_EQ(marlin_forward_multi(handleOf(n.net), 2, names, dims, shapes, ptrs), 0);
    std::vector<int> shape;
    n.net.GetInputShape(shape);
    // The default input now reports the new shape, and the first output follows it with all six
    // values.
    EXPECT_EQ(shape, (std::vector<int>{1, 1, 3, 2}));
    std::vector<std::vector<int>> outShapes;
    std::vector<float*> out;
    ASSERT_EQ(n.net.GetOutput(outShapes, out), 0);
    EXPECT_EQ(outShapes[0], (std::vector<int>{1, 1, 3, 2}));
    EXPECT_EQ(std::vector<float>(out[0], out[0] + 6), data);
    // The handle's batch is not changed by multi-input runs.
    EXPECT_EQ(handleOf(n.net)->batch, 1);
}

TEST(MarlinFeatures, MultiInputRefusals) {
    Net n(twoInputNet(1, 2, 2));
    std::vector<float> data = {1, 2, 3, 4}, info = {5, 6, 7};
    int dataShape[] = {1, 1, 2, 2};
    int infoShape[] = {1, 3, 1, 1};
    int* shapes[] = {dataShape, infoShape};
    marlin_content* h = handleOf(n.net);

    { // dimension mismatch
        char* names[] = {const_cast<char*>("data")};
        // A declared rank of 3 against the input's rank of 4 is refused, with both ranks in the
        // message.
        int dims[] = {3};
        float* ptrs[] = {data.data()};
        std::string err =
            test_support::captureStderr([&] { EXPECT_EQ(marlin_forward_multi(h, 1, names, dims, shapes, ptrs), -1); });
        EXPECT_NE(err.find("input 0 data dim not match 3 vs 4(inter)\n@"), std::string::npos) << err;
    }
    { // null data of the second input: the first is fed, the run fails
        char* names[] = {const_cast<char*>("data"), const_cast<char*>("im_info")};
        int dims[] = {4, 4};
        float* ptrs[] = {data.data(), nullptr};
        std::string err =
            test_support::captureStderr([&] { EXPECT_EQ(marlin_forward_multi(h, 2, names, dims, shapes, ptrs), -1); });
        EXPECT_NE(err.find("input 1 im_info data is NULL\n@"), std::string::npos) << err;
    }
    { // unknown input name
        char* names[] = {const_cast<char*>("data"), const_cast<char*>("nope")};
        int dims[] = {4, 4};
        float* ptrs[] = {data.data(), info.data()};
        test_support::captureStderr([&] { EXPECT_EQ(marlin_forward_multi(h, 2, names, dims, shapes, ptrs), -1); });
    }
    { // non-positive or oversized shapes, no inputs at all
        char* names[] = {const_cast<char*>("data")};
        int dims[] = {4};
        int zero[] = {1, 1, 0, 2};
        // The huge shape is 1024 x 1024 x 1024 x 4 = 4,294,967,296 elements, beyond a 32-bit
        // count.
        int huge[] = {1 << 10, 1 << 10, 1 << 10, 4};
        float* ptrs[] = {data.data()};
        int* zs[] = {zero};
        int* hs[] = {huge};
        test_support::captureStderr([&] {
            EXPECT_EQ(marlin_forward_multi(h, 1, names, dims, zs, ptrs), -1);
            EXPECT_EQ(marlin_forward_multi(h, 1, names, dims, hs, ptrs), -1);
            // A count of zero inputs is refused too.
            EXPECT_EQ(marlin_forward_multi(h, 0, names, dims, shapes, ptrs), -1);
        });
    }
    std::map<const char*, input> none;
    std::map<const char*, feature> features;
    // The class refuses an empty input map in the same way.
    std::string err = test_support::captureStderr([&] { EXPECT_EQ(n.net.Forward(none, features), -1); });
    EXPECT_NE(err.find("error inputs num = 0\n@"), std::string::npos);
    std::vector<int> shape;
    n.net.GetInputShape(shape);
    // None of the failed runs changed the default input's shape.
    EXPECT_EQ(shape, (std::vector<int>{1, 1, 2, 2}));
}

TEST(MarlinFeatures, QueuedRunAfterMultiInputBatchChange) {
    // A multi-input run to batch 2 leaves the default input at batch 2; a queued run of one
    // image must size its host floats from the input's current shape.
    Net n(twoInputNet(3, 2, 2));
    // 24 floats fill the batch-2 data input of 2 x 3 x 2 x 2.
    std::vector<float> data(2 * 3 * 4, 1.0f), info = {1, 2, 3};
    std::map<const char*, input> inputs;
    inputs["data"] = input{{2, 3, 2, 2}, data.data()};
    inputs["im_info"] = input{{1, 3, 1, 1}, info.data()};
    std::map<const char*, feature> features;
    ASSERT_EQ(n.net.Forward(inputs, features), 0);
    std::vector<unsigned char> img(12, 4);
    ASSERT_EQ(n.net.PushImg(img.data(), 2, 2, MARLIN_COLOR_BGR), 1);
    ASSERT_EQ(n.net.Forward(), 1);
    std::vector<int> shape;
    n.net.GetInputShape(shape);
    // After the queued run, the input is back at batch 1.
    EXPECT_EQ(shape, (std::vector<int>{1, 3, 2, 2}));
}
