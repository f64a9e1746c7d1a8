// The detector in mode -2 against the calling-thread detector, on synthetic stage folders.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ITierFinder.h"
#include "cascade_folder.h"
#include "stage_models.h"
#include "stages.h"
#include "rects.h"
#include "test_support/support.h"

using namespace mtcnn;

namespace {

using namespace test_support;
using testrects::IoU;
using testrects::Squares;

// Counts the entries of /proc/self/task that do not start with a dot, which skips the . and ..
// entries.
int ThreadCount() {
    // A sanitizer may start a thread of its own with the process's first one: let that happen
    // before anything is counted.
    static const bool settled = [] {
        // The static initialiser runs once per process, on the first call only.
        std::thread([] {}).join();
        return true;
    }();
    (void)settled;
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
        closedir(d);
    }
    return n;
}

// The thread count once it reaches want, or after two seconds what it is then. Under user-mode
// emulation a joined thread can still be listed for a moment after its joiner returns.
int ThreadCountReaching(int want) {
    // Polls every 10 ms until the count equals want or two seconds have passed, then returns the
    // last count, which may still differ.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int n = ThreadCount();
    while (n != want && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = ThreadCount();
    }
    return n;
}

// The lowest count seen over a fifth of a second: threads that are just ending are not counted.
int QuietThreadCount() {
    // Takes 21 samples 10 ms apart and keeps the minimum.
    int n = ThreadCount();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = std::min(n, ThreadCount());
    }
    return n;
}

// code starts at -1 so a call that never ran does not read as success.
struct Detection {
    int code = -1;
    std::vector<cv::Rect> rects;
    std::vector<float> scores;
};

Detection Detect(ITierFinder& finder, const cv::Mat& image, bool at_least_one = false) {
    Detection d;
    d.rects.resize(16);
    d.scores.resize(16);
    int count = 16;
    // The at-least-one form takes no key point or extra arguments; both forms fill the scores
    // beside the rectangles.
    d.code = at_least_one ? finder.DoDetectionAtLeastOneReturn(image, d.rects.data(), count, d.scores.data(), nullptr)
                          : finder.DoDetection(image, d.rects.data(), count, d.scores.data(), nullptr, {}, false);
    d.rects.resize(count);
    d.scores.resize(count);
    return d;
}

// Same number of faces, each pooled face matching a calling-thread face with IoU >= 0.9.
void ExpectSameFaces(const Detection& pooled, const Detection& single) {
    // Return codes and face counts must match exactly.
    ASSERT_EQ(pooled.code, single.code);
    ASSERT_EQ(pooled.rects.size(), single.rects.size());
    // Only one direction is checked: each pooled rectangle needs some calling-thread rectangle
    // with IoU of at least 0.9.
    for (const cv::Rect& p : pooled.rects) {
        double best = 0;
        for (const cv::Rect& s : single.rects) best = std::max(best, IoU(p, s));
        EXPECT_GE(best, 0.9) << p;
    }
}

class PoolDetector : public ::testing::Test {
protected:
    // An empty folder means the fixture's synthetic folder; the load and the parameter setting are
    // both fatal asserts.
    void Load(ITierFinder& finder, int mode, const std::string& folder = std::string()) {
        std::string path = folder.empty() ? dir.path() : folder;
        ASSERT_EQ(finder.LoadModel(&path[0], mode, nullptr, {}), 0);
        PARAM_DET_CAS_DL p;
        p.min_face_size = 20;
        ASSERT_EQ(finder.SetParam(p), 0);
    }
    // Every test starts from a synthetic folder with the default spec written into its temporary
    // directory.
    void SetUp() override { ASSERT_TRUE(stagemodels::WriteBrightFolder(dir.path(), stagemodels::FolderSpec())); }
    TempDir dir;
};

