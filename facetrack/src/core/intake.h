// Frame intake: the caller's pixels into an 8-bit BGR image, then mirror, turn and scale.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

namespace qmFaceDetTrack {
namespace intake {

// Pixel formats of a frame.
enum PixelFormat { kGray = 0, kBGR = 1, kBGRA = 2, kI420 = 3, kNV12 = 4, kNV21 = 5, kEncoded = 6 };

// Largest width or height of a frame (raw, or as an encoded frame's header declares it).
const int kMaxFrameSide = 16384;

const int kFrameOk = 0;
const int kFrameRefused = 20001;

// Bytes a raw frame of this format and size takes; -1 for format 6 or an unknown format.
int64_t RawFrameBytes(int format, int64_t width, int64_t height);

// Converts the frame into a new BGR image in out. 0, or 20001 (out untouched) for an unknown
// format, a size outside 1..16384 (formats 0 to 5), odd sides for formats 3 to 5, a negative
// length, a length above 0 that does not cover the frame, format 6 with no bytes, a header that is
// not read or declares a side outside 1..16384 (refused before decoding), bytes that do not
// decode, or a decoded image that is not 8-bit with 1, 3 or 4 channels. A length of 0 for
// formats 0 to 5 trusts the caller's buffer.
int ConvertFrame(const unsigned char* data, int length, int width, int height, int format, cv::Mat& out);

// Target side of the working image for a turned image of cols by rows at a performance level;
// 0 when none of the size brackets applies.
int TargetSide(int cols, int rows, int level);

// Mirrors and turns img in place, copies it into img_ori, scales img by the target side (never
// below one pixel a side) and returns the scale factor that maps working coordinates back to
// img_ori. With log set, prints the progress lines.
float TransformFrame(cv::Mat& img, cv::Mat& img_ori, int angle, int mirror, int level, bool log);

} // namespace intake
} // namespace qmFaceDetTrack
