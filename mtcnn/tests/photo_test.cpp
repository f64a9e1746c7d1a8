// The public three-stage weights, rewritten by the fixup, on the fixture photos.
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "ITierFinder.h"
#include "cascade_folder.h"
#include "mtcnn_fixup.h"
#include "rects.h"
#include "test_support/support.h"

namespace {

using namespace test_support;
using testrects::IoU;

struct RefFace {
    cv::Rect2f box;
    // Five (x, y) pairs: left eye, right eye, nose, left and right mouth corners.
    float points[10];
};

// Reference faces of the fixture photos (x, y, w, h and five points), from their faces.json.
const std::vector<RefFace> kTest1 = {
    {{88.6f, 19.2f, 61.1f, 82.9f}, {112.2f, 47.1f, 139.4f, 51.3f, 126.8f, 64.1f, 106.9f, 75.6f, 136.6f, 80.0f}},
    {{297.4f, 89.7f, 63.0f, 78.7f}, {310.1f, 121.3f, 335.9f, 117.2f, 321.8f, 135.1f, 315.7f, 150.4f, 340.0f, 147.6f}},
};
const std::vector<RefFace> kTest2 = {
    {{191.3f, 76.7f, 146.6f, 191.0f}, {216.7f, 157.9f, 273.3f, 138.1f, 245.3f, 187.5f, 239.0f, 224.0f, 290.6f, 207.3f}},
};

struct Found {
    std::vector<cv::Rect> rects;
    std::vector<std::vector<float>> points;
};

// Mode -1 is the calling-thread detector and -2 the pooled one; the folder is copied because
// LoadModel takes a mutable char pointer.
Found Detect(const std::string& folder, const std::string& photo, int mode = -1) {
    Found found;
    ITierFinder finder;
    std::string dir = folder;
    EXPECT_EQ(finder.LoadModel(&dir[0], mode, nullptr, {}), 0);
    PARAM_DET_CAS_DL param;
    param.min_face_size = 20;
    EXPECT_EQ(finder.SetParam(param), 0);
    cv::Mat image = cv::imread(fixturePath(photo), cv::IMREAD_COLOR);
    EXPECT_FALSE(image.empty());
    // Room for 16 faces; count goes in as the capacity and comes back as the number found, which
    // the vector is then trimmed to.
    found.rects.resize(16);
    int count = 16;
    EXPECT_EQ(finder.DoDetection(image, found.rects.data(), count, nullptr, nullptr, {}, false), 0);
    found.rects.resize(count);
    EXPECT_EQ(finder.GetKeyPoints(found.points), 0);
    return found;
}

// Every reference face matched with IoU >= 0.4, at most one face more, plausible points.
void ExpectFaces(const Found& found, const std::vector<RefFace>& refs) {
    // Allows one extra detection beyond the references.
    EXPECT_LE(found.rects.size(), refs.size() + 1);
    ASSERT_EQ(found.points.size(), found.rects.size());
    for (const RefFace& ref : refs) {
        // Each reference is matched on its own to its highest-IoU detection, so one detection
        // could serve two references.
        int best = -1;
        double best_iou = 0;
        for (size_t i = 0; i < found.rects.size(); ++i) {
            double iou = IoU(cv::Rect2f(found.rects[i]), ref.box);
            if (iou > best_iou) {
                best_iou = iou;
                best = static_cast<int>(i);
            }
        }
        // This assert also stops the test before best could be used while still -1.
        ASSERT_GE(best_iou, 0.4) << "face at " << ref.box;
        const std::vector<float>& p = found.points[best];
        ASSERT_EQ(p.size(), 10u);
        // left eye left of right eye; eyes above the nose; nose above the mouth corners
        EXPECT_LT(p[0], p[2]);
        // In image coordinates y grows downward: both eye y values must be below the nose y, and
        // the nose y below both mouth corner y values.
        EXPECT_LT(std::max(p[1], p[3]), p[5]);
        EXPECT_LT(p[5], std::min(p[7], p[9]));
        EXPECT_LT(p[6], p[8]);
        // Each coordinate must lie within 8 pixels of the reference.
        for (int k = 0; k < 10; ++k) EXPECT_NEAR(p[k], ref.points[k], 8.0f) << "point value " << k;
    }
}

class PhotoTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_FIXTURE("mnn/mtcnn/det3.mnn");
        REQUIRE_FIXTURE("images/test2.jpg");
        std::string error;
        // Every test in this fixture runs on a freshly fixed copy of the fixture stages in its own
        // temporary folder.
        ASSERT_TRUE(mtcnnfixup::FixFolder(fixturePath("mnn/mtcnn"), dir.path(), error)) << error;
    }
    TempDir dir;
};

TEST_F(PhotoTest, FindsBothFacesOfFirstPhoto) {
    ExpectFaces(Detect(dir.path(), "images/test1.jpg"), kTest1);
}

TEST_F(PhotoTest, FindsTheFaceOfSecondPhoto) {
    ExpectFaces(Detect(dir.path(), "images/test2.jpg"), kTest2);
}

TEST_F(PhotoTest, PooledModeFindsTheSameFaces) {
    ExpectFaces(Detect(dir.path(), "images/test1.jpg", -2), kTest1);
}

TEST_F(PhotoTest, UnfixedWeightsMissFaces) {
    TempDir raw;
    cascadefolder::Folder folder;
    folder.have_keypnt = true;
    // The raw stages are written with thresholds per stage, in order, but without the fixup, so
    // the detector sees the weights in their original layout.
    const float thresholds[] = {0.6f, 0.7f, 0.7f};
    for (int i = 1; i <= 3; ++i) {
        cascadefolder::Stage stage;
        ASSERT_TRUE(
            cascadefolder::ReadFileBytes(fixturePath("mnn/mtcnn/det" + std::to_string(i) + ".mnn"), stage.model));
        stage.threshold = thresholds[i - 1];
        folder.stages.push_back(std::move(stage));
    }
    std::string error;
    ASSERT_TRUE(cascadefolder::WriteFolder(raw.path(), folder, error)) << error;
    Found found = Detect(raw.path(), "images/test1.jpg");
    // The test expects fewer faces than the two references.
    EXPECT_LT(found.rects.size(), kTest1.size());
}

} // namespace
