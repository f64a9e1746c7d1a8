/*
 * Checks the quality model and region models end to end with small generated networks. writeModel
 * builds a letterbox model with input 320 that reports the given boxes for a photo of the given
 * size, plus a matching anchors file. The tests cover the letterbox, mapping boxes back to photo
 * pixels, the region class tables, turning by class, clarity scores, anchor parsing and layout
 * checks, and loading from the OCR configuration. They also cover the RegionModel wrapper,
 * including its per-proposal suppression. Each test writes its files into its own temporary
 * directory.
 */
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "QmCardFront.h"
#include "RegionModel.h"
#include "cardfront/card_quality.h"
#include "test_support/support.h"
#include "yolo_model.h"

using qmocr_yolo_mnn::Quad;

using yolomodel::MakeBox;

namespace {

// Stride of one proposal record, used to find each score in the suppression comparison.
constexpr int K = qmocr_yolo_mnn::kRecordSize;

// A letterbox model (input 320) and its anchors file.
struct Model {
    test_support::TempDir dir;
    std::string model, anchors;
};

// A failed ASSERT here returns only from this helper; the calling test goes on with whatever files
// were written.
void writeModel(Model& m, int imageW, int imageH, const std::vector<yolomodel::Box>& boxes) {
    yolomodel::Spec s;
    s.input = 320;
    s.imageWidth = imageW;
    s.imageHeight = imageH;
    s.letterbox = true;
    s.boxes = boxes;
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(yolomodel::Build(s, bytes, error)) << error;
    m.model = m.dir.file("quality.mnn");
    m.anchors = m.dir.file("anchors.json");
    ASSERT_TRUE(test_support::writeFile(m.model, bytes.data(), bytes.size()));
    ASSERT_TRUE(test_support::writeText(m.anchors, yolomodel::AnchorsJson(yolomodel::LetterboxAnchors())));
}

// A flat, untextured BGR photo of the given size.
cv::Mat photo(int w, int h) {
    return cv::Mat(h, w, CV_8UC3, cv::Scalar(90, 100, 110));
}

} // namespace

// 1000x500 scales by 0.32 to 320x160 at rows 80 to 239, leaving gray at rows 0 to 79 and 240 to
// 319. The 100x400 photo scales by 0.8 to 80x320 at columns 120 to 199. A 1-row photo gives a
// scaled height of 320 * 1 / 1000 = 0, hence the empty result.
TEST(QualityModel, LetterboxCentresThePhotoOnGray) {
    const cv::Mat canvas = cardquality::LetterboxGray(cv::Mat(500, 1000, CV_8UC3, cv::Scalar::all(10)), 320, 320);
    ASSERT_EQ(canvas.size(), cv::Size(320, 320));
    for (int y : {0, 79, 240, 319}) EXPECT_EQ(canvas.at<uchar>(y, 160), 128) << y;
    for (int y : {80, 160, 239}) EXPECT_EQ(canvas.at<uchar>(y, 0), 10) << y;
    EXPECT_EQ(cv::countNonZero(canvas(cv::Rect(0, 80, 320, 160)) != 10), 0);
    // Taller than wide: bands left and right.
    const cv::Mat tall = cardquality::LetterboxGray(cv::Mat(400, 100, CV_8UC3, cv::Scalar::all(10)), 320, 320);
    EXPECT_EQ(tall.at<uchar>(160, 119), 128);
    EXPECT_EQ(tall.at<uchar>(160, 120), 10);
    EXPECT_EQ(tall.at<uchar>(160, 199), 10);
    EXPECT_EQ(tall.at<uchar>(160, 200), 128);
    EXPECT_TRUE(cardquality::LetterboxGray(cv::Mat(1, 1000, CV_8UC3), 320, 320).empty());
}

