// The per-frame driver over the scripted engines.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <new>
#include <string>
#include <vector>

#include "ft_frames.h"
#include "ft_test_util.h"

namespace qmFaceDetTrack {
namespace {

using testutil::Canvas;
using testutil::Frame;
using testutil::NV21;

// Operation mask for the action-liveness path: tracking, key points, aligned crop, quality and
// liveness together; most driver tests run frames with it.
const int kOpAction = QM_FACE_TRACK | QM_FACE_KEYPT | QM_FACE_ALIGNED | QM_FACE_QUALITY | QM_FACE_LIVENESS; // 62
// The same mask without the liveness bit; with it a missing face is reported at once, and with
// maxFaceNumPerImg 2 both faces come back.
const int kOpNoLiveness = QM_FACE_TRACK | QM_FACE_KEYPT | QM_FACE_ALIGNED | QM_FACE_QUALITY;                // 30
// Quality plus silent liveness; in SilentScore this path fills liveness.score from the skin value
// and pushes nothing to the active liveness engine.
const int kOpSilent = QM_FACE_QUALITY | QM_FACE_SILENT_LIVENESS;                                            // 80
// Indices into the 106-point key-point vector, copied in this order into the nine points of
// qm_face::keypt; point j reads x at 2*k and y at 2*k+1 of keypoints_vec.
const int kKeyPoints[9] = {64, 68, 72, 78, 82, 33, 39, 36, 42};

// A loaded detector over fakes, fed NV21 frames of one picture.
struct Driver : testutil::FakeDetector {
    // Load must return 0; the rectangle given to Canvas is the same 200,120,160,160 box most tests
    // hand the fake detector as its default box.
    explicit Driver(int w = 640, int h = 480) : width(w), height(h) {
        EXPECT_EQ(Load(), 0);
        picture = NV21(Canvas(w, h, cv::Rect(200, 120, 160, 160)));
    }
    // Returns SetParam's code and discards what it prints, unlike Run, which keeps the printed
    // text in out.
    int Set(const std::string& key, float value) {
        int r = -1;
        test_support::captureStdout([&] { r = det->SetParam(key, value); });
        return r;
    }
    // Builds a fresh frame from the stored picture on every call; r, g and b are written after
    // Frame, so the colour reaches the light stage (512), and faces is reused across calls so
    // tests can pre-size it to prove the driver empties it.
    int Run(int stage, int op, int64_t time, int r = 0, int g = 0, int b = 0) {
        qm_image img = Frame(picture, width, height, stage, time);
        img.R = r;
        img.G = g;
        img.B = b;
        int code = -1;
        // out is replaced on every call, so a search in d.out sees only the latest frame's printed
        // text.
        out = test_support::captureStdout([&] { code = det->activeliveness_Detect(img, faces, op); });
        return code;
    }
    int width, height;
    std::vector<unsigned char> picture;
    std::vector<qm_face> faces;
};

// Gives every analysed field a different value, so a field handed to the wrong slot of qm_face or
// of the liveness push fails a check; keypoints_vec is left as FrontalFace built it.
qmFaceAnalyze::qmFaceAnalyzeResults_t Distinct(const cv::Rect& box) {
    qmFaceAnalyze::qmFaceAnalyzeResults_t r = fakes::FrontalFace(box);
    r.face_confidence = 0.91f;
    r.motion_blur = 0.81f;
    r.brightness = 0.51f;
    r.pose[0] = 11; // yaw
    r.pose[1] = 12; // pitch
    r.pose[2] = 13; // roll
    r.skin = 0.71f;
    r.mouth_open = 0.31f;
    r.eyes_open[0] = 0.61f;
    r.eyes_open[1] = 0.62f;
    // Read back as sunglasses 1.0 and glasses 0.0 in OneFaceOnTheActionRoad, and as sunglass_score
    // 1 in the push.
    r.glass = 2;
    r.scores.mask = 0.21f;
    r.occlusion = 0.11f;
    // Landmarks 1 to 5, so quality.landmark4 (index 4) reads 5.
    for (int i = 0; i < 5; ++i) r.landmark[i] = static_cast<float>(i + 1);
    return r;
}

TEST(FaceTrackDriver, OneFaceOnTheActionRoad) {
    Driver d;
    const cv::Rect box(200, 120, 160, 160);
    // default_boxes is what the fake detector reports; results_per_call queues one result list for
    // an analysis call.
    d.engines.detector->default_boxes = {box};
    d.engines.analysis->results_per_call.push_back({Distinct(box)});
    ASSERT_EQ(d.Run(2, kOpAction, 1000), 0) << d.out;
    ASSERT_EQ(d.faces.size(), 1u);
    const qm_face& f = d.faces[0];
    EXPECT_EQ(f.filled, 1);
    // A single face on the action path comes back with track_id -1.
    EXPECT_EQ(f.track_id, -1);
    EXPECT_EQ(f.rect.x, 200);
    EXPECT_EQ(f.rect.y, 120);
    EXPECT_EQ(f.rect.width, 160);
    EXPECT_EQ(f.rect.height, 160);
    EXPECT_EQ(f.keypt.num, 9);
    // Key points are compared with FrontalFace's own vector, since Distinct never touches
    // keypoints_vec.
    const std::vector<float> kp = fakes::FrontalFace(box).keypoints_vec;
    for (int j = 0; j < 9; ++j) {
        EXPECT_FLOAT_EQ(f.keypt.points[j].x, kp[2 * kKeyPoints[j]]) << j;
        EXPECT_FLOAT_EQ(f.keypt.points[j].y, kp[2 * kKeyPoints[j] + 1]) << j;
    }
    EXPECT_EQ(f.aligned.width, 224);
    EXPECT_EQ(f.aligned.height, 224);
    EXPECT_EQ(f.aligned.channels, 3);
    EXPECT_FLOAT_EQ(f.quality.sunglasses, 1.0f);
    EXPECT_FLOAT_EQ(f.quality.glasses, 0.0f);
    EXPECT_FLOAT_EQ(f.quality.clarity, 0.81f);
    EXPECT_FLOAT_EQ(f.quality.landmark4, 5.0f);
    EXPECT_FLOAT_EQ(f.pose.pitch, 12.0f);
    EXPECT_FLOAT_EQ(f.pose.yaw, 11.0f);
    EXPECT_FLOAT_EQ(f.pose.roll, 13.0f);

    // One frame gives one push: the whole 640x480 frame, the detector box, 18 landmark values
    // (nine points times x and y) and the frame time as a double.
    ASSERT_EQ(d.engines.liveness->pushes.size(), 1u);
    const fakes::PushCall& p = d.engines.liveness->pushes[0];
    EXPECT_EQ(p.image.cols, 640);
    EXPECT_EQ(p.image.rows, 480);
    EXPECT_EQ(p.face, box);
    EXPECT_EQ(p.landmarks.size(), 18u);
    EXPECT_EQ(p.time, 1000.0);
    const qmActLiveness::FaceResult& v = p.values;
    // Order matches got below; aux_a is expected 0 and aux_b carries face_confidence 0.91.
    const float expected[14] = {0.81f, 0.51f, 11, 12, 13, 0.71f, 0.31f, 0.61f, 0.62f, 0.11f, 0.21f, 0, 1, 0.91f};
    const float got[14] = {v.clarity,        v.brightness,    v.yaw,           v.pitch,           v.roll,       v.skin,
                           v.mouth_opening,  v.eye_opening_1, v.eye_opening_2, v.occlusion_score, v.mask_score, v.aux_a,
                           v.sunglass_score, v.aux_b};
    for (int i = 0; i < 14; ++i) EXPECT_FLOAT_EQ(got[i], expected[i]) << i;
    EXPECT_EQ(d.det->liveness_result_, 0);
}

TEST(FaceTrackDriver, ScaledFramesMapBack) {
    Driver d(1280, 720);
    // 1280/480 gives fscale 2.6667, so box x 100 maps to int(266.67) = 266 and width 90 to
    // int(240.0) = 240.
    ASSERT_EQ(d.Set("perfmonLevel", 4), 0); // 1280 x 720 to 480 x 270
    // EngineFailures shows a 100-pixel box is dropped at the default minimum; 40 lets this
    // 90-pixel box through on the scaled image.
    ASSERT_EQ(d.Set("min_face_detect", 40), 0);
    d.engines.detector->default_boxes = {cv::Rect(100, 50, 90, 90)};
    ASSERT_EQ(d.Run(2, kOpAction, 0), 0) << d.out;
    ASSERT_EQ(d.engines.detector->detections.size(), 1u);
    EXPECT_EQ(d.engines.detector->detections[0].image, cv::Size(480, 270));
    const float s = d.det->fscale;
    EXPECT_NEAR(s, 1280.0f / 480.0f, 1e-5);
    ASSERT_EQ(d.faces.size(), 1u);
    EXPECT_EQ(d.faces[0].rect.x, static_cast<int>(100 * s));
    EXPECT_EQ(d.faces[0].rect.width, static_cast<int>(90 * s));
    const std::vector<float> kp = fakes::FrontalFace(cv::Rect(100, 50, 90, 90)).keypoints_vec;
    // Key points are scaled by the same fscale as the rectangle.
    EXPECT_FLOAT_EQ(d.faces[0].keypt.points[0].x, kp[2 * 64] * s);
    // the liveness engine gets the full-size frame and the mapped rectangle
    ASSERT_EQ(d.engines.liveness->pushes.size(), 1u);
    // Liveness works on the full-size frame, with the rectangle already mapped back.
    EXPECT_EQ(d.engines.liveness->pushes[0].image.size(), cv::Size(1280, 720));
    EXPECT_EQ(d.engines.liveness->pushes[0].face.x, d.faces[0].rect.x);
}

TEST(FaceTrackDriver, StagesStartWhenTheFlagChanges) {
    Driver d;
    d.engines.detector->default_boxes = {cv::Rect(200, 120, 160, 160)};
    // The fake hands out these results one per frame, so the second stage-2 frame passes and the
    // stage-4 frame gets 0.
    d.engines.liveness->results = {0, 1, 0};
    EXPECT_EQ(d.Run(2, kOpAction, 0), 0);
    EXPECT_EQ(d.Run(2, kOpAction, 33), 0);
    EXPECT_EQ(d.det->liveness_result_, 1);
    EXPECT_EQ(d.Run(4, kOpAction, 66), 0);
    // The engine is told about a stage only when the stage flag changes; the repeated stage-2
    // frame starts nothing.
    EXPECT_EQ(d.engines.liveness->stages, (std::vector<int>{2, 4}));
    EXPECT_EQ(d.det->action_stage_list, (std::vector<int>{2, 4}));
    // -999999 is the unset liveness value also seen in RefusedFrames.
    EXPECT_EQ(d.det->action_stage_result_list, (std::vector<int>{-999999, 1}));
    EXPECT_EQ(d.det->action_stage_time_list.size(), 2u);
    // Stage flag 4 is named "right"; ResetClearsTheRun shows flag 2 as "left".
    EXPECT_EQ(d.det->curr_stage_name, "right");
    EXPECT_EQ(d.det->action_pass_count, 1);
    // One frame has been seen since stage 4 began.
    EXPECT_EQ(d.det->stage_frame_count, 1);
}

TEST(FaceTrackDriver, RefusedFrames) {
    {
        Driver d;
        d.engines.detector->default_boxes = {cv::Rect(200, 120, 160, 160)};
        // An unsupported op returns 20007 before any stage starts, so neither the engine nor
        // action_stage_list records stage 2.
        EXPECT_EQ(d.Run(2, 96, 0), 20007);
        EXPECT_NE(d.out.find("FaceDetTrack_Impl::activeliveness_Detect op [96] not support\n"), std::string::npos);
        EXPECT_TRUE(d.engines.liveness->stages.empty());
        EXPECT_TRUE(d.det->action_stage_list.empty());
        // a light frame while antihook is off
        EXPECT_EQ(d.Run(512, kOpAction, 0), 20007);
        EXPECT_NE(d.out.find("can not check light stage"), std::string::npos);
        EXPECT_TRUE(d.engines.liveness->stages.empty());
        EXPECT_EQ(d.det->liveness_result_, -999999);
    }
    {
        // anti-hijacking: the working image must be 640 by 480 either way round
        Driver d(1280, 720);
        d.engines.detector->default_boxes = {cv::Rect(200, 120, 160, 160)};
        ASSERT_EQ(d.Set("anti_hijacking", 1), 0);
        // Pre-sized to three so the check below proves the refused frame empties faces.
        d.faces.resize(3);
        EXPECT_EQ(d.Run(2, kOpAction, 0), 0);
        // A 1280x720 frame returns 0 but sets liveness_result_ to -9 and never reaches the
        // detector.
        EXPECT_EQ(d.det->liveness_result_, -9);
        EXPECT_TRUE(d.faces.empty());
        EXPECT_TRUE(d.engines.detector->detections.empty());
    }
    {
        Driver d;
        d.engines.detector->default_boxes = {cv::Rect(200, 120, 160, 160)};
        ASSERT_EQ(d.Set("anti_hijacking", 1), 0);
        // The same setting passes a 640x480 frame through to detection.
        EXPECT_EQ(d.Run(2, kOpAction, 0), 0);
        EXPECT_EQ(d.faces.size(), 1u);
    }
    {
        // a frame that does not convert
        Driver d;
        // Frame's sixth argument builds a frame the driver cannot convert, which returns 20001.
        qm_image img = Frame(d.picture, 640, 480, 2, 0, 7);
        EXPECT_EQ(d.det->activeliveness_Detect(img, d.faces, kOpAction), 20001);
    }
    {
        // not loaded
        fakes::FakeEngines engines;
        // Built without Load, so the first frame returns 20010.
        FaceDetTrack_Impl det(engines.factory());
        std::vector<unsigned char> bytes = NV21(Canvas(64, 48));
        qm_image img = Frame(bytes, 64, 48, 2, 0);
        std::vector<qm_face> faces;
        int r = 0;
        test_support::captureStdout([&] { r = det.activeliveness_Detect(img, faces, kOpAction); });
        EXPECT_EQ(r, 20010);
    }
}

TEST(FaceTrackDriver, MissingFace) {
    {
        Driver d; // no boxes
        const struct {
            int64_t time;
            int code;
        } frames[] = {{0, 0}, {50, 0}, {100, 0}, {101, 20002}, {150, 0}, {251, 20002}};
        for (const auto& f : frames) {
            // Re-sized before each frame so an emptied vector shows the driver cleared it.
            d.faces.resize(1);
            EXPECT_EQ(d.Run(2, kOpAction, f.time), f.code) << f.time;
            if (f.code == 0) {
                EXPECT_TRUE(d.faces.empty());
            }
        }
        EXPECT_NE(d.out.find("no face detected\n"), std::string::npos);
    }
    {
        Driver d; // the prepare stage never gives up
        // Stage 1 returns 0 even 5000 ms after the face was lost.
        for (int64_t t : {0, 500, 5000}) EXPECT_EQ(d.Run(1, kOpAction, t), 0) << t;
    }
    {
        Driver d; // without liveness a missing face is reported at once
        // Without the liveness bit the first frame without a face already returns 20002, in stage
        // 0 and stage 2 alike.
        EXPECT_EQ(d.Run(0, kOpNoLiveness, 0), 20002);
        EXPECT_EQ(d.Run(2, kOpNoLiveness, 0), 20002);
    }
    {
        // a face after missing frames restarts the timer
        Driver d;
        EXPECT_EQ(d.Run(2, kOpAction, 0), 0);
        d.engines.detector->default_boxes = {cv::Rect(200, 120, 160, 160)};
        EXPECT_EQ(d.Run(2, kOpAction, 90), 0);
        // A frame with a face zeroes the missing count, so 150 and 240 are timed from 150 (90 ms
        // apart) rather than from 0, and both return 0.
        EXPECT_EQ(d.det->face_missing_count, 0);
        d.engines.detector->default_boxes.clear();
        EXPECT_EQ(d.Run(2, kOpAction, 150), 0);
        EXPECT_EQ(d.Run(2, kOpAction, 240), 0);
    }
}

TEST(FaceTrackDriver, OptionSetsAsFaceAnalysisSeesThem) {
    // Expected option masks are built from these constants plus single bits; in these cases 0x2
    // and 0x40 appear only when sunglass and mask are set and the stage is prepare or liveness is
    // off.
    const int base = 0x101C00;
    const int kp = 0x80 | 0x2000 | 0x4000 | 0x80000; // 191 without bits 1, 2, 4
    const struct {
        const char* what;
        int stage;
        int op;
        bool sunglass_and_mask;
        int options;
    } cases[] = {
        {"left stage: no occlusion", 2, kOpAction, false, base | kp},
        {"eye stage", 8, kOpAction, false, base | kp | 0x100},
        {"prepare stage", 1, kOpAction, false, base | kp | 0x100},
        {"prepare with sunglass and mask", 1, kOpAction, true, base | kp | 0x100 | 0x2 | 0x40},
        {"sunglass outside prepare", 8, kOpAction, true, base | kp | 0x100},
        {"no liveness", 0, kOpNoLiveness, true, base | 0x100 | 0x2 | 0x40 | 0x80},
        {"silent: skin only", 0, kOpSilent, false, 0x1000},
        {"silent in a stage", 2, kOpSilent, true, 0x1000},
    };
    // A fresh Driver per case, so each one sees exactly one analysis call.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Driver d;
        d.engines.detector->default_boxes = {cv::Rect(200, 120, 160, 160)};
        if (c.sunglass_and_mask) {
            ASSERT_EQ(d.Set("sunglass", 1), 0);
            ASSERT_EQ(d.Set("mask", 1), 0);
        }
        ASSERT_EQ(d.Run(c.stage, c.op, 0), 0) << d.out;
        ASSERT_EQ(d.engines.analysis->analyses.size(), 1u);
        EXPECT_EQ(d.engines.analysis->analyses[0].options, c.options);
        EXPECT_TRUE(d.engines.analysis->analyses[0].flag);
        // The analysis engine receives the full 640x480 frame with its flag set in every case.
        EXPECT_EQ(d.engines.analysis->analyses[0].images[0], cv::Size(640, 480));
    }
}

TEST(FaceTrackDriver, SilentScore) {
    const struct {
        float skin;
        float score;
    } cases[] = {{0.2f, 0.25f}, {0.0f, 0.0f}, {0.4f, 1.0f}, {0.9f, 1.0f}};
    for (const auto& c : cases) {
        Driver d;
        const cv::Rect box(200, 120, 160, 160);
        d.engines.detector->default_boxes = {box};
        // Default-built result: only skin is set, and the quality fields the silent path does not
        // ask for read as mouth_open -1 and brightness 0.
        qmFaceAnalyze::qmFaceAnalyzeResults_t r; // only the skin asked for
        r.skin = c.skin;
        d.engines.analysis->results_per_call.push_back({r});
        ASSERT_EQ(d.Run(0, kOpSilent, 0), 0);
        ASSERT_EQ(d.faces.size(), 1u);
        EXPECT_FLOAT_EQ(d.faces[0].liveness.score, c.score) << c.skin;
        EXPECT_FLOAT_EQ(d.faces[0].quality.mouth_open, -1.0f);
        EXPECT_FLOAT_EQ(d.faces[0].quality.brightness, 0.0f);
        EXPECT_TRUE(d.engines.liveness->pushes.empty());
    }
}

TEST(FaceTrackDriver, BrightnessRepair) {
    const struct {
        float brightness;
        float handed;
    } cases[] = {{0.1f, 0.5f}, {0.19f, 0.5f}, {0.2f, 0.2f}, {0.6f, 0.6f}};
    for (const auto& c : cases) {
        Driver d;
        // half the frame dark (40), half mid-gray (128): half the pixels at 90 or more
        cv::Mat canvas = Canvas(640, 480);
        canvas(cv::Rect(0, 0, 320, 480)).setTo(cv::Scalar(40, 40, 40));
        d.picture = NV21(canvas);
        // The box lies in the mid-gray right half of the frame.
        const cv::Rect box(400, 120, 160, 160);
        d.engines.detector->default_boxes = {box};
        qmFaceAnalyze::qmFaceAnalyzeResults_t r = fakes::FrontalFace(box);
        r.brightness = c.brightness;
        d.engines.analysis->results_per_call.push_back({r});
        ASSERT_EQ(d.Run(2, kOpAction, 0), 0);
        ASSERT_EQ(d.engines.liveness->pushes.size(), 1u);
        EXPECT_NEAR(d.engines.liveness->pushes[0].values.brightness, c.handed, 1e-3) << c.brightness;
        // Only the push is changed; qm_face keeps the analysed brightness.
        EXPECT_FLOAT_EQ(d.faces[0].quality.brightness, c.brightness);
    }
}

TEST(FaceTrackDriver, LightStage) {
    Driver d;
    ASSERT_EQ(d.Set("antihook", 1), 0);
    ASSERT_EQ(d.Set("light_min_number_of_frames", 3), 0);
    d.engines.detector->default_boxes = {cv::Rect(200, 120, 160, 160)};
    // results: 1 on the second and third red frames, on the blue frame
    d.engines.liveness->results = {0, 1, 1, 1};
    const int red[3] = {239, 11, 10};
    const int blue[3] = {58, 41, 227};
    // The op has no aligned bit, yet the light stage still produces a 224x224 crop.
    const int op = QM_FACE_QUALITY | QM_FACE_LIVENESS; // the light stage aligns by itself
    EXPECT_EQ(d.Run(512, op, 0, red[0], red[1], red[2]), 0) << d.out;
    EXPECT_EQ(d.Run(512, op, 33, red[0], red[1], red[2]), 0);
    // Two red frames counted; light_color_count counts frames of the current colour.
    EXPECT_EQ(d.det->light_color_count, 2);
    // The engine returned 1 on this frame, but the driver keeps 0 until the colour has three
    // frames.
    EXPECT_EQ(d.det->liveness_result_, 0); // fewer than three frames of the colour
    EXPECT_EQ(d.Run(512, op, 66, red[0], red[1], red[2]), 0);
    // Third red frame meets light_min_number_of_frames 3, so the engine's 1 now becomes the
    // result.
    EXPECT_EQ(d.det->liveness_result_, 1);
    EXPECT_FLOAT_EQ(d.det->light_best_score, 1.0f); // frontal, sharp, unoccluded
    ASSERT_EQ(d.det->light_best_images.count("red"), 1u);
    EXPECT_EQ(d.det->light_best_images["red"].size(), cv::Size(224, 224));
    // A new colour restarts the count at 1 and adds to the colour list; the engine's 1 is held
    // back again because blue has only one frame.
    EXPECT_EQ(d.Run(512, op, 99, blue[0], blue[1], blue[2]), 0);
    EXPECT_EQ(d.det->lightliveness_color_list, (std::vector<std::string>{"red", "blue"}));
    EXPECT_EQ(d.det->light_color_count, 1);
    EXPECT_EQ(d.det->liveness_result_, 0);
    // Light results leave action_pass_count at 0.
    EXPECT_EQ(d.det->action_pass_count, 0); // light results do not count as actions
    EXPECT_EQ(d.det->curr_light_color, "blue");
    EXPECT_EQ(d.det->light_best_images.size(), 2u);

    // a new run starting with the colour the last one ended with lists it and keeps its image
    d.det->reset();
    EXPECT_TRUE(d.det->lightliveness_color_list.empty());
    // reset empties the colour list and sets the best score back to -1.
    EXPECT_EQ(d.det->light_best_score, -1.0f);
    EXPECT_EQ(d.Run(512, op, 200, blue[0], blue[1], blue[2]), 0);
    EXPECT_EQ(d.det->lightliveness_color_list, std::vector<std::string>{"blue"});
    EXPECT_EQ(d.det->light_best_images.count("blue"), 1u);

    // a light frame without an aligned face cannot keep an image
    Driver e;
    ASSERT_EQ(e.Set("antihook", 1), 0);
    e.engines.detector->default_boxes = {cv::Rect(200, 120, 160, 160)};
    // No delay frames, so the very first light frame tries to keep an image.
    ASSERT_EQ(e.Set("light_delay_frame", 0), 0);
    // With 10 alignment points the aligner fails and the light frame returns 20017.
    e.det->faceAligner->point_num = 10; // unsupported: alignment fails
    EXPECT_EQ(e.Run(512, op, 0, red[0], red[1], red[2]), 20017);
}

TEST(FaceTrackDriver, TwoFaces) {
    const cv::Rect big(60, 100, 200, 200), small(400, 150, 160, 160);
    {
        Driver d;
        // Allows two faces; the detector is asked for capacity 2.
        ASSERT_EQ(d.Set("maxFaceNumPerImg", 2), 0);
        d.engines.detector->default_boxes = {small, big};
        // On the action path only the larger face is kept even though it is listed second, and
        // only its rectangle goes to analysis.
        ASSERT_EQ(d.Run(2, kOpAction, 0), 0) << d.out;
        ASSERT_EQ(d.faces.size(), 1u);
        EXPECT_EQ(d.faces[0].rect.x, big.x);
        ASSERT_EQ(d.engines.analysis->analyses.size(), 1u);
        EXPECT_EQ(d.engines.analysis->analyses[0].rects, std::vector<cv::Rect>{big});
        EXPECT_EQ(d.engines.detector->detections[0].capacity, 2);
    }
    {
        Driver d;
        ASSERT_EQ(d.Set("maxFaceNumPerImg", 2), 0);
        d.engines.detector->default_boxes = {small, big};
        ASSERT_EQ(d.Run(0, kOpNoLiveness, 0), 0) << d.out;
        // Without liveness both faces come back, larger first, each with its own key points and a
        // 224-wide aligned crop.
        ASSERT_EQ(d.faces.size(), 2u);
        const cv::Rect boxes[2] = {big, small};
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(d.faces[i].rect.x, boxes[i].x);
            const std::vector<float> kp = fakes::FrontalFace(boxes[i]).keypoints_vec;
            // keypt.points[1] comes from key point 68, the second entry of kKeyPoints.
            EXPECT_FLOAT_EQ(d.faces[i].keypt.points[1].x, kp[2 * 68]) << i;
            EXPECT_FLOAT_EQ(d.faces[i].keypt.points[1].y, kp[2 * 68 + 1]) << i;
            EXPECT_EQ(d.faces[i].aligned.width, 224);
        }
    }
    {
        // a face without the 106 key points goes to the key-point slot
        Driver d;
        ASSERT_EQ(d.Set("maxFaceNumPerImg", 2), 0);
        d.engines.detector->default_boxes = {small, big};
        // The second argument false builds this result without key points; the second queued list
        // carries it.
        qmFaceAnalyze::qmFaceAnalyzeResults_t bare = fakes::FrontalFace(small, false);
        d.engines.analysis->results_per_call = {{fakes::FrontalFace(big)}, {bare}};
        // The missing key points give 20016, yet both faces stay in the output, the small one with
        // no key points.
        EXPECT_EQ(d.Run(0, kOpNoLiveness, 0), 20016);
        EXPECT_NE(d.out.find("FaceKeyPointOne Wrong, no useful modules."), std::string::npos);
        EXPECT_NE(d.out.find("landmarks detection error.\n"), std::string::npos);
        ASSERT_EQ(d.faces.size(), 2u);
        EXPECT_EQ(d.faces[1].rect.x, small.x);
        EXPECT_EQ(d.faces[1].keypt.num, 0);
    }
}

