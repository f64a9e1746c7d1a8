// The exported detector interface of libpresence.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack/engines.h"
#include "facetrack/qm_records.h"

using qmFaceDetTrack::FaceDetTrack_Impl;

extern "C" {
FaceDetTrack_Impl* qmCreateDetector(int* error, int unused, void* unused_ptr, const char* det_dir, const char* path2,
                                    const char* path3, const char* quality_file, const char* liveness_file,
                                    void* unused_ptr2, int option);
void qmReleaseDetector(FaceDetTrack_Impl** handle, int* result);
int qmGetParam(FaceDetTrack_Impl* handle, const char* key, float* value);
int qmSetParam(FaceDetTrack_Impl* handle, const char* key, float value);
int qmFaceDetectTrackPushIMUData(FaceDetTrack_Impl* handle, const float* xyz, int64_t timestamp);
int qmFaceDetectTrack(FaceDetTrack_Impl* handle, qmFaceDetTrack::qm_image* image, qmFaceDetTrack::qm_face* faces,
                      int maxFaces, int* nFace, int* nextStage, int op);
int qmGetLivingImageSample(FaceDetTrack_Impl* handle, int index, qmFaceDetTrack::living_image_frame* frame);
const char* qmGetVersionInfo(FaceDetTrack_Impl* handle);
void resetLivenessTarget(FaceDetTrack_Impl* handle, int unused);
void setLogAndSaveImage(FaceDetTrack_Impl* handle, bool log, const char* folder, bool saveImage);
int ScreenCheck(FaceDetTrack_Impl* handle, qmFaceDetTrack::qm_image** frames, int count, bool* same);
int qmCheckFrame(FaceDetTrack_Impl* handle, qmFaceDetTrack::qm_image* image);
// The backend message of kind 0 or 2 (protected JSON) or 1 or 3 (light-liveness records); *out
// points into the detector's buffer on success.
int InfoToTheBackend(FaceDetTrack_Impl* handle, const char* json, char** out, int kind, int flags, float risk);
}

namespace qmFaceDetTrack {

// Capacity of the pixel buffers of the message and of getImageMat's record (1280 x 720 x 1).
constexpr size_t kSampleBufferBytes = 921600;

int getImageMat(void* handle, int which, cv::Mat& out);

// qmGetLivingImageSample refusing (20000, nothing copied) a sample larger than capacity bytes.
int GetLivingImageSampleBounded(FaceDetTrack_Impl* handle, int index, living_image_frame* frame, size_t capacity);

// qmCreateDetector over engines from the factory (tests, tools).
FaceDetTrack_Impl* CreateDetectorWith(const EngineFactory& engines, int* error, const char* det_dir, const char* path2,
                                      const char* path3, const char* quality_file, const char* liveness_file,
                                      int option);

// True while the handle is a live detector of the registry.
bool IsLiveDetector(const void* handle);

} // namespace qmFaceDetTrack
