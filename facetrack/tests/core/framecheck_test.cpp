// Frame check after conversion, the frame-key file and the screen check's loop, over fakes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "facetrack/frame_cache.h"
#include "frame_checks.h"
#include "ft_test_util.h"

namespace qmFaceDetTrack {
namespace {

using Results = qmFaceAnalyze::qmFaceAnalyzeResults_t;

// An 8x8 single-colour image; different blue values give different frame keys.
cv::Mat Plain(int blue) {
    return cv::Mat(8, 8, CV_8UC3, cv::Scalar(blue, 10, 20));
}

// Runs the converted-frame check with the given timestamp and swallows what it prints.
int Check(FaceDetTrack_Impl& det, const cv::Mat& img, int64_t ts = 0) {
    int r = -1;
    test_support::captureStdout([&] { r = det.CheckConvertedFrame(img, ts, std::chrono::steady_clock::now()); });
    return r;
}

// A result with only pose, blur and occlusion set, which is what the screen score reads.
Results Face(float yaw, float pitch = 0.0f, float blur = 1.0f, float occlusion = 0.0f) {
    Results r;
    r.pose[0] = yaw;
    r.pose[1] = pitch;
    r.motion_blur = blur;
    r.occlusion = occlusion;
    return r;
}

// The sample whose face_rect is expected as the first rectangle handed to the similarity.
qmActLiveness::ImageFrame Sample() {
    qmActLiveness::ImageFrame s;
    s.image = cv::Mat(16, 16, CV_8UC3, cv::Scalar(1, 2, 3));
    s.face_rect = cv::Rect(2, 2, 8, 8);
    return s;
}

// One scripted frame of a screen check.
struct Shot {
    // A nonzero code makes that frame fail in the callback and leaves its face and result unset.
    int code;
    int stage;
    Results result;
    cv::Rect face;
};

struct ScreenRun {
    int code;
    bool same;
};

// Builds the stage list from the shots and hands RunScreenCheck a callback that replays shot i;
// run.same starts at same_before so a test can tell whether the check wrote it.
ScreenRun Screen(testutil::FakeDetector& f, const std::vector<Shot>& shots, bool same_before = true,
                 std::vector<qmActLiveness::ImageFrame> samples = {Sample()}) {
    std::vector<int> stages;
    for (const Shot& s : shots) stages.push_back(s.stage);
    ScreenRun run{-1, same_before};
    test_support::captureStdout([&] {
        run.code = f.det->RunScreenCheck(
            samples, stages,
            [&](int i, cv::Rect& face, Results& result, cv::Mat& image) {
                const Shot& s = shots[static_cast<size_t>(i)];
                if (s.code != 0) return s.code;
                face = s.face;
                result = s.result;
                // Each frame's image is filled with its index, so the frames differ.
                image = cv::Mat(20, 20, CV_8UC3, cv::Scalar(i, i, i));
                return 0;
            },
            run.same);
    });
    return run;
}

TEST(FaceTrackFrameCheck, RepeatCountsThroughTheDetector) {
    testutil::FakeDetector f;
    const cv::Mat a = Plain(100), b = Plain(50);
    // Frames a, b, a, b each return 0 and end with one repeat counted and the current frame
    // matched.
    for (const cv::Mat& m : {a, b, a, b}) EXPECT_EQ(Check(*f.det, m), 0);
    EXPECT_EQ(f.det->curr_cnt, 1);
    EXPECT_EQ(f.det->duplicate_cnt, 1);
    EXPECT_TRUE(f.det->is_curr_frame_match);
    EXPECT_EQ(f.det->CurrFrameCache.size(), 4u);
    // An empty image returns 20000 and adds no key, leaving the counts as they were.
    EXPECT_EQ(Check(*f.det, cv::Mat()), 20000);
    EXPECT_EQ(f.det->CurrFrameCache.size(), 4u);
    EXPECT_EQ(f.det->curr_cnt, 1);
}

TEST(FaceTrackFrameCheck, KeyFileIsReadOnlyWithLoggingOn) {
    const cv::Mat a = Plain(100);
    // The file holds 7 and this key, so image a matches it whenever the file is read.
    const uint64_t key = framecache::FrameKey(a);
    for (bool log : {true, false}) {
        SCOPED_TRACE(log);
        test_support::TempDir dir;
        testutil::FakeDetector f;
        test_support::captureStdout([&] { f.det->setLogAndSaveImage(log, dir.path().c_str(), false); });
        std::filesystem::create_directories(f.det->log_dir);
        ASSERT_EQ(framecache::SaveFile(f.det->log_dir + "/FrameCache.txt", {7, key}), 0);
        EXPECT_EQ(Check(*f.det, a, 1234), 0);
        // The key file is read only when logging is on, so only then does a match and
        // PreFrameCache fill.
        EXPECT_EQ(f.det->is_pre_frame_match, log);
        const std::vector<uint64_t> expected = log ? std::vector<uint64_t>{7, key} : std::vector<uint64_t>();
        EXPECT_EQ(f.det->PreFrameCache, expected);
        const std::string lines = test_support::readText(f.det->stamp_log_dir + "/FrameCheck.txt");
        if (log) {
            EXPECT_EQ(
                lines.rfind(std::string("[1234] currSize:1 ,preSize: 2,is_curr_match: 0,is_pre_match: 1, curr_cnt: 0, "
                                        "pre_cnt: 0,max_duplicate_cnt: 0,key: ") +
                                std::to_string(key) + ", cost: ",
                            0),
                0u)
                << lines;
            EXPECT_EQ(lines.back(), '\n');
        } else {
            // With logging off the check file reads as empty.
            EXPECT_EQ(lines, "");
        }
    }
}

TEST(FaceTrackFrameCheck, SavedKeysReloadExactlyAndOnlyAfterAFolderWasSet) {
    test_support::TempDir dir;
    // Keys include 0, UINT64_MAX and a value above 2^24 to show each is written and read back
    // exactly.
    const std::vector<uint64_t> keys = {(1ull << 24) + 1, UINT64_MAX, 0, 42};
    {
        testutil::FakeDetector f;
        f.det->CurrFrameCache = keys;
        // Before any folder is set, saving returns 0 but writes nothing, not even into the current
        // directory.
        testutil::InDir(dir.path(), [&] { EXPECT_EQ(f.det->SaveCurrFrameCache(), 0); });
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())); // nothing written without a folder
        test_support::captureStdout([&] { f.det->setLogAndSaveImage(true, dir.path().c_str(), false); });
        int r = -1;
        test_support::captureStdout([&] { r = f.det->SaveCurrFrameCache(); });
        EXPECT_EQ(r, 0);
    }
    testutil::FakeDetector g;
    test_support::captureStdout([&] { g.det->setLogAndSaveImage(true, dir.path().c_str(), false); });
    // A new detector loads the saved keys on its first frame check.
    EXPECT_EQ(Check(*g.det, Plain(3)), 0);
    EXPECT_EQ(g.det->PreFrameCache, keys);

