/*
 * Loads small testkit networks into each wrapper and checks how outputs are decoded into a score
 * and label. The networks return constant outputs, read the mean green of the crop, return tint
 * values, or return only one output. Each wrapper loads bytes from memory, Processing pushes a
 * whole image or a box of it, and the decoder sets the score and label. Failed pushes or decodes
 * return false, print one line to stdout and keep the earlier score, and the tests capture stdout
 * to check those lines.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "liveness/NetWrappers.h"
#include "liveness_testkit/models.h"
#include "liveness_testkit/paint.h"
#include "test_support/support.h"

using namespace qmActLiveness;

namespace {

// Stdout is captured so load messages stay out of the test log. The ASSERT_GT inside this void
// helper ends only Load on failure; the calling test carries on.
template <class W>
void Load(W& w, const std::vector<uint8_t>& bytes) {
    int r = 0;
    test_support::captureStdout([&] { r = w.LoadModelFromMem(bytes); });
    ASSERT_GT(r, 0);
}

// Builds a uniform BGR image. Because cv::Scalar takes (b, g, r), the first argument g sets the
// green channel.
cv::Mat Crop(int g, int b = 0, int r = 0, int w = 56, int h = 56) {
    return cv::Mat(h, w, CV_8UC3, cv::Scalar(b, g, r));
}

// Runs fn and returns its standard output.
template <class F>
std::string Out(F fn) {
    return test_support::captureStdout(fn);
}

} // namespace

// Constant networks through each decoder.
TEST(LivenessWrappers, DecodeTable) {
    const cv::Mat img = Crop(100);
    struct Case {
        const char* what;
        std::vector<float> o;
        float score;
        int label;
    };
    // The whole-image eye score is o[1], and its label is 0 only when o[1] is above 0.5. At
    // exactly 0.5 the label is 1.
    const Case eye_cases[] = {{"eye open", {0.2f, 0.8f}, 0.8f, 0},
                              {"eye closed", {0.6f, 0.4f}, 0.4f, 1},
                              {"eye at half", {0.5f, 0.5f}, 0.5f, 1}};
    for (const Case& c : eye_cases) {
        EyeCloseDetector eye;
        Load(eye, livenesskit::ConstantModel(c.o));
        EXPECT_TRUE(eye.Processing(img, MARLIN_COLOR_BGR)) << c.what;
        EXPECT_NEAR(eye.GetScore(), c.score, 1e-6) << c.what;
        EXPECT_EQ(eye.GetLabel(), c.label) << c.what;
        EXPECT_TRUE(eye.Processing(img, 0, 0, 40, 40, MARLIN_COLOR_BGR)) << c.what;
        EXPECT_NEAR(eye.GetScore(), c.o[0], 1e-6) << c.what; // box form reads o[0]
    }
    {
        MouthDetector mouth;
        Load(mouth, livenesskit::ConstantModel({0.2f, 0.8f}));
        EXPECT_TRUE(mouth.Processing(img, MARLIN_COLOR_BGR));
        EXPECT_NEAR(mouth.GetScore(), 0.8f, 1e-6);
        // Both mouth forms report o[1], 0.8, with label 0.
        EXPECT_TRUE(mouth.Processing(img, 1, 1, 30, 20, MARLIN_COLOR_BGR));
        EXPECT_NEAR(mouth.GetScore(), 0.8f, 1e-6);
        EXPECT_EQ(mouth.GetLabel(), 0);
        EXPECT_FALSE(mouth.GetVersion().empty());
    }
    const struct {
        std::vector<float> o;
        float score;
        int label;
    } dl_cases[] = {{{0, 0}, 0.5f, 1}, {{0, 2}, 0.8808f, 0}, {{0, -2}, 0.1192f, 1}};
    for (const auto& c : dl_cases) {
        DLClassifier dl;
        Load(dl, livenesskit::ConstantModel(c.o));
        EXPECT_TRUE(dl.Processing(img, MARLIN_COLOR_BGR));
        EXPECT_NEAR(dl.GetScore(), c.score, 1e-4);
        EXPECT_EQ(dl.GetLabel(), c.label);
        // The box form skips the softmax and returns the raw o[0]; the mouth motion detector does
        // the same.
        EXPECT_TRUE(dl.Processing(img, 2, 2, 20, 20, MARLIN_COLOR_BGR));
        EXPECT_NEAR(dl.GetScore(), c.o[0], 1e-6);
        MouthMotionDetector motion;
        Load(motion, livenesskit::ConstantModel(c.o));
        EXPECT_TRUE(motion.Processing(img, MARLIN_COLOR_BGR));
        EXPECT_NEAR(motion.GetScore(), c.score, 1e-4);
        EXPECT_TRUE(motion.Processing(img, 2, 2, 20, 20, MARLIN_COLOR_BGR));
        EXPECT_NEAR(motion.GetScore(), c.o[0], 1e-6);
    }
    const struct {
        std::vector<float> o;
        int label;
    } multi[] = {{{1, 3, 3}, 0}, {{1, 3, 2}, 1}, {{1, 2, 3}, 2}, {{3, 1, 1}, 0}};
    for (const auto& c : multi) {
        DLClassifier dl;
        Load(dl, livenesskit::ConstantModel(c.o));
        EXPECT_TRUE(dl.ProcessingMultiClass(img, MARLIN_COLOR_BGR));
        EXPECT_EQ(dl.GetLabel(), c.label);
        EXPECT_NEAR(dl.GetScore(), c.o[0], 1e-6);
    }
    {
        DLClassifier dl;
        Load(dl, livenesskit::ConstantModel({1, 2, 3}));
        // Push runs the network without decoding. The raw outputs are readable, and the label
        // stays at -1.
        EXPECT_TRUE(dl.Push(img, MARLIN_COLOR_BGR));
        ASSERT_EQ(dl.outputs().size(), 1u);
        EXPECT_EQ(dl.outputs()[0][2], 3.0f);
        EXPECT_EQ(dl.GetLabel(), -1); // not decoded
    }
}

TEST(LivenessWrappers, FeatureIsNormalised) {
    FaceFeatureExtractor face;
    // The feature is scaled to unit length: {3,4} divided by 5 gives {0.6,0.8}.
    Load(face, livenesskit::ConstantModel({3, 4}));
    std::vector<float> f = face.Processing(Crop(50), MARLIN_COLOR_BGR);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_NEAR(f[0], 0.6f, 1e-6);
    EXPECT_NEAR(f[1], 0.8f, 1e-6);

    FaceFeatureExtractor zero;
    Load(zero, livenesskit::ConstantModel({0, 0}));
    // An all-zero output has no length to scale by, so the result is empty.
    EXPECT_TRUE(zero.Processing(Crop(50), MARLIN_COLOR_BGR).empty());

    FaceFeatureExtractor tint;
    Load(tint, livenesskit::TintModel());
    // Green is 200, blue 102 and red 51. The expected b and r are 102/255 and 51/255, with a third
    // output of 0.05, all scaled to unit length.
    f = tint.Processing(Crop(200, 102, 51), MARLIN_COLOR_BGR);
    ASSERT_EQ(f.size(), 3u);
    const float b = 0.4f, r = 0.2f, c = 0.05f, n = std::sqrt(b * b + r * r + c * c);
    EXPECT_NEAR(f[0], b / n, 1e-4);
    EXPECT_NEAR(f[1], r / n, 1e-4);
    EXPECT_NEAR(f[2], c / n, 1e-4);

    FaceFeatureExtractor unloaded;
    // An unloaded extractor returns an empty vector and prints its push message.
    std::string out = Out([&] { f = unloaded.Processing(Crop(50), MARLIN_COLOR_BGR); });
    EXPECT_TRUE(f.empty());
    EXPECT_NE(out.find("Fail push feature image !\n"), std::string::npos);
}

// The meter reads the mean G of the crop.
TEST(LivenessWrappers, MeterOnPaintedRegions) {
    EyeCloseDetector eye;
    Load(eye, livenesskit::MeterModel());
    // The score is green divided by 255, for example 51 gives 0.2. Blue 30 and red 200 are present
    // to show that only green counts.
    const int levels[] = {0, 51, 179, 230, 255};
    for (int g : levels) {
        EXPECT_TRUE(eye.Processing(Crop(g, 30, 200), MARLIN_COLOR_BGR));
        EXPECT_NEAR(eye.GetScore(), g / 255.0f, 2e-3) << g;
    }
    // A region of a larger image scores as its clone.
    cv::Mat big = livenesskit::Paint(livenesskit::FaceSpec());
    // The region is not contiguous, so the wrapper must follow the row stride. Its score must
    // equal that of the contiguous clone exactly.
    cv::Mat roi = big(cv::Rect(230, 150, 56, 56));
    ASSERT_FALSE(roi.isContinuous());
    EXPECT_TRUE(eye.Processing(roi, MARLIN_COLOR_BGR));
    const float from_roi = eye.GetScore();
    EXPECT_TRUE(eye.Processing(roi.clone(), MARLIN_COLOR_BGR));
    EXPECT_EQ(from_roi, eye.GetScore());
    EXPECT_NEAR(from_roi, 0.9f, 3e-3);
}

// Failures print one message and keep the last score.
TEST(LivenessWrappers, FailuresKeepTheScore) {
    EyeCloseDetector eye;
    Load(eye, livenesskit::ConstantModel({0.2f, 0.8f}));
    // This first success sets a score of 0.8, which every failure below must leave in place.
    ASSERT_TRUE(eye.Processing(Crop(0), MARLIN_COLOR_BGR));
    // Each case must fail with the eye push message. Covered are an empty image, a one-channel or
    // float image pushed as BGR, and a box that is outside the image or has a non-positive width
    // or height.
    const struct {
        const char* what;
        cv::Mat image;
        bool box;
        cv::Rect rect;
    } cases[] = {
        {"empty image", cv::Mat(), false, {}},
        {"gray pushed as BGR", cv::Mat(20, 20, CV_8UC1, cv::Scalar(9)), false, {}},
        {"float image", cv::Mat(20, 20, CV_32FC3, cv::Scalar(1, 1, 1)), false, {}},
        {"box outside", Crop(0), true, {100, 100, 10, 10}},
        {"box of zero width", Crop(0), true, {5, 5, 0, 10}},
        {"box with negative size", Crop(0), true, {5, 5, -4, -4}},
    };
    for (const auto& c : cases) {
        std::string out = Out([&] {
            bool ok = c.box ? eye.Processing(c.image, c.rect.x, c.rect.y, c.rect.width, c.rect.height, MARLIN_COLOR_BGR)
                            : eye.Processing(c.image, MARLIN_COLOR_BGR);
            EXPECT_FALSE(ok) << c.what;
        });
        EXPECT_EQ(out, "Fail push eye image !\n") << c.what;
        EXPECT_NEAR(eye.GetScore(), 0.8f, 1e-6) << c.what;
    }
    // A box partly outside uses the pixels inside.
    EXPECT_TRUE(eye.Processing(Crop(0), 40, 40, 100, 100, MARLIN_COLOR_BGR));

    // A one-output network cannot be decoded.
    EyeCloseDetector one;
    // One output is too few to decode. With no earlier success, the score stays 0.
    Load(one, livenesskit::OneOutputModel());
    std::string out = Out([&] { EXPECT_FALSE(one.Processing(Crop(0), MARLIN_COLOR_BGR)); });
    EXPECT_NE(out.find("Fail to get output !\n"), std::string::npos);
    EXPECT_EQ(one.GetScore(), 0.0f);
    DLClassifier two;
    Load(two, livenesskit::ConstantModel({1, 2}));
    // Two outputs are too few for multi-class decoding.
    out = Out([&] { EXPECT_FALSE(two.ProcessingMultiClass(Crop(0), MARLIN_COLOR_BGR)); });
    EXPECT_NE(out.find("Fail to get output !\n"), std::string::npos);

    // Unloaded networks: the class's push message.
    const struct {
        const char* message;
        std::function<bool()> run;
    } unloaded[] = {
        {"Fail push eye image !",
         [] {
             EyeCloseDetector w;
             return w.Processing(Crop(0), MARLIN_COLOR_BGR);
         }},
        {"Fail push image !",
         [] {
             MouthDetector w;
             return w.Processing(Crop(0), MARLIN_COLOR_BGR);
         }},
        {"Fail push Mouth image !",
         [] {
             MouthMotionDetector w;
             return w.Processing(Crop(0), MARLIN_COLOR_BGR);
         }},
        {"Fail push image !",
         [] {
             DLClassifier w;
             return w.Processing(Crop(0), MARLIN_COLOR_BGR);
         }},
        {"Fail push DL image !",
         [] {
             DLClassifier w;
             return w.Processing(Crop(0), 0, 0, 9, 9, MARLIN_COLOR_BGR);
         }},
    };
    // Each class prints its own push message. For DLClassifier, the whole-image and box forms
    // print different ones.
    for (const auto& c : unloaded) {
        std::string text = Out([&] { EXPECT_FALSE(c.run()); });
        EXPECT_NE(text.find(std::string(c.message) + "\n"), std::string::npos) << text;
    }
}

TEST(LivenessWrappers, FileLoad) {
    test_support::TempDir dir;
    std::vector<uint8_t> bytes = livenesskit::MeterModel();
    ASSERT_TRUE(test_support::writeFile(dir.file("meter.marlin"), bytes.data(), bytes.size()));
    DLClassifier dl;
    bool ok = false;
    // A successful file load leaves label -1 and score 0 until something is processed.
    Out([&] { ok = dl.LoadModelFromFile(dir.file("meter.marlin")); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(dl.GetLabel(), -1);
    EXPECT_EQ(dl.GetScore(), 0.0f);
    std::string out = Out([&] { ok = dl.LoadModelFromFile(dir.file("absent.marlin")); });
    EXPECT_FALSE(ok);
    // A missing file fails with the same message as a failed memory load.
    EXPECT_NE(out.find("Fail to load mode from memory !\n"), std::string::npos);
}

TEST(LivenessWrappers, MouthCrop) {
    MouthMotionDetector motion;
    cv::Mat image(200, 200, CV_8UC3, cv::Scalar(0, 0, 0));
    image.rowRange(60, 200).setTo(cv::Scalar(0, 255, 0));
    // The mouth crop is resized to 64 by 32. Its top comes from image row 60, inside the box that
    // spans rows 20 to 100.
    cv::Mat crop = motion.PreProcessing(image, cv::Rect(10, 20, 100, 81));
    ASSERT_EQ(crop.size(), cv::Size(64, 32));
    EXPECT_EQ(crop.at<cv::Vec3b>(0, 0)[1], 255); // rows from 60 only
    // Blackening row 60 darkens the crop's first row, which shows that row is where the crop
    // begins.
    image.row(59).setTo(cv::Scalar(0, 0, 0));
    image.row(60).setTo(cv::Scalar(0, 0, 0));
    crop = motion.PreProcessing(image, cv::Rect(10, 20, 100, 81));
    EXPECT_LT(crop.at<cv::Vec3b>(0, 0)[1], 255);

    // A box partly outside the image still gives a crop. A box wholly outside, one row high, or of
    // zero width gives an empty crop.
    const struct {
        cv::Rect face;
        bool empty;
    } cases[] = {{{150, 100, 100, 100}, false},
                 {{-50, -50, 80, 80}, false},
                 {{300, 10, 20, 20}, true},
                 {{10, 10, 20, 1}, true},
                 {{10, 10, 0, 30}, true}};
    for (const auto& c : cases) {
        std::string out = Out([&] { crop = motion.PreProcessing(image, c.face); });
        EXPECT_EQ(crop.empty(), c.empty) << c.face;
        // A message is printed exactly when the crop is empty.
        EXPECT_EQ(out.empty(), !c.empty) << c.face;
    }
}
