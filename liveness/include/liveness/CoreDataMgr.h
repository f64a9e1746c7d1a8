// Per-frame data manager of the liveness engine: the current frame and its face values, eye and
// mouth openings, the best image and the action samples, frame differences and face coherence.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "liveness/LivenessConfig.h"
#include "liveness/LivenessTypes.h"
#include "liveness/ModelArchiver.h"
#include "liveness/NetWrappers.h"

namespace qmActLiveness {

// What the action detector reads of the current frame.
struct FrameView {
    double time = 0.0;  // seconds
    FrameResult values; // openings as measured by the manager
    cv::Rect face;
    cv::Size image_size; // (cols, rows) of the frame
    float best_clarity = 0.0f;
    const LivenessConfig* config = nullptr;
    std::vector<float> landmarks;
    std::string stage_name;
};

// Scores of one frame as a candidate for the best image and the action samples.
struct FrameScores {
    float best = 0.0f, eye = 0.0f, mouth = 0.0f, turn = 0.0f;
    bool turn_ok = false; // a turn score was computed and |yaw| < 50
};

class CoreDataMgr {
public:
    static constexpr int kSlots = 5; // 0 turn, 1 mouth, 2 eye, 3 largest, 4 smallest face-move face
    static constexpr int kMaxDiffWindow = 16;

    CoreDataMgr();
    CoreDataMgr(const CoreDataMgr&) = delete;
    CoreDataMgr& operator=(const CoreDataMgr&) = delete;

    // Loads "eye", "mouth" and, with bit 64 of ops, "face"; a missing or refused model raises
    // cv::Exception -215 "err >0".
    int LoadModelFromMem(const ModelMap& models, int ops);
    // Bit 64 cleared in attack_op switches the face-feature network off (never on).
    void SetConfig(const LivenessConfig& config);
    LivenessConfig& GetConfig() { return config_; }
    const LivenessConfig& GetConfig() const { return config_; }

    // One frame: false (nothing stored or updated) for an empty frame or one that is not 8-bit
    // 3-channel BGR. time_stamp in milliseconds, -1.0 for the manager's own clock (the records then
    // keep -1, so UpdateFrameDiff answers -4 and the difference entries stay black).
    bool pushData(const cv::Mat& frame, const cv::Rect& face, const std::vector<float>& landmarks,
                  const FrameResult& values, double time_stamp, int light_r, int light_g, int light_b,
                  float extra_value, bool update);

    // Openings of the current frame: -2 for a region with no pixel inside the frame.
    std::vector<float> GetEyeOpening();
    float GetMouthOpening();

    int InitImageSample(float inside);
    void save_bigest_and_smallest_image();
    std::vector<ImageFrameData> GetImageSample();
    void Reset();

    // Frame differences and face coherence.
    int UpdateDiffImgBuffer();
    int InitDiffImgBuffer();
    int UpdateFrameDiff();
    static cv::Mat CalcFrameDiff(const cv::Mat& a, const cv::Mat& b);
    std::vector<ImageFrameData> GetFrameDiff();
    std::vector<ImageFrameData> GetDiffImgs();
    bool CheckFaceCoherence(float t);
    bool CheckBestFaceCoherence(float t);
    bool CheckFaceCoherenceForce(float t);
    // Cosine similarity of the faces ra in a and rb in b; 0 when either has no pixel or no feature.
    float GetFaceSimilarity(const cv::Mat& a, const cv::Mat& b, const cv::Rect& ra, const cv::Rect& rb);

    // Scores of values under config; inside is 1 or 0.
    static FrameScores ScoreFrame(const FrameResult& v, const LivenessConfig& config, float inside);

    // Mouth motion (nothing in the engine calls these).
    float GetMouthMotionConfidence();
    bool checkMouthMotion();

