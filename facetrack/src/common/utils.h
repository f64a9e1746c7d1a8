// Path and image helpers of the face tracking driver.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace qmFaceDetTrack {
namespace utils {

// Backslashes turned into slashes, then every trailing "/" removed.
std::string drop_slash_suffix_of_path(const std::string& path);

// out := a deep copy of in; unless mode is 1, channel c of the bottom-right pixel becomes the byte
// value - c. -1 (out untouched) for an empty or non-8-bit image, else 0.
int labelImage(const cv::Mat& in, cv::Mat& out, int mode, int value);
// mode 1: 0. Otherwise -(c + 1) for the first channel c of the bottom-right pixel that differs from
// the byte value - c, 0 when all match; -1 for an empty or non-8-bit image.
int checkImageLabel(const cv::Mat& img, int mode, int value);

std::vector<float> sigmoid(const std::vector<float>& x);

} // namespace utils
} // namespace qmFaceDetTrack
