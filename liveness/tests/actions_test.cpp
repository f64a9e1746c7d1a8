/*
 * Tests the flow helpers and the action detector of the liveness engine. MyFlow's range mapping,
 * push/pop sum and prepare image builder, together with the FlowRegion and RegionInside geometry,
 * are checked directly. The remaining tests drive a CoreDataMgr and an ActionDetector through Rig,
 * which loads an in-memory pack of meter and constant models and takes painted frames with
 * gate-passing values. Tests call stage() before pushing, and config edits take effect only
 * through apply().
 */
#include <cmath>
#include <numeric>

#include <gtest/gtest.h>

#include "liveness/ActionDetector.h"
#include "liveness_testkit/models.h"
#include "liveness_testkit/pack.h"
#include "liveness_testkit/paint.h"
#include "liveness_testkit/values.h"
#include "test_support/support.h"

using namespace qmActLiveness;
using livenesskit::FaceSpec;

namespace {

// A 64x64 two-channel float flow field; fn receives (row, column).
cv::Mat FlowOf(const std::function<cv::Vec2f(int, int)>& fn) {
    cv::Mat f(64, 64, CV_32FC2);
    for (int r = 0; r < 64; ++r) {
        for (int c = 0; c < 64; ++c) f.at<cv::Vec2f>(r, c) = fn(r, c);
    }
    return f;
}

// A data manager and an action detector fed like the stage decision feeds them.
struct Rig {
    explicit Rig(const std::string& opticalflow = "hi", const std::string& prepareflow = "hi") {
        std::vector<std::pair<std::string, std::vector<uint8_t>>> models = {{"eye", livenesskit::MeterModel()},
                                                                            {"mouth", livenesskit::MeterModel()}};
        // "motion" puts the MotionModel in either slot; any kind other than "hi" or "motion" gives
        // the low model.
        auto pick = [](const std::string& kind, bool flow) {
            if (kind == "motion") return livenesskit::MotionModel();
            if (flow) return livenesskit::ConstantModel({0.0f, kind == "hi" ? 2.0f : -2.0f});
            return livenesskit::SoftmaxConstantModel(kind == "hi" ? 0.8f : 0.3f);
        };
        models.push_back({"opticalflow", pick(opticalflow, true)});
        models.push_back({"prepareflow", pick(prepareflow, false)});
        std::vector<uint8_t> bytes = livenesskit::PackBytes(livenesskit::MakePack(models));
        // The pack is serialized and then read back with ModelArchiver before loading.
        ModelMap map = ModelArchiver::deserialize(bytes.data(), bytes.size()).models;
        // Loading prints, so stdout is captured to keep test output quiet.
        test_support::captureStdout([&] {
            m.LoadModelFromMem(map, 55);
            a.LoadModelFromMem(map);
        });
        // The config is applied after loading; tests that edit config call apply() to send it
        // again.
        m.SetConfig(config);
    }
    void stage(const std::string& name) {
        // Reset runs before the renaming so the previous stage's flow times are gone; the flow
        // image survives Reset, as KeepsFlowImageUntilRelease checks.
        a.Reset();
        a.set_stage_name(name);
        m.set_stage_name(name);
    }
    void push(const cv::Mat& frame, const cv::Rect& box, const FrameResult& v, double t_ms) {
        test_support::captureStdout([&] {
            m.pushData(frame, box, livenesskit::DefaultLandmarks(), v, t_ms, 0, 0, 0, 0, true);
            // The branch follows the data manager's stage name: "prepare" frames go through
            // UpdatePrepare and all others through Update.
            if (m.stage_name() == "prepare") {
                a.UpdatePrepare(m);
            } else {
                a.Update(m, m.stage_name());
            }
        });
    }
    void push(const FaceSpec& spec, const FrameResult& v, double t_ms) {
        // Uses the shifted box so the box handed to the engine matches where the face was painted.
        push(livenesskit::Paint(spec), livenesskit::ShiftedBox(spec), v, t_ms);
    }
    template <class F>
    int quiet(F fn) {
        int r = 0;
        test_support::captureStdout([&] { r = fn(); });
        return r;
    }
    void apply() { m.SetConfig(config); }

