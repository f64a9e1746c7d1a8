/*
 * Tests helpers from common/utils and outils. Covered are trimming trailing slashes from paths,
 * labelling and checking an image's bottom-right pixel, time-stamp text formats, whitespace
 * trimming and suffix tests, folder creation and path joining, and sigmoid. The local matches()
 * compares text against a pattern in which 'd' stands for any digit.
 */
#include "common/utils.h"

#include <string>

#include "common/outils.h"
#include "test_support/support.h"

namespace utils = qmFaceDetTrack::utils;
namespace outils = qmFaceDetTrack::quillmore_frontend_detect_liveness_module;

namespace {

// Pattern characters: 'd' a digit, anything else itself.
bool matches(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool ok = pattern[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == pattern[i];
        if (!ok) return false;
    }
    return true;
}

} // namespace

TEST(PathHelpers, DropSlashSuffix) {
    struct Case {
        const char* path;
        const char* dropped;
    };
    // Backslashes become slashes before the trailing separators are dropped, and a path made only
    // of slashes becomes empty.
    const Case cases[] = {{"a/b//", "a/b"}, {"/", ""}, {"///", ""}, {"", ""}, {"a\\b\\", "a/b"}, {"a", "a"}};
    for (const Case& c : cases) EXPECT_EQ(utils::drop_slash_suffix_of_path(c.path), c.dropped) << c.path;
}

TEST(ImageLabel, LabelsTheBottomRightPixel) {
    cv::Mat img(4, 5, CV_8UC3, cv::Scalar(10, 20, 30));
    cv::Mat out;
    ASSERT_EQ(utils::labelImage(img, out, 0, 255), 0);
    // With value 255, channels get 255, 254 and 253 in turn.
    EXPECT_EQ(out.at<cv::Vec3b>(3, 4), cv::Vec3b(255, 254, 253));
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));
    EXPECT_EQ(img.at<cv::Vec3b>(3, 4), cv::Vec3b(10, 20, 30)); // deep copy
    EXPECT_EQ(utils::checkImageLabel(out, 0, 255), 0);
    // The return code names the first channel that differs: the unlabelled image fails on channel
    // 0 with -1, a changed second channel gives -2, and a changed third gives -3.
    EXPECT_EQ(utils::checkImageLabel(img, 0, 255), -1);
    out.at<cv::Vec3b>(3, 4)[1] = 7;
    EXPECT_EQ(utils::checkImageLabel(out, 0, 255), -2);
    out.at<cv::Vec3b>(3, 4) = cv::Vec3b(255, 254, 0);
    EXPECT_EQ(utils::checkImageLabel(out, 0, 255), -3);
    // In mode 1 no label is expected, so even the unlabelled image passes.
    EXPECT_EQ(utils::checkImageLabel(img, 1, 255), 0);
}

TEST(ImageLabel, ModesShapesAndBadInput) {
    cv::Mat img(3, 3, CV_8UC1, cv::Scalar(1));
    cv::Mat out;
    ASSERT_EQ(utils::labelImage(img, out, 1, 255), 0); // mode 1 only copies
    EXPECT_EQ(cv::countNonZero(out != img), 0);
    // A different data pointer shows the output is a copy, not a shared header.
    EXPECT_NE(out.data, img.data);

    ASSERT_EQ(utils::labelImage(img, out, 0, 200), 0);
    // A single-channel image gets just the value itself.
    EXPECT_EQ(out.at<unsigned char>(2, 2), 200);
    EXPECT_EQ(utils::checkImageLabel(out, 0, 200), 0);

    cv::Mat four(2, 2, CV_8UC4, cv::Scalar::all(0));
    ASSERT_EQ(utils::labelImage(four, out, 0, 1), 0); // byte values wrap: 1, 0, 255, 254
    EXPECT_EQ(out.at<cv::Vec4b>(1, 1), cv::Vec4b(1, 0, 255, 254));
    EXPECT_EQ(utils::checkImageLabel(out, 0, 1), 0);

    // A view into a bigger image: the label lands on the view's own corner.
    cv::Mat big(10, 10, CV_8UC3, cv::Scalar::all(0));
    // The 4x3 view starts at (2, 2) of the big image, and the label goes to the view's own
    // bottom-right pixel, row 2, column 3.
    cv::Mat roi = big(cv::Rect(2, 2, 4, 3));
    ASSERT_EQ(utils::labelImage(roi, out, 0, 255), 0);
    EXPECT_EQ(out.size(), cv::Size(4, 3));
    EXPECT_EQ(out.at<cv::Vec3b>(2, 3), cv::Vec3b(255, 254, 253));

    cv::Mat untouched(1, 1, CV_8UC1, cv::Scalar(9));
    cv::Mat kept = untouched;
    EXPECT_EQ(utils::labelImage(cv::Mat(), kept, 0, 255), -1);
    // A refused input leaves the output Mat pointing at its old data.
    EXPECT_EQ(kept.data, untouched.data);
    // Only 8-bit images are accepted, so 32-bit float and 16-bit inputs both return -1.
    EXPECT_EQ(utils::labelImage(cv::Mat(2, 2, CV_32FC1, cv::Scalar(0)), kept, 0, 255), -1);
    EXPECT_EQ(utils::checkImageLabel(cv::Mat(), 0, 255), -1);
    EXPECT_EQ(utils::checkImageLabel(cv::Mat(2, 2, CV_16UC3, cv::Scalar::all(0)), 0, 255), -1);
}

