// Reading the input image of a command-line tool.
#pragma once

#include <cstdio>
#include <string>

#include <opencv2/imgcodecs.hpp>

namespace toolargs {

// The file as an 8-bit BGR image, or empty after a message on standard error naming it.
inline cv::Mat ReadColorImage(const char* tool, const std::string& path) {
    cv::Mat image;
    try {
        image = cv::imread(path, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        image.release();
    }
    if (image.empty()) std::fprintf(stderr, "%s: cannot read '%s' as an image\n", tool, path.c_str());
    return image;
}

} // namespace toolargs
