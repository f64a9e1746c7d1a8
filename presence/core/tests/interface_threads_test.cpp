// The exported interface across threads: reset and release wait for running calls; stale handles
// are refused while another thread releases.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ft_frames.h"
#include "facetrack_fakes.h"
#include "presence/qm_interface.h"
#include "test_support/support.h"

namespace qmFaceDetTrack {
namespace {

using testutil::Canvas;
using testutil::Frame;
using testutil::NV21;

// The picture is built from this box with Canvas, and the fake detector returns it as its only
// box, so each frame call sees one face at the same place.
const cv::Rect kBox(200, 120, 160, 160);

// Blocks every detection until opened; counts the entries.
struct Gate {
    // The one mutex and condition variable serve both waits: Enter sleeps until open is set and
    // WaitEntered until entered is positive. Each change to either field notifies all waiters, and
    // the predicate waits also return at once when the condition already holds.
    std::mutex m;
    std::condition_variable cv;
    // Nothing sets open back to false, so after Open every later detection passes the gate without
    // blocking.
    bool open = false;
    int entered = 0;
    // The count is raised and announced before the wait, so WaitEntered can return while this
    // detection is still held at the gate.
    void Enter() {
        std::unique_lock<std::mutex> lock(m);
        ++entered;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void WaitEntered() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entered > 0; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

// The fake detector with a gate before each detection.
class GatedDetector : public FaceDetectorEngine {
public:
    // Forwards every call to inner and adds only the gate before detection. gate and alive are the
    // same objects GatedMade holds, so the test steers and watches a detector the factory built
    // inside the handle.
    GatedDetector(std::unique_ptr<FaceDetectorEngine> inner, std::shared_ptr<Gate> gate, std::shared_ptr<int> alive)
        : inner_(std::move(inner)), gate_(std::move(gate)), alive_(std::move(alive)) {}
    // A zero in the shared counter shows the tests that the handle's detector was destroyed.
    ~GatedDetector() override { *alive_ = 0; }
    int LoadModel(const std::string& dir, int mode, const char* text, const std::vector<int>& cores) override {
        return inner_->LoadModel(dir, mode, text, cores);
    }
    bool Empty() override { return inner_->Empty(); }
    int SetParam(const PARAM_DET_CAS_DL& param) override { return inner_->SetParam(param); }
    int DoDetection(const cv::Mat& image, cv::Rect* rects, int& count, float* scores, float* extra,
                    const std::vector<cv::Rect>& regions, bool use_regions) override {
        // The gate comes before the inner detection, so a frame call stays inside detection,
        // keeping the handle busy, until the test opens it.
        gate_->Enter();
        return inner_->DoDetection(image, rects, count, scores, extra, regions, use_regions);
    }
    std::string GetVersion() override { return inner_->GetVersion(); }

private:
    std::unique_ptr<FaceDetectorEngine> inner_;
    std::shared_ptr<Gate> gate_;
    std::shared_ptr<int> alive_;
};

struct GatedMade {
    fakes::FakeEngines engines;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<int> alive = std::make_shared<int>(1);
    FaceDetTrack_Impl* h = nullptr;
    std::vector<unsigned char> picture = NV21(Canvas(640, 480, kBox));

    GatedMade() {
        engines.detector->default_boxes = {kBox};
        EngineFactory f = engines.factory();
        // The original detector factory is kept as inner, and the shared pointers are copied into
        // the new factory, so each detector it builds shares this object's gate and counter.
        auto inner = f.detector;
        auto gate_copy = gate;
        auto alive_copy = alive;
        f.detector = [inner, gate_copy, alive_copy]() -> std::unique_ptr<FaceDetectorEngine> {
            return std::make_unique<GatedDetector>(inner(), gate_copy, alive_copy);
        };
        int error = -1;
        test_support::captureStdout([&] {
            h = CreateDetectorWith(f, &error, "detfolder", "p2", "p3", "models/fa_quality255.bin",
                                   "models/live_attack119.bin", -1);
        });
        // A failed creation leaves h null, so each test checks it with ASSERT_NE before use.
        EXPECT_EQ(error, 0);
    }
    // The gate opens first because a release waits for running calls, and a detection held at the
    // gate would keep it waiting. h is already null when a test has released it, and then no
    // second release happens.
    ~GatedMade() {
        gate->Open();
        if (h != nullptr) qmReleaseDetector(&h, nullptr);
    }
    // Runs one detection and tracking call on the given handle, which may be a copy kept after
    // release, with room for one face, and returns its code.
    int FrameCall(FaceDetTrack_Impl* handle) {
        qm_image img = Frame(picture, 640, 480, 2, 1000);
        std::vector<qm_face> faces(1);
        int n = 0, next = 0;
        return qmFaceDetectTrack(handle, &img, faces.data(), 1, &n, &next, 16);
    }
};

TEST(DetectorInterfaceThreads, ResetWaitsForABlockedFrameCall) {
    GatedMade m;
    ASSERT_NE(m.h, nullptr);
    std::atomic<int> blocked_result{-1};
    std::thread frame([&] { blocked_result = m.FrameCall(m.h); });
    // WaitEntered makes sure the frame call is inside detection, blocked at the gate, before the
    // reset starts.
    m.gate->WaitEntered();
    std::atomic<bool> reset_done{false};
    std::thread reset([&] {
        resetLivenessTarget(m.h, 0);
        reset_done = true;
    });
    while (!m.h->detector_resetting.load()) std::this_thread::yield();
    // A frame call during the reset is refused at once and leaves the finished flag as it was.
    EXPECT_EQ(m.FrameCall(m.h), 20015);
    // reset_done still false and no liveness reset yet show that the reset is waiting for the
    // blocked call rather than running beside it.
    EXPECT_FALSE(reset_done.load());
    EXPECT_EQ(m.engines.liveness->resets, 0);
    m.gate->Open();
    frame.join();
    reset.join();
    // After both joins the blocked call has succeeded, the reset has run exactly once, its flag is
    // cleared and the finished flag is true.
    EXPECT_EQ(blocked_result.load(), 0);
    EXPECT_TRUE(reset_done.load());
    EXPECT_EQ(m.engines.liveness->resets, 1);
    EXPECT_FALSE(m.h->detector_resetting.load());
    EXPECT_TRUE(m.h->func_qmFaceDetectTrack_finished.load());
}

TEST(DetectorInterfaceThreads, ReleaseDeletesAfterTheBlockedCall) {
    GatedMade m;
    ASSERT_NE(m.h, nullptr);
    // Release sets m.h to null, so the raw pointer is kept for the frame call and for the
    // stale-handle check at the end.
    FaceDetTrack_Impl* copy = m.h;
    std::atomic<int> blocked_result{-1};
    std::thread frame([&] { blocked_result = m.FrameCall(copy); });
    m.gate->WaitEntered();
    std::atomic<bool> released{false};
    int result = -1;
    std::thread release([&] {
        qmReleaseDetector(&m.h, &result);
        released = true;
    });
    while (IsLiveDetector(copy) && !copy->detector_releasing.load()) std::this_thread::yield();
    // The loop above reads the releasing flag only while IsLiveDetector accepts copy. The 20 ms
    // gives release time to delete if it did not wait, and released false with alive 1 show the
    // detector is still there while the call is blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(released.load());
    EXPECT_EQ(*m.alive, 1);
    m.gate->Open();
    frame.join();
    release.join();
    // Once the gate opens, the blocked call still returns 0, release reports 0, the detector is
    // destroyed, and the stale copy is refused with 20009.
    EXPECT_EQ(blocked_result.load(), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(*m.alive, 0);
    EXPECT_EQ(m.FrameCall(copy), 20009);
}

// Lines of process.txt that start with prefix, in order, with their positions in the file.
std::vector<size_t> LinesStarting(const std::string& text, const std::string& prefix) {
    // Offsets rather than counts are returned, so callers can compare the order of different kinds
    // of lines. Only line starts are matched, so "to reset pDetector: " is not counted under
    // "pDetector: ". A last line without a newline is still checked before the loop stops.
    std::vector<size_t> at;
    for (size_t p = 0; p < text.size();) {
        const size_t end = text.find('\n', p);
        if (text.compare(p, prefix.size(), prefix) == 0) at.push_back(p);
        if (end == std::string::npos) break;
        p = end + 1;
    }
    return at;
}

TEST(DetectorInterfaceThreads, ResetLogsBeforeAndAfterItsWait) {
    GatedMade m;
    ASSERT_NE(m.h, nullptr);
    test_support::TempDir dir;
    setLogAndSaveImage(m.h, true, dir.path().c_str(), false);
    const std::string log = dir.path() + "/quillmore/process.txt";
    std::thread frame([&] { test_support::captureStdout([&] { m.FrameCall(m.h); }); });
    m.gate->WaitEntered();
    std::thread reset([&] { resetLivenessTarget(m.h, 0); });
    while (LinesStarting(test_support::readText(log), "to reset pDetector: ").empty()) std::this_thread::yield();
    // The gate opens only after the reset's first line is in the log, so that line was written
    // before the reset's wait ended.
    m.gate->Open();
    frame.join();
    reset.join();
    const std::string text = test_support::readText(log);
    const auto to_reset = LinesStarting(text, "to reset pDetector: ");
    const auto frame_end = LinesStarting(text, "qmFaceDetectTrack::activeliveness_Detect cost time: ");
    const auto finished = LinesStarting(text, "pDetector: ");
    ASSERT_EQ(to_reset.size(), 1u);
    ASSERT_EQ(frame_end.size(), 1u);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_LT(to_reset[0], frame_end[0]); // written while the frame call still ran
    EXPECT_LT(frame_end[0], finished[0]);
    EXPECT_NE(text.find(" reset finished. cost_time: ", finished[0]), std::string::npos);
    EXPECT_TRUE(LinesStarting(text, "func_qmFaceDetectTrack_finished: ").empty()); // only release reports
}

TEST(DetectorInterfaceThreads, ReleaseReportsItsWaitEvery50msAtMost20Times) {
    GatedMade m;
    ASSERT_NE(m.h, nullptr);
    test_support::TempDir dir;
    setLogAndSaveImage(m.h, true, dir.path().c_str(), false);
    const std::string log = dir.path() + "/quillmore/process.txt";
    FaceDetTrack_Impl* copy = m.h;
    std::thread frame([&] { test_support::captureStdout([&] { m.FrameCall(copy); }); });
    m.gate->WaitEntered();
    std::thread release([&] { qmReleaseDetector(&m.h, nullptr); });
    // Release writes this exact line while the frame call is unfinished; the loop below waits
    // until 20 of them are in the log.
    const std::string waiting = "func_qmFaceDetectTrack_finished: 0, func_InfoToTheBackend_finished: 1";
    while (LinesStarting(test_support::readText(log), waiting).size() < 20) std::this_thread::yield();
    // Past the 20th line the wait goes on without lines.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    // 120 ms is more than two further 50 ms periods, so any line past the 20th would have appeared
    // before the gate opens.
    m.gate->Open();
    frame.join();
    release.join();
    const std::string text = test_support::readText(log);
    const auto to_release = LinesStarting(text, "to release pDetector: ");
    const auto lines = LinesStarting(text, "func_qmFaceDetectTrack_finished: ");
    const auto released = LinesStarting(text, "pDetector: ");
    ASSERT_EQ(to_release.size(), 1u);
    // There are exactly 20 frame-finished lines in all, each of them the waiting line, and they
    // lie between the "to release" line and the final "pDetector: " line.
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(LinesStarting(text, waiting).size(), 20u);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_LT(to_release[0], lines.front());
    EXPECT_LT(lines.back(), released[0]);
    EXPECT_NE(text.find(" released. cost_time: ", released[0]), std::string::npos);
}

TEST(DetectorInterfaceThreads, EightCallersAndARelease) {
    // The releaser starts 0, 200 and 400 µs after the callers in the three rounds, so the release
    // lands at different points of their calls; the gate is open, so nothing blocks in detection.
    for (int round = 0; round < 3; ++round) {
        GatedMade m;
        m.gate->Open();
        ASSERT_NE(m.h, nullptr);
        FaceDetTrack_Impl* copy = m.h;
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        // Threads 0 to 7 take cases 0, 1, 2, 3, 4, 5, 0 and 1, so frame calls and parameter calls
        // each run on two threads and the other kinds on one.
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 20; ++i) {
                    int r = 0;
                    switch (t % 6) {
                        case 0: {
                            r = m.FrameCall(copy);
                            break;
                        }
                        case 1: {
                            float v = 0;
                            r = qmGetParam(copy, "antihook", &v);
                            if (r == 0) r = qmSetParam(copy, "maximum_message_size", 500.0f);
                            break;
                        }
                        case 2: {
                            // A null version text is counted as 20009, so the common check below
                            // covers it; the reset case returns no code and leaves r at 0.
                            r = qmGetVersionInfo(copy) == nullptr ? 20009 : 0;
                            break;
                        }
                        case 3: {
                            living_image_frame f;
                            f.data = nullptr;
                            r = qmGetLivingImageSample(copy, 0, &f);
                            cv::Mat out;
                            getImageMat(copy, 0, out);
                            break;
                        }
                        case 4: {
                            const float xyz[3] = {1, 2, 3};
                            r = qmFaceDetectTrackPushIMUData(copy, xyz, i);
                            break;
                        }
                        default: {
                            resetLivenessTarget(copy, 0);
                            break;
                        }
                    }
                    // Each call must either work or be refused with one of these codes while the
                    // release happens; any other code fails the test.
                    EXPECT_TRUE(r == 0 || r == 20009 || r == 20015 || r == 20000) << r;
                }
            });
        }
        std::thread releaser([&] {
            while (!go.load()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
            qmReleaseDetector(&m.h, nullptr);
        });
        test_support::captureStdout([&] {
            go = true;
            for (auto& t : threads) t.join();
            releaser.join();
        });
        // After the release the handle variable is null, the kept pointer no longer counts as a
        // live detector, and the gated detector has been destroyed.
        EXPECT_EQ(m.h, nullptr);
        EXPECT_FALSE(IsLiveDetector(copy));
        EXPECT_EQ(*m.alive, 0);
    }
}

} // namespace
} // namespace qmFaceDetTrack