// The photo is 1000x500 and the input 320x320, so GetBox works in a 1000x1000 frame with 250 rows
// of padding above. Both boxes must come back within a pixel, and the thresholds and anchors are
// checked as LoadModelFromPb sets them.
TEST(QualityModel, BoxesComeBackInThePhotosPixels) {
    Model m;
    writeModel(m, 1000, 500, {MakeBox(2, 200.f, 100.f, 400.f, 250.f), MakeBox(9, 700.f, 40.f, 200.f, 420.f, 0.8f)});
    QmCardFront q;
    ASSERT_EQ(q.LoadModelFromPb(m.model.c_str(), m.anchors.c_str(), 1), 0);
    EXPECT_FLOAT_EQ(q.score_thresh, 0.1f);
    EXPECT_FLOAT_EQ(q.nms_thresh, 0.3f);
    EXPECT_EQ(q.anchors, yolomodel::LetterboxAnchors());
    cv::Mat img = photo(1000, 500);
    std::vector<box> out;
    ASSERT_EQ(q.DoTextFieldDetect(img, out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].class_id, 2);
    EXPECT_NEAR(out[0].x, 200, 1);
    EXPECT_NEAR(out[0].y, 100, 1);
    EXPECT_NEAR(out[0].width, 400, 1);
    EXPECT_NEAR(out[0].height, 250, 1);
    EXPECT_EQ(out[1].class_id, 9);
    EXPECT_NEAR(out[1].x, 700, 1);
    EXPECT_NEAR(out[1].y, 40, 1);
    EXPECT_NEAR(out[1].height, 420, 1);
}

// Classes 0 to 36 are checked against several modes: mode 1 takes 8 to 11, mode 0 takes 0 to 7,
// mode 3 takes 24 to 35, and modes 7 and -1 take every class. Class 37 fails even under mode -1,
// and class -1 fails under mode 5.
TEST(QualityModel, ModeTables) {
    for (int c = 0; c <= 36; ++c) {
        EXPECT_EQ(qmocr_yolo_mnn::RegionModeAccepts(1, c), c >= 8 && c <= 11) << c;
        EXPECT_TRUE(qmocr_yolo_mnn::RegionModeAccepts(7, c)) << c;
        EXPECT_TRUE(qmocr_yolo_mnn::RegionModeAccepts(-1, c)) << c;
        EXPECT_EQ(qmocr_yolo_mnn::RegionModeAccepts(0, c), c <= 7) << c;
        EXPECT_EQ(qmocr_yolo_mnn::RegionModeAccepts(3, c), c >= 24 && c <= 35) << c;
    }
    EXPECT_EQ(qmocr_yolo_mnn::RegionClassGroup(36), 9);
    EXPECT_FALSE(qmocr_yolo_mnn::RegionModeAccepts(-1, 37));
    EXPECT_FALSE(qmocr_yolo_mnn::RegionModeAccepts(5, -1));
}

// One photo with a single 800x400 box of class cls, checked under mode. upright is the image size
// expected after the call, whether or not the image turned.
struct RegionCase {
    const char* name;
    int cls;
    int mode;
    bool found;
    cv::Size upright;
};

// Prints only the case name in gtest failure messages.
void PrintTo(const RegionCase& c, std::ostream* os) {
    *os << c.name;
}

class QualityRegion : public ::testing::TestWithParam<RegionCase> {};

TEST_P(QualityRegion, TurnsByTheClassOfTheBestAcceptedBox) {
    const RegionCase& c = GetParam();
    Model m;
    writeModel(m, 1000, 500, {MakeBox(c.cls, 100.f, 50.f, 800.f, 400.f)});
    QmCardFront q;
    ASSERT_EQ(q.LoadModelFromPb(m.model.c_str(), m.anchors.c_str(), 1), 0);
    cv::Mat img = photo(1000, 500);
    std::vector<Quad> regions;
    q.DoRegionDetect(img, regions, c.mode, 0.2f);
    ASSERT_EQ(regions.size(), c.found ? 1u : 0u);
    // The image is replaced by the upright one, so a 270-degree turn changes 1000x500 into
    // 500x1000.
    EXPECT_EQ(img.size(), c.upright);
    if (c.found) {
        // The quadrilateral is the mapped box inside the upright image.
        const Quad& r = regions[0];
        EXPECT_EQ(r[0].x, r[3].x);
        EXPECT_EQ(r[1].y, r[0].y);
        // The box is 800 wide before a turn and 400 wide after one; the 2 pixels of slack cover
        // rounding.
        EXPECT_NEAR(r[2].x - r[0].x, c.upright.width == 1000 ? 800 : 400, 2);
    }
}

