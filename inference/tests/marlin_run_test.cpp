// Image queue, forward runs, float runs and output copies.
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>
#include <gtest/gtest.h>

#include "marlin.h"
#include "marlin_content.h"
#include "marlin_test_models.h"
#include "test_support/support.h"

using namespace marlintest;

namespace {

// Floats of output k after a run, with its shape.
std::vector<float> output(Marlin& m, size_t k, std::vector<int>* shape = nullptr) {
    // Returns an empty vector when GetOutput fails or k is out of range, so a comparison with the
    // expected floats fails instead of reading bad memory.
    std::vector<std::vector<int>> shapes;
    std::vector<float*> data;
    if (m.GetOutput(shapes, data) != 0 || k >= data.size()) return {};
    size_t n = 1;
    for (int d : shapes[k]) n *= static_cast<size_t>(d);
    if (shape != nullptr) *shape = shapes[k];
    return std::vector<float>(data[k], data[k] + n);
}

} // namespace

TEST(MarlinRun, QueueOfDifferentSizesRunsAsOneBatch) {
    Net n(identityNet(1, 3, 4, 4));
    ASSERT_GT(n.size, 0);
    // Three uniform images of different sizes (4x4, 8x6 and 2x2) with the values 10, 20 and 30.
    std::vector<unsigned char> a(4 * 4 * 3, 10), b(8 * 6 * 3, 20), c(2 * 2 * 3, 30);
    EXPECT_EQ(n.net.PushImg(a.data(), 4, 4, MARLIN_COLOR_BGR), 1);
    EXPECT_EQ(n.net.PushImg(b.data(), 8, 6, MARLIN_COLOR_BGR), 2);
    EXPECT_EQ(n.net.PushImg(c.data(), 2, 2, MARLIN_COLOR_BGR), 3);
    EXPECT_EQ(n.net.Forward(), 3);
    // After the run the queue is empty and the recorded batch equals the number of queued images.
    EXPECT_TRUE(handleOf(n.net)->images.empty());
    EXPECT_EQ(handleOf(n.net)->batch, 3);
    std::vector<int> shape;
    std::vector<float> out = output(n.net, 0, &shape);
    ASSERT_EQ(shape, (std::vector<int>{3, 3, 4, 4}));
    // Uniform images stay uniform whatever the stretch.
    for (int i = 0; i < 3; ++i) {
        // Each image fills 3 * 4 * 4 = 48 floats, so image i starts at i * 48 and holds 10 * (i +
        // 1).
        for (int k = 0; k < 48; ++k) ASSERT_EQ(out[i * 48 + k], 10.0f * (i + 1)) << i << " " << k;
    }
    // Numbering restarts at 1 because Forward emptied the queue.
    EXPECT_EQ(n.net.PushImg(a.data(), 4, 4, MARLIN_COLOR_BGR), 1);
}

TEST(MarlinRun, EmptyQueue) {
    Net n(identityNet(1, 3, 4, 4));
    // With nothing queued, Forward returns 0 and reports the error on stderr.
    std::string err = test_support::captureStderr([&] { EXPECT_EQ(n.net.Forward(), 0); });
    EXPECT_NE(err.find("No input image!@"), std::string::npos);
}

TEST(MarlinRun, PixelsReachTheNetworkInChannelOrder) {
    // A 2 x 2 BGR image on a 2 x 2 network: no resampling, channels in B, G, R order.
    Net n(identityNet(1, 3, 2, 2));
    // Interleaved rows: pixel 0 is (1, 2, 3), pixel 1 is (4, 5, 6), and so on.
    std::vector<unsigned char> img = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_EQ(n.net.PushImg(img.data(), 2, 2, MARLIN_COLOR_BGR), 1);
    ASSERT_EQ(n.net.Forward(), 1);
    // The output is planar: the B plane takes the first byte of each pixel, giving 1, 4, 7, 10.
    EXPECT_EQ(output(n.net, 0), (std::vector<float>{1, 4, 7, 10, 2, 5, 8, 11, 3, 6, 9, 12}));
    // RGB input is swapped into BGR.
    ASSERT_EQ(n.net.PushImg(img.data(), 2, 2, MARLIN_COLOR_RGB), 1);
    ASSERT_EQ(n.net.Forward(), 1);
    // Each pixel's first byte is now read as R, so the B plane becomes 3, 6, 9, 12.
    EXPECT_EQ(output(n.net, 0), (std::vector<float>{3, 6, 9, 12, 2, 5, 8, 11, 1, 4, 7, 10}));
}

