/*
 * Drives the action checks of one liveness attempt. Update sends each frame to the rule detectors
 * held here, choosing them by stage name and by the strict flags. The turn stages, UpdatePrepare
 * and UpdateLight also call FlowStep. FlowStep crops and resizes a gray face region, computes
 * Farneback flow against the crop kept from the previous call, and hands the flow to flow_, which
 * fills flow_image_. IsPrepared, IsLightPass and the yaw queries join a rule detector's answer
 * with a network score of flow_image_. They read flow_image_ and flow_times_ exactly as the last
 * FlowStep left them.
 */
#include "liveness/ActionDetector.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace qmActLiveness {

namespace {
// Crop side for the turn stages. It is also the size the turn flow image is resized to, and the
// size the prepare border mask assumes.
constexpr int kFlowSide = 64;
// Upper limit on flow_times_ entries, applied on top of the time window.
constexpr std::size_t kMaxFlowTimes = 20;
} // namespace

// Builds a square region around the face, with a side of max(1.8 w, 1.8 h), clipped to the frame.
// For face (100,50,80,100), not turn: cx 140, cy 100, half 90, giving Rect(50,10,179,179). With
// turn, cy becomes 50+50*1.8=140, which moves the region down to start at y 50.
cv::Rect FlowRegion(const cv::Rect& r, const cv::Size& frame, bool turn) {
    const float cx = static_cast<float>(r.x + r.width / 2);
    const float cy = turn ? static_cast<float>(r.y) + static_cast<float>(r.height / 2) * 1.8f
                          : static_cast<float>(r.y) + static_cast<float>(r.height) * 0.5f;
    const int w = static_cast<int>(static_cast<float>(r.width) * 1.8f);
    const int h = static_cast<int>(static_cast<float>(r.height) * 1.8f);
    const int half = std::max(w, h) / 2;
    auto low = [half](float c) { return c - half >= 0 ? static_cast<int>(std::nearbyint(c - half)) : 0; };
    auto high = [half](float c) {
        const float v = c + half - 1;
        return v >= 0 ? static_cast<int>(v) : 0;
    };
    const int x1 = low(cx), y1 = low(cy);
    int x2 = high(cx), y2 = high(cy);
    if (frame.area() > 0) {
        x2 = std::min(x2, frame.width - 1);
        y2 = std::min(y2, frame.height - 1);
    }
    return cv::Rect(std::min(x1, x2), std::min(y1, y2), std::abs(x2 - x1), std::abs(y2 - y1));
}

// strict_top requires y > 0 rather than y >= 0. The long casts keep x+width and y+height from
// overflowing int.
bool RegionInside(const cv::Rect& r, const cv::Size& size, bool strict_top) {
    return r.x >= 0 && (strict_top ? r.y > 0 : r.y >= 0) && r.width > 0 && r.height > 0 &&
           static_cast<long>(r.x) + r.width <= size.width && static_cast<long>(r.y) + r.height <= size.height;
}

ActionDetector::ActionDetector() {
    Reset();
}

// Always returns 0, whatever LoadModelEntry reports.
int ActionDetector::LoadModelFromMem(const ModelMap& models) {
    // Both are read as two-class scores: a model with fewer output values cannot serve.
    LoadModelEntry(flow_net_, models, "opticalflow", "err > 0", "../src/ActionDetector", 64, 2);
    LoadModelEntry(prepare_flow_net_, models, "prepareflow", "err > 0", "../src/ActionDetector", 71, 2);
    return 0;
}

void ActionDetector::Update(CoreDataMgr& mgr, const std::string& stage) {
    const LivenessConfig& cfg = mgr.GetConfig();
    const FrameView view = mgr.View();
    // In strict mode, mouth and eye are updated on every frame. Turn stages update head motion and
    // flow without conditions. Other stages feed head motion only when occlusion is below
    // occ_thres and clarity is above 0.6.
    if (cfg.strict_action || cfg.light_strict_action) {
        mouth_open_.Update(view);
        eye_blink_.Update(view);
        if (stage == "left" || stage == "right") {
            head_motion_.Update(view);
            // The "left" stage passes mirror true, so its crops are flipped horizontally before
            // flow is computed.
            UpdateOpticFlowBuffer2(mgr, stage == "left");
            return;
        }
        if (view.values.occlusion_score < cfg.occ_thres && view.values.clarity > 0.6f) head_motion_.Update(view);
        if (stage == "facemove") face_zoom_.Update(view);
        if (stage == "light") light_.Update(view);
        if (stage == "talk") talk_.Update(view);
        return;
    }
    // Outside strict mode, head motion sees every frame and one stage-specific detector is added.
    head_motion_.Update(view);
    if (stage == "mouth") {
        mouth_open_.Update(view);
    } else if (stage == "eye") {
        eye_blink_.Update(view);
    } else if (stage == "left" || stage == "right") {
        UpdateOpticFlowBuffer2(mgr, stage == "left");
    } else if (stage == "facemove") {
        face_zoom_.Update(view);
    } else if (stage == "light") {
        light_.Update(view);
    } else if (stage == "talk") {
        talk_.Update(view);
    }
}