// Class 9 under mode 1 and class 5 under mode 7 turn the image. Class 4 under mode 1 and class 36
// under mode 0 are refused and leave the image size as it was.
INSTANTIATE_TEST_SUITE_P(Cases, QualityRegion,
                         ::testing::Values(RegionCase{"class8_mode1", 8, 1, true, {1000, 500}},
                                           RegionCase{"class9_mode1_turns_270", 9, 1, true, {500, 1000}},
                                           RegionCase{"class4_mode1", 4, 1, false, {1000, 500}},
                                           RegionCase{"class5_mode7_turns_270", 5, 7, true, {500, 1000}},
                                           RegionCase{"class36_mode_minus1", 36, -1, true, {1000, 500}},
                                           RegionCase{"class36_mode0", 36, 0, false, {1000, 500}}),
                         [](const ::testing::TestParamInfo<RegionCase>& i) { return std::string(i.param.name); });

TEST(QualityModel, RegionThresholdAndDriverTable) {
    Model m;
    writeModel(m, 1000, 500, {MakeBox(10, 100.f, 50.f, 800.f, 400.f, 0.5f)});
    QmCardFront q;
    ASSERT_EQ(q.LoadModelFromPb(m.model.c_str(), m.anchors.c_str(), 1), 0);
    cv::Mat img = photo(1000, 500);
    std::vector<Quad> regions;
    q.DoRegionDetect(img, regions, 1, 0.6f); // score 0.475 is not above 0.6
    EXPECT_TRUE(regions.empty());
    q.DoRegionDetect_driver(img, regions, 1, 0.f); // class 10 is outside the driver's table
    EXPECT_TRUE(regions.empty());
    // regions is still empty after the two refused calls, so the single region counted here comes
    // from this plain mode-1 call with threshold 0.
    q.DoRegionDetect(img, regions, 1, 0.f);
    EXPECT_EQ(regions.size(), 1u);
}

TEST(QualityModel, AnalyzeCardFrontScores) {
    // A flat card covering most of the photo: no textured block, the score of none.
    Model m;
    writeModel(m, 1000, 500, {MakeBox(0, 100.f, 50.f, 800.f, 400.f)});
    QmCardFront q;
    ASSERT_EQ(q.LoadModelFromPb(m.model.c_str(), m.anchors.c_str(), 1), 0);
    cv::Mat img = photo(1000, 500);
    std::vector<Quad> regions;
    EXPECT_NEAR(q.AnalyzeCardFront(img, regions, 0, 0.f), 0.4502f, 1e-4);
    EXPECT_EQ(regions.size(), 1u);

    // Under 15 % of the image: 0.
    Model small;
    // The 200x100 box covers 20000 of 500000 pixels, 4 %, so the score is 0 while the region is
    // still appended.
    writeModel(small, 1000, 500, {MakeBox(0, 100.f, 50.f, 200.f, 100.f)});
    ASSERT_EQ(q.LoadModelFromPb(small.model.c_str(), small.anchors.c_str(), 1), 0);
    img = photo(1000, 500);
    regions.clear();
    EXPECT_EQ(q.AnalyzeCardFront(img, regions, 0, 0.f), 0.f);
    EXPECT_EQ(regions.size(), 1u);

    // Nothing found: 0 and no region.
    img = photo(1000, 500);
    regions.clear();
    // Class 0 is outside mode 1's table (8 to 11), so nothing is found.
    EXPECT_EQ(q.AnalyzeCardFront(img, regions, 1, 0.f), 0.f);
    EXPECT_TRUE(regions.empty());
}

