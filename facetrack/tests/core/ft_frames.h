// Camera frames for the driver's tests: NV21 buffers made from BGR images.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "facetrack/qm_records.h"

namespace qmFaceDetTrack {
namespace testutil {

// NV21 bytes of an even-sided BGR image: the Y plane, then V and U interleaved.
inline std::vector<unsigned char> NV21(const cv::Mat &bgr) {
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const size_t y = static_cast<size_t>(bgr.cols) * bgr.rows;
    const size_t q = y / 4;
    std::vector<unsigned char> out(y + 2 * q);
    const unsigned char *p = i420.ptr<unsigned char>(0);
    std::copy(p, p + y, out.begin());
    for (size_t i = 0; i < q; ++i) {
        out[y + 2 * i] = p[y + q + i];  // V
        out[y + 2 * i + 1] = p[y + i];  // U
    }
    return out;
}

// A frame record over bytes (kept alive by the caller).
inline qm_image Frame(std::vector<unsigned char> &bytes, int width, int height, int stage, int64_t time,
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
inline cv::Mat Canvas(int w, int h, const cv::Rect &face = cv::Rect()) {
    cv::Mat m(h, w, CV_8UC3, cv::Scalar(128, 128, 128));
    if (face.area() > 0) m(face & cv::Rect(0, 0, w, h)).setTo(cv::Scalar(200, 190, 180));
    return m;
}

}  // namespace testutil
}  // namespace qmFaceDetTrack
