// NV21 camera frame to a base64 JPEG, turned a quarter counter-clockwise.
#pragma once

#include <cstddef>
#include <string>

namespace qmFaceDetTrack {

// Frame sizes the conversion accepts: even, 2 to 16384.
constexpr int kNv21MaxSide = 16384;

// Turns the W x H NV21 frame a quarter counter-clockwise (H wide, W high), converts it to BGR and
// encodes it as JPEG of the given quality in standard base64. "" when W or H is odd or outside
// 2..16384, the frame is null or shorter than W*H*3/2 bytes, or encoding fails.
std::string Nv21ToJpegBase64(const unsigned char* frame, size_t length, int width, int height, int quality);

} // namespace qmFaceDetTrack
