/*
 * Checks the face-crop region helpers against tables of exact rectangles. Each helper takes a face
 * rectangle and an image size, and either refuses or writes a region. The tables cover clipping at
 * borders and corners, and the padding of the key-point square, which counts only the part of the
 * square lying outside the image. A last sweep feeds degenerate and far-off faces to every helper
 * and to each registered module's PreProcess. It requires that any region given back lies inside
 * the image, and that a successful preprocess gives a non-empty image, except in the keypoint
 * slot.
 */
#include "faceanalyze/AnalyzeAttributes.h"
#include "faceanalyze/AnalyzeRegistry.h"
#include "faceanalyze/crops.h"

#include <gtest/gtest.h>

#include <functional>

namespace qmFaceAnalyze {
namespace {

using RegionFn = std::function<bool(const cv::Rect&, const cv::Size&, cv::Rect*)>;

TEST(Crops, RegionTable) {
    // One row: a label printed on failure, the helper under test, its face and image inputs, and
    // the exact rectangle it must write.
    struct Case {
        const char* what;
        RegionFn fn;
        cv::Rect face;
        cv::Size image;
        cv::Rect want;
    };
    // The right-border rows show clipping at the image edge. The widened face that would start at
    // x 584 keeps that left edge, and its width is cut to 640 - 584 = 56. Upper half gains one
    // column over the face (width 40 gives 41), except where the face already ends at column 639,
    // where it stays 40. In the corner row, the quarter-margin region of a 40x60 face in a 45x70
    // image is clipped to the whole image.
    const Case cases[] = {
        {"widened", WidenedRegion, {100, 80, 50, 60}, {640, 480}, {94, 73, 60, 72}},
        {"widened at the right border", WidenedRegion, {590, 80, 50, 60}, {640, 480}, {584, 73, 56, 72}},
        {"band at the right border", GlassesBandRegion, {590, 80, 50, 60}, {640, 480}, {585, 80, 54, 40}},
        {"band", GlassesBandRegion, {100, 80, 50, 60}, {640, 480}, {95, 80, 60, 40}},
        {"quarter margin", QuarterMarginRegion, {100, 80, 40, 60}, {640, 480}, {90, 70, 60, 85}},
        {"quarter margin at the corner", QuarterMarginRegion, {0, 0, 40, 60}, {45, 70}, {0, 0, 45, 70}},
        // first box height 120 in 100 rows: H 144 falls by 4 to 96, W 100 by 5 to 40
        {"head top shrinks", HeadTopRegion, {20, 5, 50, 90}, {300, 100}, {25, 0, 40, 96}},
        {"head top", HeadTopRegion, {100, 200, 50, 60}, {640, 480}, {75, 132, 100, 96}},
        {"lower face", LowerFaceRegion, {100, 200, 50, 60}, {640, 480}, {85, 170, 80, 120}},
        {"lower half", LowerHalfRegion, {100, 200, 50, 60}, {640, 480}, {100, 230, 51, 31}},
        {"upper half", UpperHalfRegion, {30, 20, 40, 10}, {640, 480}, {30, 20, 41, 6}},
        {"upper half at the last column", UpperHalfRegion, {600, 20, 40, 10}, {640, 480}, {600, 20, 40, 6}},
        {"1.2 box at the left border", CentredBox12Region, {0, 100, 100, 100}, {640, 480}, {0, 90, 100, 120}},
        {"1.5 box at the left border", CentredBox15Region, {0, 100, 100, 100}, {640, 480}, {0, 45, 125, 180}},
    };
    // Every row must be accepted; a refusal and a wrong rectangle are reported separately, each
    // with the row's label.
    for (const Case& c : cases) {
        cv::Rect got;
        EXPECT_TRUE(c.fn(c.face, c.image, &got)) << c.what;
        EXPECT_EQ(got, c.want) << c.what;
    }
}

// A 100x100 face at (10, 10) gives a 140-pixel square at (-10, -10). Only the 10 columns and rows
// left of and above the image count as padding, and inside is the square cut to the image,
// 130x130.
TEST(Crops, KeyPointSquarePadsOnlyOutsideTheImage) {
    KeyPointSquare sq;
    ASSERT_TRUE(KeyPointSquareOf({10, 10, 100, 100}, {640, 480}, &sq));
    EXPECT_EQ(sq.square, cv::Rect(-10, -10, 140, 140));
    EXPECT_EQ(sq.inside, cv::Rect(0, 0, 130, 130));
    EXPECT_EQ(sq.pad_left, 10);
    EXPECT_EQ(sq.pad_top, 10);
    EXPECT_EQ(sq.pad_right + sq.pad_bottom, 0);
    // square (500, 10, 140, 140): last column 639
    ASSERT_TRUE(KeyPointSquareOf({520, 30, 100, 100}, {640, 480}, &sq));
    EXPECT_EQ(sq.square.x + sq.square.width - 1, 639);
    EXPECT_EQ(sq.pad_right, 0);
    // Moving the face one column right puts the square's last column at 640, one past the image,
    // so exactly one column of right padding appears.
    ASSERT_TRUE(KeyPointSquareOf({521, 30, 100, 100}, {640, 480}, &sq));
    EXPECT_EQ(sq.pad_right, 1);
}

TEST(Crops, DegenerateFacesGiveAValidRegionOrARefusal) {
    // The faces include one-pixel faces in each corner, thin strips, a zero-width face, a negative
    // x, a face running off the bottom-right, and an x near the int limit whose right edge would
    // overflow.
    const cv::Rect faces[] = {{0, 0, 1, 1},   {99, 0, 1, 1},  {0, 99, 1, 1},        {99, 99, 1, 1},
                              {10, 0, 4, 99}, {0, 10, 99, 4}, {20, 20, 30, 1},      {50, 50, 0, 10},
                              {-1, 0, 5, 5},  {98, 98, 5, 5}, {2000000000, 0, 5, 5}};
    const RegionFn fns[] = {FaceCropRegion,     WidenedRegion,     GlassesBandRegion, QuarterMarginRegion,
                            HeadTopRegion,      LowerFaceRegion,   LowerHalfRegion,   UpperHalfRegion,
                            CentredBox12Region, CentredBox15Region};
    const cv::Size image(100, 100);
    for (const cv::Rect& face : faces) {
        for (const RegionFn& fn : fns) {
            cv::Rect region;
            // A helper may refuse such a face; only a region it accepts has to lie within the
            // image.
            if (fn(face, image, &region)) {
                EXPECT_TRUE(RegionInside(region, image)) << face << " " << region;
            }
        }
    }
    // Every member answers 26160210 or a sound run; never an exception.
    const cv::Mat img(100, 100, CV_8UC3, cv::Scalar(1, 2, 3));
    for (const ModuleRow& row : ModuleTable()) {
        auto module = row.create();
        for (const cv::Rect& face : faces) {
            cv::Mat out;
            const int r = module->PreProcess(img, face, &out);
            // The keypoint slot is exempt from the non-empty check; every other slot must give an
            // image whenever PreProcess returns 0.
            if (r == 0 && row.slot != SLOT_KEYPOINTS) {
                EXPECT_FALSE(out.empty()) << row.name << " " << face;
            }
        }
    }
    AnalyzeBrightness brightness;
    std::vector<qmFaceAnalyzeResults_t> records;
    // The same 5x5 face at (99, 99) runs past a 100x100 image and gives 26160210. The 1x1 face
    // there fits and gives 26160200.
    EXPECT_EQ(brightness.AnalyzeFace(std::vector<FacePair>{{img, cv::Rect(99, 99, 5, 5)}}, &records), 26160210);
    EXPECT_EQ(brightness.AnalyzeFace(std::vector<FacePair>{{img, cv::Rect(99, 99, 1, 1)}}, &records), 26160200);
}

} // namespace
} // namespace qmFaceAnalyze
