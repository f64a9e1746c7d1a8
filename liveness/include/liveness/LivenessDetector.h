// Stage decision of the liveness engine: feeds the data manager and the action detector and turns
// the stage's predicate into the stage result, with the zero-action handshake, face coherence and
// strict-action checks.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "liveness/ActionDetector.h"
#include "liveness/CoreDataMgr.h"
#include "liveness/LivenessConfig.h"
#include "liveness/ModelArchiver.h"

namespace qmActLiveness {

class LivenessDetector {
public:
    LivenessDetector() = default;
    LivenessDetector(const LivenessDetector&) = delete;
    LivenessDetector& operator=(const LivenessDetector&) = delete;

    // 0 when models were loaded, 1 when the pack yielded none (error line on stdout). A missing or
    // refused model raises cv::Exception -215.
    int LoadModelFromFile(const char* path, int ops);
    int LoadModelFromMem(const ModelMap& models, int ops);
    void SetConfig(const LivenessConfig& config);
    LivenessConfig& GetCoreConfig() { return data_.GetConfig(); }

    void SetStage(const std::string& name);
    void PushData(const cv::Mat& frame, const cv::Rect& face, const std::vector<float>& landmarks,
                  const FrameResult& values, double time_stamp, int light_r, int light_g, int light_b,
                  float extra_value);
    int IsActioned();
    std::string GetFrameresultLog();
    std::string GetLogString();
    void SetLogging(bool on);
    // End of an attempt: stage state, samples, buffers, flow image and time stamps.
    void Reset();

    std::vector<ImageFrameData> GetImageSample();
    std::vector<ImageFrameData> GetFrameDiff();
    std::vector<ImageFrameData> GetDiffImgs();
    float GetBestScore() const { return data_.GetBestScore(); }
    std::vector<float> GetFaceDiff() const { return {data_.GetFaceDiff(), data_.GetBestFaceDiff()}; }
    float GetFlowScore() const;
    cv::Mat GetFlowImage() const { return action_.GetFlowImage(); }
    float GetTwoFaceSimilarity(const cv::Mat& a, const cv::Mat& b, const cv::Rect& ra, const cv::Rect& rb) {
        return data_.GetFaceSimilarity(a, b, ra, rb);
    }
    std::vector<float> GetFrameEyeScore() const;
    float GetFrameMouthScore() const { return data_.ValuesRef().mouth_opening; }
    std::string GetMarlinVers() { return data_.GetMarlinVersion(); }
    int IsAttacked() const { return 0; }

    const std::string& stage() const { return stage_; }
    bool coherence_on() const { return coherence_on_; }
    CoreDataMgr& data() { return data_; }
    ActionDetector& action() { return action_; }

private:
    int Predicate(double now);
    void Coherence(double now, int& r);
    int Competing(int r, bool light_row);

    CoreDataMgr data_;
    ActionDetector action_;
    std::string stage_;
    bool success_checked_ = false;
    bool coherence_on_ = false;
    bool face_changed_ = false;
    bool zero_action_pending_ = false;
    double prepare_pass_time_ = 0.0; // seconds; a double keeps 0.3 s at epoch times
    double last_check_time_ = -1.0;
    bool logging_ = false;
    std::string log_line_;
    LivenessConfig config_;
};

} // namespace qmActLiveness