TEST(FaceTrackDriver, EngineFailures) {
    {
        Driver d;
        d.engines.detector->default_boxes = {cv::Rect(200, 120, 160, 160)};
        // The analysis fake throws std::bad_alloc; the frame returns 20015 with faces emptied and
        // liveness_result_ at 0.
        d.engines.analysis->throw_bad_alloc = true;
        d.faces.resize(2);
        EXPECT_EQ(d.Run(2, kOpAction, 0), 20015);
        EXPECT_TRUE(d.faces.empty());
        EXPECT_EQ(d.det->liveness_result_, 0);
    }
    {
        Driver d;
        d.engines.detector->default_boxes = {cv::Rect(200, 120, 160, 160)};
        // An exception from the engine's GetResult is caught and printed; the frame still returns
        // 0 with liveness_result_ 0.
        d.engines.liveness->throw_on_result = true;
        EXPECT_EQ(d.Run(2, kOpAction, 0), 0);
        EXPECT_EQ(d.det->liveness_result_, 0);
        EXPECT_NE(d.out.find(" m_pLivingDetector_->GetResult() Exception:: scripted failure"), std::string::npos);
    }
    {
        Driver d;
        // A nonzero detector code becomes 20015 and no face group is kept.
        d.engines.detector->detect_result = 20311;
        EXPECT_EQ(d.Run(2, kOpAction, 0), 20015);
        EXPECT_NE(d.out.find("face detection res: 20311"), std::string::npos);
        EXPECT_TRUE(d.det->face_group_deque.empty());
    }
    {
        Driver d;
        d.engines.detector->default_boxes = {cv::Rect(200, 120, 160, 160)};
        // An analysis failure returns 20018 but still reports the detected rectangle, marked
        // filled 0.
        d.engines.analysis->analyze_result = 26160205;
        EXPECT_EQ(d.Run(2, kOpAction, 0), 20018);
        ASSERT_EQ(d.faces.size(), 1u);
        EXPECT_EQ(d.faces[0].rect.x, 200);
        EXPECT_EQ(d.faces[0].filled, 0);
    }
    {
        // without key points and with the key-point step asked for
        Driver d;
        d.engines.detector->default_boxes = {cv::Rect(200, 120, 160, 160)};
        // The analysis fake returns no key points while the key-point bit is set, giving 20016.
        d.engines.analysis->keypoints = false;
        EXPECT_EQ(d.Run(2, kOpAction, 0), 20016);
        EXPECT_NE(d.out.find("Face key point detection error!\n"), std::string::npos);
    }
    {
        // faces smaller than "min_face_detect" are dropped
        Driver d;
        d.engines.detector->default_boxes = {cv::Rect(200, 120, 100, 100)};
        // A 100-pixel face is dropped at the default minimum; setting min_face_detect to 100 keeps
        // it.
        EXPECT_EQ(d.Run(0, kOpNoLiveness, 0), 20002);
        ASSERT_EQ(d.Set("min_face_detect", 100), 0);
        EXPECT_EQ(d.Run(0, kOpNoLiveness, 0), 0);
    }
}

