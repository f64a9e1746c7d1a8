/*
 * Exercises CoreDataMgr, which measures eye and mouth openings from each pushed frame, scores the
 * frame, keeps a set of image samples and a window of frame-difference images, and checks that a
 * colour feature of the face stays consistent over time. Every test builds a manager through Mgr,
 * which loads the standard model pack with its output captured. It then pushes painted frames with
 * rising time stamps and reads results back through the getters. The manager carries state from
 * one push to the next, and the stage name set before a push decides which sample slot or
 * difference entry that frame may fill, so set_stage_name must come before the pushes it should
 * govern. The static ScoreFrame and CalcFrameDiff are also checked directly, with no frames
 * pushed.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "liveness/CoreDataMgr.h"
#include "liveness_testkit/models.h"
#include "liveness_testkit/pack.h"
#include "liveness_testkit/paint.h"
#include "liveness_testkit/values.h"
#include "test_support/support.h"

using namespace qmActLiveness;
using livenesskit::FaceSpec;

namespace {

// Builds the standard pack, with the face network only when face is true, packs it to bytes and
// deserialises them again, so every test loads models through the same archive round trip; only
// the model map of the result is kept.
ModelMap Models(bool face) {
    std::vector<uint8_t> bytes = livenesskit::PackBytes(livenesskit::StandardPack(true, face));
    return ModelArchiver::deserialize(bytes.data(), bytes.size()).models;
}

// A manager loaded with the meters (and the tint feature), class defaults.
struct Mgr {
    // ops is the mask passed to LoadModelFromMem; the tests treat its bit 64 as the switch for the
    // face network, so the default 119 (64 + 55) loads it and 55 does not. Loading prints, hence
    // the captured output.
    explicit Mgr(int ops = 119, bool face = true) {
        test_support::captureStdout([&] { m.LoadModelFromMem(Models(face), ops); });
    }
    // Feeds one frame with the default landmarks and fixed trailing arguments and returns
    // pushData's answer, which is false when the frame itself is refused and true otherwise, even
    // for a box outside the frame.
    bool push(const cv::Mat& frame, const cv::Rect& box, const FrameResult& v, double t_ms) {
        bool ok = false;
        test_support::captureStdout(
            [&] { ok = m.pushData(frame, box, livenesskit::DefaultLandmarks(), v, t_ms, 1, 2, 3, 0.5f, true); });
        return ok;
    }
    // Paints the spec and pairs it with ShiftedBox, the box the painted face is expected in, so
    // tests only describe faces and get matching pixels and box.
    bool push(const FaceSpec& spec, const FrameResult& v, double t_ms) {
        return push(livenesskit::Paint(spec), livenesskit::ShiftedBox(spec), v, t_ms);
    }
    // Public so tests can call the manager's getters and setters directly.
    CoreDataMgr m;
};

// Gate defaults are values that pass every gate; each test moves one or two fields away from them
// to reach a single branch.
FrameResult Values() {
    return FrameResult(livenesskit::GateDefaults());
}

// Openings are in 0..1 and are painted into the face; every other field keeps FaceSpec's default,
// including its box.
FaceSpec Spec(float eye1, float eye2, float mouth) {
    FaceSpec s;
    s.eye1 = eye1;
    s.eye2 = eye2;
    s.mouth = mouth;
    return s;
}

} // namespace

// The painted openings are measured back: 230/255 ≈ 0.902, 51/255 = 0.2 and 179/255 ≈ 0.702, each
// expected within 0.01.
TEST(LivenessDataMgrOpenings, MeasuredOnPaintedFrames) {
    Mgr mgr;
    const FaceSpec spec = Spec(230 / 255.0f, 51 / 255.0f, 179 / 255.0f);
    ASSERT_TRUE(mgr.push(spec, Values(), 1000));
    FrameResult r = mgr.m.GetFrameResult();
    EXPECT_NEAR(r.eye_opening_1, 0.90f, 0.01f);
    EXPECT_NEAR(r.eye_opening_2, 0.20f, 0.01f);
    EXPECT_NEAR(r.mouth_opening, 0.70f, 0.01f);

    // A frame that is a region of a larger image.
    cv::Mat big(700, 900, CV_8UC3, cv::Scalar(1, 2, 3));
    // The same pixels as a view into a larger image, whose rows are 900 pixels apart instead of
    // 640; the openings must come out identical, so the manager has to read the view's own offset
    // and row step rather than assume a continuous buffer.
    livenesskit::Paint(spec).copyTo(big(cv::Rect(100, 50, 640, 480)));
    ASSERT_TRUE(mgr.push(big(cv::Rect(100, 50, 640, 480)), spec.box, Values(), 1033));
    FrameResult roi = mgr.m.GetFrameResult();
    EXPECT_EQ(roi.eye_opening_1, r.eye_opening_1);
    EXPECT_EQ(roi.eye_opening_2, r.eye_opening_2);
    EXPECT_EQ(roi.mouth_opening, r.mouth_opening);

    // A pointer to member lets one loop set a different FrameResult field per case while
    // everything else stays at the gate defaults.
    struct Case {
        const char* what;
        float FrameResult::*field;
        float value;
        float marker;
    };
    // Markers written into all three openings in place of a measurement: -1 for occlusion, already
    // at a score of exactly 0.5, and -2 for each pose angle beyond its range (yaw 35, pitch -30,
    // roll 25).
    const Case markers[] = {
        {"occlusion at occ_thres", &FrameResult::occlusion_score, 0.5f, -1.0f},
        {"yaw 35", &FrameResult::yaw, 35.0f, -2.0f},
        {"pitch -30", &FrameResult::pitch, -30.0f, -2.0f},
        {"roll 25", &FrameResult::roll, 25.0f, -2.0f},
    };
    // Each push advances by 33 ms, roughly one frame at 30 fps, so time stamps stay strictly
    // increasing.
    double t = 2000;
    for (const Case& c : markers) {
        FrameResult v = Values();
        v.*c.field = c.value;
        ASSERT_TRUE(mgr.push(spec, v, t += 33));
        FrameResult got = mgr.m.GetFrameResult();
        EXPECT_EQ(got.eye_opening_1, c.marker) << c.what;
        EXPECT_EQ(got.eye_opening_2, c.marker) << c.what;
        EXPECT_EQ(got.mouth_opening, c.marker) << c.what;
    }
    // A non-empty box with no pixel inside the frame.
    ASSERT_TRUE(mgr.push(livenesskit::Paint(spec), cv::Rect(700, 500, 50, 50), Values(), t += 33));
    // A box wholly outside the 640x480 frame is still accepted, but no crop exists, so the
    // openings get the same -2 marker as an out-of-range pose.
    EXPECT_EQ(mgr.m.GetFrameResult().eye_opening_1, -2.0f);
    EXPECT_EQ(mgr.m.GetFrameResult().mouth_opening, -2.0f);
}

// Hand-computed scores, markers included.
TEST(LivenessDataMgrScores, Table) {
    // Default thresholds; ScoreFrame is static and reads only the values, this config and the
    // inside flag, so no model or frame is needed.
    const LivenessConfig config;
    struct Case {
        const char* what;
        float yaw, pitch, e1, e2, mouth, clarity, occ, inside;
        FrameScores want;
    };
    // clang-format off
    const Case cases[] = {
        // best = (B + 2A + E + 1 - |M| + 2c + 2(1 - o) + I) / 10
        {"frontal open", 0, 0, 0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 1, {(1 + 2 + 0.9f + 0.9f + 1.8f + 1.8f + 1) / 10, 0, 0, 0, false}},
        {"eyes closed", 0, 0, 0.2f, 0.4f, 0.1f, 0.9f, 0.1f, 1,
         {(1 + 2 + 0.3f + 0.9f + 1.8f + 1.8f + 1) / 10, (2 * 0.7f + 1 + 1 + 0.9f + 0.9f + 1) / 7, 0, 0, false}},
        {"mouth open, outside", 0, 0, 0.9f, 0.9f, 0.8f, 0.9f, 0.1f, 0,
         {(1 + 2 + 0.9f + 0.2f + 1.8f + 1.8f) / 10, 0, (1.6f + 1 + 1 + 0.9f + 0.9f) / 7, 0, false}},
        {"yaw 40", 40, 0, -2, -2, -2, 0.9f, 0.1f, 1,
         {(1 + 0 - 2 - 1 + 1.8f + 1.8f + 1) / 10, 0, 0, (2 + 1 + 0.9f + 0.9f) / 5, true}},
        {"yaw -40", -40, 0, -2, -2, -2, 0.9f, 0.1f, 1,
         {(1 + 0 - 2 - 1 + 1.8f + 1.8f + 1) / 10, 0, 0, (2 + 1 + 0.9f + 0.9f) / 5, true}},
        {"yaw 50", 50, 0, -2, -2, -2, 0.9f, 0.1f, 1,
         {(1 + 2 * (1 - 1.5625f) - 2 - 1 + 1.8f + 1.8f + 1) / 10, 0, 0, (2 * 1.5625f + 1 + 0.9f + 0.9f) / 5, false}},
        {"occluded", 0, 10, -1, -1, -1, 0.5f, 0.6f, 1,
         {(1 - 1 / 9.0f + 2 - 1 + 0 + 1 + 0.8f + 1) / 10, 0, 0, 0, false}},
    };
    // clang-format on
    for (const Case& c : cases) {
        // For "frontal open" the terms add to 1 + 2 + 0.9 + 0.9 + 1.8 + 1.8 + 1 = 9.4, so best is
        // 0.94, while eye, mouth and turn stay 0; each case starts from gate defaults and
        // overwrites only the fields it lists, so roll and the rest are common to all rows.
        FrameResult v = Values();
        v.yaw = c.yaw;
        v.pitch = c.pitch;
        v.eye_opening_1 = c.e1;
        v.eye_opening_2 = c.e2;
        v.mouth_opening = c.mouth;
        v.clarity = c.clarity;
        v.occlusion_score = c.occ;
        FrameScores s = CoreDataMgr::ScoreFrame(v, config, c.inside);
        // 1e-5 absorbs float rounding between the hand-written sums and the manager's own order of
        // operations.
        EXPECT_NEAR(s.best, c.want.best, 1e-5) << c.what;
        EXPECT_NEAR(s.eye, c.want.eye, 1e-5) << c.what;
        EXPECT_NEAR(s.mouth, c.want.mouth, 1e-5) << c.what;
        EXPECT_NEAR(s.turn, c.want.turn, 1e-5) << c.what;
        // In this table turn_ok is true at |yaw| 40 and false at 50, and the turn score does not
        // depend on the sign of yaw.
        EXPECT_EQ(s.turn_ok, c.want.turn_ok) << c.what;
    }
}

// The very first frame fills every sample whatever its score; face_move_output decides whether two
// extra slots exist, giving 6 samples instead of 4.
TEST(LivenessDataMgrSamples, FirstFrameFillsEverything) {
    for (bool face_move : {true, false}) {
        Mgr mgr;
        LivenessConfig config;
        config.face_move_output = face_move;
        // Applied before the first push, so the filling frame runs under it.
        mgr.m.SetConfig(config);
        mgr.m.set_stage_name("prepare");
        FrameResult poor = Values();
        poor.clarity = 0.05f; // a low score still fills on the first frame
        ASSERT_TRUE(mgr.push(Spec(0.9f, 0.9f, 0.1f), poor, 1000));
        // Two reads in a row must agree, so GetImageSample leaves the samples in place rather than
        // handing them out once.
        std::vector<ImageFrameData> a = mgr.m.GetImageSample();
        std::vector<ImageFrameData> b = mgr.m.GetImageSample();
        ASSERT_EQ(a.size(), face_move ? 6u : 4u);
        ASSERT_EQ(b.size(), a.size());
        EXPECT_EQ(a[0].stage_name, "prepare");
        for (size_t i = 1; i < a.size(); ++i) {
            // slots 3 and 4 unfilled: the largest and smallest face frames
            EXPECT_EQ(a[i].stage_name, i < 4 ? "" : "prepare") << i;
            // Every slot past the best one carries the first frame's time stamp, including those
            // whose stage name stays empty.
            EXPECT_EQ(a[i].time_stamp, 1000) << i;
            EXPECT_EQ(b[i].time_stamp, a[i].time_stamp) << i;
        }
        // Even the poor frame yields a positive best score, and its clarity of 0.05 is kept as the
        // best clarity.
        EXPECT_GT(mgr.m.GetBestScore(), 0.0f);
        EXPECT_NEAR(mgr.m.GetBestClarity(), 0.05f, 1e-6);
    }
}

// A later frame replaces the best image only when it scores higher and passes the face-size and
// pose gates; a refused frame leaves both the best score and sample 0 untouched.
TEST(LivenessDataMgrSamples, BestImageGates) {
    Mgr mgr;
    mgr.m.set_stage_name("prepare");
    FrameResult v = Values();
    v.clarity = 0.5f;
    ASSERT_TRUE(mgr.push(Spec(0.9f, 0.9f, 0.1f), v, 1000));
    const float first = mgr.m.GetBestScore();
    struct Case {
        const char* what;
        float clarity, yaw, pitch, roll;
        int side;
        bool replaces;
    };
    const Case cases[] = {
        {"lower score", 0.4f, 0, 0, 0, 200, false},
        {"higher score, face too small", 0.9f, 0, 0, 0, 90, false},
        {"higher score, face too large", 0.9f, 0, 0, 0, 410, false},
        {"higher score, pitch 25", 0.95f, 0, 25.0f, 0, 200, false}, // |pitch| >= 25 stops before scoring
        {"higher score, roll past its limit + 5", 0.95f, 0, 0, 30.5f, 200, false},
        {"higher score", 0.7f, 0, 0, 0, 200, true},
        {"yaw -40 passes the signed gate but scores lower", 1.0f, -40, 0, 0, 200, false},
    };
    // best follows the score accepted so far, so each case is compared with the latest
    // replacement, not with the first frame.
    float best = first;
    double t = 1000;
    for (const Case& c : cases) {
        FaceSpec spec = Spec(0.9f, 0.9f, 0.1f);
        spec.box = cv::Rect(320 - c.side / 2, 240 - c.side / 2, c.side, c.side);
        spec.height = 720;
        spec.width = 960;
        // The frame is 960x720 and the box of the given side is centred in it: side 200 gives
        // Rect(380, 260, 200, 200), side 90 gives Rect(435, 315, 90, 90).
        spec.box = cv::Rect(480 - c.side / 2, 360 - c.side / 2, c.side, c.side);
        FrameResult w = Values();
        w.clarity = c.clarity;
        w.yaw = c.yaw;
        w.pitch = c.pitch;
        w.roll = c.roll;
        ASSERT_TRUE(mgr.push(spec, w, t += 33));
        const std::vector<ImageFrameData> s = mgr.m.GetImageSample();
        // A replacement shows both as a higher best score and as sample 0 taking this frame's time
        // stamp; t is a double, hence the cast to the int64_t stored in the sample.
        if (c.replaces) {
            EXPECT_GT(mgr.m.GetBestScore(), best) << c.what;
            EXPECT_EQ(s[0].time_stamp, static_cast<int64_t>(t)) << c.what;
            best = mgr.m.GetBestScore();
        } else {
            // Exact equality: a refused frame must not move the best score even slightly.
            EXPECT_EQ(mgr.m.GetBestScore(), best) << c.what;
            EXPECT_NE(s[0].time_stamp, static_cast<int64_t>(t)) << c.what;
        }
    }
}

// Slot 0 holds the best image, 1 the turn, 2 the mouth and 3 the eye sample, each filled only by
// frames pushed under the matching stage name.
TEST(LivenessDataMgrSamples, StageSlots) {
    Mgr mgr;
    mgr.m.set_stage_name("eye");
    FrameResult v = Values();
    v.clarity = 0.5f;
    ASSERT_TRUE(mgr.push(Spec(0.2f, 0.2f, 0.1f), v, 1000));
    // A new best (higher clarity, eyes closed) is not also the eye sample.
    v.clarity = 0.9f;
    // Higher clarity makes this frame the new best, yet slot 3 stays unnamed: a frame taken as the
    // best image is not used for the eye sample as well.
    ASSERT_TRUE(mgr.push(Spec(0.2f, 0.2f, 0.1f), v, 1033));
    std::vector<ImageFrameData> s = mgr.m.GetImageSample();
    EXPECT_EQ(s[0].time_stamp, 1033);
    EXPECT_EQ(s[3].stage_name, "");
    // The next closed-eye frame fills the eye slot.
    v.clarity = 0.8f;
    // Lower clarity than the best, so the best image stays at 1033, and the closed eyes make this
    // frame the eye sample.
    ASSERT_TRUE(mgr.push(Spec(0.2f, 0.2f, 0.1f), v, 1066));
    s = mgr.m.GetImageSample();
    EXPECT_EQ(s[3].stage_name, "eye");
    EXPECT_EQ(s[3].time_stamp, 1066);

    // In "light" the best score rises while the best image stays.
    mgr.m.set_stage_name("light");
    const float before = mgr.m.GetBestScore();
    v.clarity = 1.0f;
    ASSERT_TRUE(mgr.push(Spec(0.9f, 0.9f, 0.1f), v, 1100));
    EXPECT_GT(mgr.m.GetBestScore(), before);
    EXPECT_EQ(mgr.m.GetImageSample()[0].time_stamp, 1033);
    // new_best() reports the higher score even though the image was not replaced.
    EXPECT_TRUE(mgr.m.new_best());

    // Turns: yaw 40 and -40 give the same turn score, so -40 does not replace 40.
    mgr.m.set_stage_name("left");
    v.clarity = 0.5f;
    v.yaw = 40;
    // Yaw 40 fills slot 1 at 1133; the -40 frame at 1166 has an equal turn score, and an equal
    // score does not replace it.
    ASSERT_TRUE(mgr.push(Spec(0.9f, 0.9f, 0.1f), v, 1133));
    v.yaw = -40;
    ASSERT_TRUE(mgr.push(Spec(0.9f, 0.9f, 0.1f), v, 1166));
    s = mgr.m.GetImageSample();
    EXPECT_EQ(s[1].stage_name, "left");
    EXPECT_EQ(s[1].time_stamp, 1133);
    v.yaw = 55; // |yaw| of 50 or more never becomes the turn sample
    ASSERT_TRUE(mgr.push(Spec(0.9f, 0.9f, 0.1f), v, 1200));
    EXPECT_EQ(mgr.m.GetImageSample()[1].time_stamp, 1133);
}

// Prepare frames are queued, and at read time an empty stage slot takes a queued prepare frame;
// slots 1 and 2 get their own samples here, and slot 3, with no eye stage pushed, receives the
// queued frame stamped 1100 rather than the first frame at 1000.
TEST(LivenessDataMgrSamples, PrepareQueueFillsEmptySlots) {
    Mgr mgr;
    mgr.m.set_stage_name("prepare");
    FrameResult v = Values();
    ASSERT_TRUE(mgr.push(Spec(0.9f, 0.9f, 0.1f), v, 1000));
    // Pushes at 1100, 1200 and 1300, all identical to the first frame.
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(mgr.push(Spec(0.9f, 0.9f, 0.1f), v, 1000 + 100 * i));
    // turn and mouth samples
    v.clarity = 0.5f;
    mgr.m.set_stage_name("left");
    v.yaw = 30;
    // Yaw 30 under "left" fills slot 1; the mouth frame painted at 0.8 under "mouth" fills slot 2.
    ASSERT_TRUE(mgr.push(Spec(0.9f, 0.9f, 0.1f), v, 2000));
    v.yaw = 0;
    mgr.m.set_stage_name("mouth");
    ASSERT_TRUE(mgr.push(Spec(0.9f, 0.9f, 0.8f), v, 2100));
    const std::vector<ImageFrameData> a = mgr.m.GetImageSample();
    const std::vector<ImageFrameData> b = mgr.m.GetImageSample();
    ASSERT_EQ(a.size(), 6u);
    EXPECT_EQ(a[1].time_stamp, 2000);
    EXPECT_EQ(a[2].time_stamp, 2100);
    EXPECT_EQ(a[3].time_stamp, 1100); // the oldest queued frame
    EXPECT_EQ(a[3].stage_name, "prepare");
    // Reading twice returns the same times, so filling slot 3 from the queue does not change what
    // the next read returns.
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].time_stamp, b[i].time_stamp) << i;
}

// GetFrameDiff returns four entries; the last one is computed for the current stage frame against
// a window of earlier frames.
TEST(LivenessDataMgrDiff, EntriesAndWindow) {
    Mgr mgr;
    mgr.m.set_stage_name("prepare");
    // Frames that differ only in B and R: every score stays equal.
    auto frame = [](int level) {
        return livenesskit::Paint([&] {
            FaceSpec s = Spec(0.2f, 0.2f, 0.1f);
            s.tint_b = s.tint_r = level;
            s.background = cv::Scalar(level, 90, level);
            return s;
        }());
    };
    const cv::Rect box = FaceSpec().box;
    FrameResult v = Values();
    // Four prepare frames at levels 10, 20, 30 and 40 and times 1033, 1066, 1099 and 1132.
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(mgr.push(frame(10 * i), box, v, 1000 + 33 * i));
    mgr.m.set_stage_name("eye");
    // The eye-stage frame repeats level 20, the level of the oldest frame still in the window.
    ASSERT_TRUE(mgr.push(frame(20), box, v, 1200));
    std::vector<ImageFrameData> d = mgr.m.GetFrameDiff();
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[3].stage_name, "eye");
    // Entries are 128x128 whatever the frame size.
    ASSERT_EQ(d[3].image.size(), cv::Size(128, 128));
    // The window holds frames 2, 3, 4 and the current one: against frame 2 (level 20) nothing differs.
    EXPECT_EQ(cv::countNonZero(d[3].image.reshape(1)), 0);

    // A fresh manager with only two level-10 frames before the eye frame, so the window starts at
    // level 10 and the eye frame at level 20 does differ.
    Mgr second;
    second.m.set_stage_name("prepare");
    ASSERT_TRUE(second.push(frame(10), box, v, 1000));
    ASSERT_TRUE(second.push(frame(10), box, v, 1033));
    second.m.set_stage_name("eye");
    ASSERT_TRUE(second.push(frame(20), box, v, 1066));
    d = second.m.GetFrameDiff();
    EXPECT_EQ(d[3].stage_name, "eye");
    const cv::Vec3b px = d[3].image.at<cv::Vec3b>(64, 64);
    // Green is 90 in both, so 0; blue and red give 246, matching a per-channel difference of 10 -
    // 20 taken modulo 256, the same wrap CalcFrameDiff shows below with 1 - 3 giving 254.
    EXPECT_EQ(px, cv::Vec3b(246, 0, 246));
    // Face and background were tinted to the same level, so every byte is either 246 or 0.
    EXPECT_EQ(cv::countNonZero((d[3].image.reshape(1) != 246) & (d[3].image.reshape(1) != 0)), 0);
    // The three entries with no frame keep their empty defaults: no stage, -1 for time, light and
    // extra value, and an all-black image.
    for (int i : {0, 1, 2}) {
        EXPECT_EQ(d[static_cast<size_t>(i)].stage_name, "");
        EXPECT_EQ(d[static_cast<size_t>(i)].time_stamp, -1);
        EXPECT_EQ(d[static_cast<size_t>(i)].light_r, -1);
        EXPECT_EQ(d[static_cast<size_t>(i)].extra_value, -1.0f);
        EXPECT_EQ(cv::countNonZero(d[static_cast<size_t>(i)].image.reshape(1)), 0);
    }
    second.m.set_stage_name("facemove");
    // Under "facemove" UpdateFrameDiff reports -1 instead of producing an entry.
    EXPECT_EQ(second.m.UpdateFrameDiff(), -1);
}

// Turn stages share entries 0 and 1: a "headshake" frame takes an entry only while it holds no
// frame from an explicit "left" or "right" stage, and a later headshake frame does not overwrite
// those.
TEST(LivenessDataMgrDiff, HeadshakeEntries) {
    Mgr mgr;
    mgr.m.set_stage_name("prepare");
    FrameResult v = Values();
    v.clarity = 0.5f;
    double t = 1000;
    ASSERT_TRUE(mgr.push(Spec(0.9f, 0.9f, 0.1f), v, t));
    auto turn = [&](const char* stage, float yaw) {
        mgr.m.set_stage_name(stage);
        v.yaw = yaw;
        FaceSpec s = Spec(0.9f, 0.9f, 0.1f);
        // tint_b follows yaw (120 at 20 degrees), so each turn frame paints differently and a
        // replaced entry shows in its image.
        s.tint_b = static_cast<int>(yaw) + 100;
        ASSERT_TRUE(mgr.push(s, v, t += 33));
    };
    turn("headshake", 20);
    std::vector<ImageFrameData> d = mgr.m.GetFrameDiff();
    EXPECT_EQ(d[0].stage_name, "headshake");
    EXPECT_EQ(d[1].stage_name, "");
    turn("left", 25);
    turn("headshake", 30);
    d = mgr.m.GetFrameDiff();
    EXPECT_EQ(d[0].stage_name, "left");
    EXPECT_EQ(d[1].stage_name, "headshake");
    turn("right", 35);
    d = mgr.m.GetFrameDiff();
    EXPECT_EQ(d[1].stage_name, "right");
    const cv::Mat before0 = d[0].image.clone(), before1 = d[1].image.clone();
    turn("headshake", 40);
    d = mgr.m.GetFrameDiff();
    EXPECT_EQ(d[0].stage_name, "left");
    EXPECT_EQ(d[1].stage_name, "right");
    // The headshake frame at 40 degrees leaves entry 1's image byte for byte as the right-turn
    // frame made it.
    EXPECT_EQ(cv::countNonZero(d[1].image.reshape(1) != before1.reshape(1)), 0);
}

// A stage frame that fills no sample still gets a difference entry on the spot; the second half
// checks CalcFrameDiff's size rules.
TEST(LivenessDataMgrDiff, OnTheSpotAndSizes) {
    Mgr mgr;
    mgr.m.set_stage_name("prepare");
    FrameResult v = Values();
    FaceSpec s = Spec(0.9f, 0.9f, 0.1f);
    ASSERT_TRUE(mgr.push(s, v, 1000));
    mgr.m.set_stage_name("eye");
    s.tint_b = 200;
    // tint_b 200 differs from the prepare frame's default, so the entry must hold nonzero pixels.
    ASSERT_TRUE(mgr.push(s, v, 1033)); // open eyes: no eye sample
    std::vector<ImageFrameData> d = mgr.m.GetFrameDiff();
    EXPECT_EQ(d[3].stage_name, "eye");
    EXPECT_GT(cv::countNonZero(d[3].image.reshape(1)), 0);

    cv::Mat a(80, 100, CV_8UC3, cv::Scalar(1, 2, 3)), b(50, 50, CV_8UC3, cv::Scalar(3, 2, 1));
    // Inputs of different sizes give an all-zero image of the first input's size (100 wide, 80
    // high) rather than an error.
    cv::Mat diff = CoreDataMgr::CalcFrameDiff(a, b);
    EXPECT_EQ(diff.size(), cv::Size(100, 80));
    EXPECT_EQ(cv::countNonZero(diff.reshape(1)), 0);
    diff = CoreDataMgr::CalcFrameDiff(a, cv::Mat(80, 100, CV_8UC3, cv::Scalar(3, 2, 1)));
    // Same-size inputs give a 128x128 result; per channel, 1 - 3 wraps to 254, 2 - 2 is 0 and 3 -
    // 1 is 2.
    EXPECT_EQ(diff.size(), cv::Size(128, 128));
    EXPECT_EQ(diff.at<cv::Vec3b>(5, 5), cv::Vec3b(254, 0, 2));
}

// CheckFaceCoherence compares the current face's tint feature with the one it keeps, and
// GetFaceDiff returns the similarity: about 1 for an unchanged face, below the 0.9 threshold once
// blue and red tints change.
TEST(LivenessDataMgrCoherence, TintFeature) {
    Mgr mgr;
    mgr.m.set_stage_name("prepare");
    FrameResult v = Values();
    FaceSpec same = Spec(0.9f, 0.9f, 0.1f);
    ASSERT_TRUE(mgr.push(same, v, 1000));
    // Checking prints, so the call is made inside captureStdout.
    test_support::captureStdout([&] { EXPECT_TRUE(mgr.m.CheckFaceCoherence(0.9f)); });
    EXPECT_NEAR(mgr.m.GetFaceDiff(), 1.0f, 1e-3);

    FaceSpec swapped = same;
    std::swap(swapped.tint_b, swapped.tint_r);
    // The face keeps its openings but its blue and red tints become 40 and 220.
    swapped.tint_b = 40;
    swapped.tint_r = 220;
    ASSERT_TRUE(mgr.push(swapped, v, 1033));
    bool ok = true;
    test_support::captureStdout([&] { ok = mgr.m.CheckFaceCoherence(0.9f); });
    EXPECT_FALSE(ok);
    // low is kept to show that later gated frames leave the stored similarity as it was.
    const float low = mgr.m.GetFaceDiff();
    EXPECT_LT(low, 0.9f);

    struct Case {
        const char* what;
        float FrameResult::*field;
        float value;
    };
    const Case gates[] = {{"yaw 50", &FrameResult::yaw, 50},
                          {"low clarity", &FrameResult::clarity, 0.3f},
                          {"occluded", &FrameResult::occlusion_score, 0.6f}};
    double t = 1066;
    // Each gated frame (yaw 50, clarity 0.3 or occlusion 0.6) is skipped by the check: it passes
    // and the stored similarity stays exactly low.
    for (const Case& c : gates) {
        FrameResult w = Values();
        w.*c.field = c.value;
        ASSERT_TRUE(mgr.push(swapped, w, t += 33));
        test_support::captureStdout([&] { ok = mgr.m.CheckFaceCoherence(0.9f); });
        EXPECT_TRUE(ok) << c.what;
        EXPECT_EQ(mgr.m.GetFaceDiff(), low) << c.what;
    }
    // A face box outside the frame: no feature, no judgement.
    ASSERT_TRUE(mgr.push(livenesskit::Paint(swapped), cv::Rect(900, 900, 100, 100), v, t += 33));
    test_support::captureStdout([&] { ok = mgr.m.CheckFaceCoherence(0.9f); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(mgr.m.GetFaceDiff(), low);

    const cv::Mat a = livenesskit::Paint(same), b = livenesskit::Paint(swapped);
    float sim = 0;
    test_support::captureStdout([&] { sim = mgr.m.GetFaceSimilarity(a, a, same.box, same.box); });
    EXPECT_NEAR(sim, 1.0f, 1e-3);
    // A box of zero height yields 0 rather than a comparison.
    test_support::captureStdout([&] { sim = mgr.m.GetFaceSimilarity(a, b, same.box, cv::Rect(10, 10, 50, 0)); });
    EXPECT_EQ(sim, 0.0f);
    // Mask 55 with no face model: the face network is off, so similarity is 0 even for identical
    // images.
    Mgr noface(55, false);
    test_support::captureStdout([&] { sim = noface.m.GetFaceSimilarity(a, a, same.box, same.box); });
    EXPECT_EQ(sim, 0.0f);
}

namespace {

// Runs a load with its output captured; the exception it raised, if any.
bool LoadRaises(CoreDataMgr& m, const ModelMap& models, int ops, cv::Exception& raised) {
    // Returns whether a cv::Exception escaped the load and copies it into raised; any other
    // exception type is not caught here.
    bool threw = false;
    test_support::captureStdout([&] {
        try {
            m.LoadModelFromMem(models, ops);
        } catch (const cv::Exception& e) {
            raised = e;
            threw = true;
        }
    });
    return threw;
}

} // namespace

// Loading checks each network and raises a cv::Exception with code -215, OpenCV's
// assertion-failure code, naming the check "err >0"; the location recorded in the exception
// differs per network.
TEST(LivenessDataMgrLoad, MissingModels) {
    ModelMap models = Models(true);
    ModelMap no_mouth = models;
    // Without mouth the load fails whatever the mask; without face it fails only when bit 64 asks
    // for that network.
    no_mouth.erase("mouth");
    ModelMap no_face = models;
    no_face.erase("face");
    // Eye and mouth scores are read as two values: a one-value network cannot serve.
    ModelMap one_value_eye = models;
    one_value_eye["eye"].data = livenesskit::ConstantModel({0.5f});
    ModelMap one_value_mouth = models;
    one_value_mouth["mouth"].data = livenesskit::ConstantModel({0.5f});
    struct Case {
        const char* what;
        const ModelMap* models;
        int ops;
        int line; // 0: loads
    };
    const Case cases[] = {
        {"without mouth", &no_mouth, 119, 45},           {"without face, bit 64 clear", &no_face, 55, 0},
        {"without face, bit 64 set", &no_face, 119, 52}, {"one-value eye", &one_value_eye, 119, 39},
        {"one-value mouth", &one_value_mouth, 55, 45},   {"everything", &models, 119, 0}};
    for (const Case& c : cases) {
        CoreDataMgr m;
        cv::Exception e;
        const bool threw = LoadRaises(m, *c.models, c.ops, e);
        // The line field doubles as the expectation: 0 means the load must succeed.
        EXPECT_EQ(threw, c.line != 0) << c.what;
        if (threw) {
            EXPECT_EQ(e.code, -215) << c.what;
            EXPECT_EQ(e.err, "err >0") << c.what;
            EXPECT_EQ(e.file, "../src/CoreDataMgr") << c.what;
            EXPECT_EQ(e.line, c.line) << c.what;
            // A failed load leaves the face network off.
            EXPECT_FALSE(m.face_net_on()) << c.what;
        } else {
            // After a successful load the face network is on exactly when bit 64 of the mask is
            // set: on for 119, off for 55.
            EXPECT_EQ(m.face_net_on(), (c.ops & 64) != 0) << c.what;
        }
    }
    // "eye" loaded before the failure stays loaded.
    CoreDataMgr m;
    cv::Exception e;
    // Loading stops at the missing mouth, but the eye model loaded before the failure stays
    // usable.
    ASSERT_TRUE(LoadRaises(m, no_mouth, 119, e));
    bool ok = false;
    test_support::captureStdout([&] {
        // Empty landmarks and zero trailing values are accepted; the eye openings are still
        // measured to within 0.01.
        ok = m.pushData(livenesskit::Paint(Spec(0.9f, 0.3f, 0.5f)), FaceSpec().box, {}, Values(), 1000, 0, 0, 0, 0,
                        true);
    });
    ASSERT_TRUE(ok);
    EXPECT_NEAR(m.GetFrameResult().eye_opening_1, 0.9f, 0.01f);
    EXPECT_NEAR(m.GetFrameResult().eye_opening_2, 0.3f, 0.01f);

    // Clearing bit 64 turns the face network off; setting it again does not turn it on.
    Mgr mgr;
    ASSERT_TRUE(mgr.m.face_net_on());
    LivenessConfig config;
    // attack_op carries the same mask as the load; 55 clears bit 64.
    config.attack_op = 55;
    mgr.m.SetConfig(config);
    EXPECT_FALSE(mgr.m.face_net_on());
    config.attack_op = 119;
    mgr.m.SetConfig(config);
    EXPECT_FALSE(mgr.m.face_net_on());
}

// Boxes and frames of every kind through pushData, the opening crops and GetFaceSimilarity.
TEST(LivenessDataMgrRobust, BoxesAndFrames) {
    // Every pairing of stage and box must neither throw nor be refused; the boxes cover partly and
    // wholly outside placements, zero and negative sizes and the single corner pixel.
    Mgr mgr;
    const cv::Mat frame = livenesskit::Paint(FaceSpec());
    const cv::Rect boxes[] = {{600, 400, 100, 100}, {-50, -50, 120, 120}, {-500, -500, 100, 100}, {700, 10, 50, 50},
                              {10, 10, 0, 0},       {10, 10, 0, 50},      {10, 10, 50, 0},        {-10, 470, 30, 30},
                              {630, 470, 200, 200}, {0, 0, 640, 480},     {10, 10, -20, -20},     {639, 479, 1, 1}};
    const char* stages[] = {"prepare", "eye", "mouth", "left", "facemove", "headshake"};
    double t = 1000;
    for (const char* stage : stages) {
        mgr.m.set_stage_name(stage);
        for (const cv::Rect& box : boxes) {
            FrameResult v = Values();
            // Stages starting with 'l' or 'h' ("left", "headshake") get yaw 30 so their turn paths
            // run too.
            v.yaw = stage[0] == 'l' || stage[0] == 'h' ? 30.0f : 0.0f;
            // Nested in EXPECT_NO_THROW so an exception is reported per box instead of ending the
            // test.
            EXPECT_NO_THROW(EXPECT_TRUE(mgr.push(frame, box, v, t += 33))) << box;
            float sim = 0;
            EXPECT_NO_THROW(test_support::captureStdout([&] { sim = mgr.m.GetFaceSimilarity(frame, frame, box, box); }))
                << box;
            std::vector<ImageFrameData> d;
            EXPECT_NO_THROW(d = mgr.m.GetFrameDiff()) << box;
            EXPECT_NO_THROW(mgr.m.GetImageSample()) << box;
        }
    }
    // Frames pushData refuses: empty, four-channel, single-channel and float; push returns false
    // for each.
    const cv::Mat refused[] = {cv::Mat(), cv::Mat(480, 640, CV_8UC4, cv::Scalar::all(9)),
                               cv::Mat(480, 640, CV_8UC1, cv::Scalar(9)), cv::Mat(480, 640, CV_32FC3)};
    // The manager's time stamp must not advance on a refused frame.
    const double before = mgr.m.GetTimeStamp();
    for (const cv::Mat& f : refused) {
        EXPECT_FALSE(mgr.push(f, FaceSpec().box, Values(), t += 33));
        EXPECT_EQ(mgr.m.GetTimeStamp(), before);
    }
    const cv::Mat b = frame;
    float sim = 0;
    // The same refused images given to GetFaceSimilarity must return 0 without throwing.
    for (const cv::Mat& f : refused) {
        EXPECT_NO_THROW(
            test_support::captureStdout([&] { sim = mgr.m.GetFaceSimilarity(f, b, FaceSpec().box, FaceSpec().box); }));
        EXPECT_EQ(sim, 0.0f);
    }
}

TEST(LivenessDataMgrReset, KeepsWhatItShould) {
    Mgr mgr;
    mgr.m.set_stage_name("prepare");
    ASSERT_TRUE(mgr.push(Spec(0.9f, 0.9f, 0.1f), Values(), 1000));
    ASSERT_TRUE(mgr.push(Spec(0.9f, 0.9f, 0.1f), Values(), 1100));
    // Reset clears per-attempt state but keeps the loaded models, so the face network stays on and
    // four difference entries are rebuilt.
    mgr.m.Reset();
    EXPECT_TRUE(mgr.m.GetImageSample().empty());
    EXPECT_EQ(mgr.m.GetBestScore(), 0.0f);
    EXPECT_EQ(mgr.m.GetFaceDiff(), -1.0f);
    EXPECT_EQ(mgr.m.GetMouthMotionScore(), -1.0f);
    EXPECT_EQ(mgr.m.stage_name(), "");
    EXPECT_TRUE(mgr.m.face_net_on());
    EXPECT_EQ(mgr.m.GetDiffImgs().size(), 4u); // re-initialised from the cleared record
    // time stamp -1: the manager's clock for time, -1 in the records
    mgr.m.Reset();
    // Time stamp -1 makes the manager use its own clock: GetTimeStamp becomes positive while the
    // stored sample keeps -1.
    ASSERT_TRUE(mgr.push(Spec(0.9f, 0.9f, 0.1f), Values(), -1.0));
    EXPECT_GT(mgr.m.GetTimeStamp(), 0.0);
    EXPECT_EQ(mgr.m.GetImageSample()[0].time_stamp, -1);
    mgr.m.set_stage_name("eye");
    ASSERT_TRUE(mgr.push(Spec(0.2f, 0.2f, 0.1f), Values(), -1.0));
    // Under "eye" with such time stamps UpdateFrameDiff reports -4.
    EXPECT_EQ(mgr.m.UpdateFrameDiff(), -4);
}
