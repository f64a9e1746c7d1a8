// Text-line detector and its pipeline wrapper on tool-written models with known boxes.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PixelEastDetector.h"
#include "QmDetectBaseModel.h"
#include "modelkit/NetBuilder.hpp"
#include "ocrkit_models.h"
#include "test_support/support.h"

namespace {

using test_support::TempDir;
using Quad = std::vector<cv::Point_<float>>;

// The square network side of the test models. On the 640×400 image, the whole-image mapping scales
// x by 2.5 and y by 1.5625.
constexpr int kSide = 256;
const int kCols = 640, kRows = 400;

ocrkit::EastBox MakeBox(const std::string& field, float x0, float y0, float x1, float y1, float score = 1.0f) {
    ocrkit::EastBox b;
    b.field = field;
    const float pts[8] = {x0, y0, x1, y0, x1, y1, x0, y1};
    std::copy(pts, pts + 8, b.points);
    b.score = score;
    return b;
}

ocrkit::EastSpec TwoBoxes(bool second) {
    ocrkit::EastSpec spec;
    spec.side = kSide;
    spec.fields = {"name", "num"};
    spec.boxes = {MakeBox("name", 32, 32, 160, 64), MakeBox("num", 32, 128, 224, 160)};
    spec.second = second;
    return spec;
}

// Image pixel of a square-input pixel under the whole-image quad.
cv::Point2f ToImage(float u, float v) {
    // Under the whole-image quad, a square pixel (u, v) lands at (u × 640/256, v × 400/256); for
    // example, (32, 32) maps to (80, 50).
    return {u * kCols / kSide, v * kRows / kSide};
}

Quad WholeImage() {
    return {{0.f, 0.f}, {float(kCols), 0.f}, {float(kCols), float(kRows)}, {0.f, float(kRows)}};
}

// The SetDecoderConfig result is not checked here, so tests that later break the dictionary still
// get a loaded model.
bool Load(PixelEastDetector& det, const TempDir& dir, const ocrkit::EastSpec& spec) {
    std::string error;
    if (!ocrkit::WriteEastFolder(dir.path(), spec, error)) {
        ADD_FAILURE() << error;
        return false;
    }
    std::string model = dir.file("det.mnn");
    if (det.LoadModelFromPb(model, 1) != 0) return false;
    det.SetDecoderConfig(dir.file("det.json"), dir.file("fields.txt"));
    return true;
}

// Corners are expected within one pixel in MakeBox's order: top-left, top-right, bottom-right,
// bottom-left.
void ExpectBox(const PixelDetectionBox& b, const std::string& name, float u0, float v0, float u1, float v1) {
    EXPECT_EQ(b.name, name);
    const cv::Point2f want[4] = {ToImage(u0, v0), ToImage(u1, v0), ToImage(u1, v1), ToImage(u0, v1)};
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(b.points[k].x, want[k].x, 1.0) << name << " corner " << k;
        EXPECT_NEAR(b.points[k].y, want[k].y, 1.0) << name << " corner " << k;
    }
}

TEST(PixelEastDetector, FindsTheModelBoxesOnEveryPath) {
    const cv::Mat image(kRows, kCols, CV_8UC3, cv::Scalar::all(200));
    const Quad whole = WholeImage();
    // Three or five points are not a quad, so Detect falls back to the plain resize. On the whole
    // image that gives the same mapping as the quad, so every case expects the same boxes.
    const Quad three(whole.begin(), whole.begin() + 3);
    Quad five = whole;
    five.push_back({1.f, 1.f});
    struct Case {
        bool second;
        Quad quad;
        const char* what;
    } cases[] = {{false, whole, "quad"},
                 {true, whole, "quad, second candidate"},
                 {false, three, "three points"},
                 {false, five, "five points"},
                 {true, {}, "no quad, second"}};
    for (const Case& c : cases) {
        TempDir dir;
        PixelEastDetector det;
        ASSERT_TRUE(Load(det, dir, TwoBoxes(c.second))) << c.what;
        EXPECT_EQ(det.input_size(), kSide);
        std::vector<PixelDetectionBox> boxes;
        cv::Mat spare;
        det.Detect(image, &boxes, spare, c.quad);
        ASSERT_EQ(boxes.size(), 2u) << c.what;
        ExpectBox(boxes[0], "name", 32, 32, 160, 64);
        ExpectBox(boxes[1], "num", 32, 128, 224, 160);
        EXPECT_FLOAT_EQ(boxes[0].score, 1.0f);
        // Neither Detect form writes to spare.
        EXPECT_TRUE(spare.empty());
        // Detect appends.
        det.Detect(image, &boxes, spare, c.quad);
        ASSERT_EQ(boxes.size(), 4u) << c.what;
        // Identical input gives identical boxes, and the earlier entries are kept.
        EXPECT_EQ(boxes[2].points, boxes[0].points);
    }
}