TEST(FaceTrackDriver, GroupsAndSearchRegions) {
    Driver d;
    const cv::Rect box(200, 120, 160, 160);
    d.engines.detector->default_boxes = {box};
    ASSERT_EQ(d.Run(2, kOpAction, 0), 0);
    ASSERT_EQ(d.Run(2, kOpAction, 33), 0);
    ASSERT_EQ(d.engines.detector->detections.size(), 2u);
    EXPECT_FALSE(d.engines.detector->detections[0].use_regions);
    // With global mode on, which is the default, the detector searches the whole frame even when a
    // face group exists.
    EXPECT_FALSE(d.engines.detector->detections[1].use_regions); // global mode on by default
    ASSERT_EQ(d.Set("detection_global_mode", 0), 0);
    ASSERT_EQ(d.Run(2, kOpAction, 66), 0);
    ASSERT_EQ(d.engines.detector->detections.size(), 3u);
    EXPECT_TRUE(d.engines.detector->detections[2].use_regions);
    // With global mode off, the detector is given search regions, here the scripted box twice,
    // taken from the face group.
    EXPECT_EQ(d.engines.detector->detections[2].regions, (std::vector<cv::Rect>{box, box}));
    ASSERT_EQ(d.det->face_group_deque.size(), 1u);
    EXPECT_EQ(d.det->face_group_deque[0].first, 1);
    // a frame without a face drops the group; the next face opens it again
    d.engines.detector->default_boxes.clear();
    ASSERT_EQ(d.Run(2, kOpAction, 99), 0);
    EXPECT_TRUE(d.det->face_group_deque.empty());
    d.engines.detector->default_boxes = {box};
    ASSERT_EQ(d.Run(2, kOpAction, 120), 0);
    EXPECT_EQ(d.det->face_group_deque.size(), 1u);
}