    LivenessConfig config = FacadeDefaultConfig();
    CoreDataMgr m;
    ActionDetector a;
};

FrameResult FrameValues(float yaw = 0) {
    // Gate-passing values with only the yaw changed.
    FrameResult v(livenesskit::GateDefaults());
    v.yaw = yaw;
    return v;
}

// A textured face moved shift pixels right and down per frame index, so frame i sits i·shift
// pixels off the default box.
FaceSpec Textured(int frame = 0, int shift = 0) {
    FaceSpec s;
    s.texture = true;
    s.frame = frame;
    s.shift_x = shift;
    s.shift_y = shift;
    return s;
}

} // namespace

TEST(LivenessFlowMyFlow, RangeFunctions) {
    // constant x plane: gain 1, offset 0
    cv::Mat s = MyFlow::cv_rangeMaxHistRatio(FlowOf([](int r, int) { return cv::Vec2f(3.0f, -0.1f * r); }), 0.03f);
    ASSERT_EQ(s.type(), CV_8UC2);
    // Row 10 has y −1 and row 60 has y −6. The expected bytes 1 and 6 are their magnitudes, while
    // x 3 stays 3.
    EXPECT_EQ(s.at<cv::Vec2b>(10, 10), cv::Vec2b(3, 1));
    EXPECT_EQ(s.at<cv::Vec2b>(60, 5), cv::Vec2b(3, 6));

    // x spread evenly over [-2, 2]: the middle maps near 128, about 3 % saturate at 255
    s = MyFlow::cv_rangeMaxHistRatio(
        FlowOf([](int r, int c) { return cv::Vec2f(-2.0f + 4.0f * (r * 64 + c) / 4095.0f, 0); }), 0.03f);
    std::vector<cv::Mat> planes;
    cv::split(s, planes);
    // Row 32, column 0 is index 2048, where x ≈ 0.0005, the middle of the range.
    EXPECT_NEAR(planes[0].at<uint8_t>(32, 0), 128, 4);
    const double top = cv::countNonZero(planes[0] == 255) / 4096.0;
    EXPECT_GT(top, 0.015);
    EXPECT_LT(top, 0.05);

    // one bin holds nearly everything: infinite gain, 255 where v and lo are non-zero and of opposite sign
    cv::Mat one = FlowOf([](int r, int c) {
        const int i = r * 64 + c;
        // The first 80 and last 80 of the 4096 pixels (about 2 % each) are outliers around the
        // single value 1.
        const float x = i < 80 ? -1.0f : (i >= 4096 - 80 ? 2.0f : 1.0f);
        return cv::Vec2f(x, c < 32 ? -0.5f : (c == 32 ? 0.0f : 0.5f));
    });
    s = MyFlow::cv_rangeMaxHistRatio(one, 0.03f);
    cv::split(s, planes);
    EXPECT_EQ(planes[0].at<uint8_t>(0, 0), 255);  // x -1
    EXPECT_EQ(planes[0].at<uint8_t>(32, 32), 0);  // x 1
    EXPECT_EQ(planes[0].at<uint8_t>(63, 63), 0);  // x 2
    EXPECT_EQ(planes[1].at<uint8_t>(32, 0), 255); // y -0.5
    EXPECT_EQ(planes[1].at<uint8_t>(32, 32), 0);  // y 0
    EXPECT_EQ(planes[1].at<uint8_t>(32, 40), 0);  // y 0.5

    // the prepare builder: channel 0 zero, |flow x 32|
    MyFlow flow;
    flow.Init(cv::Size(64, 64));
    cv::Mat out;
    const float values[] = {1.0f / 32, -1.0f / 32, 8.0f, -9.0f, 0.0f};
    flow.PushFlow5AndClassifyPrepare(FlowOf([&](int r, int) { return cv::Vec2f(values[r % 5], -values[r % 5]); }),
                                     cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(50)), cv::Mat(), out, 0, 32);
    ASSERT_EQ(out.type(), CV_8UC3);
    // |value·32| gives 1 for both 1/32 and −1/32. For 8 and −9 it gives 256 and 288, which
    // saturate at 255, and 0 gives 0. Channels 1 and 2 agree because y is −x.
    const uint8_t want[] = {1, 1, 255, 255, 0};
    for (int r = 0; r < 5; ++r) EXPECT_EQ(out.at<cv::Vec3b>(r, 7), cv::Vec3b(0, want[r], want[r])) << r;
}

