/*
 * Drives the LivingDetecDll facade the way a caller would: load a pack written to a temporary
 * file, pick a stage with InitStage, then per frame call PushFrame, GetBestImgScore and GetResult,
 * and read back result codes, samples, difference images, config and log lines. Driver holds the
 * facade and a clock t that advances by step after every frame; run turns a per-frame callback,
 * which edits a default textured face and gate values, into a list of result codes. The codes
 * relied on are 1 for a passed stage, 11 for the zero action, 0 while waiting, -7 once the face's
 * tint changes and -100, -101 and -103 for competing actions. The last test reruns whole attempts
 * at 1280x720 and checks that resident memory stays flat.
 */
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "liveness/LivenessDetector.h"
#include "liveness/LivingDetecDll.h"
#include "liveness_testkit/models.h"
#include "liveness_testkit/pack.h"
#include "liveness_testkit/paint.h"
#include "liveness_testkit/values.h"
#include "marlin.h"
#include "test_support/support.h"

using namespace qmActLiveness;
using livenesskit::FaceSpec;

namespace {

// A facade loaded from a standard pack, driven in the driver's calling order.
struct Driver {
    // loaded keeps LoadModelFromFile's return, 0 on success and 1 for a pack that cannot serve;
    // reading the config and setting it back applies the facade's own defaults explicitly before
    // any test changes them.
    explicit Driver(bool face = true, int ops = 119, bool high = true) {
        pack = dir.file("p.pack");
        livenesskit::WritePack(pack, livenesskit::StandardPack(high, face));
        test_support::captureStdout([&] { loaded = dll.LoadModelFromFile(pack.c_str(), ops); });
        LivenessConfig c = dll.GetConfig();
        dll.SetConfig(c);
    }
    // Read, change, write back, so fields the test does not touch keep their current values.
    void config(const std::function<void(LivenessConfig&)>& change) {
        LivenessConfig c = dll.GetConfig();
        change(c);
        dll.SetConfig(c);
    }
    void stage(LIVENESS_TYPE s) { dll.InitStage(s); }
    // One frame in the caller's order, with GetBestImgScore between PushFrame and GetResult;
    // GetResult's code is returned, and t advances only afterwards, so the first frame carries the
    // start time.
    int push(const FaceSpec& spec, const FaceResult& v) {
        int r = 0;
        test_support::captureStdout([&] {
            dll.PushFrame(livenesskit::Paint(spec), livenesskit::ShiftedBox(spec), livenesskit::DefaultLandmarks(), v,
                          t, 0, 0, 0, 0.0f);
            dll.GetBestImgScore();
            r = dll.GetResult();
        });
        t += step;
        return r;
    }
    // Frames for seconds; the results.
    std::vector<int> run(double seconds, const std::function<void(int, FaceSpec&, FaceResult&)>& frame) {
        std::vector<int> out;
        // 1.2 s at 33 ms is lround(36.4) = 36 frames, 2.0 s is 61 and 2.5 s is 76.
        const int n = static_cast<int>(std::lround(seconds * 1000.0 / step));
        for (int i = 0; i < n; ++i) {
            FaceSpec s;
            // Each frame starts as a textured face with blue tint 220 and red tint 20; the
            // coherence test swaps these two.
            s.texture = true;
            s.tint_b = 220;
            s.tint_r = 20;
            FaceResult v = livenesskit::GateDefaults();
            frame(i, s, v);
            out.push_back(push(s, v));
        }
        return out;
    }
    // A passed prepare stage (zero action: 11, then 1 after 0.3 s).
    std::vector<int> prepare() {
        stage(LIVENESS_PREPARE);
        // No change to any frame: a steady frontal face.
        return run(1.2, [](int, FaceSpec&, FaceResult&) {});
    }