TEST_F(PoolDetector, SameFacesAsCallingThreadOnSyntheticImages) {
    ITierFinder single, pooled;
    Load(single, -1);
    Load(pooled, -2);
    // Images 1 to 6 are 320 x 240 except the last two: a blank image at index 2, squares touching
    // the image edges at index 3, three squares on 640 x 480 at index 4, and one square on 64 x
    // 64.
    const std::vector<cv::Mat> images = {
        Squares({cv::Rect(100, 60, 80, 80)}, 320, 240),
        Squares({cv::Rect(30, 40, 50, 50), cv::Rect(160, 50, 110, 110)}, 320, 240),
        Squares({}, 320, 240),
        Squares({cv::Rect(0, 0, 60, 60), cv::Rect(250, 170, 70, 70)}, 320, 240),
        Squares({cv::Rect(40, 40, 90, 90), cv::Rect(300, 100, 120, 120), cv::Rect(500, 300, 60, 60)}, 640, 480),
        Squares({cv::Rect(10, 10, 40, 40)}, 64, 64),
    };
    for (size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(i);
        for (bool at_least_one : {false, true}) {
            Detection s = Detect(single, images[i], at_least_one);
            Detection p = Detect(pooled, images[i], at_least_one);
            ASSERT_EQ(s.code, 0);
            // For the blank image in at-least-one mode only the single score is compared, since
            // the chosen box may differ.
            if (i == 2 && at_least_one) {
                // every window of the black image scores the same: any of them may be returned
                ASSERT_EQ(p.scores.size(), 1u);
                EXPECT_FLOAT_EQ(p.scores[0], s.scores[0]);
                continue;
            }
            ExpectSameFaces(p, s);
            if (at_least_one) {
                // The at-least-one form returns exactly one face even when the image has several
                // squares.
                EXPECT_EQ(p.rects.size(), 1u);
            }
        }
    }
    // the square images find their squares
    EXPECT_EQ(Detect(pooled, images[1]).rects.size(), 2u);
    EXPECT_EQ(Detect(pooled, images[4]).rects.size(), 3u);
}

TEST_F(PoolDetector, StageWithoutWorkerNetworkReturns20305) {
    ParamUsr usr;
    // Zero workers for all three stages, so none of the stages has a worker network.
    const ParamThreads none{0, 0, 0};
    const std::vector<cv::Mat> images{Squares({cv::Rect(10, 10, 40, 40)}, 80, 80)};
    std::vector<InfoImg> in(1), out;
    QmFace f;
    f.x2 = f.y2 = 30;
    // Four identical boxes from (0, 0) to (30, 30) for the refining stages.
    in[0].faces.assign(4, f);
    PNet pnet(dir.path() + "/net1.mnn", -1, usr, ParamPNet(), none);
    RNet rnet(dir.path() + "/net2.mnn", -1, usr, ParamRNet(), none);
    ONet onet(dir.path() + "/net3.mnn", -1, usr, ParamONet(), none);
    // Each pooled entry point returns TF_ERR_NOT_LOADED instead of running.
    EXPECT_EQ(pnet.ProposeBoxPooled(images, out, kReturnNormal), TF_ERR_NOT_LOADED);
    EXPECT_EQ(rnet.FilterBox_multithreads(images, in, out, kReturnNormal), TF_ERR_NOT_LOADED);
    EXPECT_EQ(onet.FilterBox_multithreads(images, in, out, kReturnNormal), TF_ERR_NOT_LOADED);
    // worker w out of range
    EXPECT_EQ(pnet.ProposeBoxSingleScaleInRois(images, 1.0f, out, {cv::Rect(0, 0, 80, 80)}, 0, kReturnNormal),
              TF_ERR_NOT_LOADED);
}

TEST_F(PoolDetector, OutputPoolWantsOneImage) {
    ParamUsr usr;
    // One worker per stage in mode -2.
    ONet onet(dir.path() + "/net3.mnn", -2, usr, ParamONet(), ParamThreads{1, 1, 1});
    const cv::Mat image = Squares({}, 60, 60);
    std::vector<InfoImg> in(2), out;
    // Two images are refused with TF_ERR_RUN; one image succeeds and yields exactly one output
    // entry.
    EXPECT_EQ(onet.FilterBox_multithreads({image, image}, in, out, kReturnNormal), TF_ERR_RUN);
    in.resize(1);
    EXPECT_EQ(onet.FilterBox_multithreads({image}, in, out, kReturnNormal), 0);
    EXPECT_EQ(out.size(), 1u);
}

TEST_F(PoolDetector, DestroyingEndsEveryWorkerThread) {
    const cv::Mat image = Squares({cv::Rect(40, 30, 60, 60)}, 160, 120);
    {
        // warm-up: anything the engine keeps for the process
        ITierFinder single;
        // Runs one detection in calling-thread mode before the baseline is taken, so threads the
        // engine keeps for the process are counted in it.
        Load(single, -1);
        ASSERT_EQ(Detect(single, image).code, 0);
    }
    const int baseline = QuietThreadCount();
    ASSERT_GT(baseline, 0);
    auto finder = std::make_unique<ITierFinder>();
    Load(*finder, -2);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Detect(*finder, image).rects.size(), 1u);
    // The pooled detector is expected to have exactly nine threads above the baseline after
    // detecting.
    EXPECT_EQ(ThreadCountReaching(baseline + 9), baseline + 9); // three workers per stage
    // a reload stops the old pools before the new ones start
    Load(*finder, -2);
    // Right after the reload, before any detection, the count must be back at the baseline; the
    // following detection must still find the one square.
    EXPECT_EQ(ThreadCountReaching(baseline), baseline);
    ASSERT_EQ(Detect(*finder, image).rects.size(), 1u);
    const auto t0 = std::chrono::steady_clock::now();
    finder.reset();
    // Destroying the pooled detector must finish within two seconds and leave only the baseline
    // threads.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(ThreadCountReaching(baseline), baseline);
}

