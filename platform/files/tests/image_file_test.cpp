// Image files written whole.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform_files/image_file.h"
#include "test_support/support.h"

namespace {

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(ReplaceImage, EncodesByExtensionAndRefusesDevices) {
    test_support::TempDir dir;
    std::string error;
    const cv::Mat image(8, 8, CV_8UC3, cv::Scalar(10, 20, 30));
    const std::string png = dir.file("a.png");
    ASSERT_TRUE(test_support::writeText(png, "old"));
    EXPECT_TRUE(platform_files::ReplaceImage(png, image, error)) << error;
    EXPECT_EQ(cv::imread(png).cols, 8);
    for (const std::string& bad : {std::string("/dev/full"), dir.file("noext"), dir.file("a.unknown")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(platform_files::ReplaceImage(bad, image, error));
        EXPECT_FALSE(error.empty());
    }
    struct stat st {};
    ASSERT_EQ(::stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"a.png"});
}