    test_support::TempDir dir;
    std::string pack;
    LivingDetecDll dll;
    int loaded = -1;
    double t = 1000.0;
    double step = 33.0;
};

bool Has(const std::vector<int>& r, int code) {
    return livenesskit::FirstIndexOf(r, code) >= 0;
}

// A blink: open, closed, open.
void Blink(int i, FaceSpec& s, FaceResult&) {
    // Frames 4 to 7 of every 12 have closed eyes, so at 33 ms a blink lasts about 130 ms and
    // repeats about every 400 ms.
    s.eye1 = s.eye2 = (i / 4) % 3 == 1 ? 0.1f : 0.9f;
}
// A left turn of 30 degrees over a second.
void TurnLeft(int i, FaceSpec& s, FaceResult& v) {
    // Yaw rises by one degree a frame and holds at 30 from frame 30 on; shift_x and frame also
    // change the painting from frame to frame.
    v.yaw = std::min(30.0f, i * 1.0f);
    s.shift_x = 2;
    s.frame = i;
}
void OpenMouth(int i, FaceSpec& s, FaceResult&) {
    // Closed for the first 6 frames, open from then on.
    s.mouth = i < 6 ? 0.1f : 0.9f;
}

} // namespace

// Fresh facade state, config defaults and the refused-pack and refused-frame paths.
TEST(LivenessFacade, Table) {
    Driver d;
    ASSERT_EQ(d.loaded, 0);
    const std::string version = d.dll.GetVersion();
    // The version text starts with the facade's own 15-character version line, newline included,
    // followed by marlin_ver_info.
    EXPECT_EQ(version.rfind("7.5.6.20250527\n", 0), 0u);
    EXPECT_EQ(version.substr(15), marlin_ver_info);

    // Before any frame the six samples hold placeholders: no image, a pose of three -99s, 18
    // landmark values of -1, stage 0 and -1 for time, light and extra value.
    std::vector<ImageFrame> samples = d.dll.GetImageSample();
    ASSERT_EQ(samples.size(), 6u);
    for (const ImageFrame& f : samples) {
        EXPECT_TRUE(f.image.empty());
        EXPECT_EQ(f.pose, std::vector<float>(3, -99.0f));
        EXPECT_EQ(f.landmarks, std::vector<float>(18, -1.0f));
        EXPECT_EQ(f.stage, 0);
        EXPECT_EQ(f.time_stamp, -1);
        EXPECT_EQ(f.light_r, -1);
        EXPECT_EQ(f.extra_value, -1.0f);
    }
    // The four difference entries exist from the start as black 128x128 images.
    std::vector<ImageFrame> diffs = d.dll.GetFrameDiff();
    ASSERT_EQ(diffs.size(), 4u);
    for (const ImageFrame& f : diffs) {
        EXPECT_EQ(f.image.size(), cv::Size(128, 128));
        EXPECT_EQ(cv::countNonZero(f.image.reshape(1)), 0);
        EXPECT_EQ(f.stage, 0);
    }
    // Without frames both scores are -1.
    EXPECT_EQ(d.dll.GetEyeAreaFrameDiffScore(cv::Mat()), -1.0f);
    EXPECT_EQ(d.dll.GetActionFlowScores(), -1.0f);

    d.dll.InitStage(LIVENESS_FACEMOVE);
    EXPECT_EQ(d.dll.detector().stage(), "facemove");
    // Cast 3 keeps "facemove" as the detector's stage while the global m_current_detect records 3.
    d.dll.InitStage(static_cast<LIVENESS_TYPE>(3));
    EXPECT_EQ(d.dll.detector().stage(), "facemove");
    EXPECT_EQ(m_current_detect.load(), 3);

    int r = -1;
    // The two-path LoadModel prints its error location and message and returns 0 without loading.
    std::string out = test_support::captureStdout([&] { r = d.dll.LoadModel("a", "b", 0, 0); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "error ../src/LivingDetecDll:107\n未实现\n");

    // Config defaults the other tests rely on, such as the 200 to 400 face-size range and clarity
    // threshold 0.6.
    const LivenessConfig c = d.dll.GetConfig();
    EXPECT_EQ(c.clarity_thres, 0.6f);
    EXPECT_EQ(c.headyaw_max_thres, 25.0f);
    EXPECT_EQ(c.min_brightness, 0.25f);
    EXPECT_EQ(c.min_face, 200.0f);
    EXPECT_EQ(c.face_move_thres, 0.7f);
    EXPECT_EQ(c.max_face, 400.0f);

    // Packs that cannot serve: 1 from the facade, never an exception. Bad magic prints the error
    // line; a missing "mouth" or a flow network with one output value makes the detector itself
    // raise at the line of that network.
    const struct {
        // Each broken pack is the standard one with one change; its records put mouth at index 1,
        // the flow network at 2 and the prepare network at 3.
        const char* name;
        std::function<void(livenesskit::PackSpec&)> damage;
        int raised_line; // 0: nothing raised
    } broken[] = {
        {"modl", [](livenesskit::PackSpec& p) { p.magic = "MODL"; }, 0},
        {"nomouth", [](livenesskit::PackSpec& p) { p.records.erase(p.records.begin() + 1); }, 45},
        {"oneflow", [](livenesskit::PackSpec& p) { p.records[2].data = livenesskit::OneOutputModel(); }, 64},
        {"oneprepare", [](livenesskit::PackSpec& p) { p.records[3].data = livenesskit::OneOutputModel(); }, 71},
    };
    for (const auto& b : broken) {
        SCOPED_TRACE(b.name);
        livenesskit::PackSpec spec = livenesskit::StandardPack(true, true);
        b.damage(spec);
        const std::string path = d.dir.file(std::string(b.name) + ".pack");
        ASSERT_TRUE(livenesskit::WritePack(path, spec));
        LivingDetecDll bad;
        // The facade must turn every failure into the return value 1 rather than let an exception
        // out.
        EXPECT_NO_THROW(out = test_support::captureStdout([&] { r = bad.LoadModelFromFile(path.c_str(), 119); }));
        EXPECT_EQ(r, 1);
        if (b.raised_line == 0) {
            // Bad magic fails at the pack check, which prints a line naming the file.
            EXPECT_NE(out.find("../src/LivenessDetector:170  error to load file = " + path + "\n"), std::string::npos);
            continue;
        }
        // The bare LivenessDetector does raise, and the recorded location shows which network
        // check failed.
        LivenessDetector raw;
        int line = 0;
        test_support::captureStdout([&] {
            try {
                raw.LoadModelFromFile(path.c_str(), 119);
            } catch (const cv::Exception& e) {
                line = e.line;
            }
        });
        EXPECT_EQ(line, b.raised_line);
    }

    // refused frames change nothing
    FaceResult v = livenesskit::GateDefaults();
    // Empty frame, four-channel frame, NaN time and a time of 1e30 are all refused, each with one
    // printed line, and none fills a sample.
    out = test_support::captureStdout([&] {
        d.dll.PushFrame(cv::Mat(), cv::Rect(), {}, v, 1000, 0, 0, 0, 0);
        d.dll.PushFrame(cv::Mat(480, 640, CV_8UC4), cv::Rect(), {}, v, 1000, 0, 0, 0, 0);
        d.dll.PushFrame(livenesskit::Paint(FaceSpec()), FaceSpec().box, {}, v, NAN, 0, 0, 0, 0);
        d.dll.PushFrame(livenesskit::Paint(FaceSpec()), FaceSpec().box, {}, v, 1e30, 0, 0, 0, 0);
    });
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4);
    EXPECT_EQ(d.dll.GetImageSample()[0].time_stamp, -1);
}

