/*
 * Checks the autoengine OCR helpers: splitting a path into folder, name and extension, stripping
 * trailing blanks, reading text files in list and value form, splitting strings, making rectangles
 * from corners, overlap area, the punctuation table and its removal, neighbour scoring, card digit
 * normalization, contrast stretching and scaled image saving. File tests write into a
 * test_support::TempDir, so each test works with its own files. Most checks are tables, with each
 * failure tagged by its input.
 */
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "ocr_exports.h"
#include "ocr_utils.h"
#include "test_support/support.h"

namespace {

struct PathCase {
    const char *path, *folder, *name, *ext;
};

// The folder keeps its trailing separator, and either '/' or '\\' counts as one. The extension
// starts at the last dot of the name only, so the dot in "ver.2" is ignored and "x.tar.gz" gives
// "x.tar" and ".gz". Outputs are preset to "old" so an empty path is shown to clear all three.
TEST(OcrUtils, FilepartsSplitsFolderNameAndExtension) {
    const PathCase cases[] = {
        {"/data/models/ocr.json", "/data/models/", "ocr", ".json"},
        {"ocr.json", "", "ocr", ".json"},
        {"/data/ver.2/model", "/data/ver.2/", "model", ""},
        {"C:\\dir\\file.txt", "C:\\dir\\", "file", ".txt"},
        {"mixed/dir\\x.tar.gz", "mixed/dir\\", "x.tar", ".gz"},
        {"", "", "", ""},
        {"/", "/", "", ""},
    };
    for (const auto& c : cases) {
        std::string folder = "old", name = "old", ext = "old";
        autoengine::fileparts(c.path, folder, name, ext);
        EXPECT_EQ(folder, c.folder) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
        EXPECT_EQ(ext, c.ext) << c.path;
    }
    EXPECT_EQ(autoengine::getshortname("/a/b/dict.txt"), "dict");
}

// Only trailing spaces and tabs go. An all-blank string comes back unchanged, leading blanks stay,
// and an embedded NUL ends the text, so "ab \0cd" gives "ab".
TEST(OcrUtils, StripCutsTrailingBlanksOnly) {
    EXPECT_EQ(autoengine::strip("abc  \t"), "abc");
    EXPECT_EQ(autoengine::strip("   "), "   ");
    EXPECT_EQ(autoengine::strip(" abc"), " abc");
    EXPECT_EQ(autoengine::strip(std::string("ab \0cd", 6)), "ab");
    EXPECT_EQ(autoengine::strip(""), "");
}

// CRLF lines lose their '\r' and empty lines are skipped, but "  " is kept. A nonzero limit caps
// the list's total size, counting entries already in it: "keep" plus "a" reaches 2. 0 means no
// limit. A missing file returns 1 and leaves the list alone.
TEST(OcrUtils, TxtreadListFormHandlesCrLfBlanksAndLimit) {
    test_support::TempDir dir;
    const std::string path = dir.file("lines.txt");
    ASSERT_TRUE(test_support::writeText(path, "a\r\n\r\nb\r\n  \r\n"));
    std::vector<std::string> lines;
    EXPECT_EQ(autoengine::txtread(path, lines, 0), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "  "}));

    std::vector<std::string> limited{"keep"};
    EXPECT_EQ(autoengine::txtread(path, limited, 2), 0);
    EXPECT_EQ(limited, (std::vector<std::string>{"keep", "a"}));

    std::vector<std::string> one;
    EXPECT_EQ(autoengine::txtread(path, one, 1), 0);
    EXPECT_EQ(one, (std::vector<std::string>{"a"}));

    std::vector<std::string> untouched{"x"};
    EXPECT_EQ(autoengine::txtread(dir.file("missing.txt"), untouched, 0), 1);
    EXPECT_EQ(untouched, (std::vector<std::string>{"x"}));
}

// A 3000-character line comes back as pieces of 2046 and 954, then the next line follows.
TEST(OcrUtils, TxtreadSplitsLongLinesIntoPieces) {
    test_support::TempDir dir;
    const std::string path = dir.file("long.txt");
    ASSERT_TRUE(test_support::writeText(path, std::string(3000, 'x') + "\nlast"));
    std::vector<std::string> lines;
    ASSERT_EQ(autoengine::txtread(path, lines, 0), 0);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 2046u);
    EXPECT_EQ(lines[1].size(), 3000u - 2046u);
    EXPECT_EQ(lines[2], "last");
}