TEST(TimeText, Formats) {
    // The second argument adds the milliseconds and the third the separators: 14 digits for the
    // date and time alone, 17 with the milliseconds.
    const std::string longStamp = outils::time::gettime(0, true, true);
    EXPECT_TRUE(matches(longStamp, "dddd/dd/dd dd:dd:dd:ddd")) << longStamp;
    EXPECT_TRUE(matches(outils::time::gettime(0, false, true), "dddd/dd/dd dd:dd:dd"));
    EXPECT_TRUE(matches(outils::time::gettime(1, true, false), std::string(17, 'd')));
    EXPECT_TRUE(matches(outils::time::gettime(7, false, false), std::string(14, 'd')));
    // The struct form is checked only for plausible ranges, since the actual time is unknown.
    outils::time::TimeData t = outils::time::gettime(true);
    EXPECT_GE(t.year, 2020);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
    EXPECT_GE(t.millisecond, 0);
    EXPECT_LT(t.millisecond, 1000);
}

TEST(TimeText, TextHelpers) {
    EXPECT_EQ(outils::text::removeEscCharacter(" \t\r\nabc d\n "), "abc d");
    // Leading and trailing whitespace is trimmed, but text made only of whitespace is returned
    // unchanged.
    EXPECT_EQ(outils::text::removeEscCharacter(" \r\n"), " \r\n");
    EXPECT_EQ(outils::text::removeEscCharacter(""), "");
    EXPECT_TRUE(outils::text::endwith("abc", "bc"));
    // The suffix must be strictly shorter than the text, so equal strings give false, and a null
    // pointer on either side gives false.
    EXPECT_FALSE(outils::text::endwith("abc", "abc"));
    EXPECT_FALSE(outils::text::endwith("abc", "xc"));
    EXPECT_FALSE(outils::text::endwith(nullptr, "c"));
    EXPECT_FALSE(outils::text::endwith("abc", nullptr));
    EXPECT_TRUE(outils::text::endwith(std::string("model.ini"), std::string(".ini")));
    EXPECT_FALSE(outils::text::endwith(std::string(".ini"), std::string(".ini")));
    EXPECT_TRUE(outils::text::endwith(std::string("a.ini"), ".ini"));
    EXPECT_FALSE(outils::text::endwith(std::string("a.ini"), static_cast<const char*>(nullptr)));
}

TEST(FileHelpers, FoldersAndPaths) {
    test_support::TempDir dir;
    const std::string sub = dir.file("logs");
    EXPECT_FALSE(outils::os::exists(sub));
    EXPECT_TRUE(outils::os::makedir(sub));
    EXPECT_TRUE(outils::os::exists(sub));
    EXPECT_TRUE(outils::os::isdir(sub));
    EXPECT_FALSE(outils::os::makedir(sub));               // already there
    EXPECT_FALSE(outils::os::makedir(dir.file("x/y/z"))); // parents are not created
    // Either makedir accepts the backslash path or the folder already exists; in both cases it
    // must then be found under a slash.
    EXPECT_TRUE(outils::os::makedir(dir.path() + "\\win", true) || outils::os::isdir(dir.path() + "/win"));
    EXPECT_TRUE(outils::os::isdir(dir.path() + "/win"));
    ASSERT_TRUE(test_support::writeText(dir.file("f"), "x"));
    EXPECT_TRUE(outils::os::exists(dir.file("f")));
    EXPECT_FALSE(outils::os::isdir(dir.file("f")));
    EXPECT_FALSE(outils::os::isdir(dir.file("none")));

    EXPECT_EQ(outils::os::ChangeFileSep("a\\b\\c"), "a/b/c");
    EXPECT_EQ(outils::os::join({}), "");
    // An empty list joins to an empty string, and backslashes inside parts become slashes.
    EXPECT_EQ(outils::os::join({"a", "b\\c", "d.ini"}), "a/b/c/d.ini");
}

TEST(MathHelpers, Sigmoid) {
    std::vector<float> y = utils::sigmoid({0.0f, 100.0f, -100.0f});
    ASSERT_EQ(y.size(), 3u);
    EXPECT_FLOAT_EQ(y[0], 0.5f);
    // Inputs of 100 and -100 check that both ends saturate within 1e-6.
    EXPECT_NEAR(y[1], 1.0f, 1e-6);
    EXPECT_NEAR(y[2], 0.0f, 1e-6);
}
