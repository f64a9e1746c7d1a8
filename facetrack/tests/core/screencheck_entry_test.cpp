// Frame and screen checks from the caller's frames: conversion, detection and quality over fakes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ft_frames.h"
#include "ft_test_util.h"

namespace qmFaceDetTrack {
namespace {

using Results = qmFaceAnalyze::qmFaceAnalyzeResults_t;

// Detector over the fakes whose Load must return 0 on construction. Quiet runs a call with its
// console output captured and dropped, and returns the call's int result.
struct ScreenDetector : testutil::FakeDetector {
    ScreenDetector() { EXPECT_EQ(Load(), 0); }
    template <typename Fn>
    int Quiet(Fn fn) {
        int r = -1;
        test_support::captureStdout([&] { r = fn(); });
        return r;
    }
};

// Analysis result carrying only a yaw angle and a motion_blur of 1.0, used to script the analysis
// engine one call at a time.
Results Yaw(float yaw) {
    Results r;
    r.pose[0] = yaw;
    r.motion_blur = 1.0f;
    return r;
}

// Face box at (200,120), 200x200, inside the 640x480 canvases; it is drawn into frames and also
// returned by the fake detector.
const cv::Rect kBox(200, 120, 200, 200);

// Frames a, b, a, b all pass CheckFrame with 0, the cache holds 4 entries, and afterwards curr_cnt
// and duplicate_cnt are both 1. A bad format returns 20001 and a null frame 20000. Neither adds to
// the cache or changes curr_cnt, and is_curr_frame_match still reads true.
TEST(FaceTrackFrameCheckEntry, NV21FramesRepeatAndRefusedFramesChangeNothing) {
    ScreenDetector f;
    std::vector<unsigned char> a = testutil::NV21(testutil::Canvas(640, 480));
    std::vector<unsigned char> b = testutil::NV21(testutil::Canvas(640, 480, kBox));
    qm_image fa = testutil::Frame(a, 640, 480, 0, 10), fb = testutil::Frame(b, 640, 480, 0, 20);
    for (qm_image* img : {&fa, &fb, &fa, &fb}) EXPECT_EQ(f.Quiet([&] { return f.det->CheckFrame(img); }), 0);
    EXPECT_EQ(f.det->curr_cnt, 1);
    EXPECT_EQ(f.det->duplicate_cnt, 1);
    ASSERT_EQ(f.det->CurrFrameCache.size(), 4u);
    // The first two cache entries differ because b carries the drawn box and a does not.
    EXPECT_NE(f.det->CurrFrameCache[0], f.det->CurrFrameCache[1]);

    qm_image bad = fa;
    bad.format = 7;
    EXPECT_EQ(f.Quiet([&] { return f.det->CheckFrame(&bad); }), 20001);
    EXPECT_EQ(f.Quiet([&] { return f.det->CheckFrame(nullptr); }), 20000);
    EXPECT_EQ(f.det->CurrFrameCache.size(), 4u);
    EXPECT_EQ(f.det->curr_cnt, 1);
    EXPECT_TRUE(f.det->is_curr_frame_match);
}

// AnalyzeScreen converts the frame and detects on the full 640x480 image without regions. It
// returns the detector's box and the scripted analysis result. The later calls walk the failures:
// a nonzero analysis code, a failed detection or no box (20002), a bad format (20001) and a null
// frame (20000).
TEST(FaceTrackFrameCheckEntry, AnalyzeScreen) {
    ScreenDetector f;
    std::vector<unsigned char> bytes = testutil::NV21(testutil::Canvas(640, 480, kBox));
    qm_image frame = testutil::Frame(bytes, 640, 480, 2, 10);
    cv::Rect face;
    Results result;
    cv::Mat image;
    f.engines.detector->default_boxes = {kBox};
    f.engines.analysis->results_per_call.push_back({Yaw(7.0f)});
    ASSERT_EQ(f.Quiet([&] { return f.det->AnalyzeScreen(&frame, face, result, image); }), 0);
    EXPECT_EQ(face, kBox);
    EXPECT_FLOAT_EQ(result.pose[0], 7.0f);
    EXPECT_EQ(image.size(), cv::Size(640, 480));
    ASSERT_FALSE(f.engines.detector->detections.empty());
    EXPECT_FALSE(f.engines.detector->detections.back().use_regions);
    EXPECT_EQ(f.engines.detector->detections.back().image, cv::Size(640, 480));

    f.engines.analysis->analyze_result = 5;
    EXPECT_NE(f.Quiet([&] { return f.det->AnalyzeScreen(&frame, face, result, image); }), 0);
    f.engines.analysis->analyze_result = 26160200;
    f.engines.detector->detect_result = 3; // a failed detection finds no face
    EXPECT_EQ(f.Quiet([&] { return f.det->AnalyzeScreen(&frame, face, result, image); }), 20002);
    f.engines.detector->detect_result = 0;
    f.engines.detector->default_boxes.clear();
    EXPECT_EQ(f.Quiet([&] { return f.det->AnalyzeScreen(&frame, face, result, image); }), 20002);
    frame.format = 9;
    EXPECT_EQ(f.Quiet([&] { return f.det->AnalyzeScreen(&frame, face, result, image); }), 20001);
    EXPECT_EQ(f.Quiet([&] { return f.det->AnalyzeScreen(nullptr, face, result, image); }), 20000);
}

// Two frames, each with one scripted yaw (-10, then 10). The liveness sample's box and the
// detected box go to the similarity check, and a similarity of 0.6 gives same true, action 1 and
// compare 0.6.
TEST(FaceTrackFrameCheckEntry, ScreenCheckOverTheCallersFrames) {
    ScreenDetector f;
    qmActLiveness::ImageFrame sample;
    sample.image = cv::Mat(480, 640, CV_8UC3, cv::Scalar(9, 9, 9));
    sample.face_rect = cv::Rect(10, 20, 200, 200);
    f.engines.liveness->samples = {sample};
    f.engines.liveness->similarity = 0.6f;
    f.engines.detector->default_boxes = {kBox};
    f.engines.analysis->results_per_call.push_back({Yaw(-10.0f)});
    f.engines.analysis->results_per_call.push_back({Yaw(10.0f)});
    std::vector<unsigned char> bytes = testutil::NV21(testutil::Canvas(640, 480, kBox));
    qm_image left = testutil::Frame(bytes, 640, 480, 2, 10), right = testutil::Frame(bytes, 640, 480, 4, 20);
    qm_image* frames[] = {&left, &right};
    bool same = false;
    ASSERT_EQ(f.Quiet([&] { return f.det->ScreenCheck(frames, 2, same); }), 0);
    EXPECT_TRUE(same);
    EXPECT_EQ(f.det->screen_check_action, 1);
    EXPECT_FLOAT_EQ(f.det->screen_check_compare, 0.6f);
    ASSERT_FALSE(f.engines.liveness->similarity_rects.empty());
    EXPECT_EQ(f.engines.liveness->similarity_rects.back(), std::make_pair(sample.face_rect, kBox));

    // Refused before anything runs: no array, a missing frame, no frames.
    qm_image* gap[] = {&left, nullptr};
    // Each refused call returns 20000 and leaves same at its preset true. It also sets
    // screen_check_action and screen_check_compare back to -1, even after the successful run above
    // had set them.
    const struct {
        qm_image** frames;
        int count;
    } refused[] = {{nullptr, 2}, {gap, 2}, {frames, 0}, {frames, -3}};
    for (const auto& c : refused) {
        same = true;
        EXPECT_EQ(f.Quiet([&] { return f.det->ScreenCheck(c.frames, c.count, same); }), 20000) << c.count;
        EXPECT_TRUE(same);
        EXPECT_EQ(f.det->screen_check_action, -1);
        EXPECT_FLOAT_EQ(f.det->screen_check_compare, -1.0f);
    }
}

} // namespace
} // namespace qmFaceDetTrack
