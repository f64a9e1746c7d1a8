/*
 * Drives the rule detectors with synthetic frames built by Rows. Each test feeds samples through
 * Update and then asks an Is query about the current frame. Query results are 0 or 1 for the rule
 * itself, or another number when a frame check refuses first. Tests that loop over kOffsets must
 * give the same answers with every time shifted by a large amount.
 */
#include <gtest/gtest.h>

#include "liveness/RuleDetectors.h"
#include "liveness_testkit/values.h"

using namespace qmActLiveness;

namespace {

// Plain frame rows for the rule detectors (640x480 frame, 200x200 box in the middle).
struct Rows {
    // Uses the facade defaults, so min_face is 200, max_face 400, yaw_thres 25, occ_thres 0.5 and
    // clarity_thres 0.6 in every case below.
    LivenessConfig config = FacadeDefaultConfig();
    double offset = 0.0; // added to every time
    // Builds a frame that passes every check: frontal pose, eyes at 0.9, mouth at 0.1, clarity
    // 0.9, and a 200 by 200 box at (220,140) in a 640 by 480 image. The caller then changes only
    // what a case needs.
    FrameView view(double t, float yaw = 0, float pitch = 0) const {
        FrameView f;
        f.time = t + offset;
        f.values = FrameResult(livenesskit::GateDefaults());
        f.values.yaw = yaw;
        f.values.pitch = pitch;
        f.values.eye_opening_1 = f.values.eye_opening_2 = 0.9f;
        f.values.mouth_opening = 0.1f;
        f.face = cv::Rect(220, 140, 200, 200);
        f.image_size = cv::Size(640, 480);
        f.best_clarity = 0.9f;
        // The frame keeps a pointer into this Rows, so Rows must outlive every frame it returns.
        f.config = &config;
        f.landmarks = livenesskit::DefaultLandmarks();
        return f;
    }
};

const double kOffsets[] = {0.0, 1.7e9};

} // namespace

TEST(LivenessRulesHead, TurnsShakeNod) {
    for (double offset : kOffsets) {
        Rows rows;
        rows.offset = offset;
        struct Case {
            const char* what;
            std::vector<float> yaws;
            int left, right, shake;
        };
        // Each case lists the yaw samples and the expected left, right and shake answers. 0 5 14
        // 30 counts as a left turn, but 0 5 30 does not and gives shake 21. A start at 16 gives 0
        // everywhere. The negative rows mirror this to the right, and 0 20 -20 is a shake.
        const Case cases[] = {
            {"0 5 14 30", {0, 5, 14, 30}, 1, 0, 21}, {"0 5 30", {0, 5, 30}, 0, 0, 21},
            {"16 20 30", {16, 20, 30}, 0, 0, 0},     {"0 -5 -14 -30", {0, -5, -14, -30}, 0, 1, 22},
            {"0 20 -20", {0, 20, -20}, 0, 0, 1},     {"0 20", {0, 20}, 0, 0, 21},
            {"0 -20", {0, -20}, 0, 0, 22},           {"20 0", {20, 0}, 0, 0, 0},
            {"one sample", {30}, 0, 0, 0},
        };
        for (const Case& c : cases) {
            HeadMotionDetector d;
            double t = 1.0;
            // t starts at 1.0 and is incremented before use, so samples fall at 1.1, 1.2 and so
            // on. now reuses the last time and yaw.
            for (float y : c.yaws) d.Update(rows.view(t += 0.1, y));
            const FrameView now = rows.view(t, c.yaws.back());
            EXPECT_EQ(d.IsHeadYawLeft(now), c.left) << c.what;
            EXPECT_EQ(d.IsHeadYawRight(now), c.right) << c.what;
            EXPECT_EQ(d.IsHeadShake(now), c.shake) << c.what;
            // a box wider than max_face + 10: 3 in every turn, shake and nod test
            FrameView wide = now;
            // 411 is above max_face 400 plus 10, so every query answers 3 whatever the sample
            // history holds.
            wide.face = cv::Rect(100, 20, 411, 411);
            EXPECT_EQ(d.IsHeadYawLeft(wide), 3) << c.what;
            EXPECT_EQ(d.IsHeadShake(wide), 3) << c.what;
            EXPECT_EQ(d.IsHeadNod(wide), 3) << c.what;
            FrameView edge = now;
            // With x at 5 the box sits against the left edge, and the right-turn query answers 8.
            edge.face.x = 5;
            EXPECT_EQ(d.IsHeadYawRight(edge), 8) << c.what;
        }
        struct Nod {
            const char* what;
            std::vector<float> pitches;
            int nod;
        };
        // A pitch swing to one side and then past the start to the other gives 1. A two-sample
        // swing that stays at its end gives 23 or 24, depending on its direction. A range of 5
        // gives 0.
        const Nod nods[] = {
            {"down up back", {0, -10, 10, -2}, 1},
            {"up down back", {0, 10, -10, 2}, 1},
            {"low then high, still high", {-10, 10}, 23},
            {"high then low, still low", {10, -10}, 24},
            {"small range", {0, 5, 0}, 0},
        };
        for (const Nod& n : nods) {
            HeadMotionDetector d;
            double t = 1.0;
            for (float p : n.pitches) d.Update(rows.view(t += 0.1, 0, p));
            EXPECT_EQ(d.IsHeadNod(rows.view(t)), n.nod) << n.what;
        }
    }
}