TEST(MarlinRun, NormalisationFromTheParameterBox) {
    struct Case {
        Norm norm;
        float want[3]; // for the BGR pixel (200, 100, 50)
    };
    // Norm is meanType, three means, then scale. meanType 0 applies only the scale. meanType 1
    // subtracts the means per channel, so 200 - 104 = 96, 100 - 117 = -17 and 50 - 123 = -73.
    // meanType 3 with these means leaves the pixel unchanged.
    const Case cases[] = {
        {{0, 0, 0, 0, 1.0f}, {200, 100, 50}},
        {{0, 0, 0, 0, 0.0078125f}, {200 * 0.0078125f, 100 * 0.0078125f, 50 * 0.0078125f}},
        {{1, 104, 117, 123, 1.0f}, {96, -17, -73}},
        {{3, 104, 117, 123, 1.0f}, {200, 100, 50}},
        {{1, 127.5f, 127.5f, 127.5f, 0.0078125f},
         {(200 - 127.5f) * 0.0078125f, (100 - 127.5f) * 0.0078125f, (50 - 127.5f) * 0.0078125f}},
    };
    for (const Case& c : cases) {
        // A fresh network per case, so each normalisation comes only from its own parameter box.
        Net n(identityNet(1, 3, 1, 1), c.norm);
        ASSERT_GT(n.size, 0);
        std::vector<unsigned char> px = {200, 100, 50};
        ASSERT_EQ(n.net.PushImg(px.data(), 1, 1, MARLIN_COLOR_BGR), 1);
        ASSERT_EQ(n.net.Forward(), 1);
        std::vector<float> out = output(n.net, 0);
        ASSERT_EQ(out.size(), 3u);
        for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(out[k], c.want[k]) << c.norm.meanType << " " << k;
    }
}

TEST(MarlinRun, ConvertersFollowReloadAndChannelCount) {
    // One handle: a reload brings its own normalisation, a run on another channel count its own
    // destination format.
    Marlin m(CPU, 0, {});
    std::vector<unsigned char> plain = wrapModel(identityNet(1, 3, 1, 1));
    std::vector<unsigned char> norm = wrapModel(identityNet(1, 3, 1, 1), Norm{1, 104, 117, 123, 1.0f});
    std::vector<unsigned char> px = {200, 100, 50};
    // InitModelMem returns a positive count on success.
    ASSERT_GT(m.InitModelMem(plain.data(), plain.size()), 0);
    ASSERT_EQ(m.PushImg(px.data(), 1, 1, MARLIN_COLOR_BGR), 1);
    ASSERT_EQ(m.Forward(), 1);
    EXPECT_EQ(output(m, 0), (std::vector<float>{200, 100, 50}));

    ASSERT_GT(m.InitModelMem(norm.data(), norm.size()), 0);
    ASSERT_EQ(m.PushImg(px.data(), 1, 1, MARLIN_COLOR_BGR), 1);
    ASSERT_EQ(m.Forward(), 1);
    EXPECT_EQ(output(m, 0), (std::vector<float>{96, -17, -73}));

    float one = 0.0f;
    // A one-channel float run reshapes the network input to one channel. The gray push then yields
    // 77 - 104 = -27, so only the first mean applies.
    ASSERT_EQ(m.Forward(&one, 1, 1, 1, 1), 1);
    unsigned char gray = 77;
    ASSERT_EQ(m.PushImg(&gray, 1, 1, MARLIN_COLOR_GRAY), 1);
    ASSERT_EQ(m.Forward(), 1);
    EXPECT_EQ(output(m, 0), (std::vector<float>{-27}));
    // A colour pixel into the single channel: its luma (about 96) less the blue mean.
    ASSERT_EQ(m.PushImg(px.data(), 1, 1, MARLIN_COLOR_BGR), 1);
    ASSERT_EQ(m.Forward(), 1);
    std::vector<float> grayOut = output(m, 0);
    ASSERT_EQ(grayOut.size(), 1u);
    // 0.299 * 50 + 0.587 * 100 + 0.114 * 200 is about 96.45, and 96.45 - 104 is about -7.55,
    // inside one of -8.
    EXPECT_NEAR(grayOut[0], -8.0f, 1.0f);

    float three[3] = {0.0f, 0.0f, 0.0f};
    // A three-channel float run brings the BGR destination back, and the colour pixel again gives
    // 96, -17, -73.
    ASSERT_EQ(m.Forward(three, 1, 3, 1, 1), 1);
    ASSERT_EQ(m.PushImg(px.data(), 1, 1, MARLIN_COLOR_BGR), 1);
    ASSERT_EQ(m.Forward(), 1);
    EXPECT_EQ(output(m, 0), (std::vector<float>{96, -17, -73}));
}

