// The OCR helpers libglyphscan exports under their exported names answer as the engine's own.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "ocr_exports.h"

namespace {

// Calls the exported helpers on the same inputs the OcrUtils tests use. The list form of txtread
// returns 1 for a missing file, and the value form throws invalid_argument. CleanPuncChar returns
// 0 and removes both '-' and the full-width comma.
TEST(OcrExports, PathsAndTexts) {
    std::string folder, name, ext;
    fileparts("/data/models/ocr.json", folder, name, ext);
    EXPECT_EQ(folder, "/data/models/");
    EXPECT_EQ(name, "ocr");
    EXPECT_EQ(ext, ".json");
    EXPECT_EQ(getshortname("C:\\dir\\file.txt"), "file");
    EXPECT_EQ(strip("abc \t"), "abc");
    EXPECT_EQ(split("a  b", ' '), (std::vector<std::string>{"a", "b"}));
    std::vector<std::string> pieces;
    split(",x,,y", pieces, ',');
    EXPECT_EQ(pieces, (std::vector<std::string>{"x", "y"}));
    std::vector<std::string> lines;
    EXPECT_EQ(txtread("/nonexistent/ocr-exports.txt", lines, 0), 1);
    EXPECT_THROW(txtread("/nonexistent/ocr-exports.txt"), std::invalid_argument);
    std::string text = "a-b，c";
    EXPECT_EQ(CleanPuncChar(text), 0);
    EXPECT_EQ(text, "abc");
    EXPECT_STREQ(PuncMarks[0], "-");
}

TEST(OcrExports, RectanglesScoresAndImages) {
    // The four corners span x 4..10 and y 2..8, giving width and height 6.
    EXPECT_EQ(point2rect({{4, 2}, {10, 2}, {4, 8}, {10, 8}}), cv::Rect(4, 2, 6, 6));
    EXPECT_EQ(vector2rect({4, 2, 10, 2, 4, 8, 10, 8}), cv::Rect(4, 2, 6, 6));
    // calcOverlape gives the intersection area: a 5 x 5 corner is 25.
    EXPECT_FLOAT_EQ(calcOverlape(cv::Rect(0, 0, 10, 10), cv::Rect(5, 5, 10, 10)), 25.0f);
    int index = 1;
    // For these characters the expected score, 2 with the index left at 1, is the one
    // NeighbourScore gives in OcrUtils.
    EXPECT_EQ(Statistic({"1", "O", "2"}, index), 2);
    EXPECT_EQ(index, 1);
    cv::Mat uniform(4, 4, CV_8UC1, cv::Scalar(100));
    NormImage_common(uniform);
    // A uniform image stretches to all zeros.
    EXPECT_EQ(cv::countNonZero(uniform), 0);
}

TEST(OcrExports, SplitFieldRes1SplitsTheFirstLine) {
    FieldResult source;
    source.pts1 = {{0, 0}};
    source.pts2 = {{10, 0}};
    source.pts3 = {{10, 5}};
    source.pts4 = {{0, 5}};
    source.texts = {"abcdef"};
    source.scores = {0.9f};
    FieldResult first, second;
    // Splitting at 2 leaves out the character at index 2, so 'c' is in neither half.
    SplitFieldRes1(source, first, second, 2);
    ASSERT_EQ(first.texts.size(), 1u);
    ASSERT_EQ(second.texts.size(), 1u);
    EXPECT_EQ(first.texts[0], "ab");
    EXPECT_EQ(second.texts[0], "def");
}

} // namespace