// The 600x800 cut is 800 rows tall, so ScoreRegion scales it to 200 rows and 150 columns before
// measuring clarity; the EXPECT_NE shows that this scaling changes the result.
TEST(QualityModel, TallCutsAreScoredAt200Rows) {
    cv::Mat img(1000, 1000, CV_8UC3);
    cv::RNG rng(3);
    rng.fill(img, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(img, img, cv::Size(0, 0), 1.5);
    const std::vector<Quad> regions = {{{100.f, 100.f}, {700.f, 100.f}, {700.f, 900.f}, {100.f, 900.f}}};
    cv::Mat scaled;
    cv::resize(img(cv::Rect(100, 100, 600, 800)), scaled, cv::Size(150, 200), 0, 0, cv::INTER_LINEAR);
    const float want = cardfront::GetIdCardRegionClarity(scaled);
    EXPECT_NE(want, cardfront::GetIdCardRegionClarity(img(cv::Rect(100, 100, 600, 800))));
    EXPECT_FLOAT_EQ(qmocr_yolo_mnn::ScoreRegion(img, regions), want);
    // 400 rows stay as they are.
    const std::vector<Quad> short400 = {{{0.f, 0.f}, {600.f, 0.f}, {600.f, 400.f}, {0.f, 400.f}}};
    EXPECT_FLOAT_EQ(qmocr_yolo_mnn::ScoreRegion(img, short400),
                    cardfront::GetIdCardRegionClarity(img(cv::Rect(0, 0, 600, 400))));
}

// A missing anchors file does not fail the load. With no anchors, detection returns 0 with no
// boxes. The second load shows that a bad item leaves the list empty, because each load clears it
// first.
TEST(QualityModel, UnreadableAnchorsGiveNoProposals) {
    Model m;
    writeModel(m, 1000, 500, {MakeBox(0, 100.f, 50.f, 800.f, 400.f)});
    QmCardFront q;
    ASSERT_EQ(q.LoadModelFromPb(m.model.c_str(), m.dir.file("missing.json").c_str(), 1), 0);
    EXPECT_TRUE(q.anchors.empty());
    cv::Mat img = photo(1000, 500);
    std::vector<box> out;
    EXPECT_EQ(q.DoTextFieldDetect(img, out), 0);
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(test_support::writeText(m.dir.file("bad.json"), "{\"anchors\": \"0.2, x\"}"));
    ASSERT_EQ(q.LoadModelFromPb(m.model.c_str(), m.dir.file("bad.json").c_str(), 1), 0);
    EXPECT_TRUE(q.anchors.empty());
}

struct AnchorCase {
    const char* name;
    const char* json;
    bool ok;
    std::vector<float> want;
};

void PrintTo(const AnchorCase& c, std::ostream* os) {
    *os << c.name;
}

class AnchorsReader : public ::testing::TestWithParam<AnchorCase> {};

// The vector starts as {9} to show that a good list is appended after it and a failed one leaves
// it alone.
TEST_P(AnchorsReader, AcceptsWholeListsOfFiniteNumbers) {
    const AnchorCase& c = GetParam();
    std::vector<float> a = {9.f};
    EXPECT_EQ(cardquality::ParseAnchors(c.json, a), c.ok);
    std::vector<float> want = {9.f};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(a, want);
}

// The 64 cases show that the limit is inclusive: 64 passes and 1e38 does not. 1e40 fails earlier,
// since it overflows float.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnchorsReader,
    ::testing::Values(AnchorCase{"pairs", R"({"anchors": "0.1, 0.2,0.3 ,  0.4"})", true, {0.1f, 0.2f, 0.3f, 0.4f}},
                      AnchorCase{"odd_count", R"({"anchors": "0.1,0.2,0.3"})", false, {}},
                      AnchorCase{"empty_items_skipped", R"({"anchors": ",0.1,,0.2,"})", true, {0.1f, 0.2f}},
                      AnchorCase{"one_value", R"({"anchors": "0.5"})", false, {}},
                      AnchorCase{"no_value", R"({"anchors": " , "})", false, {}},
                      AnchorCase{"negative", R"({"anchors": "-0.2,0.15"})", false, {}},
                      AnchorCase{"zero", R"({"anchors": "0.2,0"})", false, {}},
                      AnchorCase{"beyond_64_inputs", R"({"anchors": "1e38,0.2"})", false, {}},
                      AnchorCase{"64_inputs", R"({"anchors": "64,0.2"})", true, {64.f, 0.2f}},
                      AnchorCase{"not_a_number", R"({"anchors": "0.1,abc"})", false, {}},
                      AnchorCase{"trailing_text", R"({"anchors": "0.1,0.2x"})", false, {}},
                      AnchorCase{"infinite", R"({"anchors": "0.1,1e40"})", false, {}},
                      AnchorCase{"nan", R"({"anchors": "nan,0.1"})", false, {}},
                      AnchorCase{"not_text", R"({"anchors": [0.1, 0.2]})", false, {}},
                      AnchorCase{"missing", R"({"other": "0.1,0.2"})", false, {}},
                      AnchorCase{"not_json", "{\"anchors\": ", false, {}},
                      AnchorCase{"array_root", "[1, 2]", false, {}}),
    [](const ::testing::TestParamInfo<AnchorCase>& i) { return std::string(i.param.name); });