TEST(MarlinRun, WhitePixelWithMtcnnNormalisation) {
    Net n(identityNet(1, 3, 3, 3), Norm{1, 127.5f, 127.5f, 127.5f, 0.0078125f});
    std::vector<unsigned char> white(5 * 5 * 3, 255);
    ASSERT_EQ(n.net.PushImg(white.data(), 5, 5, MARLIN_COLOR_BGR), 1);
    ASSERT_EQ(n.net.Forward(), 1);
    // (255 - 127.5) * 0.0078125 = 0.99609375. A uniform 5 x 5 image stays uniform when stretched
    // to 3 x 3.
    for (float v : output(n.net, 0)) EXPECT_FLOAT_EQ(v, 0.99609375f);
}

TEST(MarlinRun, GrayAndBgraConversions) {
    Net colour(identityNet(1, 3, 2, 2));
    std::vector<unsigned char> gray = {10, 20, 30, 40};
    ASSERT_EQ(colour.net.PushImg(gray.data(), 2, 2, MARLIN_COLOR_GRAY), 1);
    ASSERT_EQ(colour.net.Forward(), 1);
    // A gray image on a three-channel network repeats the gray values in each of the three planes.
    EXPECT_EQ(output(colour.net, 0), (std::vector<float>{10, 20, 30, 40, 10, 20, 30, 40, 10, 20, 30, 40}));

    Net single(identityNet(1, 1, 2, 2));
    // Each BGRA pixel here has equal colour bytes and a varying fourth byte. The single-channel
    // result stays within one of the colour value, so the fourth byte does not change it.
    std::vector<unsigned char> bgra = {50, 50, 50, 255, 0, 0, 0, 0, 200, 200, 200, 9, 255, 255, 255, 255};
    ASSERT_EQ(single.net.PushImg(bgra.data(), 2, 2, MARLIN_COLOR_BGRA), 1);
    ASSERT_EQ(single.net.Forward(), 1);
    std::vector<float> out = output(single.net, 0);
    ASSERT_EQ(out.size(), 4u);
    const float want[] = {50, 0, 200, 255};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(out[k], want[k], 1.0f) << k;
}

TEST(MarlinRun, PushRefusals) {
    Net n(identityNet(1, 3, 4, 4));
    std::vector<unsigned char> img(100 * 80 * 4, 1);
    struct Case {
        unsigned char* data;
        int w, h, colour;
        const char* message;
    };
    // Each refusal returns 0 and names its reason. In the INT_MAX case the pixel count overflows
    // int, and it is refused as an invalid size.
    const Case cases[] = {
        {nullptr, 4, 4, 2, "Input image pointer is null!@"},
        {img.data(), 0, 4, 2, "Invalid input width or height!@"},
        {img.data(), 4, -1, 2, "Invalid input width or height!@"},
        {img.data(), 4, 4, 4, "Not support YUV@"},
        {img.data(), 4, 4, 11, "Not support YUV@"},
        {img.data(), 4, 4, -1, "Not support YUV@"},
        {img.data(), INT_MAX, INT_MAX, 2, "Invalid input width or height!@"},
    };
    for (const Case& c : cases) {
        std::string err = test_support::captureStderr(
            [&] { EXPECT_EQ(n.net.PushImg(c.data, c.w, c.h, static_cast<ColorType>(c.colour)), 0); });
        EXPECT_NE(err.find(c.message), std::string::npos) << c.message << " / " << err;
    }
    // No refused push leaves anything in the queue.
    EXPECT_TRUE(handleOf(n.net)->images.empty());
}