    // A folder that does not exist (logging off creates none) cannot take the file.
    testutil::FakeDetector h;
    h.det->CurrFrameCache = keys;
    const std::string missing = dir.file("missing/deeper");
    h.det->setLogAndSaveImage(false, missing.c_str(), false);
    // Logging off does not create the folder, so saving into it fails with a nonzero code.
    EXPECT_NE(h.det->SaveCurrFrameCache(), 0);
}

TEST(FaceTrackScreenCheck, ScoreTermsAndTurnLimits) {
    const screencheck::ScreenTerms frontal = screencheck::ScreenScore(Face(0));
    EXPECT_FLOAT_EQ(frontal.score, 1.0f);
    // Expected score is the four terms in the file name, 0.75 and 0.75 for pitch and yaw, 0.50
    // clarity and 0.80 occlusion, weighted to a total of 6.65 over 10, so 0.665, printed as 0.67.
    const screencheck::ScreenTerms t = screencheck::ScreenScore(Face(20, 20, 0.5f, 0.2f));
    EXPECT_DOUBLE_EQ(t.pitch, 0.75);
    EXPECT_DOUBLE_EQ(t.yaw, 0.75);
    EXPECT_FLOAT_EQ(t.score, static_cast<float>((0.75 + 1.5 + 2.0 + 2.4) / 10.0));
    const struct {
        int stage;
        float yaw;
        bool breaks;
    } turns[] = {{4, 18.0f, false}, {4, 18.5f, true},   {2, -18.0f, false}, {2, -18.5f, true},
                 {2, 30.0f, false}, {4, -30.0f, false}, {8, 40.0f, false},  {0, -40.0f, false}};
    // Stage 4 breaks above yaw 18 and stage 2 below -18; turns the other way and other stages do
    // not break in these cases.
    for (const auto& c : turns) EXPECT_EQ(screencheck::TurnBreaksAction(c.stage, c.yaw), c.breaks) << c.stage << c.yaw;
    EXPECT_EQ(screencheck::ScreenImageName("/d", 3, 2, 4, t),
              "/d/No0003_Screen_2_stage4_score0.67_pitch0.75_yaw0.75_clr0.50_occu0.80.jpg");
}