// A full attempt: prepare, then left, eye, mouth and facemove each reach result 1 within two
// seconds with no negative code.
TEST(LivenessFacadeAttempt, AllStagesReachOne) {
    Driver d;
    std::vector<int> r = d.prepare();
    const int eleven = livenesskit::FirstIndexOf(r, 11);
    ASSERT_GE(eleven, 0);
    const int one = livenesskit::FirstIndexOf(r, 1);
    ASSERT_GT(one, eleven);
    // More than 0.3 s between the zero action and the pass: at 33 ms a frame, at least 10 frames
    // apart, all of them 0.
    EXPECT_GT((one - eleven) * 0.033, 0.3);
    for (int i = eleven + 1; i < one; ++i) EXPECT_EQ(r[static_cast<size_t>(i)], 0) << i;
    EXPECT_TRUE(livenesskit::NoneNegative(r));

    struct Stage {
        LIVENESS_TYPE type;
        std::function<void(int, FaceSpec&, FaceResult&)> frame;
    };
    const Stage stages[] = {
        {LIVENESS_LEFT, TurnLeft},
        {LIVENESS_EYE, Blink},
        {LIVENESS_MOUTH, OpenMouth},
        {LIVENESS_FACEMOVE,
         [](int i, FaceSpec& s, FaceResult&) {
             // The box grows 4 pixels a frame from side 200 to 300 and stays centred on (320,
             // 240).
             const int side = std::min(300, 200 + 4 * i);
             s.box = cv::Rect(320 - side / 2, 240 - side / 2, side, side);
         }},
    };
    for (const Stage& s : stages) {
        d.stage(s.type);
        r = d.run(2.0, s.frame);
        EXPECT_TRUE(Has(r, 1)) << s.type;
        EXPECT_TRUE(livenesskit::NoneNegative(r)) << s.type;
    }
    // Slot 1 holds the left turn, 2 the mouth, 3 the eye and 4 the face move, each stamped with
    // its stage type.
    const std::vector<ImageFrame> samples = d.dll.GetImageSample();
    ASSERT_EQ(samples.size(), 6u);
    EXPECT_EQ(samples[1].stage, LIVENESS_LEFT);
    EXPECT_EQ(samples[2].stage, LIVENESS_MOUTH);
    EXPECT_EQ(samples[3].stage, LIVENESS_EYE);
    EXPECT_EQ(samples[4].stage, LIVENESS_FACEMOVE);
}

