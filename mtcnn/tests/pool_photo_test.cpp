// Pooled against calling-thread detection on the fixture photos with the prepared public weights.
#include <cctype>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ITierFinder.h"
#include "mtcnn_fixup.h"
#include "rects.h"
#include "test_support/support.h"

namespace {

using namespace test_support;
using testrects::IoU;

// Runs one detection into a 16-slot buffer. count starts at the buffer's size and is read back to
// trim rects to the boxes written. The at-least-one entry point is used when asked; otherwise
// DoDetection runs with empty extra arguments and false. A nonzero return is recorded as a
// failure, but the rects are still returned so the caller's own checks run.
std::vector<cv::Rect> Detect(ITierFinder& finder, const cv::Mat& image, bool at_least_one) {
    std::vector<cv::Rect> rects(16);
    int count = 16;
    int r = at_least_one ? finder.DoDetectionAtLeastOneReturn(image, rects.data(), count, nullptr, nullptr)
                         : finder.DoDetection(image, rects.data(), count, nullptr, nullptr, {}, false);
    EXPECT_EQ(r, 0);
    rects.resize(count);
    return rects;
}

// One run of the suite: the fixture photo, a resize factor applied before detection, and which
// detection entry point to call.
struct PhotoCase {
    const char* photo;
    double scale; // the photo is resized by this factor
    bool at_least_one;
};

class PoolPhotoTest : public ::testing::TestWithParam<PhotoCase> {
protected:
    void SetUp() override {
        REQUIRE_FIXTURE("mnn/mtcnn/det3.mnn");
        REQUIRE_FIXTURE("images/test2.jpg");
        std::string error;
        ASSERT_TRUE(mtcnnfixup::FixFolder(fixturePath("mnn/mtcnn"), dir.path(), error)) << error;
    }
    // Loads the prepared folder into finder under the given mode, then sets a 20-pixel minimum
    // face. The test loads the single finder with -1 and the pooled one with -2; both get the same
    // parameters, so only the mode differs between them.
    void Load(ITierFinder& finder, int mode) {
        std::string path = dir.path();
        // &path[0] hands LoadModel a writable char pointer into the local string, which lives
        // until this method returns.
        ASSERT_EQ(finder.LoadModel(&path[0], mode, nullptr, {}), 0);
        PARAM_DET_CAS_DL param;
        param.min_face_size = 20;
        ASSERT_EQ(finder.SetParam(param), 0);
    }
    TempDir dir;
};

TEST_P(PoolPhotoTest, PooledFindsTheSameFaces) {
    const PhotoCase& c = GetParam();
    ITierFinder single, pooled;
    Load(single, -1);
    Load(pooled, -2);
    cv::Mat image = cv::imread(fixturePath(c.photo), cv::IMREAD_COLOR);
    ASSERT_FALSE(image.empty());
    // Only a factor other than 1 resizes, in place with linear interpolation; test2.jpg at 1.5
    // gives the larger image of the suite.
    if (c.scale != 1.0) cv::resize(image, image, cv::Size(), c.scale, c.scale, cv::INTER_LINEAR);
    std::vector<cv::Rect> s = Detect(single, image, c.at_least_one);
    std::vector<cv::Rect> p = Detect(pooled, image, c.at_least_one);
    // Boxes are matched by best IoU rather than by equality or position, so the two finders may
    // list them in any order and differ slightly.
    ASSERT_EQ(p.size(), s.size());
    // Without this, two empty results would pass the loop below without checking anything.
    ASSERT_FALSE(p.empty());
    for (const cv::Rect& r : p) {
        double best = 0;
        for (const cv::Rect& q : s) best = std::max(best, IoU(r, q));
        EXPECT_GE(best, 0.9) << r;
    }
}

// The larger second photo has tiled pyramid levels whose candidates overlap across tiles.
INSTANTIATE_TEST_SUITE_P(Photos, PoolPhotoTest,
                         ::testing::Values(PhotoCase{"images/test1.jpg", 1.0, false},
                                           PhotoCase{"images/test1.jpg", 1.0, true},
                                           PhotoCase{"images/test2.jpg", 1.5, false},
                                           PhotoCase{"images/test2.jpg", 1.0, true}),
                         ([](const ::testing::TestParamInfo<PhotoCase>& info) {
                             // The name keeps the alphanumerics of the photo path up to its first
                             // '.', so "images/test2.jpg" gives "imagestest2". The scale is added
                             // as a truncated tenfold integer (1.5 gives "_x15"), then the mode.
                             // All four cases get distinct names, as the test framework requires.
                             std::string name;
                             for (const char* c = info.param.photo; *c != '\0' && *c != '.'; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c)) != 0) name += *c;
                             }
                             name += "_x" + std::to_string(static_cast<int>(info.param.scale * 10));
                             return name + (info.param.at_least_one ? "_at_least_one" : "_all");
                         }));

} // namespace
