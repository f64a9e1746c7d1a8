/*
 * Tests the shared analysis base through ProbeModule, a minimal member that copies the first
 * output value into filter and the whole output into keypoints_vec. The tests cover model loading
 * from memory and file, output reading by channel count or by name, all-or-nothing record updates
 * when any stage fails, how images reach the network by channel count, and the planar order of
 * flattened input. Failures are injected through the fake network's script and ProbeModule's
 * fail_at counter.
 */
#include "faceanalyze/AnalyzeAge.h"
#include "faceanalyze_kit.h"
#include "fake_net.h"

#include <gtest/gtest.h>
#include <test_support/support.h>

namespace qmFaceAnalyze {
namespace {

using testing::FakeNet;
using testing::FakeScript;

// Writes out[0] of each image into `filter`, keeping every value in the records' keypoints.
class ProbeModule : public AnalyzeBase {
public:
    // With a non-empty size, PreProcess returns a copy of the face region; otherwise it returns a
    // view into the image.
    explicit ProbeModule(cv::Size size = cv::Size(), size_t count = 1) : size_(size), count_(count) {}
    int PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) override {
        ++prepared;
        // fail_at is compared with the one-based call count, so fail_at = 2 fails on the second
        // face and 0 never fails.
        if (fail_at == prepared) return 1;
        cv::Mat roi = image(face);
        if (size_.area() > 0)
            *out = roi.clone();
        else
            *out = roi;
        return 0;
    }
    int DicideAttribute(const AttrOutputs& outputs, std::vector<qmFaceAnalyzeResults_t>* results) override {
        for (size_t i = 0; i < outputs.size(); ++i) {
            (*results)[i].filter = outputs[i][0][0];
            (*results)[i].keypoints_vec = outputs[i][0];
        }
        return 0;
    }
    // The number of output values the base requires per image; fewer values are refused.
    size_t ValueCount() const override { return count_; }
    int prepared = 0;
    int fail_at = 0;

private:
    cv::Size size_;
    size_t count_;
};

int LoadInto(AnalyzeBase& m, const std::vector<uint8_t>& file, int device = -1) {
    return m.InitializeFromMemoryMarlin(reinterpret_cast<const char*>(file.data()), file.size(), device);
}

TEST(AnalyzeBase, LoadsKitModelsAndRefusesDamagedOnes) {
    const auto good = kit::ConstantModel(3, 8, 8, {{"out", {1, 2, 3, 4, 5, 6, 7}}});
    ASSERT_FALSE(good.empty());
    struct Case {
        std::vector<uint8_t> file;
        int ret;
    };
    // Truncated and garbage files are refused with -1, yet initialized() still reports true
    // afterwards.
    const Case cases[] = {{good, 0}, {kit::Truncated(good, good.size() - 9), -1}, {kit::GarbageModel(3, 8, 8), -1}};
    for (const Case& c : cases) {
        ProbeModule m;
        m.SilenceMode(true);
        EXPECT_EQ(LoadInto(m, c.file), c.ret);
        EXPECT_TRUE(m.initialized());
    }
    ProbeModule viaFile;
    viaFile.SilenceMode(true);
    test_support::TempDir dir;
    ASSERT_TRUE(kit::WriteFile(dir.file("m.marlin"), good));
    // Loading with device 0 fails here, leaving the module uninitialised and without a network;
    // device -1 then succeeds.
    EXPECT_EQ(viaFile.InitializeFromFile(dir.file("m.marlin"), 0), -1);
    EXPECT_FALSE(viaFile.initialized());
    EXPECT_EQ(viaFile.net(), nullptr);
    EXPECT_EQ(viaFile.InitializeFromFile(dir.file("m.marlin"), -1), 0);
    // Both Caffe entry points are refused with -1.
    EXPECT_EQ(viaFile.InitializeFromMemoryCaffe(nullptr, 0, nullptr, 0, "", {}, false, {}, 1.0f, -1), -1);
    EXPECT_EQ(viaFile.InitializeFromFileCaffe("", "", {}, false, {}, 1.0f, -1), -1);
}

TEST(AnalyzeBase, ReadsTheChannelCountOfTheFirstOutput) {
    ProbeModule seven(cv::Size(), 7);
    seven.SilenceMode(true);
    ASSERT_EQ(LoadInto(seven, kit::ConstantModel(3, 8, 8, {{"out", {1, 2, 3, 4, 5, 6, 7}}})), 0);
    AttrOutputs out;
    const cv::Mat image(8, 8, CV_8UC3, cv::Scalar(1, 2, 3));
    // Two images give two output lists, each holding the seven constant values of the first
    // output.
    ASSERT_EQ(seven.Forward(std::vector<cv::Mat>{image, image}, FACEANALYZE_COLOR_BGR, &out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1][0], (std::vector<float>{1, 2, 3, 4, 5, 6, 7}));

    ProbeModule plane;
    plane.SilenceMode(true);
    // A [1,1,112,112] output: one value per image.
    ASSERT_EQ(LoadInto(plane, kit::PlaneModel(1, 112, 112)), 0);
    // Each image yields a single value, the 9 written into its pixels.
    ASSERT_EQ(plane.Forward(std::vector<cv::Mat>{cv::Mat(112, 112, CV_8UC1, cv::Scalar(9))}, 2, &out), 0);
    EXPECT_EQ(out[0][0], (std::vector<float>{9.0f}));
}

TEST(AnalyzeBase, GpuDeviceRefusesNamedOutputsOnly) {
    ProbeModule m;
    m.SilenceMode(true);
    ASSERT_EQ(LoadInto(m, kit::ConstantModel(3, 8, 8, {{"a", {1, 2}}, {"b", {3}}}), 0), 0);
    const std::vector<cv::Mat> images{cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(5))};
    NamedOutputs named;
    // Device 0 refuses named outputs with ANALYZE_RUN_NO_NAMED, while plain outputs still work on
    // it.
    EXPECT_EQ(m.Forward1(images, 2, &named), ANALYZE_RUN_NO_NAMED);
    AttrOutputs out;
    EXPECT_EQ(m.Forward(images, 2, &out), 0);

