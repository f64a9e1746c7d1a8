// Camera frames for the driver's tests: NV21 buffers made from BGR images.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "facetrack/qm_records.h"
#include "facetrack_fakes.h"

namespace qmFaceDetTrack {
namespace testutil {

// NV21 bytes of an even-sided BGR image: the Y plane, then V and U interleaved.
inline std::vector<unsigned char> NV21(const cv::Mat& bgr) {
    return fakes::NV21Bytes(bgr);
}

// A frame record over bytes (kept alive by the caller).
inline qm_image Frame(std::vector<unsigned char>& bytes, int width, int height, int stage, int64_t time,
                      int format = QM_IMAGE_NV21) {
    qm_image img;
    img.data = bytes.data();
    img.length = static_cast<int>(bytes.size());
    img.width = width;
    img.height = height;
    img.format = format;
    img.stageflag = stage;
    img.timestamp = time;
    img.reserved = 1;
    return img;
}

// A mid-gray BGR canvas with a lighter square (where the fake detector is told the face is).
inline cv::Mat Canvas(int w, int h, const cv::Rect& face = cv::Rect()) {
    cv::Mat m(h, w, CV_8UC3, cv::Scalar(128, 128, 128));
    if (face.area() > 0) m(face & cv::Rect(0, 0, w, h)).setTo(cv::Scalar(200, 190, 180));
    return m;
}

} // namespace testutil
} // namespace qmFaceDetTrack
