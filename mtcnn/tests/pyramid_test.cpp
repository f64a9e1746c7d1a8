/*
 * Checks ComputePyramid's level sizes and scales, that it stops for factors at or near one, and
 * that it returns nothing for too small or zero input. Also checks where PyramidFits accepts or
 * refuses a first level from the image size, minimum face and cell size.
 */
#include <gtest/gtest.h>

#include "pyramid.h"

using namespace mtcnn;

namespace {

// The first scale is cell over minimum face, 12 / 30 = 0.4, giving 192 x 256. The next is 0.4 x
// 0.709 = 0.2836: 480 x 0.2836 = 136.1 gives 136 rows and 640 x 0.2836 = 181.5 gives 182 columns.
// Levels end at 12 x 16, whose height equals the cell.
TEST(PyramidTest, NineLevelsFor640x480) {
    std::vector<PyramidLevel> levels = ComputePyramid(480, 640, 30, 12, 0.709f);
    const int expected[][2] = {{192, 256}, {136, 182}, {96, 129}, {68, 91}, {48, 65},
                               {34, 46},   {24, 33},   {17, 23},  {12, 16}};
    ASSERT_EQ(levels.size(), 9u);
    for (size_t i = 0; i < levels.size(); ++i) {
        EXPECT_EQ(levels[i].size.height, expected[i][0]) << i;
        EXPECT_EQ(levels[i].size.width, expected[i][1]) << i;
    }
    EXPECT_FLOAT_EQ(levels[0].scale, 0.4f);
    EXPECT_NEAR(levels[1].scale, 0.4f * 0.709f, 1e-6);
}

// Scale 12 / 12 = 1 gives one full-size level; a factor of 1 would never shrink, yet the result
// ends after it.
TEST(PyramidTest, FactorOneScansOneLevelAndEnds) {
    std::vector<PyramidLevel> levels = ComputePyramid(100, 100, 12, 12, 1.0f);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].size, cv::Size(100, 100));
}

TEST(PyramidTest, FactorCloseToOneEnds) {
    std::vector<PyramidLevel> levels = ComputePyramid(100, 100, 12, 12, 0.999f);
    ASSERT_GE(levels.size(), 1u);
    EXPECT_LT(levels.size(), 200u);
}

// Too few rows for the minimum face (20 under 30), zero rows, and a zero cell size each give no
// level.
TEST(PyramidTest, TooSmallImageHasNoLevel) {
    EXPECT_TRUE(ComputePyramid(20, 40, 30, 12, 0.709f).empty());
    EXPECT_TRUE(ComputePyramid(0, 40, 30, 12, 0.709f).empty());
    EXPECT_TRUE(ComputePyramid(40, 40, 30, 0, 0.709f).empty());
}

// Four times up fits at 480 x 640 but not at 3000 x 4000. Minimum face 1 means twelve times up and
// is refused even on the small image, so both the factor and the resulting size are bounded.
TEST(PyramidTest, FirstLevelAndStartRegionAreBounded) {
    struct Case {
        const char* what;
        int rows, cols, min_face, cellsize;
        bool fits;
    };
    const Case cases[] = {
        {"usual", 480, 640, 30, 12, true},
        {"face as small as the cell", 3000, 4000, 12, 12, true},
        {"four times up", 480, 640, 3, 12, true},
        {"minimum face 1", 480, 640, 1, 12, false},
        {"four times up on a large image", 3000, 4000, 3, 12, false},
        {"huge cell size", 480, 640, 30, 1 << 30, false},
        {"cell size as large as the face", 5000, 5000, 5000, 5000, false},
        {"zero cell size", 480, 640, 30, 0, false},
        {"zero minimum face", 480, 640, 0, 12, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PyramidFits(c.rows, c.cols, c.min_face, c.cellsize), c.fits) << c.what;
    }
}

} // namespace