TEST(LivenessRulesHead, PitchMarkersRiseAndYield) {
    Rows rows;
    HeadMotionDetector d;
    // The samples 5, 5 and 25 make a rise of 20, so rise answers 1 and yield answers 0.
    d.Update(rows.view(0.9, 0, 5));
    d.Update(rows.view(1.0, 0, 5));
    d.Update(rows.view(1.1, 0, 25));
    EXPECT_EQ(d.IsHeadRiseUp(rows.view(1.1)), 1);
    EXPECT_EQ(d.IsHeadYieldDown(rows.view(1.1)), 0);
    // |yaw| 45 marks the sample -99: a newest -99 fails nod, rise and yield
    d.Update(rows.view(1.2, 45, 20));
    // The queries also use yaw 45, matching the newest sample.
    EXPECT_EQ(d.IsHeadRiseUp(rows.view(1.2, 45)), 0);
    EXPECT_EQ(d.IsHeadNod(rows.view(1.2, 45)), 0);
    HeadMotionDetector down;
    down.Update(rows.view(0.9, 0, -5));
    down.Update(rows.view(1.0, 0, -5));
    down.Update(rows.view(1.1, 0, -25));
    EXPECT_EQ(down.IsHeadYieldDown(rows.view(1.1)), 1);
    // wide box: rise and yield have no gates, they answer 0 or 1 only
    FrameView wide = rows.view(1.1);
    wide.face = cv::Rect(0, 0, 600, 470);
    EXPECT_EQ(down.IsHeadYieldDown(wide), 1);
    // a box 400 wide marks pitch -99 too
    HeadMotionDetector big;
    FrameView f = rows.view(1.0, 0, 20);
    // The same frame is both fed and queried, so the marked sample is the newest one.
    f.face.width = 400;
    big.Update(rows.view(0.8, 0, 5));
    big.Update(rows.view(0.9, 0, 5));
    big.Update(f);
    EXPECT_EQ(big.IsHeadRiseUp(f), 0);
    // constant time stamps: the sample list stays bounded
    HeadMotionDetector flat;
    // All 5000 samples share one time stamp, so time alone cannot drop old samples. kMaxSamples
    // must still cap the list.
    for (int i = 0; i < 5000; ++i) flat.Update(rows.view(1.0, 1, 1));
    EXPECT_LE(flat.size(), HeadMotionDetector::kMaxSamples);
}

TEST(LivenessRulesZoom, FaceMoved) {
    Rows rows;
    // Centres a square box of the given side on (320,240), so only the size varies between frames.
    // For an odd side the integer halving shifts it left by a half pixel: 351 gives x 145.
    auto sized = [&](double t, int side) {
        FrameView f = rows.view(t);
        f.face = cv::Rect(320 - side / 2, 240 - side / 2, side, side);
        return f;
    };
    FaceZoomDetector d;
    FrameView wide = sized(1.0, 351);
    wide.face = cv::Rect(100, 60, 351, 351);
    // Even with no samples, this 351 box at (100,60) makes the query answer 3.
    EXPECT_EQ(d.IsFaceMoved(wide), 3);
    // sizes 300 then 200: s_min < 0.7 s_max, but fewer than a third evaluated
    for (int i = 0; i < 5; ++i) d.Update(sized(1.0 + 0.1 * i, 300));
    d.Update(sized(1.5, 200));
    EXPECT_EQ(d.IsFaceMoved(sized(1.5, 200)), 0); // share 1/6
    d.Update(sized(1.6, 200));
    EXPECT_EQ(d.IsFaceMoved(sized(1.6, 200)), 0); // 2/7
    d.Update(sized(1.7, 200));
    EXPECT_EQ(d.IsFaceMoved(sized(1.7, 200)), 1); // 3/8
    d.Update(sized(1.8, 150));
    EXPECT_EQ(d.IsFaceMoved(sized(1.8, 150)), 2); // newest under min_face
    FrameView turned = sized(1.8, 200);
    // Yaw 30 exceeds yaw_thres 25 and gives 4. An occlusion score of 0.6 exceeds occ_thres 0.5 and
    // gives 10.
    turned.values.yaw = 30;
    EXPECT_EQ(d.IsFaceMoved(turned), 4);
    FrameView occluded = sized(1.8, 200);
    occluded.values.occlusion_score = 0.6f;
    EXPECT_EQ(d.IsFaceMoved(occluded), 10);
    // a blurred frame empties the detector
    FrameView blurred = sized(1.9, 200);
    // A clarity of 0.2 is below clarity_thres 0.6.
    blurred.values.clarity = 0.2f;
    d.Update(blurred);
    EXPECT_EQ(d.size(), 0u);
}

