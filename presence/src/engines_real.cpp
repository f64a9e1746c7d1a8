/*
 * Builds the detector with the real engines: forwards every creation argument to qmCreateDetector,
 * adding nullptr and -1 as its last two.
 */
#include "presence_engines.h"

namespace qmFaceDetTrack {

FaceDetTrack_Impl* CreatePresenceDetector(int* error, int first, const char* text1, const char* det_dir,
                                          const char* path2, const char* path3, const char* quality_file,
                                          const char* liveness_file) {
    return qmCreateDetector(error, first, const_cast<char*>(text1), det_dir, path2, path3, quality_file, liveness_file,
                            nullptr, -1);
}

} // namespace qmFaceDetTrack