// The last two layouts fail for different reasons: five pairs do not fit three anchors of 8
// channels, and the negative value makes ParseAnchors fail, so no anchors are loaded.
TEST(QualityModel, AnchorsMustFitTheModelsOutputs) {
    Model m;
    writeModel(m, 1000, 500, {MakeBox(2, 100.f, 50.f, 800.f, 400.f)}); // 3 anchors of 8 channels
    struct Case {
        const char* anchors;
        int want;
    };
    const Case cases[] = {
        {"0.2, 0.15, 0.45, 0.35, 0.9, 0.6", 0},
        {"0.2, 0.15, 0.45, 0.35, 0.9, 0.6, 0.5, 0.5", 0}, // 4 of 6 channels: one class each
        {"0.2, 0.15, 0.45, 0.35, 0.9, 0.6, 0.5, 0.5, 0.3, 0.3", -1},
        {"0.2, 0.15, 0.45, -0.35, 0.9, 0.6", -1}, // not read
    };
    QmCardFront q;
    EXPECT_EQ(q.CheckAnchorLayout(), -1); // nothing loaded
    for (const Case& c : cases) {
        ASSERT_TRUE(test_support::writeText(m.anchors, std::string("{\"anchors\": \"") + c.anchors + "\"}"));
        ASSERT_EQ(q.LoadModelFromPb(m.model.c_str(), m.anchors.c_str(), 1), 0) << c.anchors;
        EXPECT_EQ(q.CheckAnchorLayout(), c.want) << c.anchors;
    }
    // CheckAnchorLayout refuses this list even though it is set directly, bypassing ParseAnchors;
    // 65 is just above the largest value ParseAnchors accepts.
    q.anchors = {0.2f, 0.15f, 0.45f, 0.35f, 0.9f, 65.f};
    EXPECT_EQ(q.CheckAnchorLayout(), -1);
}

