// The detector the script module creates: real engines in libpresence, fakes in the test module.
#pragma once

#include "presence/qm_interface.h"

namespace qmFaceDetTrack {

FaceDetTrack_Impl* CreatePresenceDetector(int* error, int first, const char* text1, const char* det_dir,
                                          const char* path2, const char* path3, const char* quality_file,
                                          const char* liveness_file);

} // namespace qmFaceDetTrack
