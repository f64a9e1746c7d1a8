/*
 * Checks the YOLO-style card detector both through whole synthetic models and stage by stage.
 * Models built by yolomodel or NetBuilder are written to temporary folders, loaded with
 * LoadModelFromPb and run with DoTextFieldDetect; other tests feed raw output straight to
 * ForwardRegion1, proposal records to DoNms, SuppressWithinClasses and GetBox, and boxes to
 * SelectBoxes. A proposal is a flat record of K floats laid out as proposal() builds them: score,
 * x, y, width, height, class and class probability. Suppression zeroes a record's score in place,
 * and tests set the detector's public fields (thresholds, anchors, sizes) directly between calls.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cardfront/QmCardDetectMNN.h"
#include "cardrender.h"
#include "modelkit/NetBuilder.hpp"
#include "test_support/support.h"
#include "yolo_model.h"

using qmocr_yolo_mnn::box;
using qmocr_yolo_mnn::QmCardDetectMNN;

using yolomodel::MakeBox;

namespace {

// Seven floats per record: the suppression tests read the second record's score at p[K].
constexpr int K = qmocr_yolo_mnn::kRecordSize;

std::string writeModel(const test_support::TempDir& dir, const yolomodel::Spec& spec, const std::string& name) {
    std::string error;
    const std::string path = dir.file(name);
    EXPECT_TRUE(yolomodel::BuildFile(spec, path, error)) << error;
    return path;
}

yolomodel::Spec cardSpec(const std::vector<yolomodel::Box>& boxes, int w = 930, int h = 600) {
    yolomodel::Spec s;
    s.input = 416;
    s.imageWidth = w;
    s.imageHeight = h;
    s.boxes = boxes;
    return s;
}

// A negative thresh keeps the threshold the load set (0.06 by LoadsAndReloads); the image is
// cloned because DoTextFieldDetect takes a non-const Mat.
std::vector<box> detect(const std::string& model, const cv::Mat& image, float thresh = -1.f) {
    QmCardDetectMNN det;
    EXPECT_EQ(det.LoadModelFromPb(model.c_str(), "168, 302, 57, 221, 336, 284", 1), 0);
    if (thresh >= 0.f) det.score_thresh = thresh;
    cv::Mat img = image.clone();
    std::vector<box> out;
    EXPECT_EQ(det.DoTextFieldDetect(img, out), 0);
    return out;
}

cv::Mat grey(int w, int h) {
    return cv::Mat(h, w, CV_8UC3, cv::Scalar(120, 120, 120));
}

std::vector<float> proposal(float score, float cx, float cy, float w, float h, int cls, float prob = 0.9f) {
    return {score, cx, cy, w, h, static_cast<float>(cls), prob};
}

} // namespace

struct PlacedCase {
    const char* name;
    yolomodel::Box in;
    cv::Rect want;
};

void PrintTo(const PlacedCase& c, std::ostream* os) {
    *os << c.name;
}

class CardDetectorPlacement : public ::testing::TestWithParam<PlacedCase> {};

TEST_P(CardDetectorPlacement, BoxComesBackWhereThePlacerPutIt) {
    const PlacedCase& c = GetParam();
    test_support::TempDir dir;
    const std::string model = writeModel(dir, cardSpec({c.in}), "m.mnn");
    const std::vector<box> out = detect(model, grey(930, 600));
    ASSERT_EQ(out.size(), 1u);
    // The score is class probability times objectness, so with both known from the spec the
    // expected score follows exactly.
    EXPECT_EQ(out[0].class_id, c.in.cls);
    // Boxes are clipped to the image: past_right_bottom ends at column 929 and row 599, giving 929
    // - 700 = 229 by 599 - 450 = 149; past_left_top starts at 0, 0 and keeps 150 × 110.
    EXPECT_NEAR(out[0].x, c.want.x, 1);
    EXPECT_NEAR(out[0].y, c.want.y, 1);
    EXPECT_NEAR(out[0].width, c.want.width, 1);
    EXPECT_NEAR(out[0].height, c.want.height, 1);
    EXPECT_NEAR(out[0].class_prob, c.in.prob, 1e-4);
    EXPECT_NEAR(out[0].score, c.in.prob * c.in.obj, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CardDetectorPlacement,
    ::testing::Values(PlacedCase{"inside", MakeBox(1, 120.f, 80.f, 300.f, 200.f), {120, 80, 300, 200}},
                      PlacedCase{"number_line", MakeBox(0, 53.f, 192.f, 531.f, 64.f), {53, 192, 531, 64}},
                      PlacedCase{"past_right_bottom", MakeBox(2, 700.f, 450.f, 300.f, 200.f), {700, 450, 229, 149}},
                      PlacedCase{"past_left_top", MakeBox(1, -50.f, -40.f, 200.f, 150.f), {0, 0, 150, 110}}),
    [](const ::testing::TestParamInfo<PlacedCase>& i) { return std::string(i.param.name); });

TEST(CardDetector, OneBoxPerClassTheHigherScore) {
    test_support::TempDir dir;
    const std::string model = writeModel(
        dir, cardSpec({MakeBox(1, 50.f, 50.f, 200.f, 150.f, 0.7f), MakeBox(1, 600.f, 350.f, 200.f, 150.f, 0.8f)}),
        "m.mnn");
    const std::vector<box> out = detect(model, grey(930, 600));
    // The two class-1 boxes do not overlap, yet only the 0.8 one survives: at most one box per
    // class comes out.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].x, 600, 1);
    EXPECT_NEAR(out[0].class_prob, 0.8f, 1e-4);
}

TEST(CardDetector, WithinAClassASmallBoxInsideALargeOneGoes) {
    // IoU 0.0156 but the small box lies wholly inside the large one.
    std::vector<float> p = proposal(0.9f, 500.f, 300.f, 400.f, 400.f, 0);
    const std::vector<float> small = proposal(0.95f, 500.f, 300.f, 50.f, 50.f, 0);
    p.insert(p.end(), small.begin(), small.end());
    QmCardDetectMNN det;
    det.num_classes = 1;
    det.nms_thresh = 0.6f;
    // The loser's score is zeroed in place; the record stays, so the second record is still read
    // at p[K].
    det.DoNms(p);
    EXPECT_EQ(p[0], 0.f); // the lower-scored of the two
    EXPECT_EQ(p[K], 0.95f);
    // On equal scores the later one goes.
    std::vector<float> q = proposal(0.5f, 10.f, 10.f, 20.f, 20.f, 0);
    const std::vector<float> q2 = proposal(0.5f, 12.f, 10.f, 20.f, 20.f, 0);
    q.insert(q.end(), q2.begin(), q2.end());
    det.DoNms(q);
    EXPECT_EQ(q[0], 0.5f);
    EXPECT_EQ(q[K], 0.f);
}

namespace {

// Every pair of a class compared in list order: the rule the suppression keeps within its cap.
void suppressAllPairs(std::vector<float>& p, int classes, float thresh) {
    std::vector<std::vector<float*>> byClass(static_cast<size_t>(classes));
    for (size_t i = 0; i < p.size(); i += K) {
        const int c = qmocr_yolo_mnn::ProposalClass(&p[i]);
        // Records whose class is outside 0 .. classes - 1 take no part.
        if (c >= 0 && c < classes) byClass[static_cast<size_t>(c)].push_back(&p[i]);
    }
    for (const std::vector<float*>& list : byClass) {
        for (size_t i = 0; i < list.size(); ++i) {
            for (size_t j = i + 1; j < list.size(); ++j) {
                float* a = list[i];
                float* b = list[j];
                // Ties zero the later record b; a record already at 0 loses every later
                // comparison, so it never removes a positive score.
                if (qmocr_yolo_mnn::ProposalOverlap(a, b) > thresh) (a[0] < b[0] ? a[0] : b[0]) = 0.f;
            }
        }
    }
}

// n proposals of classes 0 .. classes in turn (the last one out of range), with coarse scores so
// that ties happen.
std::vector<float> randomProposals(std::mt19937& rng, size_t n, int classes) {
    std::uniform_real_distribution<float> u(0.f, 1.f);
    std::vector<float> p(n * K);
    for (size_t i = 0; i < n; ++i) {
        float* r = &p[i * K];
        // Scores lie on a 1/64 grid offset by 1/128, so none is 0 and equal scores are common.
        r[0] = std::floor(u(rng) * 64.f) / 64.f + 1.f / 128.f;
        for (int k = 1; k <= 2; ++k) r[k] = u(rng) * 400.f;
        for (int k = 3; k <= 4; ++k) r[k] = 5.f + u(rng) * 60.f;
        // Classes cycle 0 .. classes, so every (classes + 1)-th record carries the out-of-range
        // class classes.
        r[5] = static_cast<float>(i % static_cast<size_t>(classes + 1));
        r[6] = 0.5f;
    }
    return p;
}

} // namespace

TEST(CardDetector, SuppressionComparesOnlyTheBestUpToItsCap) {
    constexpr size_t N = qmocr_yolo_mnn::kMaxSuppressed;
    constexpr int classes = 32;
    std::mt19937 rng(11);
    // Up to the cap every pair takes part, as always.
    for (size_t n : {size_t{1}, size_t{60}, N + N / classes}) {
        std::vector<float> p = randomProposals(rng, n, classes), want = p;
        // With 32 classes one record in 33 is out of range: for n = 60 that is index 32, leaving
        // 59 members.
        ASSERT_EQ(qmocr_yolo_mnn::SuppressionMembers(want, classes).size(), n - n / (classes + 1));
        suppressAllPairs(want, classes, 0.6f);
        qmocr_yolo_mnn::SuppressWithinClasses(p, classes, 0.6f);
        EXPECT_EQ(p, want) << n;
    }
    // Beyond it (a threshold of 0 on a large grid) the best N of the classes (the earlier on equal
    // scores, a score that is no number last) are suppressed as if alone; the other members get 0,
    // other classes stay as they are.
    std::vector<float> p = randomProposals(rng, 6000, classes);
    std::vector<size_t> members;
    for (size_t i = 0; i < p.size(); i += K) {
        if (qmocr_yolo_mnn::ProposalClass(&p[i]) < classes) members.push_back(i);
    }
    ASSERT_GT(members.size(), N);
    // One member's score becomes NaN; rank puts it below every real score.
    p[members[7]] = std::numeric_limits<float>::quiet_NaN();
    auto rank = [&p](size_t i) { return std::isnan(p[i]) ? -1.f : p[i]; };
    std::vector<size_t> best = members;
    // stable_sort keeps list order among equal scores, so the earlier record takes a place among
    // the best N.
    std::stable_sort(best.begin(), best.end(), [&rank](size_t a, size_t b) { return rank(a) > rank(b); });
    best.resize(N);
    // Back to list order, so the reference compares pairs in the same order as the detector.
    std::sort(best.begin(), best.end());
    std::vector<float> alone;
    for (size_t i : best) alone.insert(alone.end(), &p[i], &p[i] + K);
    suppressAllPairs(alone, classes, 0.6f);
    std::vector<float> want = p;
    // Members outside the best N end at 0, the best take their scores from being suppressed alone,
    // and out-of-range records are untouched.
    for (size_t i : members) want[i] = 0.f;
    for (size_t k = 0; k < best.size(); ++k) want[best[k]] = alone[k * K];
    std::vector<float> got = p;
    EXPECT_EQ(qmocr_yolo_mnn::SuppressionMembers(got, classes), best);
    got = p;
    qmocr_yolo_mnn::SuppressWithinClasses(got, classes, 0.6f);
    EXPECT_EQ(got, want);
}

TEST(CardDetector, SmallBoxInsideLargeOneThroughTheModel) {
    test_support::TempDir dir;
    const std::string model = writeModel(
        dir, cardSpec({MakeBox(1, 100.f, 100.f, 600.f, 400.f, 0.9f), MakeBox(1, 350.f, 250.f, 60.f, 60.f, 0.95f)}),
        "m.mnn");
    const std::vector<box> out = detect(model, grey(930, 600));
    // The 0.95 small box inside the 0.9 large one survives: containment removes the large one
    // although their IoU is small.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].width, 60, 1);
}

struct CrossCase {
    const char* name;
    int shift; // columns the second box is moved right
    bool bothKept;
};

void PrintTo(const CrossCase& c, std::ostream* os) {
    *os << c.name;
}

class CardDetectorAcrossClasses : public ::testing::TestWithParam<CrossCase> {};

TEST_P(CardDetectorAcrossClasses, OverlapOfTheEarlierBoxDecides) {
    const CrossCase& c = GetParam();
    // Class 1 box 200 x 200; class 2 box of the same size moved right: overlap (200 - shift) / 200.
    const std::vector<box> cands = {{1, 100, 100, 200, 200, 0.5f, 0.6f}, {2, 100 + c.shift, 100, 200, 200, 0.7f, 0.8f}};
    std::vector<box> out;
    // At shift 60 the overlap is 140 / 200 = 0.7 and the class-1 box with score 0.5 goes; at shift
    // 80 the overlap is exactly 0.6 and both stay, so only an overlap above 0.6 removes.
    qmocr_yolo_mnn::SelectBoxes(cands, out);
    if (c.bothKept) {
        ASSERT_EQ(out.size(), 2u);
    } else {
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].class_id, 2);
        EXPECT_EQ(out[0].class_prob, 0.8f);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CardDetectorAcrossClasses,
                         ::testing::Values(CrossCase{"overlap_0_7", 60, false}, CrossCase{"overlap_0_5", 100, true},
                                           CrossCase{"overlap_0_6_exactly", 80, true}),
                         [](const ::testing::TestParamInfo<CrossCase>& i) { return std::string(i.param.name); });

TEST(CardDetector, AcrossClassesEqualScoresLeaveBothAndZeroAreaNeverCounts) {
    std::vector<box> out;
    // Equal scores suppress neither box.
    qmocr_yolo_mnn::SelectBoxes({{1, 0, 0, 100, 100, 0.5f, 0.5f}, {2, 0, 0, 100, 100, 0.5f, 0.5f}}, out);
    EXPECT_EQ(out.size(), 2u);
    out.clear();
    // The first box has width 0, so it overlaps nothing and both stay despite the score gap.
    qmocr_yolo_mnn::SelectBoxes({{1, 10, 10, 0, 50, 0.2f, 0.2f}, {2, 0, 0, 100, 100, 0.9f, 0.9f}}, out);
    EXPECT_EQ(out.size(), 2u);
}

TEST(CardDetector, TwoClassesOnOneRegionThroughTheModel) {
    test_support::TempDir dir;
    const std::string model = writeModel(
        dir, cardSpec({MakeBox(1, 100.f, 100.f, 400.f, 300.f, 0.6f), MakeBox(2, 110.f, 100.f, 400.f, 300.f, 0.9f)}),
        "m.mnn");
    const std::vector<box> out = detect(model, grey(930, 600));
    // The boxes share (400 - 10) / 400 = 0.975 of their width; the class-2 box scored 0.9 wins.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].class_id, 2);
}

TEST(CardDetector, ThresholdEdgesOfDecoderAndBoxes) {
    QmCardDetectMNN det;
    det.anchors = {168.f, 302.f};
    det.image_width = 416;
    det.image_height = 416;
    det.input_width = 416;
    det.nms_thresh = 0.6f;
    const float v0 = -2.5f;
    det.score_thresh = qmocr_yolo_mnn::sigmoid(v0);
    // One anchor, one class, a 1 x 1 grid: objectness exactly at the threshold, class probability 1.
    const std::vector<float> data = {v0, 0.5f, 0.5f, 0.f, 0.f, 40.f};
    std::vector<float> p;
    // Per anchor: objectness logit, two offsets, two size values, one class logit; sigmoid(40)
    // rounds to 1 in float, so the score is exactly sigmoid(v0).
    det.ForwardRegion1(data.data(), {1, 6, 1, 1}, p);
    ASSERT_EQ(p.size(), static_cast<size_t>(K));
    EXPECT_EQ(p[0], det.score_thresh);
    std::vector<box> out;
    det.GetBox(p, out);
    // A score equal to the threshold is rejected.
    EXPECT_TRUE(out.empty());
    det.score_thresh = std::nextafter(det.score_thresh, 0.f);
    det.GetBox(p, out);
    // One float step below the score lets it through, so GetBox keeps only scores strictly above
    // the threshold.
    EXPECT_EQ(out.size(), 1u);
}

TEST(CardDetector, LowerThresholdAfterLoadFindsAWeakBox) {
    test_support::TempDir dir;
    // The factors 0.05 and 0.9 give 0.045, below the 0.06 set by loading; 0.01 set after loading
    // lets the box through.
    const std::string model = writeModel(dir, cardSpec({MakeBox(0, 60.f, 300.f, 500.f, 60.f, 0.05f, 0.9f)}), "m.mnn");
    EXPECT_TRUE(detect(model, grey(930, 600)).empty());
    const std::vector<box> out = detect(model, grey(930, 600), 0.01f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].score, 0.045f, 1e-4);
}

TEST(CardDetector, OutputsAreReadInNameOrder) {
    // Same class and score in both outputs: the earlier proposal wins the class. The model makes
    // "z13" first, but "a26" comes first by name.
    yolomodel::Box onA = MakeBox(1, 100.f, 100.f, 200.f, 150.f);
    onA.grid = 26;
    yolomodel::Box onZ = MakeBox(1, 600.f, 300.f, 200.f, 150.f);
    onZ.grid = 13;
    yolomodel::Spec s = cardSpec({onA, onZ});
    s.grids = {13, 26};
    s.names = {"z13", "a26"};
    test_support::TempDir dir;
    const std::vector<box> out = detect(writeModel(dir, s, "m.mnn"), grey(930, 600));
    // "a26" is read first, so its box at x 100 wins; with "a13" first the grid-13 box at x 600
    // wins instead.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].x, 100, 1);
    s.names = {"a13", "z26"};
    const std::vector<box> out2 = detect(writeModel(dir, s, "m2.mnn"), grey(930, 600));
    ASSERT_EQ(out2.size(), 1u);
    EXPECT_NEAR(out2[0].x, 600, 1);
}

TEST(CardDetector, LoadsAndReloads) {
    test_support::TempDir dir;
    const std::string model = writeModel(dir, cardSpec({MakeBox(1, 100.f, 100.f, 200.f, 150.f)}), "m.mnn");
    QmCardDetectMNN det;
    // The first load prints nothing and sets the defaults below, six anchors even though the
    // anchor string is empty.
    std::string first = test_support::captureStdout([&] { EXPECT_EQ(det.LoadModelFromPb(model.c_str(), "", 1), 0); });
    EXPECT_EQ(first, "");
    EXPECT_TRUE(det.loaded);
    EXPECT_FLOAT_EQ(det.score_thresh, 0.06f);
    EXPECT_FLOAT_EQ(det.nms_thresh, 0.6f);
    EXPECT_EQ(det.anchors, (std::vector<float>{168.f, 302.f, 57.f, 221.f, 336.f, 284.f}));
    EXPECT_EQ(det.input_width, 416);
    EXPECT_EQ(det.input_height, 416);
    EXPECT_EQ(det.input_channels, 1);
    det.score_thresh = 0.5f;
    det.anchors.push_back(1.f);
    // Reloading a loaded detector prints the line and restores the defaults, dropping the
    // threshold and extra anchor set in between.
    std::string second = test_support::captureStdout([&] { EXPECT_EQ(det.LoadModelFromPb(model.c_str(), "", 1), 0); });
    EXPECT_EQ(second, "net is not NULL\n");
    EXPECT_FLOAT_EQ(det.score_thresh, 0.06f);
    EXPECT_EQ(det.anchors.size(), 6u);
}

TEST(CardDetector, RefusesWhatItCannotRun) {
    test_support::TempDir dir;
    QmCardDetectMNN det;
    cv::Mat img = grey(100, 80);
    std::vector<box> out = {{7, 1, 2, 3, 4, 0.5f, 0.5f}};
    // Failed calls leave out as it was.
    EXPECT_EQ(det.DoTextFieldDetect(img, out), -1); // no model
    EXPECT_EQ(out.size(), 1u);                      // left as it was
    EXPECT_EQ(det.LoadModelFromPb(dir.file("missing.mnn").c_str(), "", 1), -1);
    EXPECT_FALSE(det.loaded);
    ASSERT_TRUE(test_support::writeText(dir.file("junk.mnn"), "not a model"));
    EXPECT_EQ(det.LoadModelFromPb(dir.file("junk.mnn").c_str(), "", 1), -1);
    EXPECT_EQ(det.LoadModelFromPb(nullptr, "", 1), -1);

    const std::string model = writeModel(dir, cardSpec({MakeBox(1, 100.f, 100.f, 200.f, 150.f)}), "m.mnn");
    ASSERT_EQ(det.LoadModelFromPb(model.c_str(), "", 1), 0);
    cv::Mat empty;
    EXPECT_EQ(det.DoTextFieldDetect(empty, out), -1);
    EXPECT_EQ(out.size(), 1u);
    cv::Mat gray1(50, 50, CV_8UC1, cv::Scalar(0));
    // A single-channel image is refused; a 1 × 1 three-channel image runs.
    EXPECT_EQ(det.DoTextFieldDetect(gray1, out), -1);
    cv::Mat tiny = grey(1, 1);
    EXPECT_EQ(det.DoTextFieldDetect(tiny, out), 0);
}

TEST(CardDetector, ModelWithUnknownInputSizeRunsAtTheEnginesSize) {
    // The engine reads input extents of 0 as 1; the detector runs on that without harm.
    modelkit::NetBuilder b;
    b.addInput("data", {1, 1, 0, 0});
    b.addReLU("out", "data", "out");
    test_support::TempDir dir;
    const std::vector<uint8_t> bytes = b.finish();
    ASSERT_TRUE(test_support::writeFile(dir.file("zero.mnn"), bytes.data(), bytes.size()));
    QmCardDetectMNN det;
    ASSERT_EQ(det.LoadModelFromPb(dir.file("zero.mnn").c_str(), "", 1), 0);
    EXPECT_EQ(det.input_width, 1);
    EXPECT_EQ(det.input_height, 1);
    cv::Mat img = grey(40, 30);
    std::vector<box> out;
    EXPECT_EQ(det.DoTextFieldDetect(img, out), 0);
    EXPECT_TRUE(out.empty());
}

TEST(CardDetector, AnchorLayoutMustFitTheOutputs) {
    struct Case {
        const char* name;
        std::vector<int> channels; // per output, each 1 x 1
        int want;
    };
    // With one class each anchor takes 6 channels: 18 holds three anchors, 4 none and 20 is no
    // multiple of 6; a 4-channel output beside a valid one is skipped, a second output of 20
    // channels fails.
    const Case cases[] = {
        {"three_anchors_of_one_class", {18}, 0},
        {"and_a_side_output_it_skips", {18, 4}, 0},
        {"box_channels_only", {4}, -1},
        {"part_of_an_anchor", {20}, -1},
        {"one_output_of_two_splits", {18, 20}, -1},
    };
    test_support::TempDir dir;
    for (const Case& c : cases) {
        modelkit::NetBuilder b;
        b.addInput("data", {1, 1, 32, 32});
        // Pooling the 32 × 32 input to 1 × 1 gives every output a 1 × 1 grid.
        b.addPool("pool", "data", "pool", MNN::PoolType_AVEPOOL, 32, 32);
        for (size_t k = 0; k < c.channels.size(); ++k) {
            modelkit::ConvParams cp;
            cp.inputCount = 1;
            cp.outputCount = c.channels[k];
            const std::string out = "out" + std::to_string(k);
            b.addConvolution(out, "pool", out, cp, std::vector<float>(static_cast<size_t>(c.channels[k]), 0.f),
                             std::vector<float>(static_cast<size_t>(c.channels[k]), 0.f));
        }
        const std::vector<uint8_t> bytes = b.finish();
        const std::string path = dir.file(std::string(c.name) + ".mnn");
        ASSERT_TRUE(test_support::writeFile(path, bytes.data(), bytes.size()));
        QmCardDetectMNN det;
        ASSERT_EQ(det.LoadModelFromPb(path.c_str(), "", 1), 0) << c.name;
        EXPECT_EQ(det.CheckAnchorLayout(), c.want) << c.name;
    }
    // Anchors a caller changed after the load.
    QmCardDetectMNN det;
    EXPECT_EQ(det.CheckAnchorLayout(), -1); // nothing loaded
    const std::string model = writeModel(dir, cardSpec({MakeBox(1, 100.f, 100.f, 200.f, 150.f)}), "m.mnn");
    ASSERT_EQ(det.LoadModelFromPb(model.c_str(), "", 1), 0);
    EXPECT_EQ(det.CheckAnchorLayout(), 0);
    const std::vector<float> good = det.anchors;
    // Anchors set after loading are checked again: empty, odd count, negative, zero and 1e38 fail;
    // a large finite 64 × 416 passes.
    for (const std::vector<float>& a : {std::vector<float>{}, std::vector<float>{168.f, 302.f, 57.f},
                                        std::vector<float>{168.f, -302.f, 57.f, 221.f, 336.f, 284.f},
                                        std::vector<float>{168.f, 302.f, 57.f, 221.f, 336.f, 0.f},
                                        std::vector<float>{168.f, 302.f, 57.f, 221.f, 336.f, 1e38f}}) {
        det.anchors = a;
        EXPECT_EQ(det.CheckAnchorLayout(), -1) << a.size();
    }
    det.anchors = good;
    det.anchors[0] = 64.f * 416.f;
    EXPECT_EQ(det.CheckAnchorLayout(), 0);
}

TEST(CardDetector, InputPlanesAfterTheFirstAreZero) {
    // Objectness reads only the second input plane: a white image must not light it.
    modelkit::NetBuilder b;
    b.addInput("data", {1, 2, 32, 32});
    b.addPool("pool", "data", "pool", MNN::PoolType_AVEPOOL, 32, 32);
    modelkit::ConvParams cp;
    cp.inputCount = 2;
    cp.outputCount = 18;
    std::vector<float> w(36, 0.f), bias(18, 0.f);
    // Index (a × 6) × 2 + 1 ties each objectness channel to plane 1 alone with weight 100 against
    // bias -5, and class bias 10 sets probability near 1; any value in plane 1 would yield a box.
    for (int a = 0; a < 3; ++a) {
        w[static_cast<size_t>(a * 6) * 2 + 1] = 100.f; // objectness <- plane 1
        bias[a * 6] = -5.f;
        bias[a * 6 + 5] = 10.f;
    }
    b.addConvolution("out", "pool", "out", cp, w, bias);
    test_support::TempDir dir;
    const std::vector<uint8_t> bytes = b.finish();
    ASSERT_TRUE(test_support::writeFile(dir.file("two.mnn"), bytes.data(), bytes.size()));
    QmCardDetectMNN det;
    ASSERT_EQ(det.LoadModelFromPb(dir.file("two.mnn").c_str(), "", 1), 0);
    EXPECT_EQ(det.input_channels, 2);
    cv::Mat white(64, 64, CV_8UC3, cv::Scalar::all(255));
    std::vector<box> out;
    EXPECT_EQ(det.DoTextFieldDetect(white, out), 0);
    EXPECT_TRUE(out.empty());
}

TEST(CardDetector, DecoderSkipsOutputsItCannotRead) {
    QmCardDetectMNN det;
    det.image_width = det.image_height = det.input_width = 416;
    det.score_thresh = 0.06f;
    const std::vector<float> strong(6 * 4, 10.f);
    std::vector<float> p;
    // Without anchors nothing is decoded.
    det.ForwardRegion1(strong.data(), {1, 6, 2, 2}, p); // no anchors
    EXPECT_TRUE(p.empty());
    det.anchors = {168.f, 302.f, 57.f, 221.f, 336.f, 284.f};
    det.ForwardRegion1(strong.data(), {1, 15, 1, 1}, p); // five channels per anchor
    EXPECT_TRUE(p.empty());
    det.ForwardRegion1(strong.data(), {1, 6, 4}, p); // not 4-D
    EXPECT_TRUE(p.empty());
    // Non-finite values: an overflowing size and a NaN offset drop their proposals.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> bad = {5.f, 0.5f, 0.5f, 200.f, 0.f,  5.f,  5.f, nan, 0.5f,
                                    0.f, 0.f,  5.f,  5.f,   0.5f, 0.5f, 0.f, 0.f, 5.f};
    // The first anchor's size of 200 overflows and the second has a NaN offset; only the third
    // yields a record.
    det.ForwardRegion1(bad.data(), {1, 18, 1, 1}, p);
    ASSERT_EQ(p.size(), static_cast<size_t>(K)); // only the third anchor
    // Far-off edges stay in range when they become ints.
    det.image_width = 930;
    det.image_height = 600;
    std::vector<box> out;
    // Huge and infinite edges must survive the int conversion; at most two boxes result.
    det.GetBox(proposal(0.9f, 1e30f, -1e30f, 1e31f, 3e38f, 0), out);
    det.GetBox(proposal(0.9f, -1e30f, 1e30f, 1.f, 1.f, 0), out);
    EXPECT_LE(out.size(), 2u);
}

TEST(CardDetector, ByDarknessFollowsThePhotoBlock) {
    // The box over the front's photo block; the back has light card there.
    yolomodel::Spec s = cardSpec({MakeBox(0, 0.66f * 930, 0.1f * 600, 0.26f * 930, 0.5f * 600)});
    // The class is set by darkness under the box: the front's photo block gives darkClass 1, the
    // back's light card lightClass 2.
    s.byDarkness = true;
    s.darkClass = 1;
    s.lightClass = 2;
    test_support::TempDir dir;
    const std::string model = writeModel(dir, s, "dark.mnn");
    struct Case {
        cardrender::Layout layout;
        int want;
    };
    for (const Case& c : {Case{cardrender::Layout::IdFront, 1}, Case{cardrender::Layout::IdBack, 2}}) {
        cardrender::CardOptions o;
        o.layout = c.layout;
        const std::vector<box> out = detect(model, cardrender::renderCard(o));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].class_id, c.want);
        EXPECT_GT(out[0].class_prob, 0.9f);
    }
}

TEST(CardDetector, RotateImageRectKeepsTheWholeImage) {
    cv::Mat img(500, 1000, CV_8UC3, cv::Scalar(0, 0, 200));
    cv::Rect r(100, 50, 300, 200), outRect;
    cv::Mat out;
    // The whole 1000 × 500 image turns to 500 × 1000; the rectangle's bottom row y 249 lands at
    // column 500 - 1 - 249 = 250.
    ASSERT_EQ(qmocr_yolo_mnn::RotateImageRect(img, r, out, outRect, 270.f), 0);
    EXPECT_EQ(out.cols, 500);
    EXPECT_EQ(out.rows, 1000);
    // A quarter turn clockwise: (x, y) -> (R - 1 - y, x) up to half a pixel.
    EXPECT_NEAR(outRect.x, 500 - 250, 1);
    EXPECT_NEAR(outRect.y, 100, 1);
    EXPECT_NEAR(outRect.width, 200, 1);
    EXPECT_NEAR(outRect.height, 300, 1);
    cv::Rect away(5000, 5000, 10, 10);
    // A rectangle outside the image comes back as an all-zero rect while the call still returns 0.
    ASSERT_EQ(qmocr_yolo_mnn::RotateImageRect(img, away, out, outRect, 90.f), 0);
    EXPECT_EQ(outRect, cv::Rect(0, 0, 0, 0));
}