// With strict actions, an action that belongs to another stage yields a negative code: -100 for an
// open mouth, -101 for a turn during eye once prepare left a flow image, -103 for a rise at
// spooflevel 1; the same action in its own stage, or with strictness off, yields none.
TEST(LivenessFacadeStrict, CompetingActions) {
    struct Case {
        const char* what;
        std::function<void(Driver&)> setup;
        LIVENESS_TYPE stage;
        std::function<void(int, FaceSpec&, FaceResult&)> frame;
        int code; // expected to appear; 0: no negative result at all
    };
    // Pitch 5 for five frames, then 24.
    auto nod_up = [](int i, FaceSpec&, FaceResult& v) { v.pitch = i < 5 ? 5.0f : 24.0f; };
    const Case cases[] = {
        {"mouth during left", [](Driver&) {}, LIVENESS_LEFT, OpenMouth, -100},
        {"left during eye after prepare", [](Driver& d) { d.prepare(); }, LIVENESS_EYE, TurnLeft, -101},
        {"left during eye without a flow image", [](Driver&) {}, LIVENESS_EYE, TurnLeft, 0},
        {"rise during eye, spooflevel 1", [](Driver& d) { d.config([](LivenessConfig& c) { c.spooflevel = 1; }); },
         LIVENESS_EYE, nod_up, -103},
        {"rise during up, spooflevel 1", [](Driver& d) { d.config([](LivenessConfig& c) { c.spooflevel = 1; }); },
         LIVENESS_UP, nod_up, 0},
        {"mouth during light, light strict",
         [](Driver& d) {
             d.config([](LivenessConfig& c) {
                 c.light_strict_action = true;
                 c.strict_action = false;
             });
         },
         LIVENESS_LIGHT, OpenMouth, -100},
        {"mouth during left, strict off",
         [](Driver& d) { d.config([](LivenessConfig& c) { c.strict_action = false; }); }, LIVENESS_LEFT, OpenMouth, 0},
    };
    for (const Case& c : cases) {
        Driver d;
        c.setup(d);
        d.stage(c.stage);
        std::vector<int> r = d.run(2.0, c.frame);
        // code 0 means the run must show no negative result at all.
        if (c.code != 0) {
            EXPECT_TRUE(Has(r, c.code)) << c.what;
        } else {
            EXPECT_TRUE(livenesskit::NoneNegative(r)) << c.what;
        }
    }
    // only the previous attempt's flow image: no -101
    Driver d;
    d.prepare();
    // Reset drops the flow image from the prepare stage, so a turn during eye no longer gives
    // -101.
    d.dll.Reset();
    d.stage(LIVENESS_EYE);
    EXPECT_TRUE(livenesskit::NoneNegative(d.run(2.0, TurnLeft)));
}

