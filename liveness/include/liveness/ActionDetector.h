// Action detector: rule detectors, the optical-flow buffer over the face region and the two flow
// networks, answering one predicate per stage.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "liveness/CoreDataMgr.h"
#include "liveness/ModelArchiver.h"
#include "liveness/MyFlow.h"
#include "liveness/NetWrappers.h"
#include "liveness/RuleDetectors.h"

namespace qmActLiveness {

// The square flow region for the next frame around face in a frame of size (empty size: no
// clipping); turn centres it at 0.9 of the box height, prepare at its middle.
cv::Rect FlowRegion(const cv::Rect& face, const cv::Size& frame, bool turn);
// Whether a region can be cropped from a frame of size (strict_top: y must be above 0).
bool RegionInside(const cv::Rect& r, const cv::Size& size, bool strict_top);

class ActionDetector {
public:
    ActionDetector();
    ActionDetector(const ActionDetector&) = delete;
    ActionDetector& operator=(const ActionDetector&) = delete;

    // Loads "opticalflow" then "prepareflow"; an absent or refused model raises cv::Exception
    // -215 "err > 0" (lines 64 and 71).
    int LoadModelFromMem(const ModelMap& models);

    void Update(CoreDataMgr& mgr, const std::string& stage);
    void UpdatePrepare(CoreDataMgr& mgr);
    void UpdateLight(CoreDataMgr& mgr);
    void UpdateOpticFlowBuffer2(CoreDataMgr& mgr, bool mirror);
    void UpdateOpticFlowBufferPrepare(CoreDataMgr& mgr);

    int IsPrepared(CoreDataMgr& mgr, double& t);
    int IsLightPass(CoreDataMgr& mgr, double& t);
    int IsEyeBlinked(CoreDataMgr& mgr) { return eye_blink_.IsEyeBlinked2(mgr); }
    int IsMouthOpened(CoreDataMgr& mgr) { return mouth_open_.IsMouthOpen(mgr); }
    int IsTalking(CoreDataMgr& mgr) { return talk_.IsTalkingDL(mgr); }
    int IsYawLeft(CoreDataMgr& mgr);
    int IsYawRight(CoreDataMgr& mgr);
    int IsRiseUp(CoreDataMgr& mgr);
    int IsYieldDown(CoreDataMgr& mgr);
    int IsHeadNod(CoreDataMgr& mgr) { return head_motion_.IsHeadNod(mgr); }
    int IsHeadShake(CoreDataMgr& mgr) { return head_motion_.IsHeadShake(mgr); }
    int IsFaceMoved(CoreDataMgr& mgr) { return face_zoom_.IsFaceMoved(mgr); }
    int IsFlowMotionReal(float threshold);
    int IsFlowMotionRealPreapare();
    bool CheckPitchUpFlow() const { return true; }
    bool CheckPitchDownFlow() const { return true; }

    // Start of a stage: rule detectors, flow buffer, scores. The flow image, the previous gray
    // crop, the region and the motion times are kept.
    void Reset();
    // End of an attempt: also empties the flow image, the previous gray crop and the motion times.
    void Release();

    float GetFlowScore() const { return flow_score_; }
    float GetPrepareFlowScore() const { return prepare_flow_score_; }
    cv::Mat GetFlowImage() const { return flow_image_; }

    const std::string& stage_name() const { return stage_name_; }
    void set_stage_name(const std::string& name) { stage_name_ = name; }
    const cv::Rect& flow_rect() const { return flow_rect_; }
    const MyFlow& flow() const { return flow_; }
    const std::vector<double>& flow_times() const { return flow_times_; }
    const std::vector<double>& motion_times() const { return motion_times_; }

private:
    void FlowStep(CoreDataMgr& mgr, bool turn, bool mirror);
    int YawPredicate(CoreDataMgr& mgr, int rule, const char* stage);

    std::string stage_name_;
    cv::Mat flow_image_;
    EyeBlinkDetector eye_blink_;
    MouthOpenDetector mouth_open_;
    HeadMotionDetector head_motion_;
    PrepareDetector prepare_;
    TalkDetector talk_;
    LightDetector light_;
    FaceZoomDetector face_zoom_;
    DLClassifier flow_net_;
    DLClassifier prepare_flow_net_;
    std::vector<double> motion_times_;
    int flow_scale_ = 32;
    int flow_border_ = 16;
    double motion_duration_ = 0.55;
    std::vector<double> flow_times_;
    MyFlow flow_;
    float flow_score_ = -1.0f;
    float prepare_flow_score_ = -1.0f;
    int flow_size_ = 64;
    cv::Mat prev_gray_;
    cv::Rect flow_rect_;
};

} // namespace qmActLiveness
