// Entry points of the frame and screen checks: conversion, detection and quality around the
// checks of frame_checks.cpp.
#include <locale>
#include <sstream>

#include "facetrack/FaceDetTrack_Impl.h"

namespace qmFaceDetTrack {

// Null input gives QM_FACE_EMPTY_INPUT and a failed conversion returns its code unchanged.
// Otherwise the BGR frame goes to CheckConvertedFrame with the caller's timestamp. The start time
// is taken before logging and conversion, so any time measured from it includes both.
int FaceDetTrack_Impl::CheckFrame(qm_image* img) {
    const auto started = std::chrono::steady_clock::now();
    if (openlog_) {
        std::ostringstream line;
        // The classic locale keeps the pointer's text the same whatever the global locale is.
        line.imbue(std::locale::classic());
        line << "FaceDetTrack_Impl::CheckFrame start, p:" << static_cast<const void*>(this);
        LogOut(line.str());
    }
    if (img == nullptr) return QM_FACE_EMPTY_INPUT;
    cv::Mat bgr;
    const int code = Image2BGR(*img, bgr);
    if (code != QM_FACE_OK) return code;
    return CheckConvertedFrame(bgr, img->timestamp, started);
}

// Assigns the converted frame to image before detection, so the caller gets it even when
// QM_FACE_NO_FACE or a detection or quality code is returned. face and result are set only on
// QM_FACE_OK, from the first face and its quality record.
int FaceDetTrack_Impl::AnalyzeScreen(qm_image* img, cv::Rect& face, qmFaceAnalyze::qmFaceAnalyzeResults_t& result,
                                     cv::Mat& image) {
    if (img == nullptr) return QM_FACE_EMPTY_INPUT;
    cv::Mat bgr;
    const int code = Image2BGR(*img, bgr);
    if (code != QM_FACE_OK) return code;
    if (bgr.empty()) return QM_FACE_EMPTY_INPUT;
    image = bgr;
    std::vector<cv::Rect> faces;
    const int det = FaceDetection(bgr, faces, std::vector<cv::Rect>(), false);
    // An empty face list is checked before the detector's code, so a failed detection that found
    // nothing reports QM_FACE_NO_FACE.
    if (faces.empty()) return QM_FACE_NO_FACE;
    if (det != QM_FACE_OK) {
        Print("PushScreen: face detection failed: " + std::to_string(det) + "\n");
        return det;
    }
    std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t> results;
    const int quality = DoFaceQuality(bgr, faces, results);
    if (quality != QM_FACE_OK) {
        Print("PushScreen: face quality failed: " + std::to_string(quality) + "\n");
        return quality;
    }
    // Both lists are checked before their first entries are read.
    if (faces.empty() || results.empty()) return QM_FACE_NO_FACE;
    face = faces[0];
    result = results[0];
    return QM_FACE_OK;
}

// The action and compare values are reset to -1 first, so an early return leaves no stale values.
// A count of 0 or less with a null array passes and gives an empty stage list.
int FaceDetTrack_Impl::ScreenCheck(qm_image** frames, int count, bool& same) {
    screen_check_action = -1;
    screen_check_compare = -1.0f;
    if (count > 0 && frames == nullptr) return QM_FACE_EMPTY_INPUT;
    std::vector<int> stages;
    for (int i = 0; i < count; ++i) {
        if (frames[i] == nullptr) return QM_FACE_EMPTY_INPUT;
        stages.push_back(frames[i]->stageflag);
    }
    const std::vector<qmActLiveness::ImageFrame> samples = LivingGetImageSample(nullptr, nullptr);
    return RunScreenCheck(
        samples, stages,
        [&](int i, cv::Rect& face, qmFaceAnalyze::qmFaceAnalyzeResults_t& result, cv::Mat& image) {
            // The callback indexes the caller's array directly, so i must lie in 0..count-1.
            return AnalyzeScreen(frames[i], face, result, image);
        },
        same);
}

} // namespace qmFaceDetTrack