TEST(LivenessFacadeCoherence, TintSwap) {
    // From frame 3 on blue and red tints swap; during eye this must give -7 within 1.1 s and then
    // on every later frame until Reset.
    auto swapped = [](int i, FaceSpec& s, FaceResult&) {
        if (i >= 3) std::swap(s.tint_b, s.tint_r);
    };
    {
        Driver d;
        d.prepare();
        d.stage(LIVENESS_EYE);
        std::vector<int> r = d.run(2.5, [&](int i, FaceSpec& s, FaceResult& v) {
            swapped(i, s, v);
            Blink(i, s, v);
        });
        const int first = livenesskit::FirstIndexOf(r, -7);
        ASSERT_GE(first, 0);
        // At 33 ms a frame, the first -7 comes at most 33 frames after the swap at frame 3.
        EXPECT_LE((first - 3) * 0.033, 1.1);
        for (size_t i = static_cast<size_t>(first); i < r.size(); ++i) EXPECT_EQ(r[i], -7) << i;
        d.dll.Reset();
        d.stage(LIVENESS_PREPARE);
        // After Reset a new prepare stage starts without -7.
        EXPECT_FALSE(Has(d.run(0.5, [](int, FaceSpec&, FaceResult&) {}), -7));
    }
    struct Case {
        const char* what;
        int ops;
        std::function<void(Driver&)> setup;
        bool blurred;
    };
    // The swap must not be reported for swapped frames at clarity 0.6, for a load mask without bit
    // 64, or with bit 64 cleared in the config, which stays off when set again.
    const Case quiet[] = {
        {"blurred swap", 119, [](Driver&) {}, true},
        {"mask 55", 55, [](Driver&) {}, false},
        {"bit 64 cleared", 119, [](Driver& d) { d.config([](LivenessConfig& c) { c.attack_op = 55; }); }, false},
        {"bit 64 set again", 119,
         [](Driver& d) {
             d.config([](LivenessConfig& c) { c.attack_op = 55; });
             d.config([](LivenessConfig& c) { c.attack_op = 119; });
         },
         false},
    };
    for (const Case& c : quiet) {
        Driver d(true, c.ops);
        c.setup(d);
        d.prepare();
        d.stage(LIVENESS_EYE);
        std::vector<int> r = d.run(2.5, [&](int i, FaceSpec& s, FaceResult& v) {
            swapped(i, s, v);
            // Only the swapped frames are blurred.
            if (c.blurred && i >= 3) v.clarity = 0.6f;
        });
        EXPECT_FALSE(Has(r, -7)) << c.what;
    }
}

// zero_action off skips code 11, and the prepare stage passes with 1 directly.
TEST(LivenessFacadeTiming, ZeroActionAndEpochTimes) {
    {
        Driver d;
        d.config([](LivenessConfig& c) { c.zero_action = false; });
        d.stage(LIVENESS_PREPARE);
        std::vector<int> r = d.run(0.5, [](int, FaceSpec&, FaceResult&) {});
        EXPECT_FALSE(Has(r, 11));
        EXPECT_TRUE(Has(r, 1));
    }
    std::vector<int> runs[2];
    // The second start is an epoch-scale millisecond count; both runs with 35 ms steps must give
    // the same codes, so only time differences enter the results.
    const double starts[] = {1000.0, 1700000000000.0};
    for (int k = 0; k < 2; ++k) {
        Driver d;
        d.t = starts[k];
        d.step = 35.0;
        std::vector<int>& all = runs[k];
        auto add = [&](const std::vector<int>& r) { all.insert(all.end(), r.begin(), r.end()); };
        d.stage(LIVENESS_PREPARE);
        add(d.run(1.2, [](int, FaceSpec&, FaceResult&) {}));
        d.stage(LIVENESS_LEFT);
        add(d.run(1.5, TurnLeft));
        d.stage(LIVENESS_EYE);
        add(d.run(1.5, Blink));
    }
    EXPECT_EQ(runs[0], runs[1]);
}

