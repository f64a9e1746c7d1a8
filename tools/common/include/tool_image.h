// Reading the input image of a command-line tool, and writing its output images.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "platform_files/image_file.h"

namespace toolargs {

// The file as an 8-bit BGR image, or empty after a message on standard error naming it and the
// reason. Only a regular file is read (a device or pipe is refused at once), and only an image
// whose header declares at most platform_files::kMaxImageSide pixels a side is decoded. With
// encoded given, the file's bytes are kept there.
inline cv::Mat ReadColorImage(const char* tool, const std::string& path,
                              std::vector<unsigned char>* encoded = nullptr) {
    cv::Mat image;
    std::vector<unsigned char> bytes;
    std::string error;
    if (platform_files::ReadRegularFile(path, bytes, error))
        image = platform_files::DecodeImage(bytes, cv::IMREAD_COLOR, error);
    if (image.empty()) {
        std::fprintf(stderr, "%s: cannot read '%s' as an image: %s\n", tool, path.c_str(), error.c_str());
    } else if (encoded != nullptr) {
        encoded->swap(bytes);
    }
    return image;
}

// Whether path is a file ReadColorImage would decode, judged by its header alone: nothing is
// decoded, so a run over many images can refuse an unreadable one before it starts and decode each
// as it comes. False after the message ReadColorImage would give; else the declared width and
// height.
inline bool CheckImageFile(const char* tool, const std::string& path, int& width, int& height) {
    std::vector<unsigned char> bytes;
    std::string error;
    platform_files::DeclaredSize declared;
    if (platform_files::ReadRegularFile(path, bytes, error) &&
        platform_files::CheckDeclaredSize(bytes.data(), bytes.size(), declared, error)) {
        width = static_cast<int>(declared.width);
        height = static_cast<int>(declared.height);
        return true;
    }
    std::fprintf(stderr, "%s: cannot read '%s' as an image: %s\n", tool, path.c_str(), error.c_str());
    return false;
}

// Writes image to path whole (encoded by the extension, then renamed into place); false after a
// message on standard error. What was at path stays on failure; a device node is refused.
inline bool WriteImage(const char* tool, const std::string& path, const cv::Mat& image) {
    std::string error;
    if (platform_files::ReplaceImage(path, image, error)) return true;
    std::fprintf(stderr, "%s: cannot write '%s': %s\n", tool, path.c_str(), error.c_str());
    return false;
}

// Encodes image by path's extension and writes it beside path into staged, to be put in place with
// the other files staged there; false after a message on standard error naming the file.
inline bool StageImage(const char* tool, platform_files::StagedFiles& staged, const std::string& path,
                       const cv::Mat& image) {
    std::vector<unsigned char> bytes;
    std::string error;
    if (!platform_files::EncodeImage(path, image, bytes, error)) {
        std::fprintf(stderr, "%s: cannot write '%s': %s\n", tool, path.c_str(), error.c_str());
        return false;
    }
    if (staged.Add(path, bytes, error)) return true;
    std::fprintf(stderr, "%s: %s\n", tool, error.c_str());
    return false;
}

// Writes each image to its path, all or none (StageImage, then put in place together); false after
// a message on standard error naming the file. On failure every path holds what it held before; a
// device node is refused.
inline bool WriteImages(const char* tool, const std::vector<std::pair<std::string, cv::Mat>>& images) {
    platform_files::StagedFiles staged;
    for (const auto& image : images) {
        if (!StageImage(tool, staged, image.first, image.second)) return false;
    }
    std::string error;
    if (staged.Commit(error)) return true;
    std::fprintf(stderr, "%s: %s\n", tool, error.c_str());
    return false;
}

} // namespace toolargs
