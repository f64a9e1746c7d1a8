/*
 * Unit tests for the face-box helpers: non-maximum suppression, squaring, regression calibration,
 * bounds filtering and clipping, keypoint placement, zero-padded crops, sort comparators, and the
 * path and rounding utilities. Box builds a face from corners, and ExpectBox checks the corners.
 * Two parameter tables drive the NMS overlap and square-conversion cases. Corners are inclusive,
 * so a box from 0 to 9 is 10 pixels wide, and every worked number below relies on that. The vector
 * functions are called on a local vector, and the tests then check its size and contents.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "face_box.h"

using namespace mtcnn;

namespace {

// Only corners, score and mask are set; reg and keypoints keep QmFace's defaults, so tests that
// need them assign them afterwards.
QmFace Box(float x1, float y1, float x2, float y2, float score = 0, float mask = 0) {
    QmFace f;
    f.x1 = x1;
    f.y1 = y1;
    f.x2 = x2;
    f.y2 = y2;
    f.score = score;
    f.mask = mask;
    return f;
}

// EXPECT_FLOAT_EQ allows a few ULPs, so results reached through float arithmetic still match the
// exact integers given.
void ExpectBox(const QmFace& f, float x1, float y1, float x2, float y2) {
    EXPECT_FLOAT_EQ(f.x1, x1);
    EXPECT_FLOAT_EQ(f.y1, y1);
    EXPECT_FLOAT_EQ(f.x2, x2);
    EXPECT_FLOAT_EQ(f.y2, y2);
}

// The survivor keeps the higher score, but its mask is the mean (0.6 + 0.2) / 2 = 0.4 of the
// merged pair.
TEST(NmsTest, IdenticalBoxesKeepHigherScoreWithMeanMask) {
    std::vector<QmFace> faces{Box(0, 0, 9, 9, 0.8f, 0.6f), Box(0, 0, 9, 9, 0.9f, 0.2f)};
    nms_cpu(faces, "iou", 0.5f);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_FLOAT_EQ(faces[0].score, 0.9f);
    EXPECT_FLOAT_EQ(faces[0].mask, 0.4f);
}

// mode is the overlap measure passed to nms_cpu, and kept is the number of boxes expected to
// survive.
struct NmsCase {
    const char* mode;
    float threshold;
    size_t kept;
};

void PrintTo(const NmsCase& c, std::ostream* os) {
    *os << c.mode << "@" << c.threshold;
}

class NmsOverlapTest : public ::testing::TestWithParam<NmsCase> {};

// (0,0,9,9) and (5,0,14,9): overlap 50, union 150, smaller area 100.
TEST_P(NmsOverlapTest, HalfOverlappingBoxes) {
    const NmsCase& c = GetParam();
    // Overlap columns 5..9 span 5 x 10 = 50 pixels, so iou = 50/150 = 1/3 and min = 50/100 = 0.5,
    // which the table thresholds bracket.
    std::vector<QmFace> faces{Box(0, 0, 9, 9, 0.9f), Box(5, 0, 14, 9, 0.8f)};
    nms_cpu(faces, c.mode, c.threshold);
    ASSERT_EQ(faces.size(), c.kept);
    EXPECT_FLOAT_EQ(faces[0].score, 0.9f);
}

INSTANTIATE_TEST_SUITE_P(Table, NmsOverlapTest,
                         ::testing::Values(NmsCase{"iou", 0.5f, 2}, NmsCase{"min", 0.7f, 2}, NmsCase{"min", 0.4f, 1},
                                           // a ratio equal to the threshold does not suppress
                                           NmsCase{"min", 0.5f, 2}, NmsCase{"iou", 1.0f / 3.0f - 1e-6f, 1}));

TEST(NmsTest, SortsByScoreThenWidth) {
    // The two 0.5 scores are 10 and 30 pixels wide, so the tie breaks on width.
    std::vector<QmFace> faces{Box(0, 0, 9, 9, 0.5f), Box(100, 0, 129, 9, 0.5f), Box(200, 0, 209, 9, 0.7f)};
    nms_cpu(faces, "iou", 0.5f);
    ASSERT_EQ(faces.size(), 3u);
    EXPECT_FLOAT_EQ(faces[0].x1, 200);
    EXPECT_FLOAT_EQ(faces[1].x1, 100); // wider first among equal scores
    EXPECT_FLOAT_EQ(faces[2].x1, 0);
}

TEST(NmsTest, SmallBoxInsideLargeGoesWithMinMode) {
    // The inner box is 20 x 20 = 400 inside a 100 x 100 box: iou 400/10000 = 0.04 keeps it, min
    // 400/400 = 1 removes it.
    std::vector<QmFace> faces{Box(0, 0, 99, 99, 0.9f), Box(10, 10, 29, 29, 0.8f)};
    std::vector<QmFace> copy = faces;
    nms_cpu(copy, "iou", 0.7f);
    EXPECT_EQ(copy.size(), 2u);
    nms_cpu(faces, "min", 0.7f);
    EXPECT_EQ(faces.size(), 1u);
}

TEST(BoxUtilTest, RectFacesSquaresAroundCentre) {
    // The expected result matches a centre at x1 + 10/2 = 5 and y1 + 20/2 = 10 with side max(10,
    // 20) = 20, giving -5..15 by 0..20.
    std::vector<QmFace> faces{Box(0, 0, 9, 19)};
    rect_faces(faces);
    ExpectBox(faces[0], -5, 0, 15, 20);
}

TEST(BoxUtilTest, CalibrateAppliesOffsetsAsFractions) {
    // reg offsets scale by the inclusive width 10: x1 0 + 0.1*10 = 1, x2 9 - 0.1*10 = 8.
    QmFace f = Box(0, 0, 9, 9);
    f.reg[0] = 0.1f;
    f.reg[2] = -0.1f;
    std::vector<QmFace> faces{f};
    calibrate_faces(faces);
    ExpectBox(faces[0], 1, 0, 8, 9);
}

struct SquareCase {
    QmFace box;
    cv::Rect expected;
};

void PrintTo(const SquareCase& c, std::ostream* os) {
    *os << "(" << c.box.x1 << "," << c.box.y1 << "," << c.box.x2 << "," << c.box.y2 << ")";
}

class ConvertBoxToSquareTest : public ::testing::TestWithParam<SquareCase> {};

TEST_P(ConvertBoxToSquareTest, WorkedValues) {
    EXPECT_EQ(ConvertBoxToSquare(GetParam().box, 640, 480), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ConvertBoxToSquareTest,
                         ::testing::Values(SquareCase{Box(100, 100, 199, 199), cv::Rect(105, 112, 90, 90)},
                                           SquareCase{Box(600, 400, 699, 499), cv::Rect(605, 412, 35, 68)},
                                           SquareCase{Box(-50, -50, 9, 9), cv::Rect(0, 0, 54, 54)}));

TEST(BoxUtilTest, JudgeKeepsOneThirdInside) {
    // Widths 30 and 31 leave 100 pixels inside, so IoB is 100/300, exactly one third and kept,
    // versus 100/310, dropped; the box with x1 equal to x2 is dropped too.
    std::vector<QmFace> faces{Box(-20, 0, 9, 9), Box(-21, 0, 9, 9), Box(5, 5, 5, 10), Box(10, 10, 20, 20)};
    judge_faces(faces, 100, 100);
    ASSERT_EQ(faces.size(), 2u);
    ExpectBox(faces[0], -20, 0, 9, 9); // kept unclipped
    ExpectBox(faces[1], 10, 10, 20, 20);
}

TEST(BoxUtilTest, JudgeDropsNonFiniteCorners) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // An infinite or NaN corner removes the box, whichever side it is on.
    std::vector<QmFace> faces{Box(-inf, 0, 50, 50), Box(0, 0, inf, 50), Box(nan, 0, 50, 50), Box(0, 0, 50, 50)};
    judge_faces(faces, 100, 100);
    ASSERT_EQ(faces.size(), 1u);
    ExpectBox(faces[0], 0, 0, 50, 50);
}

TEST(BoxUtilTest, BoundRemovesEmptyAndClips) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Clipping goes to width-1 and height-1, so x2 700 becomes 639; degenerate and NaN boxes are
    // removed rather than clipped.
    std::vector<QmFace> faces{Box(5, 5, 5, 10), Box(-3, 2, 700, 50), Box(nan, 1, 5, 5)};
    bound_faces(faces, 640, 480);
    ASSERT_EQ(faces.size(), 1u);
    ExpectBox(faces[0], 0, 2, 639, 50);
}

TEST(BoxUtilTest, IoBCountsPixelsInside) {
    EXPECT_FLOAT_EQ(bbox_IoB(100, 100, Box(-20, 0, 9, 9)), 100.0f / 300.0f);
    EXPECT_FLOAT_EQ(bbox_IoB(100, 100, Box(10, 10, 19, 19)), 1.0f);
    EXPECT_FLOAT_EQ(bbox_IoB(100, 100, Box(200, 200, 209, 209)), 0.0f);
}

TEST(BoxUtilTest, KeypointsPlacedOnBox) {
    // Keypoints are x,y fractions of the box: x 10 + 0.5*10 = 15, y 20 + 0.5*20 = 30, and y
    // fraction 1 gives 20 + 20 = 40.
    QmFace f = Box(10, 20, 19, 39); // 10 x 20
    f.keypoints = {0.5f, 0.5f, 0.0f, 1.0f};
    std::vector<QmFace> faces{f};
    keypt_faces(faces);
    EXPECT_FLOAT_EQ(faces[0].keypoints[0], 15);
    EXPECT_FLOAT_EQ(faces[0].keypoints[1], 30);
    EXPECT_FLOAT_EQ(faces[0].keypoints[2], 10);
    EXPECT_FLOAT_EQ(faces[0].keypoints[3], 40);
}

TEST(PadRectTest, OutsidePartStaysZero) {
    cv::Mat image(10, 10, CV_8UC3, cv::Scalar(7, 8, 9));
    cv::Mat out;
    // The output always takes the rect's size and the image type; only the overlap with the image
    // is copied.
    pad_rect(cv::Rect(-2, -2, 4, 4), image, out);
    ASSERT_EQ(out.rows, 4);
    ASSERT_EQ(out.cols, 4);
    ASSERT_EQ(out.type(), CV_8UC3);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            cv::Vec3b px = out.at<cv::Vec3b>(r, c);
            if (r < 2 || c < 2) {
                EXPECT_EQ(px, cv::Vec3b(0, 0, 0));
            } else {
                EXPECT_EQ(px, cv::Vec3b(7, 8, 9));
            }
        }
    }
}

TEST(PadRectTest, EdgeTouchingRectGivesSamePixelsAsView) {
    cv::Mat image(8, 8, CV_8UC1);
    for (int i = 0; i < 64; ++i) image.data[i] = static_cast<unsigned char>(i);
    cv::Mat out;
    cv::Rect r(4, 4, 4, 4);
    pad_rect(r, image, out);
    EXPECT_EQ(cv::countNonZero(out != image(r)), 0);
}

TEST(PadRectTest, DisjointOrEmptyRects) {
    cv::Mat image(8, 8, CV_8UC1, cv::Scalar(5));
    cv::Mat out;
    pad_rect(cv::Rect(100, 100, 3, 3), image, out);
    EXPECT_EQ(cv::countNonZero(out), 0);
    EXPECT_EQ(out.size(), cv::Size(3, 3));
    pad_rect(cv::Rect(0, 0, 0, 3), image, out);
    EXPECT_TRUE(out.empty());
    // An x near the lower int limit still gives an all-zero crop.
    pad_rect(cv::Rect(-2147483000, -5, 5, 5), image, out);
    EXPECT_EQ(cv::countNonZero(out), 0);
}

TEST(BoxUtilTest, SortRectsAndArea) {
    EXPECT_TRUE(SortRects(Box(0, 0, 20, 20), Box(0, 0, 10, 10)));
    // The comparator is strict, so equal boxes compare false, as std::sort requires.
    EXPECT_FALSE(SortRects(Box(0, 0, 10, 10), Box(0, 0, 10, 10)));
    EXPECT_FLOAT_EQ(area(Box(0, 0, 9, 19)), 200);
}

TEST(BoxUtilTest, SortRects1PutsWiderFirst) {
    std::vector<cv::Rect> rects{{0, 0, 10, 50}, {5, 5, 30, 5}, {1, 1, 20, 20}};
    std::stable_sort(rects.begin(), rects.end(), SortRects1);
    EXPECT_EQ(rects[0].width, 30);
    EXPECT_EQ(rects[1].width, 20);
    EXPECT_EQ(rects[2].width, 10);
    // Equal widths compare false, so stable_sort keeps their input order.
    EXPECT_FALSE(SortRects1(cv::Rect(0, 0, 10, 10), cv::Rect(9, 9, 10, 99))); // equal widths
}

TEST(BoxUtilTest, GetFolderOfFileKeepsTheSeparator) {
    struct Case {
        const char* path;
        const char* folder;
    };
    const Case cases[] = {
        {"/data/det/param", "/data/det/"},
        {"a\\b\\net1.mnn", "a\\b\\"},
        {"a\\b/c\\d", "a\\b/"},
        {"param", ""},
        {"", ""},
        {"dir/", "dir/"},
    };
    for (const Case& c : cases) {
        // Starting from "old" checks that the output is overwritten, with "" when the path has no
        // separator.
        std::string folder = "old";
        EXPECT_EQ(GetFolderOfFile(c.path, folder), 1) << c.path;
        EXPECT_EQ(folder, c.folder) << c.path;
    }
}

TEST(BoxUtilTest, RoundToIntHalfToEvenAndSaturates) {
    // Ties round half to even, out-of-range values saturate to the int limits, and NaN gives 0.
    EXPECT_EQ(RoundToInt(2.5), 2);
    EXPECT_EQ(RoundToInt(3.5), 4);
    EXPECT_EQ(RoundToInt(-2.5), -2);
    EXPECT_EQ(RoundToInt(1e20), 2147483647);
    EXPECT_EQ(RoundToInt(-1e20), -2147483647 - 1);
    EXPECT_EQ(RoundToInt(std::nan("")), 0);
}

TEST(InfoImgTest, NewRecordHasBestAtMinusOne) {
    InfoImg info;
    EXPECT_TRUE(info.faces.empty());
    EXPECT_FLOAT_EQ(info.best.score, -1);
    EXPECT_FLOAT_EQ(info.best.x2, 0);
}

} // namespace