// GetLogLine hands out the pending log line once, and the fields it shows depend on the stage.
TEST(LivenessFacadeLog, Formats) {
    Driver d;
    d.dll.SetLogging(true);
    d.stage(LIVENESS_EYE);
    d.t = 1234;
    d.push(FaceSpec(), livenesskit::GateDefaults());
    // With logging on, one frame gives one line with the stage, the time padded to 8 digits and
    // the measured values.
    const std::string line = d.dll.GetLogLine();
    EXPECT_TRUE(std::regex_match(
        line,
        std::regex(
            R"(\[eye 00001234\] skin:0\.90 pose:0\.0 0\.0 eye:\d\.\d\d \d\.\d\d mouth:\d\.\d\d best:\d\.\d{3}  flow:-?\d\.\d{4}  face:-?\d\.\d{4} -?\d\.\d{4}  action: \d)")))
        << line;
    // Reading the line empties it.
    EXPECT_TRUE(d.dll.GetLogLine().empty());
    // a second GetResult without a frame appends
    int r = 0;
    test_support::captureStdout([&] {
        d.dll.GetResult();
        r = d.dll.GetResult();
    });
    // Both GetResult calls leave their text in one pending line that starts with "skin:" and holds
    // it twice; with no new frame GetResult returns 0.
    const std::string twice = d.dll.GetLogLine();
    const size_t first = twice.find("skin:");
    EXPECT_EQ(first, 0u) << twice;
    EXPECT_NE(twice.find("skin:", first + 1), std::string::npos) << twice;
    EXPECT_EQ(r, 0);
    struct Case {
        LIVENESS_TYPE stage;
        const char* pattern;
    };
    const Case cases[] = {
        {LIVENESS_PREPARE, R"(\[prepare \d{8}\] skin:0\.90 pose:0\.0 0\.0 0\.0 brightness:0\.50 eye:.*)"},
        {LIVENESS_MOUTH, R"(\[mouth \d{8}\] skin:0\.90 pose:0\.0 0\.0 mouth:\d\.\d\d mscore:-1\.00 mcount:0 best:.*)"},
        {LIVENESS_LEFT, R"(\[left \d{8}\] skin:0\.90 pose:0\.0 0\.0 0\.0 clarity:0\.900 mouth:.*)"},
        {LIVENESS_FACEMOVE, R"(\[facemove \d{8}\] skin:0\.90 pose:0\.0 0\.0 0\.0 clarity:0\.900 eye:.*)"},
        {LIVENESS_TALK, R"(\[talk \d{8}\] skin:0\.90 pose:0\.0 0\.0 mouth:\d\.\d\d best:.*)"},
    };
    for (const Case& c : cases) {
        d.stage(c.stage);
        d.push(FaceSpec(), livenesskit::GateDefaults());
        const std::string l = d.dll.GetLogLine();
        EXPECT_TRUE(std::regex_match(l, std::regex(c.pattern))) << l;
    }
}

#if defined(__SANITIZE_ADDRESS__)
// Defined when built with the address sanitizer, detected by GCC's macro or Clang's __has_feature.
#define LIVENESS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LIVENESS_ASAN 1
#endif
#endif