TEST(LivenessFlowMyFlow, SumFollowsPushesAndPops) {
    MyFlow flow;
    flow.Init(cv::Size(64, 64));
    std::vector<cv::Mat> held;
    cv::Mat out;
    for (int i = 0; i < 6; ++i) {
        cv::Mat f = FlowOf([i](int r, int c) { return cv::Vec2f(0.01f * (r + i), -0.02f * (c - i)); });
        flow.PushFlow5AndClassify(f, cv::Mat(), cv::Mat::zeros(64, 64, CV_8UC1), out, 0);
        held.push_back(f);
        // Popping after every odd push drops the oldest flow. The held list runs [0], [1], [1, 2],
        // [2, 3], [2, 3, 4], [3, 4, 5], ending with three flows.
        if (i % 2 == 1) {
            flow.PopFlow();
            held.erase(held.begin());
        }
    }
    cv::Mat sum = cv::Mat::zeros(64, 64, CV_32FC2);
    for (const cv::Mat& f : held) sum += f;
    EXPECT_EQ(flow.GetNumFlow(), held.size());
    EXPECT_LT(cv::norm(flow.sum(), sum, cv::NORM_INF), 1e-5);
    // other sizes are ignored, pops of an empty list too
    flow.PushFlow5AndClassify(cv::Mat::zeros(32, 32, CV_32FC2), cv::Mat(), cv::Mat(), out, 0);
    EXPECT_EQ(flow.GetNumFlow(), held.size());
    flow.Reset();
    EXPECT_TRUE(flow.IsEmpty());
    flow.PopFlow();
    // reshape(1) turns the two-channel sum into one channel, as countNonZero requires.
    EXPECT_EQ(cv::countNonZero(flow.sum().reshape(1)), 0);
    MyFlow unset;
    // Reset without Init leaves the sum empty rather than zeroed.
    unset.Reset();
    EXPECT_TRUE(unset.sum().empty());
}

TEST(LivenessFlowRegion, Geometry) {
    const cv::Size frame(640, 480);
    // For this box the flag chooses the top edge: the box's own y with true and 40 rows higher
    // with false. Both give a 179-pixel square starting 40 columns to the left.
    EXPECT_EQ(FlowRegion({200, 100, 100, 100}, frame, true), cv::Rect(160, 100, 179, 179));
    EXPECT_EQ(FlowRegion({200, 100, 100, 100}, frame, false), cv::Rect(160, 60, 179, 179));
    EXPECT_EQ(FlowRegion({200, 100, 20, 60}, frame, false).size(), cv::Size(107, 107));
    // clipped on the right and bottom, zero on the left and top
    EXPECT_EQ(FlowRegion({600, 440, 100, 100}, frame, false), cv::Rect(560, 400, 79, 79));
    EXPECT_EQ(FlowRegion({-50, -50, 100, 100}, frame, false), cv::Rect(0, 0, 89, 89));
    // With the flag true, a region may touch column 0 but not row 0. A region running past column
    // 639 is outside.
    EXPECT_TRUE(RegionInside({0, 1, 10, 10}, frame, true));
    EXPECT_FALSE(RegionInside({0, 0, 10, 10}, frame, true));
    EXPECT_FALSE(RegionInside({635, 10, 10, 10}, frame, false));
}

