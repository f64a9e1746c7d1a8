// The NV21 turn-and-encode step of the "glyphscan" module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace glyphscan {

// Turns a width x height NV21 frame clockwise by 0, 90, 180 or 270 degrees into `out`
// (width * height * 3 / 2 bytes, not overlapping `in`); the V/U plane turns in whole pairs.
// Sides must be even and above 0. False (nothing written) for any other angle.
bool TurnNv21(const unsigned char* in, int width, int height, int angle, unsigned char* out);

// The frame turned by `angle`, converted to BGR and encoded as JPEG of `quality`, in standard
// base64. "" when the frame is refused or encoding fails; `why` then names the reason.
std::string Nv21ToJpegBase64(const unsigned char* frame, size_t length, int width, int height, int quality, int angle,
                             std::string& why);

} // namespace glyphscan