TEST(PixelEastDetector, QuadrilateralMapsTheSquareOntoIt) {
    TempDir dir;
    PixelEastDetector det;
    ocrkit::EastSpec spec;
    spec.side = 64;
    spec.fields = {"f"};
    spec.boxes = {MakeBox("f", 0, 0, 64, 64)};
    ASSERT_TRUE(Load(det, dir, spec));
    const cv::Mat image(300, 300, CV_8UC3, cv::Scalar::all(255));
    std::vector<PixelDetectionBox> boxes;
    cv::Mat spare;
    // The 64-pixel square is warped onto a 200×100 quad, so a box covering the whole square should
    // come back on the quad's corners.
    det.Detect(image, &boxes, spare, {{40.f, 30.f}, {240.f, 30.f}, {240.f, 130.f}, {40.f, 130.f}});
    ASSERT_EQ(boxes.size(), 1u);
    const cv::Point want[4] = {{40, 30}, {240, 30}, {240, 130}, {40, 130}};
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(boxes[0].points[k].x, want[k].x, 1) << k;
        EXPECT_NEAR(boxes[0].points[k].y, want[k].y, 1) << k;
    }
}

TEST(PixelEastDetector, FaultyModelsAndConfigurationsGiveNoBoxes) {
    const cv::Mat image(kRows, kCols, CV_8UC3, cv::Scalar::all(200));
    // One output only.
    {
        TempDir dir;
        modelkit::NetBuilder nb;
        nb.addInput("data", {1, 3, 64, 64});
        // The only output is the class-score map; the other four names are absent, so the test
        // expects no boxes.
        nb.addPool("pixel_cls_scores", "data", "pixel_cls_scores", MNN::PoolType_AVEPOOL, 4, 4);
        ASSERT_TRUE(nb.save(dir.file("det.mnn")));
        ASSERT_TRUE(test_support::writeText(dir.file("det.json"), ocrkit::EastConfigJson()));
        ASSERT_TRUE(test_support::writeText(dir.file("fields.txt"), "a\n"));
        PixelEastDetector det;
        std::string model = dir.file("det.mnn");
        ASSERT_EQ(det.LoadModelFromPb(model, 1), 0);
        det.SetDecoderConfig(dir.file("det.json"), dir.file("fields.txt"));
        std::vector<PixelDetectionBox> boxes;
        cv::Mat spare;
        det.Detect(image, &boxes, spare, WholeImage());
        EXPECT_TRUE(boxes.empty());
    }
    // A two-field dictionary for a one-field model, and an empty dictionary.
    for (const char* fields : {"name num\n", ""}) {
        TempDir dir;
        PixelEastDetector det;
        ocrkit::EastSpec spec = TwoBoxes(false);
        spec.fields = {"name"};
        spec.boxes.resize(1);
        ASSERT_TRUE(Load(det, dir, spec));
        ASSERT_TRUE(test_support::writeText(dir.file("fields.txt"), fields));
        det.SetDecoderConfig(dir.file("det.json"), dir.file("fields.txt"));
        std::vector<PixelDetectionBox> boxes;
        cv::Mat spare;
        det.Detect(image, &boxes, spare, WholeImage());
        EXPECT_TRUE(boxes.empty()) << "fields: " << fields;
    }
    // Not a three-channel image; no model at all.
    {
        TempDir dir;
        PixelEastDetector det;
        ASSERT_TRUE(Load(det, dir, TwoBoxes(false)));
        std::vector<PixelDetectionBox> boxes;
        cv::Mat spare;
        // Both a single-channel image and an empty image are refused before the network runs.
        det.Detect(cv::Mat(kRows, kCols, CV_8UC1, cv::Scalar(0)), &boxes, spare, WholeImage());
        det.Detect(cv::Mat(), &boxes, spare, WholeImage());
        PixelEastDetector empty;
        // A detector that never loaded a model returns at once.
        empty.Detect(image, &boxes, spare, WholeImage());
        EXPECT_TRUE(boxes.empty());
        std::string missing = dir.file("none.mnn");
        // A missing model file makes LoadModelFromPb return -1.
        EXPECT_NE(empty.LoadModelFromPb(missing, 1), 0);
    }
}

