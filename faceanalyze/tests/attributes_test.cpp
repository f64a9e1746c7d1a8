/*
 * Tests the attribute members built on the analysis base: the decoder table, each registered
 * member's accept and refuse behaviour, gender variants chosen by model channels, named-output
 * models, keypoint mapping, eye patch extraction, region-only colour conversion and the brightness
 * median. Most cases run through RunFake, which attaches a scripted network whose answers are
 * fixed per output name and records the images pushed to it.
 */
#include "faceanalyze/AnalyzeAttributes.h"
#include "faceanalyze/AnalyzeRegistry.h"
#include "faceanalyze/decoders.h"
#include "faceanalyze_kit.h"
#include "fake_net.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <test_support/support.h>

#include <cmath>

namespace qmFaceAnalyze {
namespace {

using testing::FakeNet;
using testing::FakeScript;

// A logit of 100 at hot makes softmax practically one-hot at that index.
std::vector<float> Logits(size_t n, size_t hot) {
    std::vector<float> v(n, 0.0f);
    v[hot] = 100.0f;
    return v;
}

// Runs a member on a scripted network answering `outputs` for every image.
int RunFake(AnalyzeBase& m, const std::map<std::string, std::vector<float>>& outputs, const cv::Mat& image,
            const std::vector<cv::Rect>& faces, std::vector<qmFaceAnalyzeResults_t>* records,
            FakeScript* script = nullptr) {
    // Used when the caller does not need to inspect pushes afterwards.
    FakeScript local;
    FakeScript* s = script ? script : &local;
    s->outputs = outputs;
    m.SilenceMode(true);
    m.AttachNet(std::unique_ptr<AnalyzeNet>(new FakeNet(s)));
    std::vector<FacePair> pairs;
    for (const cv::Rect& r : faces) pairs.emplace_back(image, r);
    int code = 0;
    test_support::captureStdout([&] { code = m.AnalyzeFace(pairs, records); });
    return code;
}

TEST(Decoders, Table) {
    // 0.65 sits at the logistic's midpoint, giving 0.5.
    EXPECT_FLOAT_EQ(DecodeClarity({0.65f}), 0.5f);
    EXPECT_FLOAT_EQ(DecodeClarity({0.3f, 0.9f}), 0.3f);
    EXPECT_FLOAT_EQ(DecodeClarity({1, 0, 0, 0, 0, 0, 0}), 1.0f);
    EXPECT_FLOAT_EQ(DecodeClarity({0, 0, 0, 0, 0, 0, 1}), 0.0f);
    std::vector<float> p;
    EXPECT_EQ(DecodeEmotion(std::vector<float>(7, 1.0f / 7), &p), 0);
    EXPECT_EQ(p.size(), 7u);
    // Eight logits are accepted, and the argmax is taken among the first seven probabilities.
    EXPECT_EQ(DecodeEmotion(Logits(8, 3), &p), 3);
    float pose[3];
    DecodePose({0.1f, 12, 3, 0, 0.8f}, pose);
    EXPECT_FLOAT_EQ(pose[0], 72.0f);
    EXPECT_FLOAT_EQ(pose[1], 0.1f);
    EXPECT_FLOAT_EQ(pose[2], 3.0f);
    DecodePose({0.1f, -12, 3, 0, 0.8f}, pose);
    EXPECT_FLOAT_EQ(pose[0], -72.0f);
    DecodePose({0.1f, 120, 3, 0, 0.5f}, pose);
    EXPECT_FLOAT_EQ(pose[0], 90.0f);
    DecodePose({0.1f, -120, 3, 0, 0.5f}, pose);
    EXPECT_FLOAT_EQ(pose[0], -90.0f);
    // With only three values yaw is out[1] as given, with no ±90 clamp.
    DecodePose({0.1f, 120, 3}, pose);
    EXPECT_FLOAT_EQ(pose[0], 120.0f);
    EXPECT_EQ(ClampUnit(1.3f), 1.0f);
    EXPECT_EQ(ClampUnit(-0.2f), 0.0f);
    EXPECT_FLOAT_EQ(DecodeMotionBlur(Logits(5, 2)), 0.5f);
    EXPECT_FLOAT_EQ(DecodeMotionBlur(Logits(5, 0)), 1.0f);
    EXPECT_EQ(DecodeGlass({0.3f, 0.3f, 0.3f}), 0);
    EXPECT_EQ(DecodeGlass({0.1f, 0.5f, 0.5f}), 1);
    EXPECT_EQ(softmax({0.5f, 0.5f}, &p), 0);
    EXPECT_FLOAT_EQ(p[1], 0.5f);
}

TEST(Attributes, MembersWriteTheirFieldsAndRefuseShortOutputs) {
    const cv::Mat image(120, 160, CV_8UC3, cv::Scalar(20, 60, 100));
    const std::vector<cv::Rect> faces{{40, 30, 50, 60}};
    struct Case {
        const char* member;
        std::vector<float> enough;
        std::vector<float> tooShort;
        std::function<bool(const qmFaceAnalyzeResults_t&)> check;
    };
    const Case cases[] = {
        {"pose", {0.1f, 12, 3}, {1, 2, 3, 4}, [](const qmFaceAnalyzeResults_t& r) { return r.pose[0] == 12; }},
        {"clarity", {0.1f, 0.2f}, {1, 2, 3}, [](const qmFaceAnalyzeResults_t& r) { return r.clarity == 0.1f; }},
        {"emotion", Logits(7, 4), std::vector<float>(6, 1),
         [](const qmFaceAnalyzeResults_t& r) { return r.emotion == 4 && r.scores.emotion.size() == 7; }},
        {"glass",
         {0.1f, 0.2f, 0.7f},
         {1, 2},
         [](const qmFaceAnalyzeResults_t& r) { return r.glass == 2 && r.scores.sunglass == 0.7f; }},
        {"motionBlur", Logits(5, 0), {1}, [](const qmFaceAnalyzeResults_t& r) { return r.motion_blur == 1.0f; }},
        {"glassBlackframe",
         {0.2f, 0.6f},
         {0.2f},
         [](const qmFaceAnalyzeResults_t& r) { return r.glass == 1 && r.scores.glass == 0.6f; }},
        {"glassSunglass",
         {0.5f, 0.6f},
         {0.2f},
         [](const qmFaceAnalyzeResults_t& r) { return r.glass == 0 && r.scores.sunglass == 0.6f; }},
        {"mouthopen", {0.2f, 0.6f}, {0.2f}, [](const qmFaceAnalyzeResults_t& r) { return r.mouth_open == 0.6f; }},
        {"hat", {0.5f}, {}, [](const qmFaceAnalyzeResults_t& r) { return !r.hat && r.scores.hat == 0.5f; }},
        {"procedureMask", {0.7f}, {}, [](const qmFaceAnalyzeResults_t& r) { return r.procedure_mask; }},
        {"faceconfidence", {1.3f}, {}, [](const qmFaceAnalyzeResults_t& r) { return r.face_confidence == 1.0f; }},
        {"filter", {0.0f, 0.0f}, {}, [](const qmFaceAnalyzeResults_t& r) { return r.filter == 0.5f; }},
        {"occlusion", {0.3f}, {}, [](const qmFaceAnalyzeResults_t& r) { return r.occlusion == 0.3f; }},
        {"photoquality", {0.4f}, {}, [](const qmFaceAnalyzeResults_t& r) { return r.photo_quality == 0.4f; }},
        {"skin", {0.6f}, {}, [](const qmFaceAnalyzeResults_t& r) { return r.skin == 0.6f; }},
        {"eyesopen",
         {0.1f, 0.8f},
         {0.1f},
         [](const qmFaceAnalyzeResults_t& r) { return r.eyes_open[0] == 0.8f && r.eyes_open[1] == 0.8f; }},
    };
    for (const Case& c : cases) {
        // Members are looked up by registry name, so a missing registration fails here rather than
        // crashing.
        const ModuleRow* row = FindModule(c.member);
        ASSERT_NE(row, nullptr) << c.member;
        auto m = row->create();
        std::vector<qmFaceAnalyzeResults_t> records(1);
        EXPECT_EQ(RunFake(*m, {{"out", c.enough}}, image, faces, &records), 26160200) << c.member;
        EXPECT_TRUE(c.check(records[0])) << c.member;
        records.assign(1, qmFaceAnalyzeResults_t());
        // The same member is reused with a short output. It must refuse with 26160210 and leave
        // the freshly reset record as it was.
        EXPECT_EQ(RunFake(*m, {{"out", c.tooShort}}, image, faces, &records), 26160210) << c.member;
        // Sums over fields from several members: one check covers whichever member ran, against a
        // fresh record's defaults.
        EXPECT_EQ(records[0].pose[0] + records[0].clarity + records[0].mouth_open, -1.0f) << c.member;
        EXPECT_EQ(records[0].glass + records[0].emotion, -2) << c.member;
    }
    EXPECT_EQ(AnalyzeOcclusion().module_name(), "occ");
}

TEST(Attributes, GenderVariantFollowsTheModelChannels) {
    const cv::Mat image(120, 160, CV_8UC3, cv::Scalar(20, 60, 100));
    const std::vector<FacePair> faces{{image, cv::Rect(40, 30, 50, 60)}};
    struct Case {
        int channels;
        cv::Size prepared;
        std::vector<float> out;
        int gender;
        float score;
    };
    const Case cases[] = {
        {1, {64, 64}, {0.7f, 0.3f}, 1, 0.3f}, {3, {48, 48}, {0.5f}, 0, 0.5f}, {3, {48, 48}, {0.2f}, 1, 0.2f}};
    for (const Case& c : cases) {
        AnalyzeGender m;
        m.SilenceMode(true);
        const auto file = kit::ConstantModel(c.channels, 8, 8, {{"out", c.out}});
        ASSERT_EQ(m.InitializeFromMemoryMarlin(reinterpret_cast<const char*>(file.data()), file.size(), -1), 0);
        cv::Mat prepared;
        ASSERT_EQ(m.PreProcess(image, faces[0].second, &prepared), 0);
        EXPECT_EQ(prepared.size(), c.prepared);
        EXPECT_EQ(prepared.channels(), c.channels);
        std::vector<qmFaceAnalyzeResults_t> records;
        ASSERT_EQ(m.AnalyzeFace(faces, &records), 26160200);
        EXPECT_EQ(records[0].gender, c.gender);
        EXPECT_FLOAT_EQ(records[0].scores.gender, c.score);
    }
}

TEST(Attributes, NamedOutputTables) {
    const cv::Mat image(120, 160, CV_8UC3, cv::Scalar(20, 60, 100));
    const std::vector<cv::Rect> faces{{40, 30, 50, 60}};
    std::vector<qmFaceAnalyzeResults_t> r(1);
    AnalyzeGlassMaskOcclusion gmo;
    // This model reads three named heads, softmax_0, softmax_1 and softmax_2. The peak at index 2
    // of softmax_0 gives class 2.
    ASSERT_EQ(RunFake(gmo, {{"softmax_0", Logits(3, 2)}, {"softmax_1", {0.5f, 0.5f}}, {"softmax_2", {0, 0}}}, image,
                      faces, &r),
              26160200);
    EXPECT_EQ(r[0].glass_mask_occlusion, 2);
    EXPECT_FALSE(r[0].mask_flag);
    EXPECT_FLOAT_EQ(r[0].scores.mask, 0.5f);
    EXPECT_FLOAT_EQ(r[0].scores.occlusion, 0.5f);
    EXPECT_FLOAT_EQ(r[0].scores.glass_mask_occlusion[2], 1.0f);
    r.assign(1, qmFaceAnalyzeResults_t());
    // Without softmax_2 the whole face is refused and the class stays at its default.
    EXPECT_EQ(RunFake(gmo, {{"softmax_0", {1, 2}}, {"softmax_1", {0.5f, 0.5f}}}, image, faces, &r), 26160210);
    EXPECT_EQ(r[0].glass_mask_occlusion, -1);

    AnalyzeLandmark landmark;
    std::map<std::string, std::vector<float>> five;
    // Five two-class heads peaked on class 1 give 1 for every landmark. The extra "other" output
    // is ignored.
    for (int k = 0; k < 5; ++k) five["softmax_" + std::to_string(k)] = Logits(2, 1);
    five["other"] = {1};
    ASSERT_EQ(RunFake(landmark, five, image, faces, &r), 26160200);
    for (float v : r[0].landmark) EXPECT_FLOAT_EQ(v, 1.0f);

    AnalyzeLandmarkOcclusion occ;
    r.assign(1, qmFaceAnalyzeResults_t());
    ASSERT_EQ(RunFake(occ, five, image, faces, &r), 26160200);
    for (float v : r[0].landmark_occlusion) EXPECT_FLOAT_EQ(v, 1.0f);
    five["softmax_0"] = {1}; // not read by the occlusion model
    ASSERT_EQ(RunFake(occ, five, image, faces, &r), 26160200);

    AnalyzeGlassMaskOcclusion gpu;
    FakeScript script;
    // Device 0 selects the GPU path, which cannot read named outputs, so the run fails with
    // 26160204.
    gpu.AttachNet(std::unique_ptr<AnalyzeNet>(new FakeNet(&script)), 0);
    std::vector<FacePair> pairs{{image, faces[0]}};
    gpu.SilenceMode(true);
    EXPECT_EQ(gpu.AnalyzeFace(pairs, &r), 26160204);
}

TEST(Attributes, KeyPointsMapEachFaceWithItsOwnSquare) {
    const cv::Mat image(480, 640, CV_8UC3, cv::Scalar(9, 9, 9));
    const std::vector<cv::Rect> faces{{10, 10, 100, 100}, {300, 200, 50, 50}};
    std::vector<qmFaceAnalyzeResults_t> r;
    AnalyzeKeyPoints m;
    FakeScript script;
    // 212 values are 106 x,y pairs. Each 0.5 lands at the centre of its face's square: 10 + 50 =
    // 60 for the first face, and 300 + 25 = 325, 200 + 25 = 225 for the second.
    ASSERT_EQ(RunFake(m, {{"pts", std::vector<float>(212, 0.5f)}, {"attr", {1}}}, image, faces, &r, &script), 26160200);
    ASSERT_EQ(r.size(), 2u);
    ASSERT_EQ(r[0].keypoints_vec.size(), 212u);
    EXPECT_FLOAT_EQ(r[0].keypoints_vec[0], 60.0f);
    EXPECT_FLOAT_EQ(r[0].keypoints_vec[211], 60.0f);
    EXPECT_FLOAT_EQ(r[1].keypoints_vec[0], 325.0f);
    EXPECT_FLOAT_EQ(r[1].keypoints_vec[1], 225.0f);
    // The border of the first face's square is (127,0,0).
    ASSERT_EQ(script.pushed.size(), 2u);
    EXPECT_EQ(script.pushed[0].at<cv::Vec3b>(0, 0), cv::Vec3b(127, 0, 0));
    EXPECT_EQ(script.pushed[0].size(), cv::Size(112, 112));

    // One value too many or too few is refused, and the keypoints stay empty.
    for (size_t bad : {213u, 211u}) {
        std::vector<qmFaceAnalyzeResults_t> untouched(2);
        EXPECT_EQ(RunFake(m, {{"pts", std::vector<float>(bad, 0.5f)}}, image, faces, &untouched), 26160210);
        EXPECT_TRUE(untouched[0].keypoints_vec.empty());
    }
}

TEST(Attributes, EyePatchesComeFromTheUpperFaceAndItsMirror) {
    // An upper face of 128x64 maps to the network's patches one to one.
    cv::Mat frame(128, 128, CV_8UC3);
    cv::randu(frame, 0, 255);
    const cv::Mat image = frame(cv::Rect(0, 0, 128, 64));
    FakeScript script;
    AnalyzeEyesOpen m;
    std::vector<qmFaceAnalyzeResults_t> r;
    // rows 0..63 of a face of height 127 at the top; columns 0..127 of a face 127 wide
    ASSERT_EQ(RunFake(m, {{"out", {0.1f, 0.4f}}}, frame, {{0, 0, 127, 127}, {0, 0, 127, 127}}, &r, &script), 26160200);
    ASSERT_EQ(script.pushed.size(), 4u);
    cv::Mat mirrored;
    cv::flip(image, mirrored, 1);
    // The 56x56 network input is cut 4 pixels in from each edge of the 128x64 upper face.
    const cv::Rect patch(4, 4, 56, 56);
    EXPECT_EQ(cv::norm(script.pushed[0], image(patch), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(script.pushed[1], image(patch), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(script.pushed[2], mirrored(patch), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(script.pushed[3], mirrored(patch), cv::NORM_INF), 0.0);
    // The second output value becomes the second eye score of the second face.
    EXPECT_FLOAT_EQ(r[1].eyes_open[1], 0.4f);

    // A mirror-symmetric upper face gives equal values through a mean probe.
    cv::Mat sym(128, 128, CV_8UC3);
    cv::randu(sym, 0, 255);
    cv::Mat half = sym(cv::Rect(0, 0, 64, 64));
    cv::Mat right;
    cv::flip(half, right, 1);
    // The right half is the mirror of the left, so the whole frame equals its own mirror and both
    // patches are identical.
    right.copyTo(sym(cv::Rect(64, 0, 64, 64)));
    AnalyzeEyesOpen probe;
    probe.SilenceMode(true);
    const auto file = kit::MeanProbe(3, 56, 56);
    ASSERT_EQ(probe.InitializeFromMemoryMarlin(reinterpret_cast<const char*>(file.data()), file.size(), -1), 0);
    std::vector<qmFaceAnalyzeResults_t> eyes;
    ASSERT_EQ(probe.AnalyzeFace(std::vector<FacePair>{{sym, cv::Rect(0, 0, 127, 127)}}, &eyes), 26160200);
    EXPECT_FLOAT_EQ(eyes[0].eyes_open[0], eyes[0].eyes_open[1]);
}

TEST(Attributes, RegionOnlyConversionMatchesTheWholeFrame) {
    cv::Mat frame(1080, 1920, CV_8UC3);
    cv::randu(frame, 0, 255);
    const cv::Rect face(800, 300, 300, 300);
    cv::Mat grey;
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    cv::Mat want, got;
    cv::resize(grey(face), want, cv::Size(48, 48), 0, 0, cv::INTER_LINEAR);
    AnalyzeEmotion emotion;
    // Emotion converts only the face region to grey, yet must match a whole-frame conversion
    // followed by a crop, pixel for pixel.
    ASSERT_EQ(emotion.PreProcess(frame, face, &got), 0);
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0);
    cv::Rect lower;
    ASSERT_TRUE(LowerHalfRegion(face, frame.size(), &lower));
    cv::resize(grey(lower), want, cv::Size(64, 32), 0, 0, cv::INTER_LINEAR);
    AnalyzeMouthOpen mouth;
    // The mouth member uses the lower half of the face, resized to 64x32.
    ASSERT_EQ(mouth.PreProcess(frame, face, &got), 0);
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0);
}

TEST(Brightness, MedianOfTheCentre) {
    struct Case {
        int low_count;
        int low, high;
        float want;
    };
    // The centre 64x64 holds 4096 pixels, and the median taken is the sorted element at index
    // 2048. So 2048 low pixels give the high level 200, while 2049 give the low level 10.
    const Case cases[] = {{4096, 77, 77, 77.0f},
                          {2048, 10, 200, 200.0f},
                          {2049, 10, 200, 10.0f},
                          {4096, 0, 0, 0.0f},
                          {0, 0, 255, 255.0f}};
    for (const Case& c : cases) {
        cv::Mat face(128, 128, CV_8UC3, cv::Scalar::all(c.high));
        // the centre 64x64 holds low_count pixels at the low level, row by row
        for (int i = 0; i < c.low_count; ++i) face.at<cv::Vec3b>(32 + i / 64, 32 + i % 64) = cv::Vec3b::all(c.low);
        // pixels outside the centre do not count
        face(cv::Rect(0, 0, 128, 20)).setTo(cv::Scalar::all(c.low == 0 ? 255 : 0));
        AnalyzeBrightness m;
        std::vector<qmFaceAnalyzeResults_t> r;
        ASSERT_EQ(m.AnalyzeFace(std::vector<FacePair>{{face, cv::Rect(0, 0, 128, 128)}}, &r), 26160200);
        EXPECT_FLOAT_EQ(r[0].brightness, c.want / 255.0f) << c.low_count << " " << c.low;
    }
}

} // namespace
} // namespace qmFaceAnalyze