TEST(FaceTrackDriver, RectangleHelpers) {
    // A zero-width rectangle, and rectangles 250 apart, compare true; 200 apart compares false.
    EXPECT_TRUE(FaceDetTrack_Impl::RectCmpRatio(cv::Rect(0, 0, 0, 10), cv::Rect(5, 0, 100, 10)));
    EXPECT_TRUE(FaceDetTrack_Impl::RectCmpRatio(cv::Rect(0, 0, 100, 10), cv::Rect(250, 0, 100, 10)));
    EXPECT_FALSE(FaceDetTrack_Impl::RectCmpRatio(cv::Rect(0, 0, 100, 10), cv::Rect(200, 0, 100, 10)));
    float inter = 0, uni = 0;
    EXPECT_FLOAT_EQ(
        FaceDetTrack_Impl::computRectJoinUnion_qm(cv::Rect(1, 2, 30, 40), cv::Rect(1, 2, 30, 40), inter, uni), 1.0f);
    // cv::Rect excludes its right edge, so boxes at x 0 to 9 and 10 to 19 share no pixel and give
    // 0.
    EXPECT_FALSE(FaceDetTrack_Impl::isOverlap(cv::Rect(0, 0, 10, 10), cv::Rect(10, 0, 10, 10)));
    EXPECT_FLOAT_EQ(
        FaceDetTrack_Impl::computRectJoinUnion_qm(cv::Rect(0, 0, 10, 10), cv::Rect(10, 0, 10, 10), inter, uni), 0.0f);
    // True even though the first rectangle has the smaller area (11 against 500).
    EXPECT_TRUE(FaceDetTrack_Impl::RectCmp(cv::Rect(0, 0, 11, 1), cv::Rect(0, 0, 10, 50)));
}