TEST(PixelEastDetector, DecoderConfiguration) {
    TempDir dir;
    // Missing files give the Config defaults, which these checks pin down.
    const Config defaults = PixelEastDetector::ReadDecoderConfig(dir.file("missing.json"), dir.file("none.txt"));
    EXPECT_FLOAT_EQ(defaults.offset_threshold, 20.0f);
    EXPECT_FLOAT_EQ(defaults.pixel_conf_threshold, 0.8f);
    EXPECT_FLOAT_EQ(defaults.match_angle_lambda, 0.2f);
    EXPECT_EQ(defaults.class_count, 0);
    EXPECT_EQ(defaults.match_angle_method, "average");

    // A parsed object replaces every numeric default, so an absent offset reads 0. Method and
    // format names must match exactly, and a string or array where a number belongs reads 0.
    struct Case {
        const char* json;
        const char* dict;
        float offset;
        const char* method;
        const char* format;
    } cases[] = {
        {"{\"pixel_conf_threshold\": 0.5}", "a b", 0.0f, "average", "NHWC"},
        {"{\"match_angle_method\": \"MAX\", \"data_format\": \"nchw\"}", "a", 0.0f, "average", "NHWC"},
        {"{\"match_angle_method\": \"max\", \"data_format\": \"NCHW\", \"offset_threshold\": 7}", "a", 7.0f, "max",
         "NCHW"},
        {"{\"offset_threshold\": \"text\", \"kernel_pixels_threshold\": [1]}", "a", 0.0f, "average", "NHWC"},
    };
    for (const Case& c : cases) {
        const Config config = PixelEastDetector::ParseDecoderConfig(c.json, c.dict);
        EXPECT_FLOAT_EQ(config.offset_threshold, c.offset) << c.json;
        EXPECT_EQ(config.match_angle_method, c.method) << c.json;
        EXPECT_EQ(config.data_format, c.format) << c.json;
    }
    // A repeated word takes both places in the name list, while the index keeps its last position.
    const Config twice = PixelEastDetector::ParseDecoderConfig("{}", "name num\nname\n");
    EXPECT_EQ(twice.class_count, 3);
    EXPECT_EQ(twice.class_names, (std::vector<std::string>{"name", "num", "name"}));
    EXPECT_EQ(twice.class_index.at("name"), 2);
    EXPECT_EQ(twice.class_index.at("num"), 1);
    // Not an object, broken text: the defaults.
    for (const char* json : {"[1, 2]", "{\"a\": ", "7"}) {
        // Non-object JSON, cut-off text and a bare number all give the untouched defaults, with no
        // field names even though a dictionary is given.
        const Config config = PixelEastDetector::ParseDecoderConfig(json, "a");
        EXPECT_FLOAT_EQ(config.offset_threshold, 20.0f) << json;
        EXPECT_EQ(config.class_count, 0) << json;
    }
}

// The wrapper over a one-box "num" model written into dir.
void LoadNumModel(QmDetectBaseModel& model, const TempDir& dir, float score) {
    ocrkit::EastSpec spec;
    spec.side = kSide;
    spec.fields = {"num"};
    spec.boxes = {MakeBox("num", 32, 128, 224, 160, score)};
    std::string error;
    // An ASSERT in a void helper returns only from the helper, so the calling test carries on.
    ASSERT_TRUE(ocrkit::WriteEastFolder(dir.path(), spec, error)) << error;
    // The wrapper deletes detector in its destructor and so takes ownership of this allocation.
    model.detector = new PixelEastDetector();
    std::string path = dir.file("det.mnn");
    ASSERT_EQ(model.detector->LoadModelFromPb(path, 1), 0);
    EXPECT_EQ(model.SetDecoderConfig(dir.file("det.json"), dir.file("fields.txt")), 0);
}

