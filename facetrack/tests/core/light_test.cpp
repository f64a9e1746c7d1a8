// Light stage palette and the best light images on disk.
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "ft_test_util.h"

namespace qmFaceDetTrack {
namespace {

using testutil::FakeDetector;

// Each palette entry is checked in both directions: the color name found for its RGB triple, and
// the triple given back for that name.
TEST(LightColor, PaletteBothWays) {
    struct Case {
        const char* name;
        int r, g, b;
    };
    const Case palette[] = {{"white", 255, 255, 255},    {"red", 239, 11, 10},   {"yellow", 234, 254, 52},
                            {"blue", 58, 41, 227},       {"green", 40, 86, 7},   {"light_green", 53, 223, 23},
                            {"light_blue", 1, 252, 230}, {"purple", 195, 2, 222}};
    for (const Case& c : palette) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FaceDetTrack_Impl::get_light_color(c.r, c.g, c.b), c.name);
        EXPECT_EQ(FaceDetTrack_Impl::get_rgb_from_color(c.name), (std::vector<int>{c.r, c.g, c.b}));
    }
    // Any triple outside the palette, including negative values, maps to "others" rather than to
    // the nearest entry.
    EXPECT_EQ(FaceDetTrack_Impl::get_light_color(239, 11, 11), "others");
    EXPECT_EQ(FaceDetTrack_Impl::get_light_color(-1, -1, -1), "others");
    // Name lookup is exact. Case ("Red"), trailing spaces, the empty name and "others" itself all
    // give the {-1, -1, -1} triple.
    for (const char* name : {"others", "Red", "", "blue "}) {
        EXPECT_EQ(FaceDetTrack_Impl::get_rgb_from_color(name), (std::vector<int>{-1, -1, -1})) << name;
    }
}

// Directory order is unspecified, so the names are sorted before they are compared with the
// expected lists.
std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The two switches act independently. Logging alone writes only Light_info.txt, saving alone
// writes only the images, and both together write all three files.
TEST(LightColor, SaveBestLightImageBySwitches) {
    struct Case {
        bool log, save;
        std::vector<std::string> files;
    };
    // Image names are "No" + reset_count padded to four digits + "_Light_" + color. For example,
    // reset_count 3 and "blue" give No0003_Light_blue.jpg.
    const Case cases[] = {
        {false, false, {}},
        {true, false, {"Light_info.txt"}},
        {false, true, {"No0003_Light_blue.jpg", "No0003_Light_red.jpg"}},
        {true, true, {"Light_info.txt", "No0003_Light_blue.jpg", "No0003_Light_red.jpg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("log ") + (c.log ? "on" : "off") + ", save " + (c.save ? "on" : "off"));
        test_support::TempDir dir;
        FakeDetector fd;
        FaceDetTrack_Impl& d = *fd.det;
        d.stamp_log_dir = dir.path();
        d.reset_count = 3;
        d.openlog_ = c.log;
        d.save_image_ = c.save;
        d.light_best_images["blue"] = cv::Mat(224, 224, CV_8UC3, cv::Scalar(200, 40, 50));
        d.light_best_images["red"] = cv::Mat(224, 224, CV_8UC3, cv::Scalar(10, 20, 230));
        int r = -1;
        // Stdout is captured so the test can require that saving prints nothing, whichever
        // switches are set.
        const std::string out = test_support::captureStdout([&] { r = d.SaveBestLightImage(); });
        EXPECT_EQ(r, 0);
        EXPECT_EQ(out, "");
        EXPECT_EQ(FilesIn(dir.path()), c.files);
        // JPEG is lossy, so the blue channel of a pixel written as 200 is only required to lie
        // within 4 of it.
        if (c.save) {
            const cv::Mat blue = cv::imread(dir.file("No0003_Light_blue.jpg"));
            ASSERT_EQ(blue.size(), cv::Size(224, 224));
            EXPECT_NEAR(blue.at<cv::Vec3b>(100, 100)[0], 200, 4);
        }
        // The log names each saved file by its full path under stamp_log_dir, one file per line.
        if (c.log) {
            const std::string info = test_support::readText(dir.file("Light_info.txt"));
            EXPECT_NE(info.find("FaceDetTrack_Impl::SaveBestLightImage() Get Light color saved: " + dir.path() +
                                "/No0003_Light_blue.jpg\n"),
                      std::string::npos);
            EXPECT_NE(info.find("/No0003_Light_red.jpg\n"), std::string::npos);
        }
    }
}

// With an overlong folder, nothing is written and the call reports 20000. In the folder that
// works, an empty image is skipped while the other images are still saved.
TEST(LightColor, SaveBestLightImageRefusals) {
    test_support::TempDir dir;
    FakeDetector fd;
    FaceDetTrack_Impl& d = *fd.det;
    d.openlog_ = true;
    d.save_image_ = true;
    d.light_best_images["blue"] = cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3));
    d.light_best_images["white"] = cv::Mat(); // the writer refuses it; the others still go
    // PATH_MAX characters of 'a' on top of the temp folder make a path longer than the system
    // allows.
    d.stamp_log_dir = dir.path() + "/" + std::string(PATH_MAX, 'a');
    EXPECT_EQ(d.SaveBestLightImage(), 20000);
    EXPECT_TRUE(FilesIn(dir.path()).empty());
    d.stamp_log_dir = dir.path();
    EXPECT_EQ(d.SaveBestLightImage(), 0);
    // reset_count was never set here, so the index part of the name is 0000. No file for "white"
    // appears.
    EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"Light_info.txt", "No0000_Light_blue.jpg"}));
}

// labelImage writes into a separate output. In mode 0 the pixel (1,2,3) becomes (255,254,253); in
// mode 1 it is copied unchanged.
TEST(LightColor, DetectorLabelImage) {
    cv::Mat img(4, 5, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat out;
    EXPECT_EQ(FaceDetTrack_Impl::labelImage(img, out, 0, 255), 0);
    EXPECT_EQ(out.at<cv::Vec3b>(3, 4), cv::Vec3b(255, 254, 253));
    EXPECT_EQ(img.at<cv::Vec3b>(3, 4), cv::Vec3b(1, 2, 3)); // a copy is labelled
    EXPECT_EQ(FaceDetTrack_Impl::labelImage(img, out, 1, 255), 0);
    EXPECT_EQ(out.at<cv::Vec3b>(3, 4), cv::Vec3b(1, 2, 3));
    // No rows or columns: 20000, out untouched.
    const cv::Mat kept = out;
    for (const cv::Mat& empty : {cv::Mat(), cv::Mat(0, 5, CV_8UC3), cv::Mat(4, 0, CV_8UC3)}) {
        EXPECT_EQ(FaceDetTrack_Impl::labelImage(empty, out, 0, 255), 20000);
        EXPECT_EQ(out.data, kept.data);
    }
}

} // namespace
} // namespace qmFaceDetTrack