// Null, missing and non-JSON configurations give 26210, and a "quality" of the wrong shape gives 0
// without loading. The full entry loads the model and anchors.json from the configuration's
// folder, giving three anchor pairs.
TEST(QualityModel, LoadModelFromTheOcrConfiguration) {
    Model m;
    writeModel(m, 1000, 500, {MakeBox(0, 100.f, 50.f, 800.f, 400.f)});
    QmCardFront q;
    EXPECT_EQ(q.LoadModel(m.dir.file("missing.json").c_str(), 1), 26210);
    ASSERT_TRUE(test_support::writeText(m.dir.file("broken.json"), "{ not json"));
    EXPECT_EQ(q.LoadModel(m.dir.file("broken.json").c_str(), 1), 26210);
    EXPECT_EQ(q.LoadModel(nullptr, 1), 26210);
    EXPECT_FALSE(q.loaded);
    ASSERT_TRUE(test_support::writeText(m.dir.file("odd.json"), R"({"quality": 5})"));
    EXPECT_EQ(q.LoadModel(m.dir.file("odd.json").c_str(), 1), 0);
    EXPECT_FALSE(q.loaded);
    ASSERT_TRUE(test_support::writeText(
        m.dir.file("ocr.json"), R"({"quality": [{"model": "quality.mnn", "config": "anchors.json", "flag_use": 1}]})"));
    EXPECT_EQ(q.LoadModel(m.dir.file("ocr.json").c_str(), 1), 0);
    EXPECT_TRUE(q.loaded);
    EXPECT_EQ(q.anchors.size(), 6u);
}

// Region models.

TEST(RegionModels, Class4BoxesNeverTurnTheImage) {
    // Classes 4 and 7 are both outside 0 to 3, so no region is added and not one pixel changes.
    Model m;
    writeModel(m, 1000, 500, {MakeBox(4, 100.f, 50.f, 800.f, 400.f), MakeBox(7, 300.f, 100.f, 200.f, 200.f)});
    RegionModel rm;
    std::string model = m.model, anchors = m.anchors;
    ASSERT_EQ(rm.LoadModelFromPb(model, anchors, 1), 0);
    cv::Mat img = photo(1000, 500);
    const cv::Mat before = img.clone();
    std::vector<std::vector<cv::Point_<float>>> regions;
    rm.DoDetect(img, regions);
    EXPECT_TRUE(regions.empty());
    EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0.0);
}

TEST(RegionModels, Class1BoxTurnsTheImage270AndAppendsItsRegion) {
    Model m;
    writeModel(m, 1000, 500, {MakeBox(1, 100.f, 50.f, 800.f, 400.f)});
    RegionModel rm;
    std::string model = m.model, anchors = m.anchors;
    ASSERT_EQ(rm.LoadModelFromPb(model, anchors, 1), 0);
    cv::Mat img = photo(1000, 500);
    std::vector<std::vector<cv::Point_<float>>> regions;
    rm.DoDetect(img, regions);
    ASSERT_EQ(regions.size(), 1u);
    // Class 1 turns the image 270 degrees: 1000x500 becomes 500x1000, and the box at x 100 to 900,
    // y 50 to 450 lands at x 50 to 450, y 100 to 900.
    EXPECT_EQ(img.size(), cv::Size(500, 1000));
    const auto& q = regions[0];
    ASSERT_EQ(q.size(), 4u);
    EXPECT_NEAR(q[0].x, 50, 2);
    EXPECT_NEAR(q[0].y, 100, 2);
    EXPECT_NEAR(q[2].x, 450, 2);
    EXPECT_NEAR(q[2].y, 900, 2);
    EXPECT_EQ(q[1], cv::Point_<float>(q[2].x, q[0].y));
    EXPECT_EQ(q[3], cv::Point_<float>(q[0].x, q[2].y));
    // The output carries the outline of the found rectangle, blue.
    EXPECT_EQ(img.at<cv::Vec3b>(static_cast<int>(q[0].y), static_cast<int>(q[0].x) + 10), cv::Vec3b(255, 0, 0));
}