TEST(QmDetectBaseModel, ScoreThresholdInDoublePrecision) {
    const cv::Mat image(kRows, kCols, CV_8UC3, cv::Scalar::all(200));
    // The smallest float above 0.35f.
    const float kept = std::nextafter(0.35f, 1.0f);
    struct Case {
        float score;
        bool kept;
    } cases[] = {{0.35f, false}, {kept, true}, {0.9f, true}, {0.1f, false}};
    for (const Case& c : cases) {
        TempDir dir;
        QmDetectBaseModel model;
        LoadNumModel(model, dir, c.score);
        std::map<std::string, std::vector<cv::Point_<int>>> corners;
        std::map<std::string, std::vector<float>> scores;
        EXPECT_EQ(model.DetectTextLine(image, {WholeImage()}, corners, scores, ""), 0);
        EXPECT_EQ(corners.count("num"), c.kept ? 1u : 0u) << c.score;
        if (c.kept) {
            ASSERT_EQ(scores["num"].size(), 1u);
            EXPECT_EQ(scores["num"][0], c.score);
        }
        // The three-argument form keeps every line.
        std::map<std::string, std::vector<cv::Point_<int>>> all;
        std::map<std::string, std::vector<float>> allScores;
        // After the region call the detector still holds the whole-image quad, so this form
        // decodes through the same mapping. It keeps the box whatever its score: four corners for
        // one box.
        EXPECT_EQ(model.DetectTextLine(image, all, allScores), 0);
        EXPECT_EQ(all["num"].size(), 4u) << c.score;
        EXPECT_EQ(allScores["num"][0], c.score);
    }
}

TEST(QmDetectBaseModel, RegionsAppendInOrderAndEmptyGivesMinusOne) {
    const cv::Mat image(kRows, kCols, CV_8UC3, cv::Scalar::all(200));
    TempDir dir;
    QmDetectBaseModel model;
    LoadNumModel(model, dir, 1.0f);
    // Half the image in each direction, so the same box scales x by 1.25 instead of 2.5.
    const Quad second = {{0.f, 0.f}, {320.f, 0.f}, {320.f, 200.f}, {0.f, 200.f}};
    std::map<std::string, std::vector<cv::Point_<int>>> corners;
    std::map<std::string, std::vector<float>> scores;
    EXPECT_EQ(model.DetectTextLine(image, {WholeImage(), second}, corners, scores, ""), 0);
    // Two regions append two boxes: corners 0 to 3 come from the first region and 4 to 7 from the
    // second. Indices 2 and 6 are each box's bottom-right corner, whose x derives from the
    // square's 224.
    ASSERT_EQ(corners["num"].size(), 8u);
    EXPECT_EQ(scores["num"].size(), 2u);
    EXPECT_NEAR(corners["num"][2].x, 224 * 2.5, 1);  // whole image first
    EXPECT_NEAR(corners["num"][6].x, 224 * 1.25, 1); // then the half-size region
    std::map<std::string, std::vector<cv::Point_<int>>> none;
    std::map<std::string, std::vector<float>> noScores;
    // No regions means no boxes, so the call returns -1 and leaves the maps untouched.
    EXPECT_EQ(model.DetectTextLine(image, {}, none, noScores, ""), -1);
    EXPECT_TRUE(none.empty());
    std::vector<std::map<std::string, std::vector<cv::Point_<int>>>> maps(1);
    // A stale entry that the batch call must discard.
    maps[0]["x"];
    EXPECT_EQ(model.DetectTextLineBatch({image, image, image}, maps), 0);
    ASSERT_EQ(maps.size(), 3u);
    for (const auto& m : maps) EXPECT_TRUE(m.empty());
}

} // namespace
