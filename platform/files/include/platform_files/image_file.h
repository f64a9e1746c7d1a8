// Writing an image file whole: encoded in memory by the name's extension, then ReplaceFile.
// Needs OpenCV's imgcodecs (the includer links it).
#pragma once

#include <climits>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "platform_files/files.h"
#include "platform_files/image_header.h"

namespace platform_files {

// The largest width or height of an outside image that is decoded.
constexpr int kMaxImageSide = 16384;

// Whether the header of size bytes of an encoded image declares 1 to maxSide pixels a side, in a
// format whose header is read here; declared receives what it says, error the reason otherwise.
// Nothing is decoded.
inline bool CheckDeclaredSize(const uint8_t* data, size_t size, DeclaredSize& declared, std::string& error,
                              int maxSide = kMaxImageSide) {
    declared = ReadDeclaredSize(data, size);
    if (declared.status == HeaderStatus::kUnknown) {
        error = "not an image of a known format";
        return false;
    }
    if (declared.status == HeaderStatus::kMalformed) {
        error = std::string("a broken ") + declared.format + " header";
        return false;
    }
    if (declared.width < 1 || declared.height < 1 || declared.width > maxSide || declared.height > maxSide) {
        error = std::string("a ") + declared.format + " image of " + std::to_string(declared.width) + "x" +
                std::to_string(declared.height) + " (sides of 1 to " + std::to_string(maxSide) + " are read)";
        return false;
    }
    return true;
}

// Decodes size bytes of an encoded image (cv::imdecode with flags) once its header passes
// CheckDeclaredSize; otherwise, and for bytes that do not decode, an empty image with the reason in
// error ("out of memory ..." when the decoder could not allocate it). Nothing is allocated for the
// pixels before the size is checked.
inline cv::Mat DecodeImage(const uint8_t* data, size_t size, int flags, std::string& error,
                           int maxSide = kMaxImageSide) {
    DeclaredSize declared;
    if (!CheckDeclaredSize(data, size, declared, error, maxSide)) return cv::Mat();
    cv::Mat image;
    if (size > static_cast<size_t>(INT_MAX)) {
        error = "an image file too large to decode";
        return image;
    }
    bool memory = false; // the decoder could not allocate the image
    try {
        // wraps the caller's bytes; the decoder only reads them
        const cv::Mat encoded(1, static_cast<int>(size), CV_8UC1, const_cast<uint8_t*>(data));
        image = cv::imdecode(encoded, flags);
    } catch (const cv::Exception& e) {
        image.release();
        memory = e.code == cv::Error::StsNoMem;
    } catch (const std::bad_alloc&) {
        image.release();
        memory = true;
    }
    if (memory) {
        error = std::string("out of memory for a ") + declared.format + " image of " + std::to_string(declared.width) +
                "x" + std::to_string(declared.height);
    } else if (image.empty()) {
        error = std::string("a ") + declared.format + " image that does not decode";
    }
    return image;
}

template <typename Container>
cv::Mat DecodeImage(const Container& bytes, int flags, std::string& error, int maxSide = kMaxImageSide) {
    static_assert(sizeof(bytes[0]) == 1, "a container of bytes");
    return DecodeImage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), flags, error, maxSide);
}

// The image encoded by path's extension (".png", ".jpg", ...) into bytes; false with error set for
// no image, an unknown extension or an image the encoder refuses.
inline bool EncodeImage(const std::string& path, const cv::Mat& image, std::vector<unsigned char>& bytes,
                        std::string& error, const std::vector<int>& params = {}) {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of("/\\");
    if (image.empty() || dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        error = image.empty() ? "no image to write" : "no image type in the name " + path;
        return false;
    }
    try {
        if (!cv::imencode(path.substr(dot), image, bytes, params)) {
            error = "cannot encode the image as " + path.substr(dot);
            return false;
        }
    } catch (const cv::Exception&) {
        error = "no encoder for " + path.substr(dot);
        return false;
    }
    return true;
}

// The image encoded by path's extension (EncodeImage) and put in place of path; false with error
// set when it cannot be encoded or the write fails (what was at path stays). The path is never
// printed.
inline bool ReplaceImage(const std::string& path, const cv::Mat& image, std::string& error,
                         const std::vector<int>& params = {}) {
    std::vector<unsigned char> bytes;
    return EncodeImage(path, image, bytes, error, params) && ReplaceFile(path, bytes, error);
}

} // namespace platform_files