// True when any path in the tree ends with suffix.
bool Has(const std::vector<std::string>& tree, const std::string& suffix) {
    for (const std::string& p : tree) {
        if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
    }
    return false;
}

TEST(FaceTrackDriver, LogFiles) {
    // Runs once with logging off and once with it on; the work directory is made current so any
    // file written relative to it would show up.
    for (bool log : {false, true}) {
        SCOPED_TRACE(log);
        test_support::TempDir logs, work;
        Driver d;
        ASSERT_EQ(d.Set("antihook", 1), 0);
        d.engines.detector->default_boxes = {cv::Rect(200, 120, 160, 160)};
        // Two left-stage frames then two red light-stage frames take these results in turn.
        d.engines.liveness->results = {1, 1, 0, 0};
        d.det->setLogAndSaveImage(log, logs.path().c_str(), true);
        testutil::InDir(work.path(), [&] {
            EXPECT_EQ(d.Run(2, kOpAction, 1000), 0);
            EXPECT_EQ(d.Run(2, kOpAction, 1033), 0);
            EXPECT_EQ(d.Run(512, kOpAction, 1066, 239, 11, 10), 0);
            EXPECT_EQ(d.Run(512, kOpAction, 1099, 239, 11, 10), 0);
        });
        // The process log is flushed so its file is complete before the tree is read.
        d.det->process_log.flush();
        const std::vector<std::string> tree = testutil::Tree(logs.path());
        EXPECT_TRUE(testutil::Tree(work.path()).empty());
        if (!log) {
            // With logging off nothing is written under the log folder.
            EXPECT_TRUE(tree.empty());
            continue;
        }
        for (const char* f : {"quillmore/process.txt", "/parameters.txt", "/left", "/light", "/SDK_Log_Info.txt",
                              "/Action_Info.txt", "/Light_info.txt", "/001000.jpg", "/001066_red.jpg"}) {
            EXPECT_TRUE(Has(tree, f)) << f;
        }
        const std::string params = test_support::readText(d.det->stamp_log_dir + "/parameters.txt");
        // parameters.txt starts with these two settings, at their defaults.
        EXPECT_EQ(params.rfind("m_param.anti_hijacking: 0\nm_param.maxFaceNumPerImg: 1\n", 0), 0u) << params;
        EXPECT_NE(params.find("m_param.liveness_config.headyaw_change_thres: 10\n"), std::string::npos);
        const std::string actions = test_support::readText(d.det->stamp_log_dir + "/Action_Info.txt");
        EXPECT_NE(actions.find(" left 1\n"), std::string::npos) << actions;
        const std::string light = test_support::readText(d.det->stamp_log_dir + "/Light_info.txt");
        EXPECT_NE(light.find("_Color[red]_CurrCount[  1]_"), std::string::npos) << light;
        EXPECT_NE(light.find("_refresh\n"), std::string::npos);
    }
}