TEST(OcrUtils, TxtreadValueFormThrowsWithMessage) {
    test_support::TempDir dir;
    const std::string path = dir.file("dict.txt");
    ASSERT_TRUE(test_support::writeText(path, "x\ny\n"));
    EXPECT_EQ(autoengine::txtread(path), (std::vector<std::string>{"x", "y"}));
    const std::string missing = dir.file("none.txt");
    try {
        autoengine::txtread(missing);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        // The message is compared exactly, with the path joined straight onto "is not EXIST!".
        EXPECT_EQ(std::string(e.what()), "ERROR in FUNCTION: txtread,  txt file: " + missing + "is not EXIST!");
    }
}

// Empty pieces between, before and after separators are dropped; the output is cleared first, and
// a 1000-character piece is kept whole.
TEST(OcrUtils, SplitDropsEmptyPiecesAndKeepsLongOnes) {
    EXPECT_EQ(autoengine::split(",a,,b,", ','), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(autoengine::split("", ',').empty());
    EXPECT_TRUE(autoengine::split(",,,", ',').empty());
    const std::string longPiece(1000, 'z');
    std::vector<std::string> pieces{"stale"};
    autoengine::split(longPiece + " tail", pieces, ' ');
    EXPECT_EQ(pieces, (std::vector<std::string>{longPiece, "tail"}));
}

TEST(OcrUtils, RectanglesAndOverlap) {
    // All points count, even a fifth one; the width is max x - min x = 110 - 10 = 100.
    EXPECT_EQ(autoengine::point2rect({{10, 20}, {110, 20}, {110, 60}, {10, 60}, {5000, 5000}}),
              cv::Rect(10, 20, 100, 40));
    EXPECT_EQ(autoengine::vector2rect({10, 20, 110, 20, 110, 60, 10, 60}), cv::Rect(10, 20, 100, 40));
    // The clamps are the starting values of the minimum and maximum.
    EXPECT_EQ(autoengine::point2rect({{-5, -5}, {-1, -1}, {-2, -2}, {-3, -3}}), cv::Rect(-5, -5, 5, 5));
    EXPECT_EQ(autoengine::point2rect({}), cv::Rect());
    // Fewer than four values give a zero-size rectangle at the first point.
    EXPECT_EQ(autoengine::vector2rect({1, 2, 3}), cv::Rect(1, 2, 0, 0));

    EXPECT_FLOAT_EQ(autoengine::calcOverlap(cv::Rect(0, 0, 10, 10), cv::Rect(5, 5, 10, 10)), 25.0f);
    // Rectangles that only touch share an area of 0.
    EXPECT_FLOAT_EQ(autoengine::calcOverlap(cv::Rect(0, 0, 10, 10), cv::Rect(10, 0, 10, 10)), 0.0f);
    // 100000 squared is 1e10, beyond the int range, yet the float result is exact.
    EXPECT_FLOAT_EQ(autoengine::calcOverlap(cv::Rect(0, 0, 100000, 100000), cv::Rect(0, 0, 100000, 100000)), 1e10f);
}

TEST(OcrUtils, PuncMarksTableIsComplete) {
    // Each of the kPuncMarkCount entries must be a non-empty string; the spot checks include the
    // digit-like "十".
    for (int i = 0; i < kPuncMarkCount; ++i) {
        ASSERT_NE(PuncMarks[i], nullptr) << i;
        EXPECT_GT(std::strlen(PuncMarks[i]), 0u) << i;
    }
    EXPECT_STREQ(PuncMarks[0], "-");
    EXPECT_STREQ(PuncMarks[2], "十");
    EXPECT_STREQ(PuncMarks[39], "\"");
    EXPECT_STREQ(PuncMarks[49], "\\");
    EXPECT_STREQ(PuncMarks[54], "¥");
}

TEST(OcrUtils, CleanPuncCharRemovesMarks) {
    // Hyphen, full-width comma and period, and 十 go, leaving only the digits.
    std::string text = "6222-0212，3456。7890十";
    autoengine::CleanPuncChar(text);
    EXPECT_EQ(text, "6222021234567890");
    std::string mixed = "（张三）·【李】“四”";
    autoengine::CleanPuncChar(mixed);
    EXPECT_EQ(mixed, "张三李四");
    std::string plain = "abc";
    autoengine::CleanPuncChar(plain);
    EXPECT_EQ(plain, "abc");
}

// Digits on both sides score +2, letters on both sides -2, and one of each 0. At index 0 only the
// right neighbour counts. A CJK character or a multi-character string counts as 0, an index out of
// range scores 0, and the index is never changed.
TEST(OcrUtils, StatisticScoresNeighbours) {
    struct Case {
        std::vector<std::string> chars;
        int index;
        int score;
    };
    const Case cases[] = {
        {{"A", "0", "5"}, 1, 0}, {{"1", "O", "2"}, 1, 2}, {{"a", "x", "Z"}, 1, -2},
        {{"1", "x"}, 0, -1},     {{"x", "1"}, 0, 1},      {{"中", "x", "12"}, 1, 0},
        {{"1"}, 5, 0},           {{"1", "2"}, -3, 0},
    };
    for (const auto& c : cases) {
        int index = c.index;
        EXPECT_EQ(autoengine::NeighbourScore(c.chars, index), c.score);
        EXPECT_EQ(index, c.index);
    }
}

// Full-width digits and every listed X look-alike become ASCII. A two-byte cut of a full-width
// character is kept, and the full-width colon is left as it is.
TEST(OcrUtils, NormalizeCardDigitsToAscii) {
    const std::pair<const char*, const char*> cases[] = {
        {"０１２３４５６７８９", "0123456789"},
        {"210１021９800528１694", "210102198005281694"},
        {"931×", "931X"},
        {"931x", "931X"},
        {"931Ｘ", "931X"},
        {"931ｘ", "931X"},
        {"931Х", "931X"}, // Cyrillic
        {"931х", "931X"},
        {"卡号 6222", "卡号 6222"},
        {"\xEF\xBC", "\xEF\xBC"},         // a cut character stays
        {"\xEF\xBC\x9A", "\xEF\xBC\x9A"}, // full-width colon is no digit
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(autoengine::NormalizeCardDigits(c.first), c.second) << c.first;
}

TEST(OcrUtils, NormImageStretchesContrast) {
    cv::Mat uniform(10, 10, CV_8UC1, cv::Scalar(100));
    autoengine::StretchContrast(uniform);
    // A uniform image has no range to stretch, so it becomes all zeros.
    EXPECT_EQ(cv::countNonZero(uniform), 0);

    cv::Mat white(10, 10, CV_8UC1, cv::Scalar(255));
    autoengine::StretchContrast(white);
    // An all-255 image stays at 255.
    EXPECT_EQ(cv::countNonZero(white != 255), 0);

    // Two crossings at each end: 0.5 % of 1000 pixels is 5.
    cv::Mat ramp(1, 1000, CV_8UC1);
    for (int i = 0; i < 1000; ++i) ramp.at<unsigned char>(0, i) = static_cast<unsigned char>(50 + i / 10);
    autoengine::StretchContrast(ramp);
    // Values 50..149, ten pixels each: the second crossing is at 51 and 148.
    EXPECT_EQ(ramp.at<unsigned char>(0, 0), 0);
    EXPECT_EQ(ramp.at<unsigned char>(0, 15), 0);
    EXPECT_EQ(ramp.at<unsigned char>(0, 999), 255);
    // Pixel 500 holds 100 and maps to (100 - 51) * 255 / 97 ≈ 128.8, saturated to 129; pixel 15
    // holds 51, the low cut, and maps to 0.
    EXPECT_EQ(ramp.at<unsigned char>(0, 500), cv::saturate_cast<unsigned char>((100 - 51) * 255.0 / 97));

    // A three-channel image is left untouched.
    cv::Mat wrong(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    autoengine::StretchContrast(wrong);
    EXPECT_EQ(wrong.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
}

TEST(OcrUtils, ImageSaveScalesLongerSideTo1000) {
    test_support::TempDir dir;
    const std::string path = dir.file("small.png");
    // The longer side 200 is scaled to 1000, a factor of 5, so the 50 rows become 250.
    autoengine::imageSave(path, cv::Mat(50, 200, CV_8UC3, cv::Scalar(10, 20, 30)));
    cv::Mat back = cv::imread(path);
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(back.cols, 1000);
    EXPECT_EQ(back.rows, 250);

    // An empty image and an unknown extension write no usable file.
    autoengine::imageSave(dir.file("empty.png"), cv::Mat());
    autoengine::imageSave(dir.file("bad.unknownext"), cv::Mat(5, 5, CV_8UC1, cv::Scalar(0)));
    EXPECT_FALSE(test_support::readFile(dir.file("empty.png")).size() > 0);
}

} // namespace
