// MTCNN stage models wrapped as Marlin files: Marlin's outputs against mnnrun on the same
// normalised input, and against the stored reference outputs.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <MNN/ImageProcess.hpp>

#include "marlin.h"
#include "test_support/support.h"

namespace {

const std::string kDir = "mnn/mtcnn/";

// One parametrised run: the stage model, the reference case whose files are read, the NCHW input
// shape and the output names compared. The box fields x, y, w, h are read only when image is true.
struct Case {
    std::string model;     // det1 .. det4
    std::string name;      // reference case
    std::vector<int> nchw; // input shape
    std::vector<std::string> outputs;
    bool image;     // the input was made from test1.bgr
    int x, y, w, h; // the box pushed from test1.bgr
};

// The three face cases crop the same 78 x 78 box at (80, 16) for each stage's input size.
// image_bgr_120x160 takes the whole 450 x 344 image. The two random cases have no image path, and
// det4 takes 15 input channels.
const Case kCases[] = {
    {"det1", "face_bgr", {1, 3, 12, 12}, {"conv4-2", "prob1"}, true, 80, 16, 78, 78},
    {"det2", "face_bgr", {1, 3, 24, 24}, {"conv5-2", "prob1"}, true, 80, 16, 78, 78},
    {"det3", "face_bgr", {1, 3, 48, 48}, {"conv6-2", "conv6-3", "prob1"}, true, 80, 16, 78, 78},
    {"det1", "image_bgr_120x160", {1, 3, 120, 160}, {"conv4-2", "prob1"}, true, 0, 0, 450, 344},
    {"det2", "random_batch4", {4, 3, 24, 24}, {"conv5-2", "prob1"}, false, 0, 0, 0, 0},
    {"det4", "random", {1, 15, 24, 24}, {"fc5_1", "fc5_2", "fc5_3", "fc5_4", "fc5_5"}, false, 0, 0, 0, 0},
};

// gtest calls this to print a parameter, so a failure names it as model.name.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.model << "." << c.name;
}

std::string quoted(const std::string& s) {
    // Single quotes keep a path with spaces as one shell word in the commands built below.
    return "'" + s + "'";
}

// The fixture's tolerance: max |got - ref| <= 1e-4 * max |ref| + 1e-5 (times slack).
::testing::AssertionResult close(const std::vector<float>& got, const std::vector<float>& ref, float slack = 1.0f) {
    // A size mismatch fails before the loop, so the loop can index both vectors by ref's size.
    if (got.size() != ref.size()) {
        return ::testing::AssertionFailure() << "size " << got.size() << " vs " << ref.size();
    }
    float maxRef = 0.0f, maxDiff = 0.0f;
    for (size_t i = 0; i < ref.size(); ++i) {
        maxRef = std::max(maxRef, std::fabs(ref[i]));
        maxDiff = std::max(maxDiff, std::fabs(got[i] - ref[i]));
    }
    // The bound is relative to the largest reference magnitude, not to each element. For example,
    // maxRef 2.0 with slack 1 allows 1e-4 * 2 + 1e-5 = 2.1e-4 for every element.
    const float allowed = slack * (1e-4f * maxRef + 1e-5f);
    if (maxDiff <= allowed) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "max diff " << maxDiff << " > " << allowed;
}

// Flattens every output into a float vector of the product of its shape. A failing GetOutput
// returns an empty map, which the caller's size check then catches.
std::map<std::string, std::vector<float>> marlinOutputs(Marlin& m) {
    // This map is keyed by pointer value, so entries are copied under std::string keys, letting
    // callers look outputs up by name.
    std::map<const char*, feature> features;
    std::map<std::string, std::vector<float>> out;
    if (m.GetOutput(features) != 0) return out;
    for (auto& entry : features) {
        size_t n = 1;
        for (int d : entry.second.shape) n *= static_cast<size_t>(d);
        out[entry.first] = std::vector<float>(entry.second.data, entry.second.data + n);
    }
    return out;
}

