// Raw frame sizes and the NV21 turn-and-encode step of the "glyphscan" module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace glyphscan {

// Bytes a packed frame of the pixel format (0 gray, 1 BGR, 2 BGRA, 3 YUV, 4 NV21, 5 NV12) needs:
// width * height * bytes per pixel, or width * height * 3 / 2 for NV21 and NV12. False for a
// format outside 0..5, a side not above 0, or an odd side of an NV21/NV12 frame.
bool FrameBytes(int width, int height, int format, uint64_t &bytes);

// Turns a width x height NV21 frame clockwise by 0, 90, 180 or 270 degrees into `out`
// (width * height * 3 / 2 bytes, not overlapping `in`); the V/U plane turns in whole pairs.
// Sides must be even and above 0. False (nothing written) for any other angle.
bool TurnNv21(const unsigned char *in, int width, int height, int angle, unsigned char *out);

// The frame turned by `angle`, converted to BGR and encoded as JPEG of `quality`, in standard
// base64. "" when the frame is refused or encoding fails; `why` then names the reason.
std::string Nv21ToJpegBase64(const unsigned char *frame, size_t length, int width, int height, int quality,
                             int angle, std::string &why);

}  // namespace glyphscan