TEST(LivenessFlowBuffer, RegionRules) {
    Rig rig;
    rig.stage("prepare");
    FaceSpec top = Textured();
    top.box = cv::Rect(200, 0, 200, 200); // the prepare region touches row 0
    rig.push(top, FrameValues(), 1000);
    rig.push(top, FrameValues(), 1033);
    // A region at row 0 yields no flow, and only one of the two times is recorded.
    EXPECT_EQ(rig.a.flow().GetNumFlow(), 0u);
    EXPECT_EQ(rig.a.flow_times().size(), 1u);

    Rig left;
    left.stage("prepare");
    FaceSpec edge = Textured();
    edge.box = cv::Rect(0, 150, 200, 200); // region at x = 0
    left.push(edge, FrameValues(), 1000);
    left.push(edge, FrameValues(), 1033);
    // A region at column 0 is accepted, so the second frame yields one flow.
    EXPECT_EQ(left.a.flow().GetNumFlow(), 1u);
    // the same time again changes nothing, not even the region
    const cv::Rect region = left.a.flow_rect();
    FaceSpec moved = edge;
    moved.box.x += 40;
    left.push(moved, FrameValues(), 1033);
    EXPECT_EQ(left.a.flow_rect(), region);
    // Still two times after three pushes: the repeated timestamp was not recorded.
    EXPECT_EQ(left.a.flow_times().size(), 2u);

    // boxes past each edge
    Rig rough;
    for (const char* stage : {"prepare", "left", "right"}) {
        rough.stage(stage);
        // The time restarts at 2000 for each stage. Because t += 33 advances before each push,
        // times run 2033, 2066, and so on within a stage.
        double t = 2000;
        for (const cv::Rect& box :
             {cv::Rect(600, 200, 200, 200), cv::Rect(200, 400, 200, 200), cv::Rect(-150, 100, 200, 200),
              cv::Rect(200, -150, 200, 200), cv::Rect(700, 500, 50, 50), cv::Rect(10, 10, 0, 0)}) {
            // The face is painted at the default box, while the box passed in lies partly or
            // wholly outside the 640x480 frame or is empty.
            EXPECT_NO_THROW(rough.push(livenesskit::Paint(Textured()), box, FrameValues(), t += 33)) << box;
        }
    }
}

