// The three engines the face tracking driver works with, seen only through the services it uses:
// the cascade face detector, face analysis and the action-liveness facade. The real engines sit
// behind adapters (facetrack_engines); tests use scripted fakes (facetrack_fakes).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "ITierFinder.h"
#include "faceanalyze/faceanalyze_types.h"
#include "liveness/LivenessConfig.h"
#include "liveness/LivenessTypes.h"

namespace qmFaceDetTrack {

// Cascade face detector.
class FaceDetectorEngine {
public:
    virtual ~FaceDetectorEngine() = default;
    // 0 on success; mode -1 runs every stage on the calling thread.
    virtual int LoadModel(const std::string& dir, int mode, const char* text, const std::vector<int>& cores) = 0;
    // True while no complete cascade is loaded.
    virtual bool Empty() = 0;
    virtual int SetParam(const PARAM_DET_CAS_DL& param) = 0;
    // count: capacity on entry, faces written (largest first) on return.
    virtual int DoDetection(const cv::Mat& image, cv::Rect* rects, int& count, float* scores, float* extra,
                            const std::vector<cv::Rect>& regions, bool use_regions) = 0;
    virtual std::string GetVersion() = 0;
};

// Face analysis.
class FaceAnalysisEngine {
public:
    using FaceList = std::vector<std::pair<cv::Mat, cv::Rect>>;
    virtual ~FaceAnalysisEngine() = default;
    // 26160200 when the container was read and every selected module created.
    virtual int LoadModelFromFile(const char* path, const int& options, const int& device) = 0;
    virtual int AnalyzeFace(const FaceList& faces, const int& options, const bool& flag,
                            std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t>* results) = 0;
    virtual std::string GetSDKVers() const = 0;
};

// Action-liveness facade.
class LivenessEngine {
public:
    virtual ~LivenessEngine() = default;
    virtual LivenessConfig GetConfig() = 0;
    virtual void SetConfig(LivenessConfig& config) = 0;
    // 0 on success, 1 when the pack cannot be read; a model that fails may throw.
    virtual int LoadModelFromFile(const char* path, int options, const char* text, int a, int b) = 0;
    virtual void InitStage(qmActLiveness::LIVENESS_TYPE stage) = 0;
    virtual void PushFrame(cv::Mat image, cv::Rect face, std::vector<float> landmarks, qmActLiveness::FaceResult values,
                           double time, int r, int g, int b, float extra) = 0;
    virtual float GetBestImgScore() = 0;
    // May throw a standard exception.
    virtual int GetResult() = 0;
    virtual std::string GetLogLine() = 0;
    virtual void SetLogging(bool on) = 0;
    virtual std::vector<qmActLiveness::ImageFrame> GetImageSample() = 0;
    virtual std::vector<qmActLiveness::ImageFrame> GetFrameDiff() = 0;
    virtual void Reset() = 0;
    virtual float GetTwoFaceSimilarity(cv::Mat a, cv::Mat b, cv::Rect ra, cv::Rect rb) = 0;
    virtual std::string GetVersion() = 0;
};

// Makes the engines of one detector object, in the order the object creates them.
struct EngineFactory {
    std::function<std::unique_ptr<FaceDetectorEngine>()> detector;
    std::function<std::unique_ptr<FaceAnalysisEngine>()> analysis;
    std::function<std::unique_ptr<LivenessEngine>()> liveness;
};

} // namespace qmFaceDetTrack