TEST(MarlinRun, RoiChecksAndCopy) {
    Net n(identityNet(1, 3, 4, 4));
    const int W = 100, H = 80;
    std::vector<unsigned char> img(W * H * 3);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            // Each byte depends on its x, y and channel, so a copy taken from the wrong offset is
            // caught.
            for (int c = 0; c < 3; ++c) img[(y * W + x) * 3 + c] = static_cast<unsigned char>((x + 2 * y + c) & 0xFF);
        }
    }

    struct Case {
        int x, y, rw, rh;
        int want; // queue length, 0 when refused
        const char* message;
    };
    // The INT_MAX cases make x + width or y + height overflow int, and they are still refused by
    // the coverage check.
    const Case cases[] = {
        {10, 20, 30, 40, 1, nullptr},
        {99, 0, 1, 1, 0, "The ROI must be in the coverage of input image!@"},
        {70, 0, 31, 10, 0, "The ROI must be in the coverage of input image!@"},
        {0, 79, 5, 1, 0, "The ROI must be in the coverage of input image!@"},
        {-1, 0, 5, 5, 0, "The ROI must be in the coverage of input image!@"},
        {10, 10, 0, 5, 0, "Invalid ROI width or ROI height!@"},
        {10, 10, 5, -2, 0, "Invalid ROI width or ROI height!@"},
        {INT_MAX, 1, INT_MAX, 1, 0, "The ROI must be in the coverage of input image!@"},
        {1, 1, INT_MAX, 2, 0, "The ROI must be in the coverage of input image!@"},
    };
    // A caller claiming a huge image: the rectangle is refused by its size, nothing is read.
    test_support::captureStderr([&] {
        // A BGRA image claiming INT_MAX x INT_MAX, with an almost equally large rectangle, must
        // return 0 without reading.
        EXPECT_EQ(n.net.PushImg(img.data(), INT_MAX, INT_MAX, MARLIN_COLOR_BGRA, 1, 1, INT_MAX - 2, INT_MAX - 2), 0);
    });
    for (const Case& c : cases) {
        // Clearing the queue before each case makes the expected return value the queue length 1
        // for the accepted case.
        n.net.NetReset(0);
        std::string err = test_support::captureStderr(
            [&] { EXPECT_EQ(n.net.PushImg(img.data(), W, H, MARLIN_COLOR_BGR, c.x, c.y, c.rw, c.rh), c.want); });
        if (c.message != nullptr) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
    }
    // The accepted rectangle is a packed copy of its rows.
    n.net.NetReset(0);
    ASSERT_EQ(n.net.PushImg(img.data(), W, H, MARLIN_COLOR_BGR, 10, 20, 30, 40), 1);
    // The queued copy is packed, with rows 30 * 3 bytes apart, not the source's W * 3.
    const ImageInfo& q = handleOf(n.net)->images[0];
    EXPECT_EQ(q.width, 30);
    EXPECT_EQ(q.height, 40);
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 30; ++x) {
            for (int c = 0; c < 3; ++c) {
                // Queued pixel (x, y) must equal source pixel (x + 10, y + 20).
                ASSERT_EQ(q.data[(y * 30 + x) * 3 + c], img[((y + 20) * W + x + 10) * 3 + c]) << x << "," << y;
            }
        }
    }

    // A rectangle equal to the whole image is a plain push, with its checks.
    n.net.NetReset(0);
    EXPECT_EQ(n.net.PushImg(img.data(), W, H, MARLIN_COLOR_BGR, 0, 0, W, H), 1);
    std::string err = test_support::captureStderr(
        [&] { EXPECT_EQ(n.net.PushImg(img.data(), W, H, static_cast<ColorType>(5), 0, 0, W, H), 0); });
    EXPECT_NE(err.find("Not support YUV@"), std::string::npos);
    n.net.NetReset(0);
}