TEST(LivenessRulesEyeMouthTalk, Tables) {
    for (double offset : kOffsets) {
        Rows rows;
        rows.offset = offset;
        struct Eye {
            const char* what;
            std::vector<std::pair<float, float>> e;
            int result;
        };
        // Each pair is eye_opening_1 and eye_opening_2 for one frame. Open, closed, open is a
        // blink, but a closed first frame is not. A closed frame needs e1 above 0. A newest -1
        // reports 10, while a newest -2 reports 0.
        const Eye eyes[] = {
            {"blink", {{0.9f, 0.9f}, {0.1f, 0.2f}, {0.9f, 0.8f}}, 1},
            {"closed first", {{0.1f, 0.2f}, {0.9f, 0.9f}}, 0},
            {"closed needs e1 > 0", {{0.9f, 0.9f}, {0.0f, 0.1f}, {0.9f, 0.9f}}, 0},
            {"newest occluded", {{0.9f, 0.9f}, {-1, -1}}, 10},
            {"only sample occluded", {{-1, -1}}, 10},
            {"newest turned", {{0.9f, 0.9f}, {-2, -2}}, 0},
        };
        for (const Eye& c : eyes) {
            EyeBlinkDetector d;
            double t = 1.0;
            FrameView f;
            for (auto e : c.e) {
                f = rows.view(t += 0.1);
                f.values.eye_opening_1 = e.first;
                f.values.eye_opening_2 = e.second;
                d.Update(f);
            }
            // f still holds the last frame fed, so the query is about the newest sample.
            EXPECT_EQ(d.IsEyeBlinked2(f), c.result) << c.what;
        }
        struct Mouth {
            const char* what;
            std::vector<float> m;
            int mouth, talk;
        };
        // Each case gives the expected mouth-open and talk answers. 0.2 0.8 0.9 opens the mouth,
        // but 0.2 0.9 and 0.2 0.5 0.9 do not. 0.001 0.02 is talking, while smaller values are not.
        // A newest -1 gives 10 to both detectors, and a newest -2 gives 10 only to talk.
        const Mouth mouths[] = {
            {"0.2 0.8 0.9", {0.2f, 0.8f, 0.9f}, 1, 0}, {"0.2 0.9", {0.2f, 0.9f}, 0, 0},
            {"0.2 0.5 0.9", {0.2f, 0.5f, 0.9f}, 0, 0}, {"0.9 0.9", {0.9f, 0.9f}, 0, 0},
            {"0.001 0.02", {0.001f, 0.02f}, 0, 1},     {"tiny", {0.0005f, 0.001f, 0.002f}, 0, 0},
            {"newest -1", {0.2f, -1}, 10, 10},         {"newest -2", {0.2f, -2}, 0, 10},
        };
        for (const Mouth& c : mouths) {
            MouthOpenDetector d;
            TalkDetector talk;
            double t = 1.0;
            FrameView f;
            for (float m : c.m) {
                f = rows.view(t += 0.1);
                f.values.mouth_opening = m;
                d.Update(f);
                talk.Update(f);
            }
            EXPECT_EQ(d.IsMouthOpen(f), c.mouth) << c.what;
            EXPECT_EQ(talk.IsTalkingDL(f), c.talk) << c.what;
        }
    }
    Rows rows;
    // gates of the face-value tests: full margins
    EyeBlinkDetector d;
    FrameView f = rows.view(1.0);
    // 150 is below min_face 200 and gives 2. 410 is above max_face 400 and gives 3. x at 20 near
    // the left edge gives 8. None of these needs a sample first.
    f.face = cv::Rect(220, 140, 150, 150);
    EXPECT_EQ(d.IsEyeBlinked2(f), 2);
    f.face = cv::Rect(100, 40, 410, 410);
    EXPECT_EQ(d.IsEyeBlinked2(f), 3);
    f.face = cv::Rect(20, 140, 200, 200);
    EXPECT_EQ(d.IsEyeBlinked2(f), 8);
    // 17 landmarks restart the talk detector on every frame
    TalkDetector talk;
    for (int i = 0; i < 5; ++i) {
        FrameView g = rows.view(1.0 + 0.1 * i);
        g.landmarks.resize(17);
        // The mouth alternates between 0.01 and 0.9, which would otherwise look like movement.
        g.values.mouth_opening = i % 2 ? 0.9f : 0.01f;
        talk.Update(g);
        EXPECT_EQ(talk.IsTalkingDL(g), 0);
    }
    // a blurred frame empties the detectors it is fed to
    EyeBlinkDetector eye;
    eye.Update(rows.view(1.0));
    FrameView blurred = rows.view(1.1);
    blurred.values.clarity = 0.2f;
    eye.Update(blurred);
    // size 0 shows the earlier good sample was dropped along with the blurred one.
    EXPECT_EQ(eye.size(), 0u);
}