TEST(LivenessFlowBuffer, FarnebackOnPaintedFrames) {
    Rig still;
    still.stage("prepare");
    for (int i = 0; i < 4; ++i) still.push(Textured(), FrameValues(), 1000 + 33 * i);
    cv::Mat img = still.a.GetFlowImage();
    ASSERT_EQ(img.size(), cv::Size(64, 64));
    cv::Scalar mean = cv::mean(img);
    // A still face gives channel 0 exactly 0 and little flow in channels 1 and 2.
    EXPECT_EQ(mean[0], 0.0);
    EXPECT_LT(mean[1] + mean[2], 4.0);

    Rig moving;
    moving.stage("prepare");
    // Each frame moves the face 2 pixels right and down.
    for (int i = 0; i < 4; ++i) moving.push(Textured(i, 2), FrameValues(), 1000 + 33 * i);
    img = moving.a.GetFlowImage();
    mean = cv::mean(img);
    EXPECT_EQ(mean[0], 0.0);
    const cv::Scalar still_mean = cv::mean(still.a.GetFlowImage());
    // The moving flow must exceed four times the still flow plus a margin of 2.
    EXPECT_GT(mean[1] + mean[2], 4 * (still_mean[1] + still_mean[2]) + 2);
    // black border: 16 on top and left, 15 on bottom and right
    EXPECT_EQ(img.at<cv::Vec3b>(15, 30), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(img.at<cv::Vec3b>(30, 49), cv::Vec3b(0, 0, 0));

    // "left" mirrors: a face bright on its left half shows dark on the left of channel 0
    Rig mirror;
    mirror.stage("left");
    for (int i = 0; i < 3; ++i) {
        FaceSpec s = Textured(i, 1);
        cv::Mat frame = livenesskit::Paint(s);
        const cv::Rect box = livenesskit::ShiftedBox(s);
        // The two fills overwrite the whole frame, face included: bright on the left and dark on
        // the right, split at the box centre, which moves 1 pixel per frame.
        frame(cv::Rect(0, 0, box.x + box.width / 2, 480)).setTo(cv::Scalar::all(230));
        frame(cv::Rect(box.x + box.width / 2, 0, 640 - box.x - box.width / 2, 480)).setTo(cv::Scalar::all(20));
        mirror.push(frame, box, FrameValues(), 1000 + 33 * i);
    }
    img = mirror.a.GetFlowImage();
    ASSERT_FALSE(img.empty());
    std::vector<cv::Mat> ch;
    cv::split(img, ch);
    // Compares the leftmost and rightmost 20 columns of channel 0.
    EXPECT_LT(cv::mean(ch[0](cv::Rect(0, 0, 20, 64)))[0], cv::mean(ch[0](cv::Rect(44, 0, 20, 64)))[0]);
}

TEST(LivenessActionsPredicates, TurnsWithConstantFlowModels) {
    struct Case {
        const char* what;
        const char* flow;
        bool strict;
        int left;
    };
    // Each case sets the flow model and the strict flag. The yaw rises 0, 5, 14, 30 over four
    // frames that move 2 pixels each.
    const Case cases[] = {
        {"strict, 0.119", "lo", true, 1}, {"plain, 0.119", "lo", false, 0}, {"plain, 0.881", "hi", false, 1}};
    for (const Case& c : cases) {
        Rig rig(c.flow, "hi");
        rig.config.strict_action = c.strict;
        rig.apply();
        rig.stage("left");
        // Before any frame in the stage, both flow scores read −1.
        EXPECT_EQ(rig.a.GetFlowScore(), -1.0f);
        EXPECT_EQ(rig.a.GetPrepareFlowScore(), -1.0f);
        const float yaws[] = {0, 5, 14, 30};
        double t = 1000;
        for (int i = 0; i < 4; ++i) rig.push(Textured(i, 2), FrameValues(yaws[i]), t += 33);
        EXPECT_EQ(rig.quiet([&] { return rig.a.IsYawLeft(rig.m); }), c.left) << c.what;
    }
    // without a flow image and strict off: 0 whatever the history
    Rig fresh("hi", "hi");
    fresh.config.strict_action = false;
    fresh.apply();
    fresh.stage("eye");
    const float yaws[] = {0, 5, 14, 30};
    for (int i = 0; i < 4; ++i) fresh.push(Textured(), FrameValues(yaws[i]), 1000 + 33 * i);
    EXPECT_TRUE(fresh.a.GetFlowImage().empty());
    EXPECT_EQ(fresh.quiet([&] { return fresh.a.IsYawLeft(fresh.m); }), 0);
    // CheckPitchUpFlow reports true in the same state.
    EXPECT_EQ(fresh.a.CheckPitchUpFlow(), true);
}

TEST(LivenessActionsPredicates, StablePrepare) {
    struct Case {
        const char* what;
        const char* prepare;
        std::vector<int> want; // per frame from the second
    };
    Rig lo("hi", "lo");
    lo.config.stable = true;
    lo.apply();
    lo.stage("prepare");
    std::vector<int> got;
    double t = 1000;
    for (int i = 0; i < 30; ++i) {
        lo.push(Textured(), FrameValues(), t += 33);
        double unused = 0;
        got.push_back(lo.quiet([&] { return lo.a.IsPrepared(lo.m, unused); }));
    }
    // 0 until 0.2 s, then 5 until the label-1 run spans 0.55 s, then 1
    const int first5 = livenesskit::FirstIndexOf(got, 5), first1 = livenesskit::FirstIndexOf(got, 1);
    ASSERT_GE(first5, 0);
    ASSERT_GT(first1, first5);
    // The run of code 5 must last 0.55 s, within one 33 ms frame.
    EXPECT_NEAR((first1 - first5) * 0.033, 0.55, 0.034);
    // Once the result is 1, it stays 1 for the remaining frames.
    for (int i = first1; i < 30; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], 1) << i;

    Rig hi("hi", "hi");
    hi.config.stable = true;
    hi.apply();
    hi.stage("prepare");
    got.clear();
    for (int i = 0; i < 12; ++i) {
        hi.push(Textured(), FrameValues(), 1000 + 33 * i);
        double unused = 0;
        got.push_back(hi.quiet([&] { return hi.a.IsPrepared(hi.m, unused); }));
    }
    // With the 0.8 prepare model, 12 frames show no 5 and at least one 1.
    EXPECT_EQ(livenesskit::FirstIndexOf(got, 5), -1);
    EXPECT_GE(livenesskit::FirstIndexOf(got, 1), 0);

    // the motion meter tells a still face from a shifting one
    auto first_result = [](bool shifting) {
        // Returns the result and prepare flow score after the ninth frame, with MotionModel as
        // prepareflow; its second output grows with the G and R means of its input.
        Rig rig("hi", "motion");
        rig.config.stable = true;
        rig.apply();
        rig.stage("prepare");
        int r = 0;
        for (int i = 0; i < 9; ++i) {
            rig.push(Textured(i, shifting ? 3 : 0), FrameValues(), 1000 + 33 * i);
            double unused = 0;
            r = rig.quiet([&] { return rig.a.IsPrepared(rig.m, unused); });
        }
        return std::make_pair(r, rig.a.GetPrepareFlowScore());
    };
    const auto still = first_result(false), moving = first_result(true);
    EXPECT_EQ(still.first, 5);
    EXPECT_EQ(moving.first, 1);
    EXPECT_LT(still.second, 0.5f);
    EXPECT_GT(moving.second, 0.5f);
}