TEST(MarlinRun, DirectFloatRunResizesOnlyWhenNeeded) {
    Net n(identityNet(1, 3, 2, 2));
    std::vector<float> data(2 * 2 * 2 * 3);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
    // Returns the batch run. The network, built for batch 1, takes two images.
    EXPECT_EQ(n.net.Forward(data.data(), 2, 3, 2, 2), 2);
    EXPECT_EQ(handleOf(n.net)->batch, 2);
    std::vector<int> shape;
    std::vector<float> out = output(n.net, 0, &shape);
    ASSERT_EQ(shape, (std::vector<int>{2, 3, 2, 2}));
    // Caller floats are N, H, W, C; the Caffe-layout output is N, C, H, W.
    for (int b = 0; b < 2; ++b) {
        for (int c = 0; c < 3; ++c) {
            // Output (b, c, p) reads input (b*4 + p)*3 + c. For b = 1, c = 2, p = 3 that is output
            // 23 from input 23, while b = 0, c = 1, p = 0 is output 4 from input 1.
            for (int p = 0; p < 4; ++p) ASSERT_EQ(out[(b * 3 + c) * 4 + p], data[(b * 4 + p) * 3 + c]);
        }
    }
    // The same shape again keeps the same input tensor, which shows no resize happened.
    MNN::Tensor* in = handleOf(n.net)->interpreter->getSessionInput(handleOf(n.net)->session, nullptr);
    EXPECT_EQ(n.net.Forward(data.data(), 2, 3, 2, 2), 2);
    EXPECT_EQ(handleOf(n.net)->interpreter->getSessionInput(handleOf(n.net)->session, nullptr), in);

    // Another size for the same data.
    EXPECT_EQ(n.net.Forward(data.data(), 1, 3, 4, 2), 1);
    out = output(n.net, 0, &shape);
    EXPECT_EQ(shape, (std::vector<int>{1, 3, 4, 2}));
}

TEST(MarlinRun, DirectFloatRunTfLayout) {
    Net n(identityNetTf(1, 2, 2, 3));
    std::vector<float> data(12);
    for (size_t i = 0; i < data.size(); ++i) data[i] = 0.5f * static_cast<float>(i);
    // On the TF-layout network the output is the NHWC input unchanged, and both the output and
    // input shapes are reported N, H, W, C.
    EXPECT_EQ(n.net.Forward(data.data(), 1, 3, 2, 2), 1);
    std::vector<int> shape;
    EXPECT_EQ(output(n.net, 0, &shape), data);
    EXPECT_EQ(shape, (std::vector<int>{1, 2, 2, 3}));
    std::vector<int> in;
    n.net.GetInputShape(in);
    EXPECT_EQ(in, (std::vector<int>{1, 2, 2, 3}));
}

TEST(MarlinRun, DirectFloatRunRefusals) {
    Net n(identityNet(1, 3, 2, 2));
    std::vector<float> data(12, 1.0f);
    const int bad[][4] = {{0, 3, 2, 2}, {1, 0, 2, 2},  {1, 3, -2, 2},
                          {1, 3, 2, 0}, {-1, 3, 2, 2}, {1 << 12, 3, 1 << 12, 1 << 12}};
    for (const auto& b : bad) {
        test_support::captureStderr([&] { EXPECT_EQ(n.net.Forward(data.data(), b[0], b[1], b[2], b[3]), -1); });
    }
    test_support::captureStderr([&] { EXPECT_EQ(n.net.Forward(nullptr, 1, 3, 2, 2), -1); });
    std::vector<int> shape;
    n.net.GetInputShape(shape);
    // Refusals leave the input shape as it was.
    EXPECT_EQ(shape, (std::vector<int>{1, 3, 2, 2}));
}

TEST(MarlinRun, OutputsInNameOrder) {
    struct Case {
        std::string first, second; // declaration order
        std::string want0, want1;  // byte order
    };
    // Outputs are sorted by bytes, so "conv" comes before "prob", and "Zeta" (uppercase Z) comes
    // before "alpha".
    const Case cases[] = {{"prob", "conv", "conv", "prob"}, {"alpha", "Zeta", "Zeta", "alpha"}};
    for (const Case& c : cases) {
        Net n(twoOutputNet(1, 2, 2, c.first, c.second));
        ASSERT_GT(n.size, 0);
        std::vector<float> data = {1, 2, 3, 4};
        ASSERT_EQ(n.net.Forward(data.data(), 1, 1, 2, 2), 1);
        std::map<const char*, feature> features;
        ASSERT_EQ(n.net.GetOutput(features), 0);
        ASSERT_EQ(features.size(), 2u);
        int count = 0;
        int* dims = nullptr;
        int** shapes = nullptr;
        float** values = nullptr;
        char** names = nullptr;
        // The C function reports the same outputs as parallel arrays: a count, then a dimension
        // count, a shape, values and a name per output.
        ASSERT_EQ(marlin_get_output(handleOf(n.net), &count, &dims, &shapes, &values, &names), 0);
        ASSERT_EQ(count, 2);
        EXPECT_EQ(std::string(names[0]), c.want0);
        EXPECT_EQ(std::string(names[1]), c.want1);
        EXPECT_EQ(dims[0], 4);
        EXPECT_EQ(std::vector<int>(shapes[1], shapes[1] + 4), (std::vector<int>{1, 1, 2, 2}));
        // Both outputs of the two-output net copy the input, so the first output equals the input
        // whatever its name.
        EXPECT_EQ(std::vector<float>(values[0], values[0] + 4), data);
    }
}