TEST_F(PoolDetector, FailingJobFailsTheCallAndTheNextLoadWorks) {
    // stage 2 (or 3) scores with three values per row: every job of that stage fails
    for (int bad : {2, 3}) {
        SCOPED_TRACE(bad);
        TempDir broken;
        cascadefolder::Folder folder;
        folder.have_keypnt = false;
        const int sizes[3] = {12, 24, 48};
        for (int i = 1; i <= 3; ++i) {
            stagemodels::StageSpec s;
            s.proposal = i == 1;
            // Input sizes 12, 24 and 48 for stages 1, 2 and 3; only stage 1 is the proposal stage.
            s.input = sizes[i - 1];
            s.bright = i != bad;
            // Only the bad stage gets three score channels and is not bright; every stage uses
            // threshold 0.6.
            if (i == bad) s.score_channels = 3;
            cascadefolder::Stage stage;
            stage.model = stagemodels::Stage(s);
            stage.threshold = 0.6f;
            folder.stages.push_back(std::move(stage));
        }
        std::string error;
        ASSERT_TRUE(cascadefolder::WriteFolder(broken.path(), folder, error)) << error;

        ITierFinder finder;
        Load(finder, -2, broken.path());
        const cv::Mat image = Squares({cv::Rect(30, 40, 50, 50), cv::Rect(160, 50, 110, 110)}, 320, 240);
        Detection d = Detect(finder, image);
        // The shape error comes back as the call's code and no faces are reported.
        EXPECT_EQ(d.code, TF_ERR_OUTPUT_SHAPE);
        EXPECT_TRUE(d.rects.empty());
        // A second call on the same detector must return the same error rather than block.
        EXPECT_EQ(Detect(finder, image).code, TF_ERR_OUTPUT_SHAPE); // the same again, no hang

        // Reloading the good default folder into the same detector must work and find both
        // squares.
        Load(finder, -2);
        Detection good = Detect(finder, image);
        EXPECT_EQ(good.code, 0);
        EXPECT_EQ(good.rects.size(), 2u);
    }
}

// Many pooled detections from one thread, and detectors on several threads at once.
TEST_F(PoolDetector, RepeatedAndConcurrentPooledDetections) {
    const cv::Mat image = Squares({cv::Rect(20, 30, 60, 60)}, 160, 120);
    ITierFinder single;
    Load(single, -1);
    // The calling-thread result is the reference; it must be a single face.
    const Detection reference = Detect(single, image);
    ASSERT_EQ(reference.rects.size(), 1u);
    {
        ITierFinder pooled;
        Load(pooled, -2);
        for (int i = 0; i < 100; ++i) {
            // Every tenth call (i = 9, 19, ...) uses the at-least-one form; only its code is
            // checked, the other calls must return the reference rectangle exactly.
            Detection d = Detect(pooled, image, i % 10 == 9);
            ASSERT_EQ(d.code, 0);
            if (i % 10 != 9) {
                ASSERT_EQ(d.rects.size(), 1u);
                ASSERT_EQ(d.rects[0], reference.rects[0]);
            }
        }
    }
    // Each thread writes only its own slot: 100 marks a setup failure, otherwise the number of its
    // 10 detections that failed or found a different face count.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            ITierFinder finder;
            std::string path = dir.path();
            // Threads 0 to 3 pass 1 to 4 here, set before LoadModel.
            PARAM_LOCAL_DET_CAS_DL workers{t + 1};
            if (finder.SetParam(workers) != 0 || finder.LoadModel(&path[0], -2, nullptr, {}) != 0) {
                failures[t] = 100;
                return;
            }
            PARAM_DET_CAS_DL p;
            p.min_face_size = 20;
            finder.SetParam(p);
            for (int i = 0; i < 10; ++i) {
                Detection d = Detect(finder, image);
                if (d.code != 0 || d.rects.size() != reference.rects.size()) ++failures[t];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // All four slots must be zero once every thread has joined.
    EXPECT_EQ(failures, (std::vector<int>{0, 0, 0, 0}));
}

} // namespace