TEST(LivenessActionsPredicates, StrictCollectsBlinkAndMouthEverywhere) {
    for (bool strict : {true, false}) {
        Rig rig;
        rig.config.strict_action = strict;
        rig.apply();
        rig.stage("headshake");
        // The eyes go open, closed, open while the mouth goes from 0.1 to 0.9; the meter models
        // read these painted levels.
        const float levels[] = {0.9f, 0.1f, 0.9f};
        for (int i = 0; i < 3; ++i) {
            FaceSpec s;
            s.eye1 = s.eye2 = levels[i];
            s.mouth = i == 0 ? 0.1f : 0.9f;
            rig.push(s, FrameValues(), 1000 + 33 * i);
        }
        // In the headshake stage, the blink and the mouth opening count only with strict_action
        // on.
        EXPECT_EQ(rig.a.IsEyeBlinked(rig.m), strict ? 1 : 0);
        EXPECT_EQ(rig.a.IsMouthOpened(rig.m), strict ? 1 : 0);
    }
}

TEST(LivenessActionsLoad, MissingPrepareflow) {
    // The pack holds only opticalflow, so prepareflow is absent at load.
    std::vector<uint8_t> bytes =
        livenesskit::PackBytes(livenesskit::MakePack({{"opticalflow", livenesskit::ConstantModel({0, 2})}}));
    ModelMap map = ModelArchiver::deserialize(bytes.data(), bytes.size()).models;
    ActionDetector a;
    cv::Exception e;
    bool threw = false;
    // The exception is copied out of the capture lambda so its fields can be checked after stdout
    // is restored.
    test_support::captureStdout([&] {
        try {
            a.LoadModelFromMem(map);
        } catch (const cv::Exception& ex) {
            e = ex;
            threw = true;
        }
    });
    ASSERT_TRUE(threw);
    // −215 is OpenCV's assertion-failure code; the test also pins the failing condition text, file
    // and line.
    EXPECT_EQ(e.code, -215);
    EXPECT_EQ(e.err, "err > 0");
    EXPECT_EQ(e.file, "../src/ActionDetector");
    EXPECT_EQ(e.line, 71);
}

TEST(LivenessActionsReset, KeepsFlowImageUntilRelease) {
    Rig rig;
    rig.stage("prepare");
    for (int i = 0; i < 3; ++i) rig.push(Textured(i, 2), FrameValues(), 1000 + 33 * i);
    ASSERT_FALSE(rig.a.GetFlowImage().empty());
    rig.a.Reset();
    // Reset keeps the flow image but clears the flow times and the flow score.
    EXPECT_FALSE(rig.a.GetFlowImage().empty());
    EXPECT_TRUE(rig.a.flow_times().empty());
    EXPECT_EQ(rig.a.GetFlowScore(), -1.0f);
    // light stage with light_flow_check after a stage reset: no frame time, motion times untouched
    EXPECT_EQ(rig.quiet([&] { return rig.a.IsFlowMotionRealPreapare(); }), -1);
    // Only Release clears the flow image, and it clears the motion times too.
    rig.a.Release();
    EXPECT_TRUE(rig.a.GetFlowImage().empty());
    EXPECT_TRUE(rig.a.motion_times().empty());
}
