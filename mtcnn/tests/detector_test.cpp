/*
 * Tests ITierFinder and CascadeDetector end to end on model folders written into temporary
 * directories by the stagemodels and cascadefolder helpers. Each detection test expects faces
 * where the rectangles given to Squares lie and none on an image without rectangles. The
 * BrightFolder fixture writes and loads one such folder per test. Table-driven suites cover folder
 * parsing (FolderTable) and network outputs of unexpected shape (OutputShapes). Other tests cover
 * parameter rules, the layout of the extra output values, region-only detection, proposal search
 * around candidates and the EnlargeRoi arithmetic.
 */
#include <cmath>
#include <filesystem>
#include <limits>
#include <type_traits>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "ITierFinder.h"
#include "cascade_detector.h"
#include "cascade_folder.h"
#include "stage_models.h"
#include "rects.h"
#include "test_support/support.h"

using namespace mtcnn;

namespace {

using namespace test_support;
using testrects::IoU;
using testrects::Squares;

class BrightFolder : public ::testing::Test {
protected:
    // A failing ASSERT here returns from Load only, not from the calling test. The minimum face
    // size is lowered to 20 from the struct's default (30), which the tests below rely on.
    void Load(const stagemodels::FolderSpec& spec = {}, int mode = -1) {
        ASSERT_TRUE(stagemodels::WriteBrightFolder(dir.path(), spec));
        std::string path = dir.path();
        // LoadModel takes a writable char*, hence the pointer into the string's own buffer.
        ASSERT_EQ(finder.LoadModel(&path[0], mode, nullptr, {}), 0);
        PARAM_DET_CAS_DL p;
        p.min_face_size = 20;
        ASSERT_EQ(finder.SetParam(p), 0);
    }
    TempDir dir;
    ITierFinder finder;
};

// The image holds one square; capacity 4 must come back as exactly one face with a score above
// 0.7.
TEST_F(BrightFolder, BrightSquareFoundWhereItIs) {
    Load();
    const cv::Rect square(100, 60, 80, 80);
    cv::Mat image = Squares({square});
    cv::Rect rects[4];
    float scores[4];
    int count = 4;
    ASSERT_EQ(finder.DoDetection(image, rects, count, scores, nullptr, {}, false), 0);
    ASSERT_EQ(count, 1);
    EXPECT_GT(IoU(rects[0], square), 0.5) << rects[0];
    EXPECT_GT(scores[0], 0.7f);

    std::vector<std::vector<float>> points;
    ASSERT_EQ(finder.GetKeyPoints(points), 0);
    ASSERT_EQ(points.size(), 1u);
    // Keypoints come as ten floats per face: five (x, y) pairs, point i at [2i] and [2i+1].
    ASSERT_EQ(points[0].size(), 10u);
    // eyes above nose above mouth, inside the square
    EXPECT_LT(points[0][1], points[0][5]);
    EXPECT_LT(points[0][5], points[0][7]);
    EXPECT_LT(points[0][0], points[0][2]);
    // The square grown by 20 on every side, (80, 40, 120, 120), allowing keypoints to fall just
    // outside it.
    const cv::Rect near(square.x - 20, square.y - 20, square.width + 40, square.height + 40);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(near.contains(cv::Point(points[0][2 * i], points[0][2 * i + 1])));
}

// Faces come back largest first, and the keypoint lists follow the same order.
TEST_F(BrightFolder, TwoSquaresLargerFirstAndCapacityOneKeepsLarger) {
    Load();
    const cv::Rect small(30, 40, 50, 50), large(160, 50, 110, 110);
    cv::Mat image = Squares({small, large});
    cv::Rect rects[4];
    int count = 4;
    ASSERT_EQ(finder.DoDetection(image, rects, count, nullptr, nullptr, {}, false), 0);
    ASSERT_EQ(count, 2);
    EXPECT_GT(IoU(rects[0], large), 0.5);
    EXPECT_GT(IoU(rects[1], small), 0.5);
    std::vector<std::vector<float>> points;
    ASSERT_EQ(finder.GetKeyPoints(points), 0);
    ASSERT_EQ(points.size(), 2u);
    // Point 2 of the first list must lie in the large square, tying keypoint order to face order.
    EXPECT_TRUE(large.contains(cv::Point(points[0][4], points[0][5])));

    // count is both capacity on input and number found on output; capacity 1 keeps only the larger
    // face.
    count = 1;
    ASSERT_EQ(finder.DoDetection(image, rects, count, nullptr, nullptr, {}, false), 0);
    ASSERT_EQ(count, 1);
    EXPECT_GT(IoU(rects[0], large), 0.5);
}

TEST_F(BrightFolder, BlackImageGivesNoFace) {
    Load();
    cv::Mat image = Squares({});
    cv::Rect rects[2];
    int count = 2;
    ASSERT_EQ(finder.DoDetection(image, rects, count, nullptr, nullptr, {}, false), 0);
    EXPECT_EQ(count, 0);
    // Seeded with a non-empty list to show GetKeyPoints clears earlier content when nothing was
    // found.
    std::vector<std::vector<float>> points{{1}};
    EXPECT_EQ(finder.GetKeyPoints(points), 0);
    EXPECT_TRUE(points.empty());
}

// At-least-one mode returns the best candidate even below the threshold. The -5 seeds show the
// score is actually written, and it must be in [0, 0.1).
TEST_F(BrightFolder, AtLeastOneReturnsBestCandidateOnBlack) {
    Load();
    cv::Mat image = Squares({});
    cv::Rect rects[2];
    float scores[2] = {-5, -5};
    int count = 2;
    ASSERT_EQ(finder.DoDetectionAtLeastOneReturn(image, rects, count, scores, nullptr), 0);
    ASSERT_EQ(count, 1);
    EXPECT_LT(scores[0], 0.1f);
    EXPECT_GE(scores[0], 0.0f);
    std::vector<std::vector<float>> points;
    ASSERT_EQ(finder.GetKeyPoints(points), 0);
    ASSERT_EQ(points.size(), 1u);
    cv::Rect square = rects[0];
    EXPECT_GT(square.area(), 0);
}

// With two squares and room for one, the keypoints returned must belong to the face returned,
// within 20 pixels of its box.
TEST_F(BrightFolder, AtLeastOneKeyPointsBelongToReturnedFace) {
    Load();
    const cv::Rect small(30, 40, 50, 50), large(160, 50, 110, 110);
    cv::Mat image = Squares({small, large});
    cv::Rect rects[1];
    float scores[1];
    int count = 1;
    ASSERT_EQ(finder.DoDetectionAtLeastOneReturn(image, rects, count, scores, nullptr), 0);
    ASSERT_EQ(count, 1);
    std::vector<std::vector<float>> points;
    ASSERT_EQ(finder.GetKeyPoints(points), 0);
    ASSERT_EQ(points.size(), 1u);
    cv::Rect grown(rects[0].x - 20, rects[0].y - 20, rects[0].width + 40, rects[0].height + 40);
    EXPECT_TRUE(grown.contains(cv::Point(points[0][4], points[0][5])));
}

TEST_F(BrightFolder, InputChecks) {
    Load();
    cv::Rect rects[2];
    int count = 2;
    // A 30 by 30 image passes with minimum face 20 and also after the default parameters (minimum
    // 30) are restored.
    cv::Mat ok = Squares({}, 30, 30);
    EXPECT_EQ(finder.DoDetection(ok, rects, count, nullptr, nullptr, {}, false), 0);
    PARAM_DET_CAS_DL p;
    ASSERT_EQ(finder.SetParam(p), 0); // min face 30
    count = 2;
    EXPECT_EQ(finder.DoDetection(ok, rects, count, nullptr, nullptr, {}, false), 0);
    count = 2;
    // A height of 29, one below the 30 by 30 accepted above, is refused as an image size error and
    // count is reset.
    EXPECT_EQ(finder.DoDetection(Squares({}, 40, 29), rects, count, nullptr, nullptr, {}, false), TF_ERR_IMAGE_SIZE);
    EXPECT_EQ(count, 0);
    count = 2;
    EXPECT_EQ(finder.DoDetection(Squares({}, 4001, 100), rects, count, nullptr, nullptr, {}, false), TF_ERR_IMAGE_SIZE);
    // Zero capacity, a null rectangle array and an empty Mat are each bad input.
    count = 0;
    EXPECT_EQ(finder.DoDetection(ok, rects, count, nullptr, nullptr, {}, false), TF_ERR_BAD_INPUT);
    count = 2;
    EXPECT_EQ(finder.DoDetection(ok, nullptr, count, nullptr, nullptr, {}, false), TF_ERR_BAD_INPUT);
    count = 2;
    EXPECT_EQ(finder.DoDetection(cv::Mat(), rects, count, nullptr, nullptr, {}, false), TF_ERR_BAD_INPUT);
    float extra[6];
    count = 2;
    // extra is asked for, but this folder's output stage gives no extra values.
    EXPECT_EQ(finder.DoDetection(ok, rects, count, nullptr, extra, {}, false), TF_ERR_NO_EXTRA);
    // A minimum face far below the cell size would start the pyramid at twelve times the
    // image: refused as a parameter before anything is sized, on every detection path.
    p.min_face_size = 1;
    ASSERT_EQ(finder.SetParam(p), 0);
    // 640 by 480 is a normal size, so TF_ERR_BAD_PARAM here comes from minimum face 1 alone.
    const cv::Mat large = Squares({}, 640, 480);
    count = 2;
    EXPECT_EQ(finder.DoDetection(large, rects, count, nullptr, nullptr, {}, false), TF_ERR_BAD_PARAM);
    EXPECT_EQ(count, 0);
    count = 2;
    EXPECT_EQ(finder.DoDetectionAtLeastOneReturn(large, rects, count, nullptr, nullptr), TF_ERR_BAD_PARAM);
    EXPECT_EQ(count, 0);
    // Regions run the output stage alone: no pyramid, nothing to refuse.
    count = 2;
    EXPECT_EQ(finder.DoDetection(large, rects, count, nullptr, nullptr, {cv::Rect(10, 10, 50, 50)}, true), 0);
}

TEST_F(BrightFolder, DeepImagesRefusedOnEveryPath) {
    Load();
    // 16-bit depth: refused on the plain, at-least-one and region paths, and a 32-bit float image
    // is refused by scoring too.
    cv::Mat deep(100, 100, CV_16UC3, cv::Scalar(0));
    cv::Rect rects[2];
    float extra[6];
    int count = 2;
    // the depth wins over the missing extra outputs
    EXPECT_EQ(finder.DoDetection(deep, rects, count, nullptr, extra, {}, false), TF_ERR_DEPTH);
    count = 2;
    EXPECT_EQ(finder.DoDetectionAtLeastOneReturn(deep, rects, count, nullptr, nullptr), TF_ERR_DEPTH);
    count = 2;
    EXPECT_EQ(finder.DoDetection(deep, rects, count, nullptr, nullptr, {cv::Rect(0, 0, 50, 50)}, true), TF_ERR_DEPTH);
    cv::Rect box(0, 0, 50, 50);
    float score;
    int flag;
    EXPECT_EQ(finder.GetScore(cv::Mat(100, 100, CV_32FC3, cv::Scalar(0)), &box, 1, &score, &flag), TF_ERR_DEPTH);
}

// Gray and four-channel versions of the colour image must find the same square; two channels is
// refused with TF_ERR_CHANNELS.
TEST_F(BrightFolder, GrayAndFourChannelImages) {
    Load();
    const cv::Rect square(100, 60, 80, 80);
    cv::Mat colour = Squares({square});
    cv::Mat gray, bgra;
    cv::cvtColor(colour, gray, cv::COLOR_BGR2GRAY);
    cv::cvtColor(colour, bgra, cv::COLOR_BGR2BGRA);
    for (const cv::Mat& image : {gray, bgra}) {
        cv::Rect rects[2];
        int count = 2;
        ASSERT_EQ(finder.DoDetection(image, rects, count, nullptr, nullptr, {}, false), 0);
        ASSERT_EQ(count, 1);
        EXPECT_GT(IoU(rects[0], square), 0.5);
    }
    cv::Mat two(100, 100, CV_8UC2, cv::Scalar(0));
    cv::Rect rects[2];
    int count = 2;
    EXPECT_EQ(finder.DoDetection(two, rects, count, nullptr, nullptr, {}, false), TF_ERR_CHANNELS);
}

TEST_F(BrightFolder, RawBufferForm) {
    Load();
    const cv::Rect square(100, 60, 80, 80);
    cv::Mat image = Squares({square});
    // Every entry holds 7, so the checks can see which entries were written.
    RECT_DET_DL rects[3] = {{7, 7, 7, 7}, {7, 7, 7, 7}, {7, 7, 7, 7}};
    int count = 3;
    // Width 0 is refused before anything is written: rects[0] still holds 7.
    EXPECT_EQ(finder.DoDetection(image.data, 0, 240, true, rects, count, nullptr, nullptr, {}, false),
              TF_ERR_BAD_INPUT);
    EXPECT_EQ(rects[0].x, 7);
    count = 3;
    EXPECT_EQ(finder.DoDetection(nullptr, 320, 240, true, rects, count, nullptr, nullptr, {}, false), TF_ERR_BAD_INPUT);
    count = 3;
    // The default Squares image is 320 by 240 with three channels, matching the width, height and
    // colour flag passed here.
    ASSERT_EQ(finder.DoDetection(image.data, 320, 240, true, rects, count, nullptr, nullptr, {}, false), 0);
    ASSERT_EQ(count, 1);
    EXPECT_GT(IoU(cv::Rect(rects[0].x, rects[0].y, rects[0].width, rects[0].height), square), 0.5);
    // Only the one result entry is overwritten; rects[1] keeps its 7.
    EXPECT_EQ(rects[1].x, 7);
}

TEST_F(BrightFolder, ScoringGivenBoxesOneScoreAndFlagEach) {
    Load();
    cv::Mat image = Squares({cv::Rect(100, 60, 80, 80)});
    // boxes holding the square in their inner two thirds score high
    const cv::Rect boxes[] = {cv::Rect(80, 40, 120, 120), cv::Rect(0, 0, 60, 60), // dark
                              cv::Rect(319, 10, 30, 30),                          // starts at the last column
                              cv::Rect(50, 50, 1, 40),                            // too thin
                              cv::Rect(78, 38, 124, 124)};
    float scores[5];
    int flags[5];
    // Seeded with -7 so the checks prove that a rejected box has both its score and its flag set
    // to 0.
    std::fill(scores, scores + 5, -7.0f);
    std::fill(flags, flags + 5, -7);
    ASSERT_EQ(finder.GetScore(image, boxes, 5, scores, flags), 0);
    EXPECT_EQ(flags[0], 1);
    EXPECT_GT(scores[0], 0.7f);
    EXPECT_EQ(flags[1], 0);
    EXPECT_EQ(scores[1], 0);
    EXPECT_EQ(flags[2], 0);
    EXPECT_EQ(scores[2], 0);
    EXPECT_EQ(flags[3], 0);
    EXPECT_EQ(scores[3], 0);
    EXPECT_EQ(flags[4], 1);
    EXPECT_GT(scores[4], 0.7f);
    // n of 0 succeeds and touches nothing; a null score array or an empty image is bad input.
    EXPECT_EQ(finder.GetScore(image, boxes, 0, scores, flags), 0);
    EXPECT_EQ(finder.GetScore(image, boxes, 1, nullptr, flags), TF_ERR_BAD_INPUT);
    EXPECT_EQ(finder.GetScore(cv::Mat(), boxes, 1, scores, flags), TF_ERR_BAD_INPUT);
}

TEST_F(BrightFolder, RegionsRunOutputStageOnly) {
    Load();
    const cv::Rect square(100, 60, 80, 80);
    cv::Mat image = Squares({square});
    cv::Rect rects[4];
    float scores[4];
    int count = 4;
    // Only the first region holds the square. The others lie off the image, have zero width or
    // start past the right edge, and none of them may yield a face or an error.
    std::vector<cv::Rect> rois{cv::Rect(80, 40, 120, 120), cv::Rect(-500, -500, 10, 10), cv::Rect(10, 10, 0, 30),
                               cv::Rect(5000, 10, 30, 30)};
    ASSERT_EQ(finder.DoDetection(image, rects, count, scores, nullptr, rois, true), 0);
    ASSERT_EQ(count, 1);
    EXPECT_GT(IoU(rects[0], square), 0.5);
}

TEST_F(BrightFolder, HugeRegionIsScoredWithoutAFullSizeCopy) {
    Load();
    cv::Mat image = Squares({cv::Rect(100, 60, 80, 80)});
    cv::Rect rects[2];
    int count = 2;
    // a region 40000 pixels wide: its padded patch is built small, then scored (dark: no face)
    std::vector<cv::Rect> rois{cv::Rect(-20000, -20000, 40000, 40000), cv::Rect(80, 40, 120, 120)};
    // Only the second region holds the square, so exactly one face comes back.
    ASSERT_EQ(finder.DoDetection(image, rects, count, nullptr, nullptr, rois, true), 0);
    EXPECT_EQ(count, 1);
}

TEST_F(BrightFolder, ExtraValuesOfOutputStage) {
    stagemodels::FolderSpec spec;
    spec.angle = true;
    spec.mask = false;
    Load(spec);
    const cv::Rect small(30, 40, 50, 50), large(160, 50, 110, 110);
    cv::Mat image = Squares({small, large});
    cv::Rect rects[2];
    // Six floats for three kinds of value times two faces.
    float extra[6];
    int count = 2;
    // extra is laid out by kind, count entries each: angles, then masks, then confidences. With
    // count 2 that is [0..1], [2..3] and [4..5]; -99999 marks a kind the output stage does not
    // give.
    ASSERT_EQ(finder.DoDetection(image, rects, count, nullptr, extra, {}, false), 0);
    ASSERT_EQ(count, 2);
    EXPECT_FLOAT_EQ(extra[0], 12.5f);
    EXPECT_FLOAT_EQ(extra[1], 12.5f);
    EXPECT_FLOAT_EQ(extra[2], -99999.0f); // no mask
    EXPECT_FLOAT_EQ(extra[4], -99999.0f); // no confidence

    count = 1;
    // With one face the blocks shrink to one entry each: [0] angle, [1] mask, [2] confidence.
    ASSERT_EQ(finder.DoDetection(image, rects, count, nullptr, extra, {}, false), 0);
    EXPECT_FLOAT_EQ(extra[0], 12.5f);
    EXPECT_FLOAT_EQ(extra[1], -99999.0f);
    EXPECT_FLOAT_EQ(extra[2], -99999.0f);
}

TEST_F(BrightFolder, MaskAndConfidence) {
    stagemodels::FolderSpec spec;
    spec.mask = true;
    spec.confidence = true;
    spec.keypoints = false;
    Load(spec);
    cv::Mat image = Squares({cv::Rect(100, 60, 80, 80)});
    cv::Rect rects[2];
    float extra[6];
    int count = 2;
    ASSERT_EQ(finder.DoDetection(image, rects, count, nullptr, extra, {}, false), 0);
    // Here the angle slot holds -99999 while the mask (0.25) and confidence (0.8) are present.
    ASSERT_EQ(count, 1);
    EXPECT_FLOAT_EQ(extra[0], -99999.0f);
    EXPECT_FLOAT_EQ(extra[1], 0.25f);
    EXPECT_FLOAT_EQ(extra[2], 0.8f);
    std::vector<std::vector<float>> points;
    // Without keypoints in the folder, asking for them is refused rather than answered empty.
    EXPECT_EQ(finder.GetKeyPoints(points), TF_ERR_NO_EXTRA);
}

TEST_F(BrightFolder, TwoStageFolderAndPooledAndDeviceModes) {
    // Pooled mode -2 reports 3 worker threads and mode 0 reports 0. A two-stage folder must still
    // find the square in both modes.
    for (int mode : {-2, 0}) {
        stagemodels::FolderSpec spec;
        spec.stages = 2;
        spec.thresholds[1] = 0.7f;
        TempDir d;
        ASSERT_TRUE(stagemodels::WriteBrightFolder(d.path(), spec));
        std::string path = d.path();
        ITierFinder f;
        ASSERT_EQ(f.LoadModel(&path[0], mode, nullptr, {}), 0);
        PARAM_LOCAL_DET_CAS_DL threads{0};
        EXPECT_EQ(f.GetParam(threads), 0);
        EXPECT_EQ(threads.threads, mode == -2 ? 3 : 0);
        PARAM_DET_CAS_DL p;
        p.min_face_size = 20;
        ASSERT_EQ(f.SetParam(p), 0);
        const cv::Rect square(100, 60, 80, 80);
        cv::Rect rects[2];
        int count = 2;
        ASSERT_EQ(f.DoDetection(Squares({square}), rects, count, nullptr, nullptr, {}, false), 0);
        ASSERT_EQ(count, 1) << mode;
        EXPECT_GT(IoU(rects[0], square), 0.5);
    }
}

// Factor 1 never shrinks the pyramid, so this only checks that detection returns at all; SetParam
// accepts the value.
TEST_F(BrightFolder, ScaleFactorOneStillEnds) {
    Load();
    PARAM_DET_CAS_DL p;
    p.min_face_size = 40;
    p.scale_factor = 1.0f;
    ASSERT_EQ(finder.SetParam(p), 0);
    cv::Rect rects[2];
    int count = 2;
    EXPECT_EQ(finder.DoDetection(Squares({cv::Rect(100, 60, 40, 40)}), rects, count, nullptr, nullptr, {}, false), 0);
}

// ---- parameters ----

TEST(TierFinderParamTest, NeedsLoadedModelAndChecksValues) {
    // Before loading, parameters are refused as not loaded and Empty reports 1. Memory loading of
    // a short text fails with TF_ERR_MEMORY_LOAD.
    ITierFinder finder;
    PARAM_DET_CAS_DL p;
    EXPECT_EQ(finder.SetParam(p), TF_ERR_NOT_LOADED);
    EXPECT_EQ(finder.GetParam(p), TF_ERR_NOT_LOADED);
    EXPECT_EQ(finder.Empty(), 1);
    EXPECT_EQ(finder.ModelLoad("x", -1, nullptr, {}), TF_ERR_MEMORY_LOAD);
    // EXPECT_EQ on const char* compares pointers, so this checks the same static text is returned
    // each time.
    EXPECT_EQ(finder.GetVersion(), finder.GetVersion());
    // rfind with position 0 is a prefix check.
    EXPECT_EQ(std::string(finder.GetVersion()).rfind("face detection version: \n3.14.8.20210223_mnn \nTime: \n", 0),
              0u);
    PARAM_LOCAL_DET_CAS_DL threads{0};
    // Counts below 1 or above the bound are refused before any worker exists.
    for (const int count : {0, -1, TF_MAX_WORKER_THREADS + 1, 1 << 30}) {
        threads.threads = count;
        EXPECT_EQ(finder.SetParam(threads), TF_ERR_STAGE_BUILD) << count;
    }
    // The bound itself is accepted. A count set before loading is kept by the load, as the read
    // after LoadModel shows.
    threads.threads = TF_MAX_WORKER_THREADS;
    EXPECT_EQ(finder.SetParam(threads), 0);
    threads.threads = 2;
    EXPECT_EQ(finder.SetParam(threads), 0);

    TempDir dir;
    stagemodels::FolderSpec spec;
    ASSERT_TRUE(stagemodels::WriteBrightFolder(dir.path(), spec));
    std::string path = dir.path();
    ASSERT_EQ(finder.LoadModel(&path[0], -2, nullptr, {}), 0);
    EXPECT_EQ(finder.GetParam(threads), 0);
    EXPECT_EQ(threads.threads, 2);
    // Once a model is loaded, changing the thread count is refused as a bad parameter.
    EXPECT_EQ(finder.SetParam(threads), TF_ERR_BAD_PARAM);
    EXPECT_EQ(finder.Empty(), 0);

    PARAM_DET_CAS_DL out;
    ASSERT_EQ(finder.GetParam(out), 0);
    EXPECT_FLOAT_EQ(out.threshold, 0.7f); // from the folder's output stage
    EXPECT_FLOAT_EQ(out.stride, 2.0f);

    // Scale 1.25 reads back as 0.8 (1 / 1.25). The stride keeps the folder's 2 despite 3.5.
    // reserved keeps 77 because only the shared fields are written. The threshold is the default
    // of p, 0.5.
    p.scale_factor = 1.25f;
    p.stride = 3.5f;
    out.reserved = 77;
    ASSERT_EQ(finder.SetParam(p), 0);
    ASSERT_EQ(finder.GetParam(out), 0);
    EXPECT_FLOAT_EQ(out.scale_factor, 0.8f);
    EXPECT_FLOAT_EQ(out.stride, 2.0f);
    EXPECT_EQ(out.reserved, 77);
    EXPECT_FLOAT_EQ(out.threshold, 0.5f);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Bad {
        const char* what;
        void (*set)(PARAM_DET_CAS_DL&);
    };
    // Each case starts from default parameters and changes one field; every one must be refused.
    const Bad bad[] = {
        {"threshold 0", [](PARAM_DET_CAS_DL& q) { q.threshold = 0; }},
        {"threshold 1", [](PARAM_DET_CAS_DL& q) { q.threshold = 1; }},
        {"threshold nan", [](PARAM_DET_CAS_DL& q) { q.threshold = std::numeric_limits<float>::quiet_NaN(); }},
        {"scale 0", [](PARAM_DET_CAS_DL& q) { q.scale_factor = 0; }},
        {"scale nan", [](PARAM_DET_CAS_DL& q) { q.scale_factor = std::numeric_limits<float>::quiet_NaN(); }},
        {"scale inf", [](PARAM_DET_CAS_DL& q) { q.scale_factor = std::numeric_limits<float>::infinity(); }},
        {"stride 0.5", [](PARAM_DET_CAS_DL& q) { q.stride = 0.5f; }},
        {"stride nan", [](PARAM_DET_CAS_DL& q) { q.stride = std::numeric_limits<float>::quiet_NaN(); }},
        {"min face 0", [](PARAM_DET_CAS_DL& q) { q.min_face_size = 0; }},
        {"max face 0", [](PARAM_DET_CAS_DL& q) { q.max_face_size = 0; }},
        {"max width 0", [](PARAM_DET_CAS_DL& q) { q.max_width = 0; }},
        {"max height 0", [](PARAM_DET_CAS_DL& q) { q.max_height = 0; }},
    };
    (void)nan;
    for (const Bad& b : bad) {
        PARAM_DET_CAS_DL q;
        b.set(q);
        EXPECT_EQ(finder.SetParam(q), TF_ERR_BAD_PARAM) << b.what;
    }
    ASSERT_EQ(finder.GetParam(out), 0);
    // Refused sets leave the previous parameters, including the 0.8 scale.
    EXPECT_FLOAT_EQ(out.scale_factor, 0.8f); // unchanged by the refusals
    PARAM_DET_CAS_DL edge;
    // 0 and 1 are refused but 0.999 is accepted, so the valid threshold range is open at both
    // ends.
    edge.threshold = 0.999f;
    EXPECT_EQ(finder.SetParam(edge), 0);
}

// ---- model folder ----

struct FolderCase {
    const char* name;
    std::string param;            // "param" text; empty: no file
    std::vector<int> stage_files; // stage numbers whose model file is written
    // expected is the LoadModel result; empty_after is what Empty must report afterwards.
    int expected;
    bool empty_after;
};

// gtest uses this to print a parameter by its case name in failure messages.
void PrintTo(const FolderCase& c, std::ostream* os) {
    *os << c.name;
}

class FolderTable : public ::testing::TestWithParam<FolderCase> {};

// Input sizes per stage: stage 1 is the 12-pixel proposal net, stage 2 gets 24 * (2 - 1) = 24,
// stage 3 gets 24 * 2 = 48.
std::vector<uint8_t> BrightStageModel(int i) {
    stagemodels::StageSpec s;
    s.bright = true;
    s.proposal = i == 1;
    s.input = i == 1 ? 12 : 24 * (i - 1);
    return stagemodels::Stage(s);
}

TEST_P(FolderTable, LoadResult) {
    const FolderCase& c = GetParam();
    TempDir dir;
    // An empty param string means no param file, and the load must then print the path it could
    // not open.
    if (!c.param.empty()) writeText(dir.path() + "/param", c.param);
    for (int i : c.stage_files) {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(cascadefolder::MarlinFileBytes(BrightStageModel(i), 0, 0, 0, bytes));
        ASSERT_TRUE(cascadefolder::WriteFileBytes(dir.path() + "/net" + std::to_string(i) + ".mnn", bytes));
    }
    ITierFinder finder;
    std::string path = dir.path();
    int r = -1;
    std::string out = captureStdout([&] { r = finder.LoadModel(&path[0], -1, nullptr, {}); });
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(finder.Empty(), c.empty_after ? 1 : 0);
    if (c.param.empty()) {
        EXPECT_NE(out.find("can not open info file: " + path + "/param\n"), std::string::npos);
    }
}

const std::string kBase = "stride 2 cellsize 12 have_keypnt 0 ";

// The load result and emptiness are independent. netnum missing, 0 or 1 load with 0 yet stay
// empty. A missing, above-one or NaN threshold fails with TF_ERR_STAGE_BUILD yet leaves a
// detector. A text or missing threshold value, a missing or invalid model file, or an out-of-range
// netnum fails and stays empty.
INSTANTIATE_TEST_SUITE_P(
    Table, FolderTable,
    ::testing::Values(
        FolderCase{"no_param", "", {}, TF_ERR_PARAM_FILE, true},
        FolderCase{
            "good", kBase + "netnum 3 net1_threshold 0.6 net2_threshold 0.7 net3_threshold 0.7", {1, 2, 3}, 0, false},
        FolderCase{"netnum_missing", kBase + "net1_threshold 0.6", {1}, 0, true},
        FolderCase{"netnum_zero", kBase + "netnum 0", {}, 0, true},
        FolderCase{"netnum_one", kBase + "netnum 1 net1_threshold 0.6", {1}, 0, true},
        FolderCase{"netnum_twice", kBase + "netnum 2 netnum 5 net1_threshold 0.6 net2_threshold 0.7", {1, 2}, 0, false},
        FolderCase{"netnum_huge", kBase + "netnum 99999999999 net1_threshold 0.6", {1}, TF_ERR_STAGE_BUILD, true},
        FolderCase{"threshold_missing",
                   kBase + "netnum 3 net1_threshold 0.6 net3_threshold 0.7",
                   {1, 2, 3},
                   TF_ERR_STAGE_BUILD,
                   false},
        FolderCase{"threshold_one", kBase + "netnum 2 net1_threshold 1.0 net2_threshold 0.7", {1, 2}, 0, false},
        FolderCase{"threshold_above_one",
                   kBase + "netnum 2 net1_threshold 1.5 net2_threshold 0.7",
                   {1, 2},
                   TF_ERR_STAGE_BUILD,
                   false},
        FolderCase{"threshold_nan",
                   kBase + "netnum 2 net1_threshold nan net2_threshold 0.7",
                   {1, 2},
                   TF_ERR_STAGE_BUILD,
                   false},
        FolderCase{"threshold_text",
                   kBase + "netnum 2 net1_threshold 0.6 net2_threshold abc",
                   {1, 2},
                   TF_ERR_STAGE_BUILD,
                   true},
        FolderCase{"threshold_without_value",
                   kBase + "netnum 2 net1_threshold 0.6 net2_threshold",
                   {1, 2},
                   TF_ERR_STAGE_BUILD,
                   true},
        FolderCase{"output_model_missing",
                   kBase + "netnum 3 net1_threshold 0.6 net2_threshold 0.7 net3_threshold 0.7",
                   {1, 2},
                   TF_ERR_STAGE_BUILD,
                   true},
        FolderCase{"cellsize_zero",
                   "stride 2 cellsize 0 netnum 2 net1_threshold 0.6 net2_threshold 0.7",
                   {1, 2},
                   TF_ERR_STAGE_BUILD,
                   false},
        FolderCase{"cellsize_missing",
                   "stride 2 netnum 2 net1_threshold 0.6 net2_threshold 0.7",
                   {1, 2},
                   TF_ERR_STAGE_BUILD,
                   false},
        FolderCase{"model_not_a_model",
                   kBase + "netnum 2 net1_threshold 0.6 net2_threshold 0.7",
                   {1},
                   TF_ERR_STAGE_BUILD,
                   true},
        FolderCase{"netnum_int_max",
                   kBase + "netnum 2147483647 net1_threshold 0.6 net2_threshold 0.7",
                   {1, 2},
                   TF_ERR_STAGE_BUILD,
                   true},
        FolderCase{"netnum_seventeen",
                   kBase + "netnum 17 net1_threshold 0.6 net2_threshold 0.7",
                   {1, 2},
                   TF_ERR_STAGE_BUILD,
                   true}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

TEST(FolderTest, DirectoriesWhereFilesBelongAreRefused) {
    TempDir dir;
    const std::string path = dir.path();
    // A directory named param is reported like a missing param file; later a directory named
    // net2.mnn fails the stage build and leaves the finder empty.
    std::filesystem::create_directories(path + "/param");
    ITierFinder finder;
    std::string folder = path;
    int r = -1;
    std::string out = captureStdout([&] { r = finder.LoadModel(&folder[0], -1, nullptr, {}); });
    EXPECT_EQ(r, TF_ERR_PARAM_FILE);
    EXPECT_NE(out.find("can not open info file: "), std::string::npos);

    std::filesystem::remove(path + "/param");
    writeText(path + "/param", kBase + "netnum 2 net1_threshold 0.6 net2_threshold 0.7");
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(cascadefolder::MarlinFileBytes(BrightStageModel(1), 0, 0, 0, bytes));
    ASSERT_TRUE(cascadefolder::WriteFileBytes(path + "/net1.mnn", bytes));
    std::filesystem::create_directories(path + "/net2.mnn");
    out = captureStdout([&] { r = finder.LoadModel(&folder[0], -1, nullptr, {}); });
    EXPECT_EQ(r, TF_ERR_STAGE_BUILD);
    EXPECT_TRUE(finder.Empty());
}

TEST(FolderTest, NullFolder) {
    ITierFinder finder;
    // A null folder path is answered with TF_ERR_OUTPUT_SHAPE.
    EXPECT_EQ(finder.LoadModel(nullptr, -1, nullptr, {}), TF_ERR_OUTPUT_SHAPE);
}

TEST(FolderTest, MissingRefinementThresholdStillDetectsWithTwoStages) {
    TempDir dir;
    stagemodels::FolderSpec spec;
    ASSERT_TRUE(stagemodels::WriteBrightFolder(dir.path(), spec));
    std::string text = readText(dir.path() + "/param");
    // 14 is the length of "net2_threshold", so only the name is replaced and the refinement stage
    // loses its threshold.
    text.replace(text.find("net2_threshold"), 14, "netX_threshold");
    writeText(dir.path() + "/param", text);
    CascadeDetector det;
    // The load reports a stage build error but keeps the proposal and output stages. With no
    // refinement stage, detection still finds the square once a threshold is set.
    EXPECT_EQ(det.LoadModel(dir.path().c_str(), -1, {}), TF_ERR_STAGE_BUILD);
    EXPECT_FALSE(det.Empty());
    EXPECT_EQ(det.RefinementStages(), 0u);
    ParamUsr usr;
    ASSERT_EQ(det.get_param_usr_(usr), 0);
    usr.min_face_size = 20;
    usr.threshold = 0.7f;
    ASSERT_EQ(det.set_param_usr_(usr), 0);
    cv::Rect rects[2];
    int count = 2;
    const cv::Rect square(100, 60, 80, 80);
    ASSERT_EQ(det.DetectInOneImage(Squares({square}), rects, count, nullptr, nullptr), 0);
    EXPECT_EQ(count, 1);
}

TEST(FolderTest, MissingProposalStageRefusedWhereverUsed) {
    TempDir dir;
    stagemodels::FolderSpec spec;
    ASSERT_TRUE(stagemodels::WriteBrightFolder(dir.path(), spec));
    std::string text = readText(dir.path() + "/param");
    // Same renaming for the proposal stage threshold. Every path needing the proposal stage
    // reports not loaded, but regions are still scored by the output stage.
    text.replace(text.find("net1_threshold"), 14, "netX_threshold");
    writeText(dir.path() + "/param", text);
    ITierFinder finder;
    std::string path = dir.path();
    ASSERT_EQ(finder.LoadModel(&path[0], -1, nullptr, {}), TF_ERR_STAGE_BUILD);
    ASSERT_EQ(finder.Empty(), 0);
    cv::Mat image = Squares({cv::Rect(100, 60, 80, 80)});
    cv::Rect rects[2];
    int count = 2;
    EXPECT_EQ(finder.DoDetection(image, rects, count, nullptr, nullptr, {}, false), TF_ERR_NOT_LOADED);
    count = 2;
    EXPECT_EQ(finder.DoDetectionAtLeastOneReturn(image, rects, count, nullptr, nullptr), TF_ERR_NOT_LOADED);
    cv::Rect box(80, 40, 120, 120);
    float score = -1;
    int flag = -1;
    EXPECT_EQ(finder.GetScore(image, &box, 1, &score, &flag), TF_ERR_NOT_LOADED);
    // the output stage alone still serves regions
    count = 2;
    EXPECT_EQ(finder.DoDetection(image, rects, count, nullptr, nullptr, {box}, true), 0);
    EXPECT_EQ(count, 1);
}

TEST(FolderTest, BatchSizeDefaultsAndReloadDropsEveryStage) {
    TempDir dir;
    stagemodels::FolderSpec spec;
    ASSERT_TRUE(stagemodels::WriteBrightFolder(dir.path(), spec));
    CascadeDetector det;
    // A folder with no batch size entries yields a batch of 512 for the output stage.
    ASSERT_EQ(det.LoadModel(dir.path().c_str(), -1, {}), 0);
    EXPECT_EQ(det.RefinementStages(), 1u);
    ASSERT_NE(det.OutputParam(), nullptr);
    EXPECT_EQ(det.OutputParam()->batch, 512);
    EXPECT_TRUE(det.OutputParam()->have_keypnt);

    // a folder whose output stage fails: nothing of either folder stays
    std::remove((dir.path() + "/net3.mnn").c_str());
    std::string text = readText(dir.path() + "/param") + "net1_batchsize 0\n";
    writeText(dir.path() + "/param", text);
    EXPECT_EQ(det.LoadModel(dir.path().c_str(), -1, {}), TF_ERR_STAGE_BUILD);
    EXPECT_TRUE(det.Empty());
    EXPECT_EQ(det.RefinementStages(), 1u); // only this folder's refinement stage
    // A second failed reload still leaves one refinement stage, so failed loads do not pile stages
    // up.
    EXPECT_EQ(det.LoadModel(dir.path().c_str(), -1, {}), TF_ERR_STAGE_BUILD);
    EXPECT_EQ(det.RefinementStages(), 1u);
}

// ---- network outputs of unexpected shape ----

struct ShapeCase {
    const char* name;
    stagemodels::StageSpec proposal;
    stagemodels::StageSpec output;
    bool keypoints;
    int expected;
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
    *os << c.name;
}

class OutputShapes : public ::testing::TestWithParam<ShapeCase> {};

// Defaults: two score channels with a constant 0.9 score.
stagemodels::StageSpec ConstProposal(int channels = 2, float score = 0.9f) {
    stagemodels::StageSpec s;
    s.proposal = true;
    s.score_channels = channels;
    s.score = score;
    return s;
}

// 48 is the output stage's input side; kp is the number of keypoint values.
stagemodels::StageSpec ConstOutput(bool keypoints, int channels = 2, int kp = 10) {
    stagemodels::StageSpec s;
    s.input = 48;
    s.keypoints = keypoints;
    s.keypoint_values = kp;
    s.score_channels = channels;
    return s;
}

TEST_P(OutputShapes, DetectionResult) {
    const ShapeCase& c = GetParam();
    TempDir dir;
    cascadefolder::Folder folder;
    folder.have_keypnt = c.keypoints;
    // Two stages: the proposal stage with threshold 0.6 and the output stage with 0.7.
    folder.stages.push_back({stagemodels::Stage(c.proposal), 0.6f, 0});
    folder.stages.push_back({stagemodels::Stage(c.output), 0.7f, 0});
    std::string error;
    ASSERT_TRUE(cascadefolder::WriteFolder(dir.path(), folder, error)) << error;
    ITierFinder finder;
    std::string path = dir.path();
    ASSERT_EQ(finder.LoadModel(&path[0], -1, nullptr, {}), 0);
    cv::Rect rects[8];
    int count = 8;
    EXPECT_EQ(finder.DoDetection(Squares({}, 100, 100), rects, count, nullptr, nullptr, {}, false), c.expected);
    // A refused shape must also leave count at 0; an accepted one finds at least one face even on
    // a black image.
    if (c.expected != 0) {
        EXPECT_EQ(count, 0);
    } else {
        EXPECT_GE(count, 1);
    }
}

stagemodels::StageSpec OnlyReg(stagemodels::StageSpec s) {
    s.only_reg = true;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutputShapes,
    ::testing::Values(
        ShapeCase{"constant_stages", ConstProposal(), ConstOutput(true), true, 0},
        ShapeCase{"one_channel_scores", ConstProposal(1), ConstOutput(false, 1), false, 0},
        ShapeCase{"proposal_three_channel_score", ConstProposal(3), ConstOutput(true), true, TF_ERR_OUTPUT_SHAPE},
        ShapeCase{"proposal_without_score", OnlyReg(ConstProposal()), ConstOutput(true), true, TF_ERR_OUTPUT_SHAPE},
        ShapeCase{"output_three_value_score", ConstProposal(), ConstOutput(true, 3), true, TF_ERR_OUTPUT_SHAPE},
        ShapeCase{"output_missing_keypoints", ConstProposal(), ConstOutput(false), true, TF_ERR_OUTPUT_SHAPE},
        ShapeCase{"output_without_score", ConstProposal(), OnlyReg(ConstOutput(false)), false, TF_ERR_OUTPUT_SHAPE}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(OutputShapeTest, ScoringReadsOutputStageScoreWhereDetectionDoes) {
    TempDir dir;
    cascadefolder::Folder folder;
    folder.have_keypnt = true;
    folder.stages.push_back({stagemodels::Stage(ConstProposal()), 0.6f, 0});
    stagemodels::StageSpec out = ConstOutput(true);
    out.score = 0.95f;
    folder.stages.push_back({stagemodels::Stage(out), 0.7f, 0});
    std::string error;
    ASSERT_TRUE(cascadefolder::WriteFolder(dir.path(), folder, error));
    ITierFinder finder;
    std::string path = dir.path();
    ASSERT_EQ(finder.LoadModel(&path[0], -1, nullptr, {}), 0);
    cv::Rect box(10, 10, 40, 40);
    float score = 0;
    int flag = 0;
    // The flag is set and the score is the output stage's constant 0.95, the same value detection
    // reads.
    ASSERT_EQ(finder.GetScore(Squares({}, 100, 100), &box, 1, &score, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_FLOAT_EQ(score, 0.95f);
}

TEST(OutputShapeTest, AtLeastOneWithNoCandidateLeftReturnsNoFace) {
    TempDir dir;
    cascadefolder::Folder folder;
    folder.stages.push_back({stagemodels::Stage(ConstProposal()), 0.6f, 0});
    stagemodels::StageSpec out = ConstOutput(false);
    out.reg[2] = out.reg[3] = -5.0f; // every output box collapses and is dropped
    folder.stages.push_back({stagemodels::Stage(out), 0.7f, 0});
    std::string error;
    ASSERT_TRUE(cascadefolder::WriteFolder(dir.path(), folder, error));
    ITierFinder finder;
    std::string path = dir.path();
    ASSERT_EQ(finder.LoadModel(&path[0], -1, nullptr, {}), 0);
    cv::Rect rects[2];
    float scores[2] = {-3, -3};
    int count = 2;
    ASSERT_EQ(finder.DoDetectionAtLeastOneReturn(Squares({}, 100, 100), rects, count, scores, nullptr), 0);
    EXPECT_EQ(count, 0);
    // No face is returned, and the score array keeps its -3 seeds.
    EXPECT_EQ(scores[0], -3);
}

// ITierFinder deletes its raw detector pointer in its destructor, so a copy would delete the same
// detector twice.
static_assert(!std::is_copy_constructible<ITierFinder>::value, "the detector is not copyable");
static_assert(!std::is_copy_assignable<ITierFinder>::value, "the detector is not assignable");

TEST(OutputShapeTest, RegionScoreThresholdIsTemporary) {
    TempDir dir;
    cascadefolder::Folder folder;
    folder.stages.push_back({stagemodels::Stage(ConstProposal()), 0.6f, 0});
    stagemodels::StageSpec out = ConstOutput(false);
    out.score = 0.3f;
    folder.stages.push_back({stagemodels::Stage(out), 0.7f, 0});
    std::string error;
    ASSERT_TRUE(cascadefolder::WriteFolder(dir.path(), folder, error));
    CascadeDetector det;
    ASSERT_EQ(det.LoadModel(dir.path().c_str(), -1, {}), 0);
    cv::Rect rects[2];
    float scores[2];
    int count = 2;
    // A region's face comes back with score 0.3, below the 0.7 output threshold. The stored
    // threshold is still 0.7 afterwards, so full detection at 0.3 finds nothing.
    ASSERT_EQ(
        det.DetectInOneImageLocal(Squares({}, 100, 100), rects, count, {cv::Rect(20, 20, 40, 40)}, scores, nullptr), 0);
    ASSERT_EQ(count, 1);
    EXPECT_FLOAT_EQ(scores[0], 0.3f);
    EXPECT_FLOAT_EQ(det.OutputParam()->threshold, 0.7f);
    count = 2;
    ASSERT_EQ(det.DetectInOneImage(Squares({}, 100, 100), rects, count, nullptr, nullptr), 0);
    EXPECT_EQ(count, 0);
}

} // namespace

namespace {

TEST(ProposalInRoisTest, EnlargedRegionsStayInsideTheImage) {
    // Worked: larger side 30 gives a 60-pixel square centred at (20, 25), placed at (-10, -5),
    // then moved inside to (0, 0). The second case: side 20 around centre (45, 45).
    EXPECT_EQ(EnlargeRoi(cv::Rect(10, 10, 20, 30), 100, 100), cv::Rect(0, 0, 60, 60));
    EXPECT_EQ(EnlargeRoi(cv::Rect(40, 40, 10, 10), 100, 100), cv::Rect(35, 35, 20, 20));
    // Twice 80 is 160, capped at the smaller image side 100. Centred at (130, 15) that is (80,
    // -35), moved down to y 0.
    EXPECT_EQ(EnlargeRoi(cv::Rect(90, 10, 80, 10), 200, 100), cv::Rect(80, 0, 100, 100));
    // Side 60 around (195, 95) is placed at (165, 65), then moved inside to x = 200 - 60 = 140 and
    // y = 100 - 60 = 40.
    EXPECT_EQ(EnlargeRoi(cv::Rect(180, 80, 30, 30), 200, 100), cv::Rect(140, 40, 60, 60));
    // Cell 12 doubled is 24, the same value the PNet below reports as its start size.
    EXPECT_EQ(ComputeSizeStartRoi(12), 24);
}

TEST(ProposalInRoisTest, FindsTheWindowAroundACandidate) {
    TempDir dir;
    stagemodels::StageSpec spec;
    spec.bright = true;
    spec.proposal = true;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(cascadefolder::MarlinFileBytes(stagemodels::Stage(spec), 0, 0, 0, bytes));
    const std::string path = dir.path() + "/net1.mnn";
    ASSERT_TRUE(cascadefolder::WriteFileBytes(path, bytes));
    ParamUsr usr;
    ParamPNet param;
    param.threshold = 0.6f;
    PNet pnet(path, -1, usr, param, ParamThreads{0, 0, 0});
    EXPECT_EQ(pnet.StartRoiSize(), 24);

    cv::Mat image = Squares({cv::Rect(100, 60, 40, 40)});
    std::vector<cv::Mat> images{image};
    std::vector<InfoImg> in(1), out;
    QmFace cand;
    // A 64-pixel candidate around the 40-pixel square at (100, 60); some proposal found near it
    // must overlap (90, 50, 60, 60) by more than half.
    cand.x1 = 88;
    cand.y1 = 48;
    cand.x2 = 151;
    cand.y2 = 111;
    in[0].faces.push_back(cand);
    ASSERT_EQ(pnet.ProposeBoxInRois(images, in, out), 0);
    ASSERT_EQ(out.size(), 1u);
    double best = 0;
    for (const QmFace& f : out[0].faces) {
        // Proposal corners are floats and are rounded before the overlap test.
        cv::Rect r(RoundToInt(f.x1), RoundToInt(f.y1), RoundToInt(f.x2 - f.x1), RoundToInt(f.y2 - f.y1));
        best = std::max(best, IoU(r, cv::Rect(90, 50, 60, 60)));
    }
    EXPECT_GT(best, 0.5);
    std::vector<cv::Mat> none;
    // An empty image list is refused with TF_ERR_NO_IMAGE.
    EXPECT_EQ(pnet.ProposeBoxInRois(none, {}, out), TF_ERR_NO_IMAGE);
}

} // namespace
