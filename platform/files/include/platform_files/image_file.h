// Writing an image file whole: encoded in memory by the name's extension, then ReplaceFile.
// Needs OpenCV's imgcodecs (the includer links it).
#pragma once

#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "platform_files/files.h"

namespace platform_files {

// The image encoded by path's extension (".png", ".jpg", ...) and put in place of path; false with
// error set for an unknown extension, an image the encoder refuses or a failed write (what was at
// path stays). The path is never printed.
inline bool ReplaceImage(const std::string& path, const cv::Mat& image, std::string& error,
                         const std::vector<int>& params = {}) {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of("/\\");
    if (image.empty() || dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        error = image.empty() ? "no image to write" : "no image type in the name " + path;
        return false;
    }
    std::vector<unsigned char> bytes;
    try {
        if (!cv::imencode(path.substr(dot), image, bytes, params)) {
            error = "cannot encode the image as " + path.substr(dot);
            return false;
        }
    } catch (const cv::Exception&) {
        error = "no encoder for " + path.substr(dot);
        return false;
    }
    return ReplaceFile(path, bytes, error);
}

} // namespace platform_files