// Runs mnnrun on an NCHW input file; outputs land in outDir as <name>.f32.
bool runMnnrun(const std::string& model, const std::vector<int>& nchw, const std::string& input,
               const std::string& outDir) {
    // For example, {1, 3, 12, 12} gives "1,3,12,12".
    std::string shape = std::to_string(nchw[0]) + "," + std::to_string(nchw[1]) + "," + std::to_string(nchw[2]) + "," +
                        std::to_string(nchw[3]);
    // mkdir -p succeeds when the directory already exists.
    if (std::system(("mkdir -p " + quoted(outDir)).c_str()) != 0) return false;
    // All tool output is discarded, so success is judged only by the exit status.
    std::string cmd = test_support::toolLauncher() + quoted(test_support::toolPath("mnnrun")) + " " + quoted(model) +
                      " --threads 1 --shape data=" + shape + " --input data=" + quoted(input) + " --out " +
                      quoted(outDir) + " > /dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Each channel value of pixel p moves from (n*H*W + p)*C + c to (n*C + c)*H*W + p. With C = 3 and
// H = W = 2, pixel 1 channel 2 moves from index 5 to index 6.
std::vector<float> toNchw(const std::vector<float>& nhwc, int N, int C, int H, int W) {
    std::vector<float> out(nhwc.size());
    for (int n = 0; n < N; ++n) {
        for (int c = 0; c < C; ++c) {
            for (int p = 0; p < H * W; ++p) {
                out[(static_cast<size_t>(n) * C + c) * H * W + p] = nhwc[(static_cast<size_t>(n) * H * W + p) * C + c];
            }
        }
    }
    return out;
}

// Inverse of toNchw: channel c of pixel p goes back to (n*H*W + p)*C + c.
std::vector<float> toNhwc(const std::vector<float>& nchw, int N, int C, int H, int W) {
    std::vector<float> out(nchw.size());
    for (int n = 0; n < N; ++n) {
        for (int c = 0; c < C; ++c) {
            for (int p = 0; p < H * W; ++p) {
                out[(static_cast<size_t>(n) * H * W + p) * C + c] = nchw[(static_cast<size_t>(n) * C + c) * H * W + p];
            }
        }
    }
    return out;
}

// The normalised network input of a queued BGR box: the box copied out, stretched to W x H by the
// engine's converter with the same matrix and normalisation, in N, H, W, C order.
std::vector<float> normalisedBox(const std::vector<unsigned char>& bgr, int iw, const Case& c, int W, int H) {
    // Copies the box row by row out of an image of width iw at 3 bytes per pixel. The case's box
    // must lie inside the image.
    std::vector<unsigned char> box(static_cast<size_t>(c.w) * c.h * 3);
    for (int y = 0; y < c.h; ++y) {
        memcpy(&box[static_cast<size_t>(y) * c.w * 3], &bgr[(static_cast<size_t>(y + c.y) * iw + c.x) * 3],
               static_cast<size_t>(c.w) * 3);
    }
    // The mean 127.5 and the factor 0.0078125 (1/128) match marlinpack's arguments. They map byte
    // 0 to -0.99609375 and byte 255 to 0.99609375.
    MNN::CV::ImageProcess::Config config;
    config.filterType = MNN::CV::BILINEAR;
    config.sourceFormat = MNN::CV::BGR;
    config.destFormat = MNN::CV::BGR;
    for (int k = 0; k < 4; ++k) {
        config.mean[k] = 127.5f;
        config.normal[k] = 0.0078125f;
    }
    std::unique_ptr<MNN::CV::ImageProcess> process(MNN::CV::ImageProcess::create(config));
    MNN::CV::Matrix m;
    // The matrix takes box coordinates to the unit square, turns them by zero degrees about the
    // centre, then scales to W x H. Its inverse is handed to the converter.
    m.setScale(static_cast<float>(1.0 / c.w), static_cast<float>(1.0 / c.h));
    m.postRotate(0.0f, 0.5f, 0.5f);
    m.postScale(static_cast<float>(W), static_cast<float>(H));
    MNN::CV::Matrix inverse;
    m.invert(&inverse);
    process->setMatrix(inverse);
    std::vector<float> out(static_cast<size_t>(W) * H * 3);
    // The destination row stride is W * 3 floats with interleaved channels, so the result is N, H,
    // W, C for a single image.
    process->convert(box.data(), c.w, c.h, 0, out.data(), W, H, 3, W * 3, halide_type_of<float>());
    return out;
}

class MarlinMtcnn : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(MarlinMtcnn, SameOutputsAsMnnrun) {
    const Case& c = GetParam();
    REQUIRE_FIXTURE(kDir + c.model + ".mnn");
    const std::string model = test_support::fixturePath(kDir + c.model + ".mnn");
    // Prefix of the stored case files: prefix + "input.f32" and one prefix + name + ".f32" per
    // output.
    const std::string prefix = test_support::fixturePath(kDir + "ref/" + c.model + "." + c.name + ".");
    test_support::TempDir dir;

    // Wrap the stage model with the MTCNN normalisation.
    const std::string packed = dir.file(c.model + ".marlin");
    // marlinpack wraps the model with the same mean and scale that normalisedBox applies, so the
    // queued image run and the mnnrun box run see matching inputs.
    std::string cmd = test_support::toolLauncher() + quoted(test_support::toolPath("marlinpack")) + " " +
                      quoted(model) + " " + quoted(packed) +
                      " --mean-type 1 --mean 127.5,127.5,127.5 --scale 0.0078125 > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    // mnnrun on the stored normalised input.
    const std::string outDir = dir.file("mnnrun");
    ASSERT_TRUE(runMnnrun(model, c.nchw, prefix + "input.f32", outDir));

    // A CPU engine with one thread, matching mnnrun's --threads 1.
    Marlin net(CPU, 1, {});
    ASSERT_EQ(net.InitModelFile(packed.c_str()), 0);
    std::vector<int> inShape;
    ASSERT_EQ(net.GetInputShape(inShape), 0);

    // Float run on the same input, reordered from N, C, H, W to N, H, W, C.
    std::vector<float> nchw = test_support::readFloats(prefix + "input.f32");
    const int N = c.nchw[0], C = c.nchw[1], H = c.nchw[2], W = c.nchw[3];
    // The stored input must hold exactly N*C*H*W floats, or the reorder below would index past it.
    ASSERT_EQ(nchw.size(), static_cast<size_t>(N) * C * H * W);
    std::vector<float> nhwc = toNhwc(nchw, N, C, H, W);
    // The float Forward takes N, H, W, C data and returns the batch it ran.
    ASSERT_EQ(net.Forward(nhwc.data(), N, C, H, W), N);
    std::map<std::string, std::vector<float>> direct = marlinOutputs(net);
    // Also catches the empty map that a failing GetOutput leaves.
    ASSERT_EQ(direct.size(), c.outputs.size());
    for (const std::string& o : c.outputs) {
        std::vector<float> mnnrun = test_support::readFloats(outDir + "/" + o + ".f32");
        std::vector<float> ref = test_support::readFloats(prefix + o + ".f32");
        EXPECT_TRUE(close(direct[o], mnnrun)) << c.model << " " << c.name << " " << o << " float run vs mnnrun";
        EXPECT_TRUE(close(direct[o], ref)) << c.model << " " << c.name << " " << o << " float run vs reference";
    }
    // The random cases have no image to push, so they end here.
    if (!c.image) return;

    // The image road: the box of test1.bgr queued, stretched and normalised by Marlin itself.
    std::vector<unsigned char> bgr = test_support::readFile(test_support::fixturePath("images/test1.bgr"));
    // The fixture is raw 450 x 344 BGR bytes with no header.
    ASSERT_EQ(bgr.size(), 450u * 344u * 3u);
    // The input is set to the case's W x H and batch 1 before the push, so the queued image is
    // stretched to the same size the float run used.
    ASSERT_EQ(net.InputReshape(W, H), 0);
    ASSERT_EQ(net.BatchSet(1), 0);
    // PushImg returns the queue length, here 1.
    ASSERT_EQ(net.PushImg(bgr.data(), 450, 344, MARLIN_COLOR_BGR, c.x, c.y, c.w, c.h), 1);
    ASSERT_EQ(net.Forward(), 1);
    std::map<std::string, std::vector<float>> viaImage = marlinOutputs(net);

    // mnnrun on the same normalised input; that input is within one level of the stored one.
    std::vector<float> input = normalisedBox(bgr, 450, c, W, H);
    // 0.0079 is just above one byte step, 1/128 = 0.0078125, on the normalised scale.
    for (size_t i = 0; i < input.size(); ++i) ASSERT_NEAR(input[i], nhwc[i], 0.0079f) << i;
    const std::string boxInput = dir.file("box.f32");
    // mnnrun reads N, C, H, W, so the reproduced NHWC input is reordered before it is written.
    std::vector<float> boxNchw = toNchw(input, 1, 3, H, W);
    ASSERT_TRUE(test_support::writeFile(boxInput, boxNchw.data(), boxNchw.size() * sizeof(float)));
    const std::string boxOut = dir.file("mnnrun-box");
    ASSERT_TRUE(runMnnrun(model, c.nchw, boxInput, boxOut));
    for (const std::string& o : c.outputs) {
        std::vector<float> mnnrun = test_support::readFloats(boxOut + "/" + o + ".f32");
        EXPECT_TRUE(close(viaImage[o], mnnrun)) << c.model << " " << c.name << " " << o << " image run";
    }
}

// Test names are model_name with every non-alphanumeric character replaced by '_', for example
// det1_image_bgr_120x160.
INSTANTIATE_TEST_SUITE_P(Stages, MarlinMtcnn, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string n = info.param.model + "_" + info.param.name;
                             for (char& ch : n) {
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return n;
                         });
