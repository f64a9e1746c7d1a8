// Frame intake: conversion to BGR, mirror, turn and scale.
#include "intake.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <exception>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "facetrack/FaceDetTrack_Impl.h"
#include "platform_files/image_file.h"
#include "platform_numtext/numtext.h"

namespace qmFaceDetTrack {
namespace intake {

// Example: 640x480 is 307200 bytes as Gray, 921600 as BGR and 460800 for the 4:2:0 formats
// (480*3/2 = 720 rows of 640). The 64-bit product holds the largest case, 16384*16384*4.
int64_t RawFrameBytes(int format, int64_t width, int64_t height) {
    switch (format) {
        case kGray:
            return width * height;
        case kBGR:
            return width * height * 3;
        case kBGRA:
            return width * height * 4;
        case kI420:
        case kNV12:
        case kNV21:
            return height * 3 / 2 * width;
        default:
            return -1;
    }
}

namespace {

// Null data is refused even when length is 0. The 4:2:0 formats need even sides because their
// chroma planes are half size in both directions.
bool RawFrameAcceptable(const unsigned char* data, int length, int width, int height, int format) {
    if (data == nullptr) return false;
    if (width < 1 || width > kMaxFrameSide || height < 1 || height > kMaxFrameSide) return false;
    if (format >= kI420 && format <= kNV21 && (width % 2 != 0 || height % 2 != 0)) return false;
    return length == 0 || length >= RawFrameBytes(format, width, height);
}

// Only 8-bit images pass. A 3-channel image is assigned as is and shares the decoded buffer, while
// 1 and 4 channels are converted into a new one.
int ConvertDecoded(const cv::Mat& decoded, cv::Mat& out) {
    if (decoded.empty() || decoded.depth() != CV_8U) return kFrameRefused;
    cv::Mat bgr;
    switch (decoded.channels()) {
        case 1:
            cv::cvtColor(decoded, bgr, cv::COLOR_GRAY2BGR);
            break;
        case 3:
            bgr = decoded;
            break;
        case 4:
            cv::cvtColor(decoded, bgr, cv::COLOR_BGRA2BGR);
            break;
        default:
            return kFrameRefused;
    }
    out = bgr;
    return kFrameOk;
}

} // namespace

int ConvertFrame(const unsigned char* data, int length, int width, int height, int format, cv::Mat& out) {
    // Casting to unsigned turns a negative format into a huge value, so one comparison refuses
    // both ends of the range.
    if (static_cast<unsigned>(format) > static_cast<unsigned>(kEncoded) || length < 0) return kFrameRefused;
    try {
        // An encoded frame ignores width and height; its sides come from its own header.
        if (format == kEncoded) {
            if (data == nullptr || length == 0) return kFrameRefused;
            // the header's size is checked before the decoder allocates anything
            std::string error;
            return ConvertDecoded(platform_files::DecodeImage(data, static_cast<size_t>(length), cv::IMREAD_UNCHANGED,
                                                              error, kMaxFrameSide),
                                  out);
        }
        if (!RawFrameAcceptable(data, length, width, height, format)) return kFrameRefused;
        // cv::Mat takes a non-const pointer. These wrappers are only read by cvtColor or clone,
        // and the result always lands in a new buffer.
        unsigned char* pixels = const_cast<unsigned char*>(data); // wrapped read-only
        cv::Mat bgr;
        switch (format) {
            case kGray:
                cv::cvtColor(cv::Mat(height, width, CV_8UC1, pixels), bgr, cv::COLOR_GRAY2BGR);
                break;
            case kBGR:
                // Cloning keeps out independent of the caller's buffer once this returns.
                bgr = cv::Mat(height, width, CV_8UC3, pixels).clone();
                break;
            case kBGRA:
                cv::cvtColor(cv::Mat(height, width, CV_8UC4, pixels), bgr, cv::COLOR_BGRA2BGR);
                break;
            case kI420:
                // A 4:2:0 frame is seen as one single-channel plane of height*3/2 rows: the luma
                // rows, then the chroma.
                cv::cvtColor(cv::Mat(height * 3 / 2, width, CV_8UC1, pixels), bgr, cv::COLOR_YUV2BGR_I420);
                break;
            case kNV12:
                cv::cvtColor(cv::Mat(height * 3 / 2, width, CV_8UC1, pixels), bgr, cv::COLOR_YUV2BGR_NV12);
                break;
            // Only kNV21 reaches this: the range check and the kEncoded branch have already
            // removed every other value.
            default:
                cv::cvtColor(cv::Mat(height * 3 / 2, width, CV_8UC1, pixels), bgr, cv::COLOR_YUV2BGR_NV21);
                break;
        }
        out = bgr;
        return kFrameOk;
    } catch (const std::exception&) {
        return kFrameRefused;
    }
}

// The brackets overlap at 720, and the first one wins. Example: 640x480 at level 2 gives 256.
// 1920x1080 misses the first bracket, but its 1080 rows fall in the second, so level 1 gives 320.
// Outside levels 1 to 4, the first bracket returns the larger side (no shrink) and the second
// returns 640. 640 for a size of 1200 or more applies only when neither side lies in 240..1200.
// Both sides under 240 give 0.
int TargetSide(int cols, int rows, int level) {
    const bool in_first = (cols >= 240 && cols <= 720) || (rows >= 240 && rows <= 720);
    const bool in_second = (cols >= 720 && cols <= 1200) || (rows >= 720 && rows <= 1200);
    if (in_first) {
        static const int kSides[] = {160, 256, 360, 480};
        return (level >= 1 && level <= 4) ? kSides[level - 1] : std::max(rows, cols);
    }
    if (in_second) {
        static const int kSides[] = {320, 360, 480, 520};
        return (level >= 1 && level <= 4) ? kSides[level - 1] : 640;
    }
    if (cols >= 1200 || rows >= 1200) return 640;
    return 0;
}

namespace {

// 1 flips left to right, 2 top to bottom, and 3 both, which equals a half turn. Any other value
// leaves the image as it is.
void Mirror(cv::Mat& img, int mirror) {
    switch (mirror) {
        case 1:
            cv::flip(img, img, 1);
            break;
        case 2:
            cv::flip(img, img, 0);
            break;
        case 3:
            cv::flip(img, img, 1);
            cv::flip(img, img, 0);
            break;
        default:
            break;
    }
}

// 1 is transpose plus vertical flip, a quarter turn counterclockwise. 3 is transpose plus
// horizontal flip, a quarter turn clockwise. 2 flips both axes, a half turn.
void Turn(cv::Mat& img, int angle) {
    switch (angle) {
        case 1:
            cv::transpose(img, img);
            cv::flip(img, img, 0);
            break;
        case 2:
            cv::flip(img, img, 0);
            cv::flip(img, img, 1);
            break;
        case 3:
            cv::transpose(img, img);
            cv::flip(img, img, 1);
            break;
        default:
            break;
    }
}

} // namespace

// img_ori is copied after mirror and turn but before scaling, so it holds the oriented full-size
// frame. The factor is the larger of cols/target and rows/target, which brings the longer side to
// the target. Example: 640x480 at level 2 gives a target of 256 and a factor of 2.5, so the image
// becomes 256x192. A small image can grow: 300x250 at level 4 gives a target of 480, a factor of
// 0.625 and a size of 480x400.
float TransformFrame(cv::Mat& img, cv::Mat& img_ori, int angle, int mirror, int level, bool log) {
    if (log) {
        std::printf("FaceDetTrack_Impl::TransformImg: angle:%d, mir:%d, perfmonLevel:%d\n", angle, mirror, level);
    }
    float fscale = 1.0f;
    try {
        if (!img.empty()) Mirror(img, mirror);
        if (log) std::printf("FaceDetTrack_Impl:: TransformImg mirror deal finished\n");
        if (!img.empty()) Turn(img, angle);
        if (log) std::printf("FaceDetTrack_Impl:: TransformImg angle deal finished\n");
        img.copyTo(img_ori);
        if (log) {
            std::printf(
                "FaceDetTrack_Impl::TransformImg: img.copyTo(img_ori) finished. \nimg_ori.cols: %d, "
                "img_ori.rows:%d, img_ori.channels():%d\n",
                img_ori.cols, img_ori.rows, img_ori.channels());
        }
        const int cols = img.cols;
        const int rows = img.rows;
        const int target = TargetSide(cols, rows, level);
        // A target of 0, or a level of 6 or more, skips scaling and keeps the factor at 1.
        if (target != 0 && level < 6) {
            const float fc = static_cast<float>(cols) / static_cast<float>(target);
            const float fr = static_cast<float>(rows) / static_cast<float>(target);
            fscale = fr > fc ? fr : fc;
            // at least one pixel a side: the resize refuses an empty target
            const int w = std::max(1, static_cast<int>(static_cast<float>(cols) / fscale));
            const int h = std::max(1, static_cast<int>(static_cast<float>(rows) / fscale));
            cv::resize(img, img, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
        }
    } catch (const std::exception&) {
        // keep whatever was done; the factor still maps the working image
        if (!img.empty() && !img_ori.empty() && img.cols > 0) {
            fscale = static_cast<float>(img_ori.cols) / static_cast<float>(img.cols);
        }
    }
    if (log) {
        platform_numtext::PrintTo(stdout,
                                  "FaceDetTrack_Impl:: img.cols: %d, img.rows:%d, img.channels():%d, fscale:%.4f\n",
                                  img.cols, img.rows, img.channels(), static_cast<double>(fscale));
        std::fflush(stdout);
    }
    return fscale;
}

} // namespace intake

// Returns ConvertFrame's code unchanged, 0 or 20001. The second log line is written only on
// success.
int FaceDetTrack_Impl::Image2BGR(const qm_image& img, cv::Mat& out) {
    LogOut("FaceDetTrack_Impl::Image2BGR img.format: " + std::to_string(img.format));
    const int code = intake::ConvertFrame(img.data, img.length, img.width, img.height, img.format, out);
    if (code != 0) return code;
    LogOut("FaceDetTrack_Impl::Image2BGR finished img.format: " + std::to_string(img.format));
    return 0;
}

// Stores the factor in the member fscale as well as returning it.
float FaceDetTrack_Impl::TransformImg(cv::Mat& img, cv::Mat& img_ori, const qm_image_angle& angle,
                                      const qm_image_mirror& mirror, int perfmonLevel) {
    fscale =
        intake::TransformFrame(img, img_ori, static_cast<int>(angle), static_cast<int>(mirror), perfmonLevel, openlog_);
    return fscale;
}

} // namespace qmFaceDetTrack