TEST(MarlinRun, OutputsReadTwiceAreEqual) {
    Net n(twoOutputNet(1, 2, 2, "cls", "box"));
    std::vector<float> data = {5, 6, 7, 8};
    ASSERT_EQ(n.net.Forward(data.data(), 1, 1, 2, 2), 1);
    std::vector<std::vector<int>> s1, s2;
    std::vector<float*> d1, d2;
    ASSERT_EQ(n.net.GetOutput(s1, d1), 0);
    std::vector<float> first(d1[0], d1[0] + 4);
    ASSERT_EQ(n.net.GetOutput(s2, d2), 0);
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(std::vector<float>(d2[0], d2[0] + 4), first);
    EXPECT_EQ(std::vector<float>(d2[1], d2[1] + 4), data);

    std::vector<std::vector<int>> shapes;
    ASSERT_EQ(n.net.GetOutputShape(shapes), 0);
    EXPECT_EQ(shapes, (std::vector<std::vector<int>>{{1, 1, 2, 2}, {1, 1, 2, 2}}));

    // A feature map read twice holds the second run's values.
    std::map<const char*, feature> features;
    ASSERT_EQ(n.net.GetOutput(features), 0);
    std::vector<float> other = {1, 1, 1, 1};
    ASSERT_EQ(n.net.Forward(other.data(), 1, 1, 2, 2), 1);
    ASSERT_EQ(n.net.GetOutput(features), 0);
    ASSERT_EQ(features.size(), 2u);
    // Reusing the same map refreshes every entry with the second run's values.
    for (auto& entry : features) EXPECT_EQ(std::vector<float>(entry.second.data, entry.second.data + 4), other);
}

TEST(MarlinRun, QueuedRunAfterBatchChangeFitsTheInput) {
    // The input's current batch decides, not a remembered one.
    Net n(identityNet(1, 3, 2, 2));
    std::vector<float> data(3 * 12, 2.0f);
    ASSERT_EQ(n.net.Forward(data.data(), 3, 3, 2, 2), 3);
    // The recorded batch is overwritten with 1 so that it no longer matches the batch-3 input the
    // float run left.
    handleOf(n.net)->batch = 1; // a stale record must not matter
    std::vector<unsigned char> img(12, 9);
    ASSERT_EQ(n.net.PushImg(img.data(), 2, 2, MARLIN_COLOR_BGR), 1);
    ASSERT_EQ(n.net.Forward(), 1);
    std::vector<int> shape;
    std::vector<float> out = output(n.net, 0, &shape);
    EXPECT_EQ(shape, (std::vector<int>{1, 3, 2, 2}));
    // The output takes the queued image's shape and values, 9 everywhere.
    for (float v : out) EXPECT_EQ(v, 9.0f);
}

TEST(MarlinRun, ArmGpuRunsOnTheCpu) {
    std::vector<unsigned char> file = wrapModel(identityNet(1, 1, 1, 2));
    Marlin m(ArmGPU, 0, {});
    // With the ArmGPU device, loading returns the whole file size and the run still copies its
    // input.
    ASSERT_EQ(m.InitModelMem(file.data()), static_cast<int>(file.size()));
    std::vector<float> data = {3, 4};
    ASSERT_EQ(m.Forward(data.data(), 1, 1, 1, 2), 1);
    EXPECT_EQ(output(m, 0), data);
}

TEST(MarlinRun, ThreadsAndCoresReachTheEngine) {
    std::vector<unsigned char> file = wrapModel(identityNet(1, 3, 8, 8));
    // Two threads on cores 0 and 1 still give the identity result.
    Marlin m(CPU, 2, {0, 1});
    ASSERT_GT(m.InitModelMem(file.data()), 0);
    std::vector<float> data(3 * 64, 1.5f);
    ASSERT_EQ(m.Forward(data.data(), 1, 3, 8, 8), 1);
    EXPECT_EQ(output(m, 0), data);
}