void ActionDetector::UpdatePrepare(CoreDataMgr& mgr) {
    prepare_.Update(mgr.View());
    UpdateOpticFlowBufferPrepare(mgr);
}

void ActionDetector::UpdateLight(CoreDataMgr& mgr) {
    light_.Update(mgr.View());
    UpdateOpticFlowBufferPrepare(mgr);
}

void ActionDetector::UpdateOpticFlowBuffer2(CoreDataMgr& mgr, bool mirror) {
    FlowStep(mgr, true, mirror);
}

void ActionDetector::UpdateOpticFlowBufferPrepare(CoreDataMgr& mgr) {
    FlowStep(mgr, false, false);
}

// The first call only records the time and initialises flow_ with the crop side. Later calls
// compute flow only when the region stored by the previous call lies inside the gray frame with a
// top above 0. A repeated timestamp returns early, which leaves flow_rect_ and prev_gray_
// untouched.
void ActionDetector::FlowStep(CoreDataMgr& mgr, bool turn, bool mirror) {
    const cv::Mat& gray = mgr.FrameGrayRef();
    const cv::Mat& frame = mgr.FrameRef();
    if (gray.empty()) return;
    const double t = mgr.GetTimeStamp();
    const cv::Size side = turn ? cv::Size(kFlowSide, kFlowSide) : cv::Size(flow_size_, flow_size_);
    if (flow_times_.empty()) {
        flow_times_.push_back(t);
        flow_.Init(side);
    } else if (RegionInside(flow_rect_, gray.size(), true)) {
        if (flow_times_.back() == t) return;
        flow_times_.push_back(t);
        // The window is 0.5 for turns and the float 0.1 for prepare. With turn times 0.0, 0.2,
        // 0.4, 0.6, the 0.0 entry is dropped because 0.6 > 0.5. Each dropped time also pops one
        // stored flow, if any remain.
        const double window = turn ? 0.5 : static_cast<double>(0.1f);
        while (std::fabs(flow_times_.back() - flow_times_.front()) > window || flow_times_.size() > kMaxFlowTimes) {
            flow_times_.erase(flow_times_.begin());
            if (!flow_.IsEmpty()) flow_.PopFlow();
        }
        cv::Mat cur;
        cv::resize(gray(flow_rect_), cur, side, 0, 0, cv::INTER_LINEAR);
        if (mirror) cv::flip(cur, cur, 1);
        // A previous crop of another size or type gives no flow on this call, for example the
        // first frame after a switch between turn and prepare sides.
        if (prev_gray_.size() == cur.size() && prev_gray_.type() == cur.type()) {
            cv::Mat flow;
            cv::calcOpticalFlowFarneback(prev_gray_, cur, flow, 0.67, 1, 5, 2, 5, 1.1, 0);
            const cv::Mat colour = frame(flow_rect_ & cv::Rect(0, 0, frame.cols, frame.rows));
            const float yaw = mgr.ValuesRef().yaw;
            if (turn) {
                flow_.PushFlow5AndClassify(flow, colour, cur.clone(), flow_image_, yaw);
                if (!flow_image_.empty())
                    cv::resize(flow_image_, flow_image_, cv::Size(kFlowSide, kFlowSide), 0, 0, cv::INTER_LINEAR);
            } else {
                flow_.PushFlow5AndClassifyPrepare(flow, colour, cur.clone(), flow_image_, yaw, flow_scale_);
                // Blacks out everything outside rows and columns flow_border_ to kFlowSide -
                // flow_border_. With border 16 and side 64, only rows and columns 16 to 48 (33 of
                // them) keep their flow.
                for (int r = 0; r < flow_image_.rows; ++r) {
                    cv::Vec3b* row = flow_image_.ptr<cv::Vec3b>(r);
                    for (int c = 0; c < flow_image_.cols; ++c) {
                        if (r <= flow_border_ - 1 || c <= flow_border_ - 1 || r > kFlowSide - flow_border_ ||
                            c > kFlowSide - flow_border_) {
                            row[c] = cv::Vec3b(0, 0, 0);
                        }
                    }
                }
            }
        }
    }
    // Region for the next frame.
    flow_rect_ = FlowRegion(mgr.GetFaceRect(), frame.size(), turn);
    if (RegionInside(flow_rect_, gray.size(), false))
        cv::resize(gray(flow_rect_), prev_gray_, side, 0, 0, cv::INTER_LINEAR);
    // The kept crop is mirrored so that it matches the mirrored current crop on the next call.
    if (turn && mirror && !prev_gray_.empty()) cv::flip(prev_gray_, prev_gray_, 1);
}

