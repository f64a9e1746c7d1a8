// The one class through which the rest of the system reaches the action-liveness engine.
// The names in this header are part of the library's interface: do not rename them.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "liveness/LivenessConfig.h"
#include "liveness/LivenessTypes.h"

namespace qmActLiveness {

class LivenessDetector;

// The last value given to InitStage by any facade.
extern std::atomic<int> m_current_detect;

class LivingDetecDll {
public:
    LivingDetecDll();
    ~LivingDetecDll();
    LivingDetecDll(const LivingDetecDll&) = delete;
    LivingDetecDll& operator=(const LivingDetecDll&) = delete;

    std::string GetVersion();
    LivenessConfig GetConfig();
    void SetConfig(LivenessConfig& config);
    // 0 when the pack was loaded; 1 when it could not be read, held no model or a needed model is
    // missing or refused (the error text is printed).
    int LoadModelFromFile(const char* path, int ops, const char* unused_a = nullptr, int unused_b = 0,
                          int unused_c = 0);
    int LoadModel(const char*, const char*, int, int);
    int InitStage(LIVENESS_TYPE stage);
    // Frames that are empty or not 8-bit BGR, or whose time stamp is not finite or beyond 64 bits,
    // are ignored with one printed line.
    void PushFrame(cv::Mat frame, cv::Rect face, std::vector<float> landmarks, FaceResult values, double time_stamp,
                   int light_r, int light_g, int light_b, float extra_value);
    float GetBestImgScore();
    int GetResult();
    std::string GetLogLine();
    void SetLogging(bool on);
    void Reset();
    std::vector<ImageFrame> GetImageSample();
    std::vector<ImageFrame> GetFrameDiff();
    std::vector<ImageFrame> GetDiffImgs();
    float GetTwoFaceSimilarity(cv::Mat a, cv::Mat b, cv::Rect ra, cv::Rect rb);
    float GetActionFlowScores();
    std::vector<float> GetFaceChangeScores();
    std::vector<float> GetCurEyeScore();
    float GetCurMouthScore();
    cv::Mat GetFlowImage();
    float GetEyeAreaFrameDiffScore(cv::Mat) { return -1.0f; }

    LivenessDetector& detector() { return *detector_; }

private:
    std::unique_ptr<LivenessDetector> detector_;
    int spooflevel_ = 0;
    int attack_op_ = 119;
};

// An ImageFrame of a kept record (image shared, stage bit from the stage name).
ImageFrame ToImageFrame(const ImageFrameData& d);
// The placeholder entry handed out when the engine has none.
ImageFrame PlaceholderFrame();

} // namespace qmActLiveness