namespace {

// Resident memory after free heap pages went back to the system, so that it follows live memory
// rather than where the allocator happens to stand.
long ResidentKiB() {
#if defined(__GLIBC__)
    // glibc only: free heap memory goes back to the system before reading.
    malloc_trim(0);
#endif
    // statm gives total and resident size in pages; an unreadable file gives -1.
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    long size = 0, resident = 0;
    const int got = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    // Pages become KiB through the page size: with 4096-byte pages each resident page counts 4
    // KiB.
    return got == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// Frames at 1280x720 through every stage, attempt after attempt (270 frames each); resident memory
// after the first attempt and at the end. step 0 keeps one time stamp throughout.
// After a trim, resident memory moves by some tens of KiB between attempts, under user-mode
// emulation too: 256 KiB over the 1,530 frames after the first attempt finds a leak of 172 bytes a
// frame; the emulated run (tens of times slower) takes three attempts and finds 0.5 KiB a frame.
constexpr long kLongRunGrowthKiB = 256;
// 810 frames are three attempts of 270 and 1800 are six and two-thirds, so the normal run stops
// partway through its seventh attempt.
int LongRunFrames() {
    return test_support::emulated() ? 810 : 1800;
}

// Returns resident KiB after the first attempt and at the end, for the given time step.
std::pair<long, long> LongRun(double step) {
    Driver d;
    const LIVENESS_TYPE stages[] = {LIVENESS_PREPARE, LIVENESS_LEFT,     LIVENESS_EYE,
                                    LIVENESS_MOUTH,   LIVENESS_FACEMOVE, LIVENESS_LIGHT};
    // a few painted frames per stage, reused
    std::vector<std::vector<cv::Mat>> frames(6);
    std::vector<std::vector<cv::Rect>> boxes(6);
    // 36 frames painted once, six per stage, and reused by index i % 6, so painting does not
    // allocate during the measured attempts.
    for (int s = 0; s < 6; ++s) {
        for (int i = 0; i < 6; ++i) {
            FaceSpec spec;
            spec.width = 1280;
            spec.height = 720;
            spec.box = cv::Rect(540, 260, 220, 220);
            spec.texture = true;
            spec.tint_b = 220;
            spec.tint_r = 20;
            spec.frame = i;
            if (stages[s] == LIVENESS_LEFT) spec.shift_x = 2;
            if (stages[s] == LIVENESS_EYE) spec.eye1 = spec.eye2 = i % 3 == 1 ? 0.1f : 0.9f;
            if (stages[s] == LIVENESS_MOUTH) spec.mouth = i % 3 == 1 ? 0.9f : 0.1f;
            if (stages[s] == LIVENESS_FACEMOVE)
                spec.box = cv::Rect(640 - 110 - 15 * i, 370 - 110 - 15 * i, 220 + 30 * i, 220 + 30 * i);
            frames[s].push_back(livenesskit::Paint(spec));
            boxes[s].push_back(livenesskit::ShiftedBox(spec));
        }
    }
    const std::vector<float> landmarks = livenesskit::DefaultLandmarks();
    long first = -1;
    int pushed = 0;
    double t = 1000.0;
    // Flushed before stdout is pointed at /dev/null, so earlier output still reaches the real
    // stream; the original descriptor is kept in saved and restored at the end.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
    const int total = LongRunFrames();
    // pushed < total is checked at every level, so the run can stop in the middle of an attempt.
    for (int attempt = 0; pushed < total; ++attempt) {
        for (int s = 0; s < 6 && pushed < total; ++s) {
            d.stage(stages[s]);
            for (int i = 0; i < 45 && pushed < total; ++i, ++pushed) {
                FaceResult v = livenesskit::GateDefaults();
                if (stages[s] == LIVENESS_LEFT) v.yaw = std::min(30.0f, i * 1.0f);
                d.dll.PushFrame(frames[s][i % 6], boxes[s][i % 6], landmarks, v, t, 0, 0, 0, 0.0f);
                d.dll.GetBestImgScore();
                d.dll.GetResult();
                t += step;
            }
        }
        d.dll.GetImageSample();
        d.dll.GetFrameDiff();
        // Reset closes the attempt; the first measurement follows it, so first-attempt allocations
        // are part of the baseline.
        d.dll.Reset();
        if (attempt == 0) first = ResidentKiB();
    }
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    return {first, ResidentKiB()};
}

} // namespace

TEST(LivenessFacadeMemory, LongRunsKeepResidentMemoryFlat) {
#ifdef LIVENESS_ASAN
    GTEST_SKIP() << "the address sanitizer keeps freed memory in quarantine";
#endif
    // Step 0 repeats one time stamp for every frame.
    for (double step : {33.0, 0.0}) {
        const std::pair<long, long> kib = LongRun(step);
        // A positive baseline shows statm was readable.
        ASSERT_GT(kib.first, 0);
        EXPECT_LE(kib.second - kib.first, kLongRunGrowthKiB)
            << "step " << step << ": " << kib.first << " -> " << kib.second;
    }
}