TEST(FaceTrackDriver, ResetClearsTheRun) {
    Driver d;
    d.engines.detector->default_boxes = {cv::Rect(200, 120, 160, 160)};
    // The fake's best score becomes best_img_score, and the face box becomes best_face_rect.
    d.engines.liveness->best_score = 0.8f;
    ASSERT_EQ(d.Run(2, kOpAction, 0), 0);
    EXPECT_FLOAT_EQ(d.det->best_img_score, 0.8f);
    EXPECT_EQ(d.det->best_face_rect.width, 160);
    d.det->CurrFrameCache = {1, 2};
    // A buffer of BackEndMessageLen bytes, so reset has somewhere to write its message.
    d.det->BackEndMessage = static_cast<char*>(std::malloc(static_cast<size_t>(d.det->BackEndMessageLen)));
    // reset moves the current frame keys to PreFrameCache and empties CurrFrameCache, counts
    // itself in reset_count and clears the stage and group state.
    d.det->reset();
    EXPECT_EQ(d.det->reset_count, 1);
    EXPECT_TRUE(d.det->action_stage_list.empty());
    EXPECT_EQ(d.det->best_img_score, 0.0f);
    EXPECT_EQ(d.det->last_stage_flag_mem_, 0);
    EXPECT_TRUE(d.det->face_group_deque.empty());
    EXPECT_EQ(d.det->PreFrameCache, (FrameKeyCache{1, 2}));
    EXPECT_TRUE(d.det->CurrFrameCache.empty());
    EXPECT_STREQ(d.det->BackEndMessage, "only_after_reset");
    // curr_stage_name is not cleared by reset.
    EXPECT_EQ(d.det->curr_stage_name, "left"); // survives
    // the next frame starts a new stage list
    ASSERT_EQ(d.Run(2, kOpAction, 100), 0);
    EXPECT_EQ(d.det->action_stage_list, std::vector<int>{2});
}

} // namespace
} // namespace qmFaceDetTrack