    ProbeModule cpu;
    cpu.SilenceMode(true);
    ASSERT_EQ(LoadInto(cpu, kit::ConstantModel(3, 8, 8, {{"a", {1, 2}}, {"b", {3}}})), 0);
    // On the CPU, each image gives one map holding every named output.
    ASSERT_EQ(cpu.Forward1(images, 2, &named), 0);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0]["a"], (std::vector<float>{1, 2}));
    EXPECT_EQ(named[0]["b"], (std::vector<float>{3}));
}

TEST(AnalyzeBase, AnyFailureLeavesEveryRecordUntouched) {
    struct Case {
        const char* what;
        int preprocess, push, run, read;
        std::vector<float> values;
    };
    // Each row injects one failure: a preprocess, push or run failure on the second face, a read
    // failure on the first, or a single value where ProbeModule needs two.
    const Case cases[] = {
        {"preprocess face 2", 2, 0, 0, 0, {0.5f, 0.5f}},
        {"push 2", 0, 2, 0, 0, {0.5f, 0.5f}},
        {"run 2", 0, 0, 2, 0, {0.5f, 0.5f}},
        {"read 1", 0, 0, 0, 1, {0.5f, 0.5f}},
        {"short output", 0, 0, 0, 0, {0.5f}},
    };
    const cv::Mat image(20, 20, CV_8UC3, cv::Scalar::all(7));
    const std::vector<FacePair> faces{{image, cv::Rect(0, 0, 10, 10)}, {image, cv::Rect(5, 5, 10, 10)}};
    for (const Case& c : cases) {
        FakeScript script;
        script.outputs = {{"out", c.values}};
        script.fail_push = c.push;
        script.fail_run = c.run;
        script.fail_read = c.read;
        ProbeModule m(cv::Size(), 2);
        m.SilenceMode(true);
        m.fail_at = c.preprocess;
        m.AttachNet(std::unique_ptr<AnalyzeNet>(new FakeNet(&script)));
        std::vector<qmFaceAnalyzeResults_t> records(2);
        records[0].filter = 3.0f;
        // A failure on any face must leave both records as they were, not only the face that
        // failed.
        test_support::captureStdout([&] { EXPECT_EQ(m.AnalyzeFace(faces, &records), 26160210) << c.what; });
        EXPECT_EQ(records[0].filter, 3.0f) << c.what;
        EXPECT_EQ(records[1].filter, 0.0f) << c.what;
        EXPECT_TRUE(records[0].keypoints_vec.empty()) << c.what;
    }
    ProbeModule m;
    // A null results pointer is refused with the same code.
    EXPECT_EQ(m.AnalyzeFace(faces, nullptr), 26160210);
}

