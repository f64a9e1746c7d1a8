/*
 * Holds the per-frame state of one liveness attempt and keeps the images it yields. pushData is
 * the entry point. It stores the frame, a gray copy and the face crop, fills eye and mouth
 * openings from two networks, and moves cur_frame_ into prev_frame_. When update is set it also
 * scores the frame to keep a best image, per-stage samples, a sliding window of past frames and
 * four frame-difference images. View packs the current values for the rule detectors, and the
 * coherence checks compare face features with that of the best image. After Reset, the first
 * updating pushData seeds best_, samples_ and the difference buffers.
 */
#include "liveness/CoreDataMgr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include <opencv2/imgproc.hpp>

namespace qmActLiveness {

namespace {

// Bit in ops and attack_op that enables the face feature network.
constexpr int kFaceBit = 64;
// Side of every difference image and of the black entries.
constexpr int kDiffSide = 128;
// Length of the zero feature that FaceFeature returns when face_net_on_ is false.
constexpr int kFeatureStandIn = 128;

void PrintException(const std::string& head, const std::exception& e) {
    std::string text = head + "\n" + e.what() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// A slot counts as filled once it has a stage name. InitImageSample clears the name on its blank
// copies.
bool Filled(const ImageFrameData& slot) {
    return !slot.stage_name.empty();
}

int Area(const cv::Rect& r) {
    return r.width * r.height;
}

// Rows [r0, r1) and columns [c0, c1) of an image of size, clipped; empty when nothing is left.
cv::Rect ClippedRange(int r0, int r1, int c0, int c1, const cv::Size& size) {
    // Example: rows -5 to 40 and columns 10 to 300 on a 200x100 image give Rect(10,0,190,40).
    r0 = std::max(r0, 0);
    c0 = std::max(c0, 0);
    r1 = std::min(r1, size.height);
    c1 = std::min(c1, size.width);
    if (r1 <= r0 || c1 <= c0) return cv::Rect();
    return cv::Rect(c0, r0, c1 - c0, r1 - r0);
}

// True for an empty vector too, since all_of holds on an empty range.
bool AllZero(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

// Dot product of two features of one length, neither all zero; false when they cannot be compared.
bool Similarity(const std::vector<float>& a, const std::vector<float>& b, float& out) {
    // A plain dot product with no normalising, so the scale of the result follows the features.
    // out is left unchanged when false is returned.
    if (a.empty() || a.size() != b.size() || AllZero(a) || AllZero(b)) return false;
    float s = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    out = s;
    return true;
}

} // namespace

CoreDataMgr::CoreDataMgr() = default;

// face_net_on_ is cleared first, so loading again without bit 64 switches the face network off.
// Always returns 0.
int CoreDataMgr::LoadModelFromMem(const ModelMap& models, int ops) {
    // Both are read as two-class scores, like the flow models.
    LoadModelEntry(eye_, models, "eye", "err >0", "../src/CoreDataMgr", 39, 2);
    LoadModelEntry(mouth_, models, "mouth", "err >0", "../src/CoreDataMgr", 45, 2);
    face_net_on_ = false;
    if ((ops & kFaceBit) != 0) {
        LoadModelEntry(feature_, models, "face", "err >0", "../src/CoreDataMgr", 52);
        face_net_on_ = true;
    }
    return 0;
}

// Can switch the face network off but never on.
void CoreDataMgr::SetConfig(const LivenessConfig& config) {
    config_ = config;
    if ((config_.attack_op & kFaceBit) == 0) face_net_on_ = false;
}

// Milliseconds become seconds, so 1500 gives 1.5. A value of -1 takes the tick clock instead.
// frame_ shares pixels with the caller's Mat, while the face crop is cloned from the part inside
// the frame and released when nothing of the face is inside.
void CoreDataMgr::TakeFrame(const cv::Mat& frame, const cv::Rect& face, const std::vector<float>& landmarks,
                            const FrameResult& values, double time_stamp) {
    time_ = time_stamp != -1.0 ? time_stamp / 1000.0 : static_cast<double>(cv::getTickCount()) / cv::getTickFrequency();
    frame_result_ = values;
    frame_ = frame;
    cv::cvtColor(frame_, frame_gray_, cv::COLOR_BGR2GRAY);
    frame_rows_ = frame_gray_.rows;
    frame_cols_ = frame_gray_.cols;
    face_rect_ = face;
    landmarks_ = landmarks;
    const cv::Rect face_in = face & cv::Rect(0, 0, frame_cols_, frame_rows_);
    if (face_in.area() > 0) {
        face_ = frame_(face_in).clone();
        cv::cvtColor(face_, face_gray_, cv::COLOR_BGR2GRAY);
    } else {
        face_.release();
        face_gray_.release();
    }
}

// Openings are -1 when occluded and -2 when pitch, yaw or roll are out of range. These values then
// enter ScoreFrame as ordinary numbers.
void CoreDataMgr::MeasureOpenings() {
    FrameResult& v = frame_result_;
    if (v.occlusion_score < config_.occ_thres) {
        if (std::fabs(v.pitch) < 30 && std::fabs(v.yaw) < 30 && std::fabs(v.roll) < 25) {
            std::vector<float> eyes = GetEyeOpening();
            v.eye_opening_1 = eyes[0];
            v.eye_opening_2 = eyes[1];
            v.mouth_opening = GetMouthOpening();
        } else {
            v.eye_opening_1 = v.eye_opening_2 = v.mouth_opening = -2.0f;
        }
    } else {
        v.eye_opening_1 = v.eye_opening_2 = v.mouth_opening = -1.0f;
    }
}

// cur_frame_ is moved to prev_frame_ only when it holds an image, and on the first frame
// prev_frame_ becomes a copy of cur_frame_. time_stamp keeps the caller's value truncated, not the
// seconds in time_.
void CoreDataMgr::RecordFrame(const cv::Rect& face, const std::vector<float>& landmarks, double time_stamp, int light_r,
                              int light_g, int light_b, float extra_value) {
    const FrameResult& v = frame_result_;
    if (!cur_frame_.image.empty()) prev_frame_ = cur_frame_;
    cur_frame_.image = frame_.clone();
    cur_frame_.time_stamp = static_cast<int64_t>(time_stamp);
    cur_frame_.pose = {v.pitch, v.yaw, v.roll};
    cur_frame_.landmarks = landmarks;
    cur_frame_.face_rect = face;
    cur_frame_.stage_name = stage_name_;
    cur_frame_.light_r = light_r;
    cur_frame_.light_g = light_g;
    cur_frame_.light_b = light_b;
    cur_frame_.extra_value = extra_value;
    if (prev_frame_.image.empty()) prev_frame_ = cur_frame_;
}

bool CoreDataMgr::pushData(const cv::Mat& frame, const cv::Rect& face, const std::vector<float>& landmarks,
                           const FrameResult& values, double time_stamp, int light_r, int light_g, int light_b,
                           float extra_value, bool update) {
    // The only case that returns false.
    if (frame.empty() || frame.type() != CV_8UC3) return false;

    // 1-4: time and frame, openings, records
    TakeFrame(frame, face, landmarks, values, time_stamp);
    MeasureOpenings();
    RecordFrame(face, landmarks, time_stamp, light_r, light_g, light_b, extra_value);
    const FrameResult& v = frame_result_;

    // 5-6: gates
    const Gates gates = ComputeGates();
    if (!update) return true;
    // The first updating frame only seeds the buffers.
    if (best_.empty()) {
        InitImageSample(gates.inside);
        InitDiffImgBuffer();
        return true;
    }
    // Frames with |pitch| of 25 or more are stored but never scored or sampled.
    if (std::fabs(v.pitch) >= 25) return true;

    // 7-8: scores, difference window
    const FrameScores s = ScoreFrame(v, config_, gates.inside);
    UpdateDiffImgBuffer();
    const bool inside = gates.inside > 0.5f;

    // 9: best image
    if (s.best > best_score_ && gates.size_ok && gates.angle_ok) {
        if (stage_name_ != "light") best_[0] = cur_frame_;
        best_score_ = s.best;
        best_clarity_ = v.clarity;
        prev_best_feature_ = best_feature_;
        best_feature_ = FaceFeature(face_);
        new_best_ = true;
        return true;
    }

    // 10: samples of the stage
    KeepStageSample(s, inside);
    return true;
}

// Slot 0 takes turns, slot 1 mouth, slot 2 eye, and slots 3 and 4 the largest and smallest
// facemove faces. A slot is replaced only when the stage score beats the best so far and the face
// is inside the margins.
void CoreDataMgr::KeepStageSample(const FrameScores& s, bool inside) {
    if (stage_name_ == "eye" || stage_name_ == "mouth") {
        const bool eye = stage_name_ == "eye";
        float& kept = eye ? eye_score_ : mouth_score_;
        const float score = eye ? s.eye : s.mouth;
        if (score > kept && inside) {
            samples_[eye ? 2 : 1] = cur_frame_;
            kept = score;
            UpdateFrameDiff();
            save_bigest_and_smallest_image();
        }
    } else if (stage_name_ == "left" || stage_name_ == "right" || stage_name_ == "headshake") {
        if (s.turn > turn_score_ && inside && s.turn_ok) {
            samples_[0] = cur_frame_;
            turn_score_ = s.turn;
            UpdateFrameDiff();
            save_bigest_and_smallest_image();
        }
    } else if (stage_name_ == "facemove") {
        if (inside && config_.face_move_output) {
            // Strict comparisons, so a tie keeps the earlier frame.
            if (Area(move_largest_rect_) < Area(face_rect_)) {
                samples_[3] = cur_frame_;
                move_largest_rect_ = face_rect_;
            }
            if (Area(face_rect_) < Area(move_smallest_rect_)) {
                samples_[4] = cur_frame_;
                move_smallest_rect_ = face_rect_;
            }
            UpdateFrameDiff();
            save_bigest_and_smallest_image();
        }
    } else if (stage_name_ == "prepare") {
        if (inside) {
            // With best_score_ 0.8 a frame needs more than 0.72. It must also come more than 1
            // unit of time_stamp after the last queued frame, and after Reset that means any
            // time_stamp above 0. Trimming happens before the push, so the queue can hold kSlots +
            // 1 frames.
            if (cur_frame_.time_stamp - last_queued_time_ > 1 && s.best > 0.9f * best_score_) {
                while (prepare_queue_.size() > static_cast<size_t>(kSlots)) prepare_queue_.pop_front();
                prepare_queue_.push_back(cur_frame_);
                last_queued_time_ = cur_frame_.time_stamp;
            }
            save_bigest_and_smallest_image();
        }
    }
}

// Edges are normalised by frame size. A face at x 32, width 320, in a 640-wide frame spans 0.05 to
// 0.55 and fails a left_margin of 0.1. size_ok uses the mean of width and height. The angle test
// compares the signed angles with each threshold plus 5.
CoreDataMgr::Gates CoreDataMgr::ComputeGates() const {
    Gates g;
    const cv::Rect& f = face_rect_;
    const float cols = static_cast<float>(frame_cols_), rows = static_cast<float>(frame_rows_);
    const float left = f.x / cols, right = (f.x + f.width) / cols;
    const float top = f.y / rows, bottom = (f.y + f.height) / rows;
    const bool inside = !(left < config_.left_margin || top < config_.top_margin || right > 1 - config_.right_margin ||
                          bottom > 1 - config_.bottom_margin);
    g.inside = inside ? 1.0f : 0.0f;
    const float m = (f.width + f.height) * 0.5f;
    g.size_ok = config_.min_face <= m && m <= config_.max_face;
    const FrameResult& v = frame_result_;
    g.angle_ok =
        v.pitch <= config_.pitch_thres + 5 && v.yaw <= config_.yaw_thres + 5 && v.roll <= config_.roll_thres + 5;
    return g;
}

// A and B are 1 for a frontal face and 0 at yaw ±40 or pitch ±30. The best weights total 10.
// Frontal with E 0.9, M 0.1, clarity 0.8, occlusion 0.1 and inside gives
// (1+2+0.9+0.9+1.6+1.8+1)/10 = 0.92. The eye score rises as the eyes close. The turn score at yaw
// 30 has 2(1-A) = 1.125.
FrameScores CoreDataMgr::ScoreFrame(const FrameResult& v, const LivenessConfig& config, float inside) {
    FrameScores s;
    const float A = 1 - (v.yaw / 40) * (v.yaw / 40);
    const float B = 1 - (v.pitch / 30) * (v.pitch / 30);
    const float E = (v.eye_opening_1 + v.eye_opening_2) / 2;
    const float o = v.occlusion_score, c = v.clarity, M = v.mouth_opening;
    s.best = (B + 2 * A + E + (1 - std::fabs(M)) + 2 * c + 2 * (1 - o) + inside) / 10;
    if (v.eye_opening_1 > 0 && v.eye_opening_1 < config.eye_open_thres && v.eye_opening_2 > 0 &&
        v.eye_opening_2 < config.eye_open_thres) {
        s.eye = (2 * (1 - std::fabs(E)) + A + B + c + (1 - o) + inside) / 7;
    }
    if (M > config.mouth_close_thres) s.mouth = (2 * M + A + B + c + (1 - o) + inside) / 7;
    if (std::fabs(v.yaw) > config.headyaw_max_thres) {
        s.turn = (2 * (1 - A) + B + c + (1 - o)) / 5;
        s.turn_ok = std::fabs(v.yaw) < 50;
    }
    return s;
}

// The zero feature is refused by Similarity, so coherence checks pass while the network is off. An
// empty face gives an empty vector.
std::vector<float> CoreDataMgr::FaceFeature(const cv::Mat& face) {
    if (!face_net_on_) return std::vector<float>(kFeatureStandIn, 0.0f);
    if (face.empty()) return {};
    return feature_.Processing(face, MARLIN_COLOR_BGR);
}

// Crops the upper half of the face, resizes it to 128x64 and scores the 56x56 patch at (4,4). It
// then scores the same patch of the mirrored image, which covers the other side. A face with no
// width or height gives {1,1}, and an empty crop gives {-2,-2}.
std::vector<float> CoreDataMgr::GetEyeOpening() {
    const cv::Rect& f = face_rect_;
    if (f.width <= 0 || f.height <= 0) return {1.0f, 1.0f};
    const cv::Rect region = ClippedRange(f.y, f.y + f.height / 2 + 1, f.x, f.x + f.width + 1, frame_.size());
    if (region.area() <= 0) return {-2.0f, -2.0f};
    cv::Mat resized, mirrored;
    cv::resize(frame_(region), resized, cv::Size(128, 64), 0, 0, cv::INTER_LINEAR);
    cv::flip(resized, mirrored, 1);
    const cv::Rect eye(4, 4, 56, 56);
    eye_.Processing(resized(eye).clone(), MARLIN_COLOR_BGR);
    const float first = eye_.GetScore();
    eye_.Processing(mirrored(eye).clone(), MARLIN_COLOR_BGR);
    return {first, eye_.GetScore()};
}

// Lower half of the face at 64x32. A crop that clips to nothing gives -2.
float CoreDataMgr::GetMouthOpening() {
    const cv::Rect& f = face_rect_;
    const cv::Rect region = ClippedRange(f.y + f.height / 2, f.y + f.height + 1, f.x, f.x + f.width + 1,
                                         cv::Size(frame_cols_, frame_rows_));
    if (region.area() <= 0) return -2.0f;
    cv::Mat resized;
    cv::resize(frame_(region), resized, cv::Size(64, 32), 0, 0, cv::INTER_LINEAR);
    mouth_.Processing(resized, MARLIN_COLOR_BGR);
    return mouth_.GetScore();
}

// Runs only while best_ is empty. Each of the kSlots samples starts as an unnamed copy of the
// current frame, and every size tracker starts at the current face rect.
int CoreDataMgr::InitImageSample(float inside) {
    if (!best_.empty()) return 0;
    best_ = {cur_frame_};
    ImageFrameData blank = cur_frame_;
    blank.stage_name.clear();
    samples_.assign(kSlots, blank);
    move_largest_rect_ = move_smallest_rect_ = largest_rect_ = smallest_rect_ = cur_frame_.face_rect;
    largest_frame_ = smallest_frame_ = cur_frame_;
    best_score_ = ScoreFrame(frame_result_, config_, inside).best;
    best_clarity_ = frame_result_.clarity;
    best_feature_ = FaceFeature(face_);
    prev_best_feature_ = best_feature_;
    return 0;
}

// Tracks the largest and smallest faces across every stage that calls it, and only when
// face_move_output is set.
void CoreDataMgr::save_bigest_and_smallest_image() {
    if (!config_.face_move_output) return;
    if (Area(largest_rect_) < Area(face_rect_)) {
        largest_rect_ = face_rect_;
        largest_frame_ = cur_frame_;
    }
    if (Area(face_rect_) < Area(smallest_rect_)) {
        smallest_rect_ = face_rect_;
        smallest_frame_ = cur_frame_;
    }
}

// Outputs the best image first, then slots 0 to 2, where an unfilled slot takes the front of
// prepare_queue_ and rotates it to the back. Slots 3 and 4 follow only with face_move_output,
// falling back to the largest and smallest frames. The closing loop finishes a full rotation, so
// queue [a,b,c] with two empty slots yields a and b and ends as [a,b,c].
std::vector<ImageFrameData> CoreDataMgr::GetImageSample() {
    std::vector<ImageFrameData> out;
    if (best_.empty()) return out;
    try {
        out.push_back(best_[0]);
        size_t used = 0;
        for (int i = 0; i < kSlots && i < static_cast<int>(samples_.size()); ++i) {
            const ImageFrameData& slot = samples_[static_cast<size_t>(i)];
            if (i >= 3) {
                if (!config_.face_move_output) continue;
                out.push_back(Filled(slot) ? slot : (i == 3 ? largest_frame_ : smallest_frame_));
                continue;
            }
            if (!Filled(slot) && used < prepare_queue_.size()) {
                out.push_back(prepare_queue_.front());
                prepare_queue_.push_back(prepare_queue_.front());
                prepare_queue_.pop_front();
                ++used;
            } else {
                out.push_back(slot);
            }
        }
        for (; used < prepare_queue_.size(); ++used) {
            prepare_queue_.push_back(prepare_queue_.front());
            prepare_queue_.pop_front();
        }
    } catch (const std::exception& e) {
        PrintException("\nException: fail in getting image samples: " + std::to_string(best_.size()) + " " +
                           std::to_string(samples_.size()),
                       e);
    }
    return out;
}

// Clearing best_ makes the next updating pushData reseed the samples, the size trackers and the
// difference buffers.
void CoreDataMgr::Reset() {
    stage_name_.clear();
    best_score_ = best_clarity_ = eye_score_ = mouth_score_ = turn_score_ = 0.0f;
    face_diff_ = best_face_diff_ = mouth_motion_score_ = -1.0f;
    motion_count_ = 0;
    prev_frame_.clear();
    cur_frame_.clear();
    prepare_queue_.clear();
    last_queued_time_ = -1;
    best_feature_.clear();
    prev_best_feature_.clear();
    best_.clear();
    samples_.clear();
    frame_diffs_.clear();
    diff_frames_.clear();
    // no face image outlives its attempt
    largest_frame_.clear();
    smallest_frame_.clear();
}

// ---- frame differences

int CoreDataMgr::DiffWindow() const {
    // Clamps diff_window to between 1 and kMaxDiffWindow, so 0 becomes 1.
    return std::min(std::max(config_.diff_window, 1), kMaxDiffWindow);
}

// Keeps the newest frames, oldest at the front. With a window of 3, [f1,f2,f3] plus f4 becomes
// [f2,f3,f4].
int CoreDataMgr::UpdateDiffImgBuffer() {
    const size_t n = static_cast<size_t>(DiffWindow());
    while (diff_frames_.size() >= n) diff_frames_.erase(diff_frames_.begin());
    diff_frames_.push_back(cur_frame_);
    return 0;
}

ImageFrameData CoreDataMgr::BlackEntry() const {
    ImageFrameData entry;
    entry.image = cv::Mat::zeros(kDiffSide, kDiffSide, CV_8UC3);
    return entry; // time -1, light values -1, extra value -1
}

// Fills the window with unnamed copies of the current frame and sets the four difference entries
// to black. Returns -1 when the window already holds frames and -2 on an exception.
int CoreDataMgr::InitDiffImgBuffer() {
    if (!diff_frames_.empty()) return -1;
    try {
        ImageFrameData copy = cur_frame_;
        copy.stage_name.clear();
        diff_frames_.assign(static_cast<size_t>(DiffWindow()), copy);
        frame_diffs_.clear();
        for (int i = 0; i < 4; ++i) frame_diffs_.push_back(BlackEntry());
    } catch (const std::exception& e) {
        PrintException("\nException: core fail in init diffImgBuffers. " + std::to_string(diff_frames_.size()) + " " +
                           std::to_string(frame_diffs_.size()),
                       e);
        return -2;
    }
    return 0;
}

// The entry of the current stage: "left" 0, "right" 1, "mouth" 2, "eye" 3; with for_update,
// "headshake" and "up" take 0 or 1 when not filled by their own stage (-2: none left).
int CoreDataMgr::DiffEntry(bool for_update) const {
    if (stage_name_ == "left") return 0;
    if (stage_name_ == "right") return 1;
    if (stage_name_ == "mouth") return 2;
    if (stage_name_ == "eye") return 3;
    if (for_update && (stage_name_ == "headshake" || stage_name_ == "up")) {
        if (frame_diffs_[0].stage_name != "left") return 0;
        if (frame_diffs_[1].stage_name != "right") return 1;
        return -2;
    }
    return -1;
}

// Returns -2 or -3 after reinitialising, -4 when the oldest frame has the same time_stamp, and -5
// when CalcFrameDiff returned something other than 128x128 (mismatched inputs). It returns -1 for
// a stage with no entry and 0 when written or when no turn entry is free.
int CoreDataMgr::UpdateFrameDiff() {
    if (frame_diffs_.size() != 4) {
        InitDiffImgBuffer();
        return -2;
    }
    if (diff_frames_.empty()) {
        InitDiffImgBuffer();
        return -3;
    }
    const ImageFrameData& oldest = diff_frames_.front();
    if (oldest.time_stamp == cur_frame_.time_stamp) return -4;
    cv::Mat d = CalcFrameDiff(oldest.image, cur_frame_.image);
    if (d.rows != kDiffSide || d.cols != kDiffSide) return -5;
    const int entry = DiffEntry(true);
    if (entry == -2) return 0;
    if (entry < 0) return -1;
    frame_diffs_[static_cast<size_t>(entry)].image = d;
    frame_diffs_[static_cast<size_t>(entry)].stage_name = stage_name_;
    return 0;
}

// The per-byte difference wraps modulo 256, so 10 - 20 gives 246. Inputs of mismatched size or
// type give a zero image of a's size that is not resized. Reading row by row also handles Mats
// that are not continuous.
cv::Mat CoreDataMgr::CalcFrameDiff(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat result = cv::Mat::zeros(a.rows, a.cols, CV_8UC3);
    try {
        if (a.rows == b.rows && a.cols == b.cols && a.channels() == b.channels() && a.type() == CV_8UC3 &&
            b.type() == CV_8UC3) {
            const int row_bytes = a.cols * 3;
            for (int r = 0; r < a.rows; ++r) {
                const uint8_t* pa = a.ptr<uint8_t>(r);
                const uint8_t* pb = b.ptr<uint8_t>(r);
                uint8_t* pr = result.ptr<uint8_t>(r);
                for (int i = 0; i < row_bytes; ++i) pr[i] = static_cast<uint8_t>(pa[i] - pb[i]);
            }
            cv::Mat small;
            cv::resize(result, small, cv::Size(kDiffSide, kDiffSide), 0, 0, cv::INTER_LINEAR);
            result = small;
        }
    } catch (const std::exception& e) {
        PrintException("\nException: core fail in calculating diff. " + std::to_string(a.rows) + " " +
                           std::to_string(a.cols) + " " + std::to_string(b.rows) + " " + std::to_string(b.cols),
                       e);
    }
    return result;
}

std::vector<ImageFrameData> CoreDataMgr::GetFrameDiff() {
    try {
        if (frame_diffs_.size() == 4 && !diff_frames_.empty()) {
            // Without for_update, "headshake" and "up" get no entry, so they are never written
            // here.
            const int entry = DiffEntry(false);
            if (entry >= 0) {
                ImageFrameData& e = frame_diffs_[static_cast<size_t>(entry)];
                const ImageFrameData& oldest = diff_frames_.front();
                // Writes only an entry that the current stage has not written yet.
                if (e.stage_name != stage_name_ && oldest.time_stamp != cur_frame_.time_stamp &&
                    !oldest.image.empty() && !cur_frame_.image.empty()) {
                    cv::Mat d = CalcFrameDiff(oldest.image, cur_frame_.image);
                    if (d.rows == kDiffSide && d.cols == kDiffSide) {
                        e.image = d;
                        e.stage_name = stage_name_;
                    }
                }
            }
        } else {
            InitDiffImgBuffer();
        }
    } catch (const std::exception& e) {
        PrintException("\nException: core fail in getting frame diff in stage " + stage_name_ + ": " +
                           std::to_string(frame_diffs_.size()),
                       e);
    }
    return frame_diffs_;
}

std::vector<ImageFrameData> CoreDataMgr::GetDiffImgs() {
    if (diff_frames_.empty()) InitDiffImgBuffer();
    return diff_frames_;
}

// ---- face coherence

bool CoreDataMgr::CheckFaceCoherence(float t) {
    // Returns true (coherent) when there is no best feature or the face is too turned, blurred or
    // occluded to compare.
    const FrameResult& v = frame_result_;
    if (best_feature_.empty() || std::fabs(v.yaw) >= 45 || std::fabs(v.pitch) >= 25 ||
        v.clarity <= config_.clarity_thres || v.occlusion_score >= config_.occ_thres) {
        return true;
    }
    return CheckFaceCoherenceForce(t);
}

// Also true when the features cannot be compared. With t 0.5, a similarity of 0.42 gives false.
// face_diff_ changes only when a comparison is made.
bool CoreDataMgr::CheckFaceCoherenceForce(float t) {
    if (best_feature_.empty()) return true;
    float s = 0.0f;
    if (!Similarity(FaceFeature(face_), best_feature_, s)) return true;
    face_diff_ = s;
    return face_diff_ > t;
}

// Compares the new best feature with the one it replaced, which pushData saves in
// prev_best_feature_.
bool CoreDataMgr::CheckBestFaceCoherence(float t) {
    const FrameResult& v = frame_result_;
    if (best_feature_.size() != prev_best_feature_.size() || std::fabs(v.yaw) >= 45 || std::fabs(v.pitch) >= 25 ||
        v.clarity <= config_.clarity_thres || v.occlusion_score >= config_.occ_thres) {
        return true;
    }
    float s = 0.0f;
    if (!Similarity(prev_best_feature_, best_feature_, s)) return true;
    best_face_diff_ = s;
    return best_face_diff_ > t;
}

// Runs the feature network even when face_net_on_ is false. Any empty, non-8UC3 or outside crop
// gives 0.
float CoreDataMgr::GetFaceSimilarity(const cv::Mat& a, const cv::Mat& b, const cv::Rect& ra, const cv::Rect& rb) {
    if (a.empty() || b.empty() || a.type() != CV_8UC3 || b.type() != CV_8UC3) return 0.0f;
    const cv::Rect ca = ra & cv::Rect(0, 0, a.cols, a.rows);
    const cv::Rect cb = rb & cv::Rect(0, 0, b.cols, b.rows);
    if (ca.area() <= 0 || cb.area() <= 0) return 0.0f;
    const std::vector<float> fa = feature_.Processing(a(ca).clone(), MARLIN_COLOR_BGR);
    const std::vector<float> fb = feature_.Processing(b(cb).clone(), MARLIN_COLOR_BGR);
    float s = 0.0f;
    return Similarity(fa, fb, s) ? s : 0.0f;
}

// ---- mouth motion

float CoreDataMgr::GetMouthMotionConfidence() {
    cv::Mat crop = mouth_motion_.PreProcessing(frame_, face_rect_);
    mouth_motion_.Processing(crop, MARLIN_COLOR_BGR);
    mouth_motion_score_ = mouth_motion_.GetScore();
    return mouth_motion_score_;
}

// Counts frames with a low mouth motion score and small signed angles. Only Reset sets the count
// back to 0. With mouth_motion_times 3, the fourth such frame returns false.
bool CoreDataMgr::checkMouthMotion() {
    GetMouthMotionConfidence();
    const FrameResult& v = frame_result_;
    if (mouth_motion_score_ < config_.mouth_motion_thres && v.yaw < 35 && v.pitch < 25 && v.roll < 25) ++motion_count_;
    return motion_count_ <= config_.mouth_motion_times;
}

FrameView CoreDataMgr::View() const {
    FrameView view;
    view.time = time_;
    view.values = frame_result_;
    view.face = face_rect_;
    view.image_size = cv::Size(frame_cols_, frame_rows_);
    view.best_clarity = best_clarity_;
    // The view points at this manager's config_, so it must not outlive the manager, and it sees
    // later SetConfig changes.
    view.config = &config_;
    view.landmarks = landmarks_;
    view.stage_name = stage_name_;
    return view;
}

} // namespace qmActLiveness
