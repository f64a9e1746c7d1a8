// The rule detectors of the action detector: head motion, face zoom, blink, mouth open, talk,
// prepare and light. Each reads the current frame through a FrameView; the CoreDataMgr forms
// read the manager's view.
#pragma once

#include <cstddef>
#include <vector>

#include "liveness/CoreDataMgr.h"
#include "liveness/LivenessConfig.h"

namespace qmActLiveness {

// Keeps times_, pitches_ and yaws_ as its history, and the yaw, shake, nod, rise and down queries
// read that history together with the frame passed in. Each CoreDataMgr overload builds a
// FrameView by value through m.View() and forwards to the FrameView form, so both forms give the
// same answer for the same frame.
class HeadMotionDetector {
public:
    static constexpr std::size_t kMaxSamples = 1200;

    void Update(const FrameView& f);
    void Update(CoreDataMgr& m) { Update(m.View()); }
    void Reset();
    int IsHeadYawLeft(const FrameView& f) const;
    int IsHeadYawLeft(CoreDataMgr& m) const { return IsHeadYawLeft(m.View()); }
    int IsHeadYawRight(const FrameView& f) const;
    int IsHeadYawRight(CoreDataMgr& m) const { return IsHeadYawRight(m.View()); }
    int IsHeadShake(const FrameView& f) const;
    int IsHeadShake(CoreDataMgr& m) const { return IsHeadShake(m.View()); }
    int IsHeadNod(const FrameView& f) const;
    int IsHeadNod(CoreDataMgr& m) const { return IsHeadNod(m.View()); }
    int IsHeadRiseUp(const FrameView& f) const;
    int IsHeadRiseUp(CoreDataMgr& m) const { return IsHeadRiseUp(m.View()); }
    int IsHeadYieldDown(const FrameView& f) const;
    int IsHeadYieldDown(CoreDataMgr& m) const { return IsHeadYieldDown(m.View()); }
    // Counts only the entries of times_, so it reports how many timed samples are held.
    std::size_t size() const { return times_.size(); }

private:
    int Gates(const FrameView& f, std::size_t samples) const;