TEST(LivenessRulesPrepare, RuleOrderAndLight) {
    for (double offset : kOffsets) {
        Rows rows;
        rows.offset = offset;
        // Receives the out value of each prepared query; no test reads it.
        double unused = 0;
        PrepareDetector p;
        // With samples at 1.0, 1.1 and 1.2, only the third query answers 1.
        p.Update(rows.view(1.0));
        EXPECT_EQ(p.IsFacePrepared(rows.view(1.0), unused), 0);
        p.Update(rows.view(1.1));
        EXPECT_EQ(p.IsFacePrepared(rows.view(1.1), unused), 0);
        p.Update(rows.view(1.2));
        EXPECT_EQ(p.IsFacePrepared(rows.view(1.2), unused), 1);

        struct Case {
            const char* what;
            std::function<void(FrameView&)> change;
            int prepare, light_before, light_after;
        };
        // change is applied to every frame fed to prep and light. passed gets clean frames first
        // and only the changed frame at 1.3. The three numbers are the prepare answer, the light
        // answer with changed history, and the light answer after clean history. One eye alone at
        // 0.2 still passes both.
        const Case cases[] = {
            {"ready", [](FrameView&) {}, 1, 1, 1},
            {"near the edge", [](FrameView& f) { f.face.x = 20; }, 8, 1, 1},
            {"at 1% of the edge", [](FrameView& f) { f.face.x = 3; }, 8, 8, -22},
            {"199 wide", [](FrameView& f) { f.face.width = 199; }, 2, 2, -20},
            {"yaw 25", [](FrameView& f) { f.values.yaw = 25; }, 4, 4, 1},
            {"dark", [](FrameView& f) { f.values.brightness = 0.2f; }, 6, 6, 1},
            {"bright", [](FrameView& f) { f.values.brightness = 0.99f; }, 7, 7, 1},
            {"blurred", [](FrameView& f) { f.values.clarity = 0.5f; }, 25, 25, 1},
            {"occluded", [](FrameView& f) { f.values.occlusion_score = 0.6f; }, 10, 10, 1},
            {"mouth open", [](FrameView& f) { f.values.mouth_opening = 0.8f; }, 13, 13, 1},
            {"eyes closed", [](FrameView& f) { f.values.eye_opening_1 = f.values.eye_opening_2 = 0.2f; }, 14, 14, 1},
            {"one eye open", [](FrameView& f) { f.values.eye_opening_1 = 0.2f; }, 1, 1, 1},
        };
        for (const Case& c : cases) {
            PrepareDetector prep;
            LightDetector light, passed;
            // Frames are fed at 1.0 and 1.2, and the changed frame is queried at 1.3.
            for (double t : {1.0, 1.2}) {
                FrameView f = rows.view(t);
                c.change(f);
                prep.Update(f);
                light.Update(f);
                passed.Update(rows.view(t));
            }
            // The clean history must be prepared before the changed frame arrives, so light_after
            // shows that frame's effect alone.
            ASSERT_EQ(passed.IsLightFacePrepared(rows.view(1.2), unused), 1);
            FrameView now = rows.view(1.3);
            c.change(now);
            passed.Update(now);
            EXPECT_EQ(prep.IsFacePrepared(now, unused), c.prepare) << c.what;
            EXPECT_EQ(light.IsLightFacePrepared(now, unused), c.light_before) << c.what;
            EXPECT_EQ(passed.IsLightFacePrepared(now, unused), c.light_after) << c.what;
        }
        // the light stage uses the light size rule in the prepare test (min_face - 30)
        PrepareDetector lp;
        FrameView small = rows.view(1.0);
        // Alone, 199 gives 2, as in the "199 wide" row. Under the light stage, 199 is above 200
        // minus 30, which is 170.
        small.face.width = 199;
        small.stage_name = "light";
        lp.Update(small);
        // The second sample comes 0.3 later.
        small.time += 0.3;
        lp.Update(small);
        EXPECT_EQ(lp.IsFacePrepared(small, unused), 1);
    }
}
