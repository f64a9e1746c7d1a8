// Painted test frames: 8-bit BGR, G uniform per region of the face box (upper-left half eye 1,
// upper-right half eye 2, lower half mouth, each one pixel past the box's right and bottom
// edges), B and R an identity tint with an optional smooth texture that moves with the face.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

namespace livenesskit {

struct FaceSpec {
    int width = 640, height = 480;
    cv::Rect box{220, 140, 200, 200};
    float eye1 = 0.9f, eye2 = 0.9f, mouth = 0.1f; // painted levels 0..1 (G = level x 255)
    int tint_b = 120, tint_r = 160;
    bool texture = false; // smooth seeded +-20 texture in B and R
    uint32_t seed = 1;
    int frame = 0;                // frame index for the shift
    int shift_x = 0, shift_y = 0; // box offset per frame
    cv::Scalar background{90, 90, 90};
};

// The box after frame x shift.
cv::Rect ShiftedBox(const FaceSpec& spec);
cv::Mat Paint(const FaceSpec& spec);
cv::Mat Uniform(int width, int height, const cv::Scalar& bgr);

} // namespace livenesskit