    // Length of the time span the detector considers, in the units of times_.
    float window_ = 10.0f;
    std::vector<double> times_;
    std::vector<float> pitches_;
    std::vector<float> yaws_;
};

// Keeps a timed history of face sizes, plus the evaluated_ vector. IsFaceMoved is not const,
// unlike the queries of the other detectors, so a call may change the detector's stored state and
// cannot be made on a const detector.
class FaceZoomDetector {
public:
    void Update(const FrameView& f);
    void Update(CoreDataMgr& m) { Update(m.View()); }
    void Reset();
    int IsFaceMoved(const FrameView& f);
    int IsFaceMoved(CoreDataMgr& m) { return IsFaceMoved(m.View()); }
    std::size_t size() const { return times_.size(); }

private:
    std::vector<double> times_;
    std::vector<float> face_sizes_;
    std::vector<float> evaluated_;
    float window_ = 5.0f;
};

// Stores two eye openings per timed sample. IsEyeBlinked2 takes the current frame. IsEyeBlinked
// takes no frame, so it has no CoreDataMgr form.
class EyeBlinkDetector {
public:
    void Update(const FrameView& f);
    void Update(CoreDataMgr& m) { Update(m.View()); }
    void Reset();
    int IsEyeBlinked2(const FrameView& f) const;
    int IsEyeBlinked2(CoreDataMgr& m) const { return IsEyeBlinked2(m.View()); }
    int IsEyeBlinked() const;
    std::size_t size() const { return times_.size(); }

private:
    std::vector<double> times_;
    std::vector<float> eye_openings_1_;
    std::vector<float> eye_openings_2_;
    float window_ = 5.0f;
};

// Keeps a timed history of mouth openings over a 5.0 window, read by IsMouthOpen with the current
// frame.
class MouthOpenDetector {
public:
    void Update(const FrameView& f);
    void Update(CoreDataMgr& m) { Update(m.View()); }
    void Reset();
    int IsMouthOpen(const FrameView& f) const;
    int IsMouthOpen(CoreDataMgr& m) const { return IsMouthOpen(m.View()); }
    std::size_t size() const { return times_.size(); }

private:
    std::vector<double> times_;
    std::vector<float> mouth_openings_;
    float window_ = 5.0f;
};

// Keeps keypoints_, mouth ratios and mouth scores next to times_. Two talk queries read this data:
// IsTalkingDL and IsTalking. Its 1.5 window is the shortest of the detectors here.
class TalkDetector {
public:
    void Update(const FrameView& f);
    void Update(CoreDataMgr& m) { Update(m.View()); }
    void Reset();
    int IsTalkingDL(const FrameView& f) const;
    int IsTalkingDL(CoreDataMgr& m) const { return IsTalkingDL(m.View()); }
    int IsTalking(const FrameView& f) const;
    int IsTalking(CoreDataMgr& m) const { return IsTalking(m.View()); }
    std::size_t size() const { return times_.size(); }

private:
    std::vector<float> keypoints_;
    std::vector<double> times_;
    std::vector<float> mouth_ratios_;
    std::vector<float> mouth_scores_;
    float window_ = 1.5f;
};

// The face box edges and values the prepare and light tests read.
struct FaceState {
    // Every value is zero until Set copies it from a frame.
    float pitch_ = 0, yaw_ = 0, roll_ = 0, brightness_ = 0;
    float face_width_ = 0;
    float face_left_ = 0, face_right_ = 0, face_top_ = 0, face_bottom_ = 0;
    void Set(const FrameView& f);
};

// Holds a FaceState and its own LivenessConfig beside a list of times. IsFacePrepared reports
// through its return value and through the t reference. The other checks take no frame and read
// the stored state.
class PrepareDetector {
public:
    void Update(const FrameView& f);
    void Update(CoreDataMgr& m) { Update(m.View()); }
    // Clears only times_, so s_ and config_ keep whatever the last Update left in them.
    void Reset() { times_.clear(); }
    int IsFacePrepared(const FrameView& f, double& t);
    int IsFacePrepared(CoreDataMgr& m, double& t) { return IsFacePrepared(m.View(), t); }
    int IsFaceCentered() const;
    int IsFaceSizeOK() const;
    int IsLightFaceSizeOK() const;
    bool IsFacefrontal() const;
    int IsFaceBrightnessOK() const;

private:
    std::vector<double> times_; // seconds; doubles keep 0.2 s at epoch times
    FaceState s_;
    // A separate copy from the manager's config. Changing one does not change the other.
    LivenessConfig config_;
};

// Same layout as PrepareDetector plus a prepared_ flag. The flag starts false, Reset is declared
// out of line, and prepared() exposes the flag.
class LightDetector {
public:
    void Update(const FrameView& f);
    void Update(CoreDataMgr& m) { Update(m.View()); }
    void Reset();
    int IsLightFacePrepared(const FrameView& f, double& t);
    int IsLightFacePrepared(CoreDataMgr& m, double& t) { return IsLightFacePrepared(m.View(), t); }
    int IsFaceCentered() const;
    int IsLightFaceSizeOK() const;
    int IsFaceBrightnessOK() const;
    bool IsPrepareFacefrontal() const;
    bool IsFacefrontal() const;
    bool prepared() const { return prepared_; }

private:
    std::vector<double> times_;
    // Starts false on construction. Callers read it through prepared().
    bool prepared_ = false;
    FaceState s_;
    LivenessConfig config_;
};

// Rules 7 to 13 of the prepare test (clarity, mask, sunglasses, occlusion, mouth, eyes): 1 when all pass.
int FaceValueRules(const FrameResult& v, const LivenessConfig& c);

} // namespace qmActLiveness
