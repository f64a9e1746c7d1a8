// Pieces shared by the exported functions and the backend message.
#pragma once

#include <cstddef>

#include "facetrack/FaceDetTrack_Impl.h"

namespace qmFaceDetTrack {
namespace iface {

// The sample call with the detector's call mutex held; capacity bounds the pixel copy (0: the
// caller sized the buffer).
int LivingImageSample(FaceDetTrack_Impl* det, int index, living_image_frame* frame, size_t capacity);

// The message with the call mutex held and the busy flags already checked.
int BackendMessage(FaceDetTrack_Impl* det, const char* json, char** out, int kind, int flags, float risk);

} // namespace iface
} // namespace qmFaceDetTrack