// shared is a second header on src's pixels, so the source outline drawn through it shows up in
// src. Row 40 is the top edge of the rectangle at (50, 40) of size 100x60.
TEST(RegionModels, RotateImageRectOutlinesBothRectangles) {
    RegionModel rm;
    cv::Mat src(200, 300, CV_8UC3, cv::Scalar::all(0));
    cv::Mat shared = src;
    cv::Rect r(50, 40, 100, 60), outRect;
    cv::Mat out;
    rm.RotateImageRect(shared, r, out, outRect, 0.f);
    EXPECT_EQ(src.at<cv::Vec3b>(40, 80), cv::Vec3b(255, 255, 0));
    EXPECT_EQ(out.at<cv::Vec3b>(outRect.y, outRect.x + 30), cv::Vec3b(255, 0, 0));
    // Twenty rows below the output outline's top edge the pixel is still black, so only the
    // outline is drawn.
    EXPECT_EQ(out.at<cv::Vec3b>(outRect.y + 20, outRect.x + 30), cv::Vec3b(0, 0, 0));
}

// Only which scores end up zero is compared between DoNms and SuppressWithinClasses.
TEST(RegionModels, PerProposalSuppressionKeepsTheSameSet) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    TextFieldDetectModel t;
    t.detector.nms_thresh = 0.3f;
    // The last round holds more proposals than the suppression compares.
    constexpr int kRounds = 1000;
    for (int round = 0; round <= kRounds; ++round) {
        const int n =
            round < kRounds ? 1 + static_cast<int>(u(rng) * 40) : static_cast<int>(2 * qmocr_yolo_mnn::kMaxSuppressed);
        const int classes = round < kRounds ? 1 + round % 4 : 16;
        std::vector<float> p;
        for (int i = 0; i < n; ++i) {
            // Coarse scores so that ties happen.
            const float score = std::floor(u(rng) * 8.f) / 8.f + 0.125f;
            // Record layout: score, cx, cy, w, h, class, then 0.5 in the last field.
            p.insert(p.end(), {score, u(rng) * 100.f, u(rng) * 100.f, 5.f + u(rng) * 40.f, 5.f + u(rng) * 40.f,
                               static_cast<float>(static_cast<int>(u(rng) * classes)), 0.5f});
        }
        std::vector<float> a = p, b = p;
        qmocr_yolo_mnn::SuppressWithinClasses(a, classes, 0.3f);
        t.DoNms(b);
        for (int i = 0; i < n; ++i) ASSERT_EQ(a[i * K] == 0.f, b[i * K] == 0.f) << "round " << round << " item " << i;
    }
}

TEST(RegionModels, FourArgumentDetectChangesNothing) {
    Model m;
    writeModel(m, 1000, 500, {MakeBox(1, 100.f, 50.f, 800.f, 400.f)});
    RegionModel rm;
    std::string model = m.model, anchors = m.anchors;
    ASSERT_EQ(rm.LoadModelFromPb(model, anchors, 1), 0);
    cv::Mat img = photo(1000, 500);
    // out shares img's pixels; afterwards it must still point at the same data.
    cv::Mat out = img;
    float angle = 0.f;
    cv::Rect rect(0, 0, 1000, 500);
    rm.DoDetect(img, out, angle, rect);
    EXPECT_EQ(out.data, img.data);
    EXPECT_EQ(angle, 0.f);
    EXPECT_EQ(rect, cv::Rect(0, 0, 1000, 500));
    EXPECT_EQ(img.size(), cv::Size(1000, 500));
}

TEST(RegionModels, SetThreshAndFailedLoad) {
    RegionModel rm;
    std::string missing = "/nonexistent/model.mnn", cfg = "/nonexistent/a.json";
    // A nonexistent model gives -1 and leaves loaded false, so DoDetect afterwards returns without
    // regions.
    EXPECT_EQ(rm.LoadModelFromPb(missing, cfg, 1), -1);
    cv::Mat img = photo(100, 50);
    std::vector<std::vector<cv::Point_<float>>> regions;
    rm.DoDetect(img, regions);
    EXPECT_TRUE(regions.empty());
    // SetThresh writes the detector's score_thresh directly.
    rm.model()->SetThresh(0.25f);
    EXPECT_EQ(rm.model()->detector.score_thresh, 0.25f);
}