TEST(AnalyzeBase, ImagesReachTheNetworkByTheirOwnChannelCount) {
    FakeScript script;
    ProbeModule m;
    m.SilenceMode(true);
    m.AttachNet(std::unique_ptr<AnalyzeNet>(new FakeNet(&script)));
    cv::Mat grey(6, 5, CV_8UC1);
    cv::randu(grey, 0, 255);
    cv::Mat colour(7, 9, CV_8UC3);
    cv::randu(colour, 0, 255);
    std::vector<qmFaceAnalyzeResults_t> records;
    // A 3-channel ROI of a larger image is not continuous.
    const std::vector<FacePair> faces{
        {grey, cv::Rect(0, 0, 5, 6)}, {colour, cv::Rect(2, 1, 4, 3)}, {grey, cv::Rect(1, 1, 3, 3)}};
    // The records vector starts empty and is resized to one entry per face.
    ASSERT_EQ(m.AnalyzeFace(faces, &records), 26160200);
    ASSERT_EQ(script.pushed.size(), 3u);
    // Colour order follows each image's own channel count, whatever the previous image was.
    EXPECT_EQ(script.colours, (std::vector<int>{MARLIN_COLOR_GRAY, MARLIN_COLOR_BGR, MARLIN_COLOR_GRAY}));
    for (size_t i = 0; i < 3; ++i) {
        const cv::Mat want = faces[i].first(faces[i].second);
        EXPECT_EQ(cv::norm(script.pushed[i], want, cv::NORM_INF), 0.0) << i;
    }
    EXPECT_EQ(records.size(), 3u);

    // Other channel counts, other depths and an empty list are refused.
    AttrOutputs out;
    // Two-channel images, float depth and an empty list are each refused.
    EXPECT_EQ(m.Forward(std::vector<cv::Mat>{cv::Mat(4, 4, CV_8UC2)}, 2, &out), ANALYZE_RUN_NET_FAILED);
    EXPECT_EQ(m.Forward(std::vector<cv::Mat>{cv::Mat(4, 4, CV_32FC3)}, 2, &out), ANALYZE_RUN_NET_FAILED);
    EXPECT_EQ(m.Forward(std::vector<cv::Mat>{}, 2, &out), ANALYZE_RUN_NET_FAILED);
    EXPECT_EQ(m.AnalyzeFace(std::vector<FacePair>{}, &records), 26160210);
}

TEST(AnalyzeBase, FlattenProbeSeesMixedListsExactly) {
    ProbeModule m;
    m.SilenceMode(true);
    ASSERT_EQ(LoadInto(m, kit::FlattenProbe(3, 4, 5)), 0);
    cv::Mat big(30, 40, CV_8UC3);
    cv::randu(big, 0, 255);
    cv::Mat grey(4, 5, CV_8UC1);
    cv::randu(grey, 0, 255);
    const std::vector<FacePair> faces{{big, cv::Rect(11, 7, 5, 4)}, {grey, cv::Rect(0, 0, 5, 4)}};
    AttrOutputs out;
    ASSERT_EQ(m.Forward(faces, 2, &out), 0);
    ASSERT_EQ(out.size(), 2u);
    // 3 channels × 4 rows × 5 columns give 60 values per image.
    ASSERT_EQ(out[0][0].size(), 60u);
    const cv::Mat roi = big(faces[0].second);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x) {
                // The input is flattened plane by plane: channel, then row, then column. The grey
                // image appears in all three planes with the same value.
                EXPECT_EQ(out[0][0][(c * 4 + y) * 5 + x], roi.at<cv::Vec3b>(y, x)[c]);
                EXPECT_EQ(out[1][0][(c * 4 + y) * 5 + x], grey.at<uchar>(y, x));
            }
}

} // namespace
} // namespace qmFaceAnalyze