int ActionDetector::IsPrepared(CoreDataMgr& mgr, double& t) {
    int r = prepare_.IsFacePrepared(mgr, t);
    // A rule pass of 1 becomes 5 when stable is set and the flow check returns 0. That happens
    // only when the flow label is 1 but has not yet lasted motion_duration_.
    if (r == 1 && mgr.GetConfig().stable && IsFlowMotionRealPreapare() == 0) r = 5;
    return r;
}

int ActionDetector::IsLightPass(CoreDataMgr& mgr, double& t) {
    int r = light_.IsLightFacePrepared(mgr, t);
    if (r == 1 && mgr.GetConfig().light_flow_check && IsFlowMotionRealPreapare() == 0) r = 5;
    return r;
}

// Returns 1 when label 1 has held from the first to the latest recorded flow time for at least
// motion_duration_. It returns 0 while that span is shorter, and -1 otherwise. Label 1 at 10.0,
// 10.3 and 10.6 gives 0 and then 1 (0.6 >= 0.55). Any other label, including the 0 used for an
// empty flow_image_, clears the run.
int ActionDetector::IsFlowMotionRealPreapare() {
    int label = 0;
    if (!flow_image_.empty()) {
        prepare_flow_net_.Processing(flow_image_.clone(), MARLIN_COLOR_BGR);
        label = prepare_flow_net_.GetLabel();
        prepare_flow_score_ = prepare_flow_net_.GetScore();
    }
    if (label == 1) {
        if (flow_times_.empty()) return -1; // no frame time to record
        motion_times_.push_back(flow_times_.back());
        return motion_times_.back() - motion_times_.front() >= motion_duration_ ? 1 : 0;
    }
    motion_times_.clear();
    return -1;
}

// With no flow image it reuses the last flow_score_, which is -1 after Reset, so it returns 0 for
// any threshold of -1 or more.
int ActionDetector::IsFlowMotionReal(float threshold) {
    if (!flow_image_.empty()) {
        flow_net_.Processing(flow_image_.clone(), MARLIN_COLOR_BGR);
        flow_score_ = flow_net_.GetScore();
    }
    return flow_score_ > threshold ? 1 : 0;
}

// Rule results other than 1 pass through unchanged. In strict mode, a stage_name_ equal to the
// given stage (or "light" under light_strict_action) confirms without flow. Otherwise the flow
// score must exceed flow_thres.
int ActionDetector::YawPredicate(CoreDataMgr& mgr, int rule, const char* stage) {
    if (rule != 1) return rule;
    const LivenessConfig& cfg = mgr.GetConfig();
    if (cfg.strict_action && stage_name_ == stage) return 1;
    if (cfg.light_strict_action && stage_name_ == "light") return 1;
    return IsFlowMotionReal(cfg.flow_thres);
}

int ActionDetector::IsYawLeft(CoreDataMgr& mgr) {
    return YawPredicate(mgr, head_motion_.IsHeadYawLeft(mgr), "left");
}

int ActionDetector::IsYawRight(CoreDataMgr& mgr) {
    return YawPredicate(mgr, head_motion_.IsHeadYawRight(mgr), "right");
}

int ActionDetector::IsRiseUp(CoreDataMgr& mgr) {
    return head_motion_.IsHeadRiseUp(mgr) != 0 && CheckPitchUpFlow() ? 1 : 0;
}

int ActionDetector::IsYieldDown(CoreDataMgr& mgr) {
    return head_motion_.IsHeadYieldDown(mgr) != 0 && CheckPitchDownFlow() ? 1 : 0;
}

// Restores the flow constants and clears the detectors and flow_times_, so the next FlowStep
// starts over with Init. flow_image_, prev_gray_ and motion_times_ are left as they are; Release
// clears them.
void ActionDetector::Reset() {
    flow_.Reset();
    flow_times_.clear();
    eye_blink_.Reset();
    mouth_open_.Reset();
    head_motion_.Reset();
    prepare_.Reset();
    talk_.Reset();
    light_.Reset();
    face_zoom_.Reset();
    flow_scale_ = 32;
    flow_border_ = 16;
    motion_duration_ = 0.55;
    flow_score_ = -1.0f;
    prepare_flow_score_ = -1.0f;
    stage_name_.clear();
}

void ActionDetector::Release() {
    Reset();
    flow_image_.release();
    prev_gray_.release();
    motion_times_.clear();
}

} // namespace qmActLiveness