TEST(FaceTrackScreenCheck, Outcomes) {
    const cv::Rect r1(1, 1, 10, 10), r2(5, 5, 12, 12);
    const struct {
        const char* name;
        std::vector<Shot> shots;
        float similarity;
        int code;
        bool same;
        int action;
        float compare;
        cv::Rect handed; // screen rectangle handed to the similarity
    } cases[] = {
        {"no face anywhere", {{20002, 2, {}, {}}, {20002, 4, {}, {}}}, 0.9f, 0, false, 1, 0.0f, cv::Rect()},
        {"right 18 keeps", {{0, 4, Face(18.0f), r1}}, 0.9f, 0, true, 1, 0.9f, r1},
        {"left -18 keeps", {{0, 2, Face(-18.0f), r1}}, 0.9f, 0, true, 1, 0.9f, r1},
        {"right 18.5 clears", {{0, 4, Face(18.5f), r1}}, 0.9f, 0, false, 0, 0.9f, r1},
        {"left -18.5 clears", {{0, 2, Face(-18.5f), r1}}, 0.9f, 0, false, 0, 0.9f, r1},
        {"similarity 0.4", {{0, 0, Face(0), r1}}, 0.4f, 0, false, 1, 0.4f, r1},
        {"similarity 0.41", {{0, 0, Face(0), r1}}, 0.41f, 0, true, 1, 0.41f, r1},
        {"tie keeps the earlier", {{0, 0, Face(5), r1}, {0, 0, Face(5), r2}}, 0.9f, 0, true, 1, 0.9f, r1},
        {"better later wins",
         {{0, 0, Face(10), r1}, {20002, 0, {}, {}}, {0, 0, Face(0), r2}},
         0.9f,
         0,
         true,
         1,
         0.9f,
         r2},
        {"failure ends it", {{0, 0, Face(0), r1}, {20015, 0, {}, {}}}, 0.9f, 20015, false, -1, -1.0f, cv::Rect()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::FakeDetector f;
        f.engines.liveness->similarity = c.similarity;
        // same starts opposite to the expected value, so every case proves RunScreenCheck sets it.
        const ScreenRun run = Screen(f, c.shots, !c.same);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.same, c.same);
        EXPECT_EQ(f.det->screen_check_action, c.action);
        EXPECT_FLOAT_EQ(f.det->screen_check_compare, c.compare);
        // On success the last similarity call pairs the sample's face with the best frame's
        // rectangle; a failing frame stops the run before any similarity call.
        if (c.code == 0) {
            ASSERT_FALSE(f.engines.liveness->similarity_rects.empty());
            EXPECT_EQ(f.engines.liveness->similarity_rects.back().first, Sample().face_rect);
            EXPECT_EQ(f.engines.liveness->similarity_rects.back().second, c.handed);
        } else {
            EXPECT_TRUE(f.engines.liveness->similarity_rects.empty());
        }
    }
}

TEST(FaceTrackScreenCheck, NothingToCheckGives20000AndLeavesSame) {
    testutil::FakeDetector f;
    f.det->screen_check_action = 1;
    // No frames: 20000, same untouched, and action and compare reset to -1 even though action was
    // preset to 1.
    ScreenRun run = Screen(f, {}, true);
    EXPECT_EQ(run.code, 20000);
    EXPECT_TRUE(run.same);
    EXPECT_EQ(f.det->screen_check_action, -1);
    EXPECT_FLOAT_EQ(f.det->screen_check_compare, -1.0f);
    // An empty sample list, and a sample with an empty image, also give 20000.
    run = Screen(f, {{0, 0, Face(0), cv::Rect(1, 1, 5, 5)}}, true, {});
    EXPECT_EQ(run.code, 20000);
    qmActLiveness::ImageFrame blank;
    run = Screen(f, {{0, 0, Face(0), cv::Rect(1, 1, 5, 5)}}, true, {blank});
    EXPECT_EQ(run.code, 20000);
    EXPECT_TRUE(run.same);
}

TEST(FaceTrackScreenCheck, LogAndImagesWhileLogging) {
    test_support::TempDir dir;
    testutil::FakeDetector f;
    f.engines.liveness->similarity = 0.5f;
    test_support::captureStdout([&] { f.det->setLogAndSaveImage(true, dir.path().c_str(), true); });
    const ScreenRun run =
        Screen(f, {{0, 2, Face(-20.0f), cv::Rect(1, 2, 3, 4)}, {0, 4, Face(0), cv::Rect(5, 6, 7, 8)}});
    EXPECT_EQ(run.code, 0);
    EXPECT_FALSE(run.same);
    EXPECT_EQ(test_support::readText(f.det->stamp_log_dir + "/Screen_info.txt"),
              "0, left yaw:-20\nbest_face_rect: 2 2 8 8\nbest_face_screen_rect: 5 6 7 8\ncompare_score: 0.5\n");
    const screencheck::ScreenTerms t = screencheck::ScreenScore(Face(-20.0f));
    // The saved image is named with reset_count, frame index 0, stage 2 and that frame's score
    // terms.
    EXPECT_TRUE(
        std::filesystem::exists(screencheck::ScreenImageName(f.det->stamp_log_dir, f.det->reset_count, 0, 2, t)));
}

TEST(FaceTrackFrameCheck, DetectorOwnsItsMessageProtection) {
    testutil::FakeDetector f;
    ASSERT_NE(f.det->m_DataSecurity, nullptr);
    // A new detector owns its message protection object, whose uuid reads "un_generated", and has
    // no log folder set.
    EXPECT_EQ(f.det->m_DataSecurity->uuid, "un_generated");
    EXPECT_FALSE(f.det->log_folder_set);
}

} // namespace
} // namespace qmFaceDetTrack