    // Accessors.
    cv::Rect GetFaceRect() const { return face_rect_; }
    std::vector<float> GetFaceKeypts() const { return landmarks_; }
    cv::Mat GetFrame() const { return frame_.clone(); }
    cv::Mat GetFrameGray() const { return frame_gray_.clone(); }
    cv::Mat GetFace() const { return face_.clone(); }
    cv::Mat GetFaceGray() const { return face_gray_.clone(); }
    cv::Size GetImageShape() const { return cv::Size(frame_cols_, frame_rows_); }
    FrameResult GetFrameResult() const { return frame_result_; }
    double GetTimeStamp() const { return time_; }
    float GetBestScore() const { return best_score_; }
    float GetBestClarity() const { return best_clarity_; }
    float GetFaceDiff() const { return face_diff_; }
    float GetBestFaceDiff() const { return best_face_diff_; }
    float GetMouthMotionScore() const { return mouth_motion_score_; }
    std::string GetMarlinVersion() { return mouth_.GetVersion(); }

    // Read-only access without copies, for the action detector.
    FrameView View() const;
    const cv::Mat& FrameRef() const { return frame_; }
    const cv::Mat& FrameGrayRef() const { return frame_gray_; }
    const FrameResult& ValuesRef() const { return frame_result_; }

    // Stage name (set by the stage decision).
    const std::string& stage_name() const { return stage_name_; }
    void set_stage_name(const std::string& name) { stage_name_ = name; }
    bool new_best() const { return new_best_; }
    void clear_new_best() { new_best_ = false; }
    bool face_net_on() const { return face_net_on_; }
    int motion_count() const { return motion_count_; }

private:
    struct Gates {
        float inside = 0.0f;
        bool size_ok = false;
        bool angle_ok = false;
    };
    Gates ComputeGates() const;
    // Steps of pushData: the frame and its face crop, eye and mouth openings, the frame record, the stage's samples.
    void TakeFrame(const cv::Mat& frame, const cv::Rect& face, const std::vector<float>& landmarks,
                   const FrameResult& values, double time_stamp);
    void MeasureOpenings();
    void RecordFrame(const cv::Rect& face, const std::vector<float>& landmarks, double time_stamp, int light_r,
                     int light_g, int light_b, float extra_value);
    void KeepStageSample(const FrameScores& s, bool inside);
    std::vector<float> FaceFeature(const cv::Mat& face);
    int DiffWindow() const;
    int DiffEntry(bool for_update) const;
    ImageFrameData BlackEntry() const;

    int motion_count_ = 0;
    bool new_best_ = false;
    bool face_net_on_ = false; // on once "face" has loaded
    std::string stage_name_;
    ImageFrameData prev_frame_;
    ImageFrameData cur_frame_;
    std::deque<ImageFrameData> prepare_queue_;
    int64_t last_queued_time_ = -1;
    FrameResult frame_result_;
    double time_ = 0.0;
    cv::Mat frame_;
    cv::Mat frame_gray_;
    cv::Mat face_;
    cv::Mat face_gray_;
    int32_t frame_rows_ = 0, frame_cols_ = 0;
    std::vector<float> best_feature_;
    LivenessConfig config_;
    std::vector<float> prev_best_feature_;
    float face_diff_ = -1.0f;
    float best_face_diff_ = -1.0f;
    cv::Rect face_rect_;
    cv::Rect move_largest_rect_, move_smallest_rect_;
    cv::Rect largest_rect_, smallest_rect_;
    ImageFrameData largest_frame_, smallest_frame_;
    std::vector<float> landmarks_;
    std::vector<ImageFrameData> best_;
    std::vector<ImageFrameData> samples_;
    float best_score_ = 0.0f, best_clarity_ = 0.0f;
    float eye_score_ = 0.0f, mouth_score_ = 0.0f, turn_score_ = 0.0f;
    MouthDetector mouth_;
    EyeCloseDetector eye_;
    FaceFeatureExtractor feature_;
    MouthMotionDetector mouth_motion_;
    float mouth_motion_score_ = -1.0f;
    std::vector<ImageFrameData> frame_diffs_;
    std::vector<ImageFrameData> diff_frames_;
};

} // namespace qmActLiveness
