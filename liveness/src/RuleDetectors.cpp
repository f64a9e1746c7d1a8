/*
 * Rule-based liveness tests that keep short histories of per-frame face values and decide whether
 * an action has happened: a head turn, shake, nod, zoom, blink, mouth opening or talking. Each
 * detector's Update appends one frame's values to vectors kept in step with its times_, trimmed by
 * age and count. Its Is... method checks gates on the latest FrameView and then scans that
 * history. Results are integer codes: 1 for a detected action, 0 for not yet, and other values
 * naming a failed gate, such as 2 for a face too small, 3 too large and 8 outside the margins.
 * PrepareDetector and LightDetector check only the newest frame's position, size, pose, brightness
 * and face values.
 */
#include "liveness/RuleDetectors.h"

#include <algorithm>
#include <cmath>

namespace qmActLiveness {

namespace {

// Face box edges as fractions of the image size.
struct Edges {
    float left, right, top, bottom;
};

Edges EdgesOf(const FrameView& f) {
    // For example, face x 100 and width 200 on a 640-wide image give left 0.156 and right 0.469.
    const float W = static_cast<float>(f.image_size.width), H = static_cast<float>(f.image_size.height);
    return {f.face.x / W, (f.face.x + f.face.width) / W, f.face.y / H, (f.face.y + f.face.height) / H};
}

// Margin gate: scale 0.5 for the head tests, 1 for the face-value tests.
bool OutsideMargins(const FrameView& f, float scale) {
    // For example, left_margin 0.1 with scale 0.5 rejects a face whose left edge lies below 0.05.
    const LivenessConfig& c = *f.config;
    const Edges e = EdgesOf(f);
    return e.left < scale * c.left_margin || e.top < scale * c.top_margin || e.right > 1 - scale * c.right_margin ||
           e.bottom > 1 - scale * c.bottom_margin;
}

// Removes the oldest entries while (at least two and older than window) or more than limit.
template <class... Lists>
void Trim(std::vector<double>& times, double window, std::size_t limit, Lists&... lists) {
    // The lists are erased in the same step as times, so every list must have the same length as
    // times to keep indices aligned. For example, with window 3, times 0, 1, 5 drop 0 and then 1,
    // leaving 5.
    while ((times.size() >= 2 && std::fabs(times.back() - times.front()) > window) || times.size() > limit) {
        times.erase(times.begin());
        (lists.erase(lists.begin()), ...);
    }
}

bool Blurred(const FrameView& f) {
    // A frame is treated as blurred when its clarity drops below a third of the best clarity seen.
    // The Update methods drop their whole history on such a frame.
    return f.values.clarity < f.best_clarity / 3;
}

// Gates of the blink, mouth and talk tests.
int FaceGates(const FrameView& f) {
    const LivenessConfig& c = *f.config;
    // Returns the first failing gate: 2 for a face narrower than min_face, 3 for wider than
    // max_face, 8 for outside the full margins; otherwise 0.
    if (f.face.width < c.min_face) return 2;
    if (f.face.width > c.max_face) return 3;
    if (OutsideMargins(f, 1.0f)) return 8;
    return 0;
}

} // namespace

// ---- HeadMotionDetector

void HeadMotionDetector::Update(const FrameView& f) {
    times_.push_back(f.time);
    yaws_.push_back(f.values.yaw);
    // Pitch is stored as -99 when |yaw| is 45 or more or the face is 400 wide or more. The pitch
    // tests skip that marker.
    pitches_.push_back(std::fabs(f.values.yaw) < 45 && f.face.width < 400 ? f.values.pitch : -99.0f);
    // Age trimming always keeps the newest sample. The count is then capped at kMaxSamples by
    // dropping the oldest entries, keeping the three vectors the same length.
    while (times_.size() > 1 && std::fabs(times_.back() - times_.front()) > window_) {
        times_.erase(times_.begin());
        yaws_.erase(yaws_.begin());
        pitches_.erase(pitches_.begin());
    }
    if (times_.size() > kMaxSamples) {
        const auto drop = static_cast<std::ptrdiff_t>(times_.size() - kMaxSamples);
        times_.erase(times_.begin(), times_.begin() + drop);
        yaws_.erase(yaws_.begin(), yaws_.begin() + drop);
        pitches_.erase(pitches_.begin(), pitches_.begin() + drop);
    }
}

void HeadMotionDetector::Reset() {
    times_.clear();
    pitches_.clear();
    yaws_.clear();
}

// Any value of 0 or more is the caller's result. -1 means the gates passed with at least two
// samples, which keeps the callers' back() reads on a non-empty history.
int HeadMotionDetector::Gates(const FrameView& f, std::size_t samples) const {
    if (f.face.width > f.config->max_face + 10) return 3;
    if (OutsideMargins(f, 0.5f)) return 8;
    if (samples < 2) return 0;
    return -1;
}

// Detects a turn to positive yaw. It needs the minimum yaw m, some sample strictly between M/2 and
// M, and a newest yaw above M that is more than C above m, with m below M - C. For example, with M
// 25 and C 10, yaws 0, 15, 30 give m 0, 15 in between and newest 30, so the result is 1.
int HeadMotionDetector::IsHeadYawLeft(const FrameView& f) const {
    const int g = Gates(f, yaws_.size());
    if (g >= 0) return g;
    const float M = f.config->headyaw_max_thres, C = f.config->headyaw_change_thres;
    float m = 90.0f;
    bool between = false;
    for (float y : yaws_) {
        m = std::min(m, y);
        if (y > M / 2 && y < M) between = true;
    }
    const float newest = yaws_.back();
    return between && newest - m > C && newest > M && m < M - C ? 1 : 0;
}

// Mirror of IsHeadYawLeft for negative yaw. The maximum yaw n must exceed -M + C, some sample must
// lie between -M and -M/2, and the newest yaw must be below -M and more than C below n.
int HeadMotionDetector::IsHeadYawRight(const FrameView& f) const {
    const int g = Gates(f, yaws_.size());
    if (g >= 0) return g;
    const float M = f.config->headyaw_max_thres, C = f.config->headyaw_change_thres;
    float n = -90.0f;
    bool between = false;
    for (float y : yaws_) {
        n = std::max(n, y);
        if (y > -M && y < -M / 2) between = true;
    }
    const float newest = yaws_.back();
    return between && n - newest > C && newest < -M && n > -M + C ? 1 : 0;
}

int HeadMotionDetector::IsHeadShake(const FrameView& f) const {
    const int g = Gates(f, yaws_.size());
    if (g >= 0) return g;
    // Samples with |pitch| of 45 or more, including the -99 marker, are skipped. t_centre is the
    // first time yaw is within 10 of zero; t_max and t_min are the times of the most extreme yaw
    // above 15 and below -15. Returns 1 for a spread over 35 with the centre seen before an
    // extreme. Otherwise it returns 21 or 22 when a positive or negative extreme came after the
    // centre. For example, yaws 0, 20, -20 at times 0, 1, 2 give spread 40 with the centre first,
    // so the result is 1.
    double t_centre = -1, t_max = -1, t_min = -1;
    float y_max = -90, y_min = 90;
    for (std::size_t i = 0; i < yaws_.size(); ++i) {
        if (!(std::fabs(pitches_[i]) < 45)) continue;
        const float y = yaws_[i];
        if (t_centre < 0 && std::fabs(y) < 10) t_centre = times_[i];
        if (y > y_max && y > 15) {
            y_max = y;
            t_max = times_[i];
        }
        if (y < y_min && y < -15) {
            y_min = y;
            t_min = times_[i];
        }
    }
    if (y_max - y_min > 35 && t_centre >= 0 && (t_centre < t_min || t_centre < t_max)) return 1;
    if (y_max > 15 && t_centre >= 0 && t_centre < t_max) return 21;
    if (y_min < -15 && t_centre >= 0 && t_centre < t_min) return 22;
    return 0;
}

int HeadMotionDetector::IsHeadNod(const FrameView& f) const {
    const int g = Gates(f, pitches_.size());
    if (g >= 0) return g;
    // R, the minimum pitch range, is pitch_thres - 10. Returns 1 when the newest pitch has swung
    // back past the midpoint after the later extreme. It returns 23 when the maximum came last and
    // pitch is still above the midpoint, and 24 for the mirror case. For example, with pitch_thres
    // 20, pitches 0, 12, 2 give range 12 > 10, midpoint 6, the maximum after the minimum and
    // newest 2 below 6, so the result is 1; pitches 0, 12 give 23.
    const float R = f.config->pitch_thres - 10;
    float p_min = 90, p_max = -90;
    double t_min = -1, t_max = -1;
    for (std::size_t i = 0; i < pitches_.size(); ++i) {
        const float p = pitches_[i];
        if (p == -99.0f) continue;
        if (p < p_min) {
            p_min = p;
            t_min = times_[i];
        }
        if (p > p_max) {
            p_max = p;
            t_max = times_[i];
        }
    }
    const float mid = (p_max + p_min) * 0.5f;
    const float last = pitches_.back();
    if (last != -99.0f && p_max - p_min > R && ((last < mid && t_max > t_min) || (last > mid && t_max < t_min)))
        return 1;
    if (p_max - p_min > R) {
        if (t_max > t_min && last > mid) return 23;
        if (t_max < t_min && last < mid) return 24;
    }
    return 0;
}

int HeadMotionDetector::IsHeadRiseUp(const FrameView&) const {
    // No gates run here. The test needs two samples and a newest pitch that is not the -99 marker,
    // and it averages only positive pitches. For example, pitches -10, 10, 20 give minimum -10,
    // mean 15 and newest 20, which is 30 above the minimum and above the mean, so the result is 1
    // when the newest yaw is within 15.
    if (pitches_.size() < 2) return 0;
    float p_min = 90, sum = 0;
    int count = 0;
    for (float p : pitches_) {
        if (p == -99.0f) continue;
        p_min = std::min(p_min, p);
        if (p > 0) {
            sum += p;
            ++count;
        }
    }
    const float last = pitches_.back();
    if (last == -99.0f || count == 0) return 0;
    const float mean = sum / static_cast<float>(count);
    if ((last - p_min > 15 && last > mean) || (last > 20 && last - mean > 5))
        return std::fabs(yaws_.back()) < 15 ? 1 : 0;
    return 0;
}

int HeadMotionDetector::IsHeadYieldDown(const FrameView&) const {
    // Mirror of IsHeadRiseUp for a downward pitch, averaging only negative pitches.
    if (pitches_.size() < 2) return 0;
    float p_max = -90, sum = 0;
    int count = 0;
    for (float p : pitches_) {
        if (p == -99.0f) continue;
        p_max = std::max(p_max, p);
        if (p < 0) {
            sum += p;
            ++count;
        }
    }
    const float last = pitches_.back();
    if (last == -99.0f || count == 0) return 0;
    const float mean = sum / static_cast<float>(count);
    if ((p_max - last > 15 && last < mean) || (last < -15 && mean - last > 5))
        return std::fabs(yaws_.back()) < 15 ? 1 : 0;
    return 0;
}

// ---- FaceZoomDetector

void FaceZoomDetector::Update(const FrameView& f) {
    const LivenessConfig& c = *f.config;
    // A blurred frame drops the whole history and is not stored. An occluded frame also drops the
    // history, but is then stored as the first entry.
    if (Blurred(f)) {
        if (!times_.empty()) Reset();
        return;
    }
    if (f.values.occlusion_score > c.occ_thres && !times_.empty()) Reset();
    times_.push_back(f.time);
    const FrameResult& v = f.values;
    const bool frontal =
        std::fabs(v.pitch) < c.pitch_thres && std::fabs(v.yaw) < c.yaw_thres && std::fabs(v.roll) < c.roll_thres;
    // Only frontal frames record a size, the mean of width and height. Other frames store -1,
    // which IsFaceMoved ignores.
    face_sizes_.push_back(frontal ? (f.face.width + f.face.height) * 0.5f : -1.0f);
    // Each frame starts as not evaluated. IsFaceMoved sets the newest entry to 1 once it gets past
    // its gates.
    evaluated_.push_back(0.0f);
    Trim(times_, window_, 40, face_sizes_, evaluated_);
}

void FaceZoomDetector::Reset() {
    times_.clear();
    face_sizes_.clear();
    evaluated_.clear();
}

int FaceZoomDetector::IsFaceMoved(const FrameView& f) {
    const LivenessConfig& c = *f.config;
    const FrameResult& v = f.values;
    // Gates run first: 3 for a face wider than max_face or 350, 8 for outside half margins, 4 for
    // non-frontal, 10 for occluded. The result is 1 when more than 30% of the stored frames were
    // evaluated and the smallest frontal size is below face_move_thres times the largest, in
    // either order. For example, with face_move_thres 0.7, sizes 150 and 230 give 150 < 161.
    if (f.face.width > std::min(c.max_face, 350.0f)) return 3;
    if (OutsideMargins(f, 0.5f)) return 8;
    if (std::fabs(v.pitch) > c.pitch_thres || std::fabs(v.yaw) > c.yaw_thres || std::fabs(v.roll) > c.roll_thres)
        return 4;
    if (v.occlusion_score > c.occ_thres) return 10;
    // Low clarity with brightness above 0.3 returns 0 before the frame is marked, so such frames
    // do not count toward the evaluated share.
    if (times_.size() < 2 || (v.clarity < 0.6f && v.brightness > 0.3f)) return 0;
    evaluated_.back() = 1.0f;
    float share = 0;
    for (float e : evaluated_) share += e;
    share /= static_cast<float>(evaluated_.size());
    float s_min = 9999, s_max = -1;
    for (float s : face_sizes_) {
        if (s <= 0) continue;
        s_min = std::min(s_min, s);
        s_max = std::max(s_max, s);
    }
    // A newest stored size below min_face returns 2. This is checked only after every gate has
    // passed.
    if (face_sizes_.back() < c.min_face) return 2;
    return s_min < s_max * c.face_move_thres && share > 0.3f ? 1 : 0;
}

// ---- EyeBlinkDetector

void EyeBlinkDetector::Update(const FrameView& f) {
    // Same blur reset as FaceZoomDetector. Both eye openings are kept in step with times_.
    if (Blurred(f)) {
        if (!times_.empty()) Reset();
        return;
    }
    times_.push_back(f.time);
    eye_openings_1_.push_back(f.values.eye_opening_1);
    eye_openings_2_.push_back(f.values.eye_opening_2);
    Trim(times_, window_, 40, eye_openings_1_, eye_openings_2_);
}

void EyeBlinkDetector::Reset() {
    times_.clear();
    eye_openings_1_.clear();
    eye_openings_2_.clear();
}

int EyeBlinkDetector::IsEyeBlinked2(const FrameView& f) const {
    const int g = FaceGates(f);
    if (g != 0) return g;
    const LivenessConfig& c = *f.config;
    // Returns 10 when the newest first-eye opening is exactly -1.
    if (!eye_openings_1_.empty() && eye_openings_1_.back() == -1.0f) return 10;
    if (times_.size() < 2 || (f.values.clarity < 0.6f && f.values.brightness > 0.3f)) return 0;
    // Any other negative newest value returns 0 rather than 10.
    if (eye_openings_1_.back() < 0) return 0;
    const float O = c.eye_open_thres, C = c.eye_close_thres;
    bool opened = false, closed = false;
    // Scans for open, closed, open in that order: both eyes above eye_open_thres, then the first
    // eye above 0 and both below eye_close_thres, then both open again. For example, with O 0.5
    // and C 0.2, openings 0.8, 0.1, 0.7 on both eyes give 1.
    for (std::size_t i = 0; i < times_.size(); ++i) {
        const float e1 = eye_openings_1_[i], e2 = eye_openings_2_[i];
        if (e1 > O && e2 > O && !opened && !closed) {
            opened = true;
        } else if (e1 > 0 && e1 < C && e2 < C && opened) {
            closed = true;
        } else if (e1 > O && e2 > O && opened && closed) {
            return 1;
        }
    }
    return 0;
}

// A simpler test with fixed thresholds and no gates. The first and newest samples of both eyes
// must be above 0.7, and each eye's minimum non-negative opening must be below 0.3. A negative
// newest first-eye value returns 10.
int EyeBlinkDetector::IsEyeBlinked() const {
    if (times_.size() < 2) return 0;
    if (eye_openings_1_.back() < 0) return 10;
    float m1 = 1, m2 = 1;
    for (float e : eye_openings_1_) {
        if (e >= 0) m1 = std::min(m1, e);
    }
    for (float e : eye_openings_2_) {
        if (e >= 0) m2 = std::min(m2, e);
    }
    const bool ends_open = eye_openings_1_.front() > 0.7f && eye_openings_1_.back() > 0.7f &&
                           eye_openings_2_.front() > 0.7f && eye_openings_2_.back() > 0.7f;
    return ends_open && m1 < 0.3f && m2 < 0.3f ? 1 : 0;
}

// ---- MouthOpenDetector

void MouthOpenDetector::Update(const FrameView& f) {
    if (Blurred(f)) {
        if (!times_.empty()) Reset();
        return;
    }
    times_.push_back(f.time);
    mouth_openings_.push_back(f.values.mouth_opening);
    Trim(times_, window_, 40, mouth_openings_);
}

void MouthOpenDetector::Reset() {
    times_.clear();
    mouth_openings_.clear();
}

// Needs the two newest openings above mouth_open_thres and some non-negative opening below
// mouth_close_thres. For example, with O 0.5 and C 0.2, openings 0.1, 0.6, 0.7 give 1, while 0.1,
// 0.7 give 0 because the second newest is 0.1.
int MouthOpenDetector::IsMouthOpen(const FrameView& f) const {
    const int g = FaceGates(f);
    if (g != 0) return g;
    const LivenessConfig& c = *f.config;
    if (!mouth_openings_.empty() && mouth_openings_.back() == -1.0f) return 10;
    if (times_.size() < 2 || (f.values.clarity < 0.6f && f.values.brightness > 0.3f)) return 0;
    const float O = c.mouth_open_thres, C = c.mouth_close_thres;
    const float newest = mouth_openings_.back();
    if (newest < O) return 0;
    float m = 1;
    for (float o : mouth_openings_) {
        if (o >= 0) m = std::min(m, o);
    }
    return m < C && newest > O && mouth_openings_[mouth_openings_.size() - 2] > O ? 1 : 0;
}

// ---- TalkDetector

void TalkDetector::Update(const FrameView& f) {
    // Landmarks are stored before the blur check, so keypoints_ holds the latest frame's landmarks
    // even when the history is dropped.
    keypoints_ = f.landmarks;
    if (Blurred(f)) {
        if (!times_.empty()) Reset();
        return;
    }
    float num = 0, den = 0;
    // With exactly 18 values, the ratio is the square root of the squared differences of entries 8
    // and 7 plus 17 and 16, over those of 6 and 5 plus 15 and 14. Any other size leaves den at 0.
    if (keypoints_.size() == 18) {
        const std::vector<float>& k = keypoints_;
        num = (k[8] - k[7]) * (k[8] - k[7]) + (k[17] - k[16]) * (k[17] - k[16]);
        den = (k[6] - k[5]) * (k[6] - k[5]) + (k[15] - k[14]) * (k[15] - k[14]);
    }
    // A zero denominator drops the history and skips the frame, which avoids dividing by zero.
    if (den == 0) {
        if (!times_.empty()) Reset();
        return;
    }
    float ratio = std::sqrt(num / den);
    // A negative mouth score sets the ratio to -1. IsTalking reports this as 10 when it is the
    // newest value, and Spread skips it.
    if (f.values.mouth_opening < 0) ratio = -1;
    times_.push_back(f.time);
    mouth_ratios_.push_back(ratio);
    mouth_scores_.push_back(f.values.mouth_opening);
    // This history is capped at 20 entries.
    Trim(times_, window_, 20, mouth_ratios_, mouth_scores_);
}

void TalkDetector::Reset() {
    times_.clear();
    mouth_ratios_.clear();
    mouth_scores_.clear();
}

namespace {

// Floor and ceiling moving halfway to each new extreme; true when they spread as asked.
// Ceiling above `ratio` times the floor is tested as hi > ratio x lo (lo >= 0).
template <class Stop>
bool Spread(const std::vector<float>& values, float lo, float hi, Stop stop) {
    // The first value replaces a start bound it passes. Later values move a bound only halfway
    // toward themselves, and negative values are skipped. Stop is checked after every element.
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float s = values[i];
        if (i == 0) {
            if (s >= 0 && s < lo) lo = s;
            if (s >= 0 && s > hi) hi = s;
        }
        if (s >= 0 && s < lo) lo = (lo + s) / 2;
        if (s >= 0 && s > hi) hi = (hi + s) / 2;
        if (stop(lo, hi)) return true;
    }
    return false;
}

} // namespace

int TalkDetector::IsTalkingDL(const FrameView& f) const {
    const int g = FaceGates(f);
    if (g != 0) return g;
    if (times_.size() < 2) return 0;
    if (mouth_scores_.back() < 0) return 10;
    // For example, scores 0.001 then 0.02 give lo 0.001 and hi 0.0105, which is over 5 x 0.001 and
    // over 0.003, so the result is 1.
    return Spread(mouth_scores_, 1.0f, -1.0f, [](float lo, float hi) { return hi > 5 * lo && hi > 0.003f; }) ? 1 : 0;
}

int TalkDetector::IsTalking(const FrameView& f) const {
    const int g = FaceGates(f);
    if (g != 0) return g;
    if (times_.size() < 2) return 0;
    if (mouth_ratios_.back() < 0) return 10;
    // For example, ratios 0.2 then 0.5 give lo 0.2 and hi 0.35, a gap of 0.15 with hi above 0.3,
    // so the result is 1.
    return Spread(mouth_ratios_, 9999.0f, -1.0f, [](float lo, float hi) { return hi - lo > 0.1f && hi > 0.3f; }) ? 1
                                                                                                                 : 0;
}

// ---- PrepareDetector and LightDetector

void FaceState::Set(const FrameView& f) {
    pitch_ = f.values.pitch;
    yaw_ = f.values.yaw;
    roll_ = f.values.roll;
    brightness_ = f.values.brightness;
    face_width_ = static_cast<float>(f.face.width);
    const Edges e = EdgesOf(f);
    face_left_ = e.left;
    face_right_ = e.right;
    face_top_ = e.top;
    face_bottom_ = e.bottom;
}

// Checks face values in a fixed order and returns the first failure: 25 for clarity below
// clarity_thres, 16 for mask, 15 for sunglasses, 10 for occlusion, 13 for mouth open, 14 for both
// eyes closed; otherwise 1. The mask, sunglass and occlusion checks run only when their config
// flags are set.
int FaceValueRules(const FrameResult& v, const LivenessConfig& c) {
    if (v.clarity < c.clarity_thres) return 25;
    if (c.mask && v.mask_score > c.mask_thres) return 16;
    if (c.sunglass && v.sunglass_score > c.sunglass_thres) return 15;
    if (c.occlusion && v.occlusion_score > c.occ_thres) return 10;
    if (v.mouth_opening > c.mouth_open_thres) return 13;
    if (v.eye_opening_1 < c.eye_close_thres && v.eye_opening_2 < c.eye_close_thres) return 14;
    return 1;
}

namespace {

// Frames 0.2 s apart pass: the tolerance absorbs the rounding of millisecond stamps / 1000.
bool SpanTooShort(const std::vector<double>& times) {
    return times.size() < 2 || std::fabs(times.back() - times.front()) < 0.2 - 1e-6;
}

// Returns -1 when too dark, 1 when too bright, and 0 within the configured range.
int Brightness(const FaceState& s, const LivenessConfig& c) {
    if (s.brightness_ < c.min_brightness) return -1;
    if (s.brightness_ > c.max_brightness) return 1;
    return 0;
}

} // namespace

// Appends the time and keeps only the newest frame's state; this class does not trim times_.
void PrepareDetector::Update(const FrameView& f) {
    times_.push_back(f.time);
    s_.Set(f);
}

// Uses config_ as copied by the last IsFacePrepared call.
int PrepareDetector::IsFaceCentered() const {
    if (s_.face_left_ < config_.left_margin || s_.face_top_ < config_.top_margin) return -1;
    if (s_.face_right_ > 1 - config_.right_margin || s_.face_bottom_ > 1 - config_.bottom_margin) return 1;
    return 0;
}

int PrepareDetector::IsFaceSizeOK() const {
    if (s_.face_width_ < config_.min_face) return -1;
    if (s_.face_width_ > config_.max_face) return 1;
    return 0;
}

// The light stage allows a face 30 narrower; for example, with min_face 200, width 175 passes.
int PrepareDetector::IsLightFaceSizeOK() const {
    if (s_.face_width_ < config_.min_face - 30) return -1;
    if (s_.face_width_ > config_.max_face) return 1;
    return 0;
}

bool PrepareDetector::IsFacefrontal() const {
    return std::fabs(s_.pitch_) < config_.pitch_thres && std::fabs(s_.yaw_) < config_.yaw_thres &&
           std::fabs(s_.roll_) < config_.roll_thres;
}

int PrepareDetector::IsFaceBrightnessOK() const {
    return Brightness(s_, config_);
}

// Copies the config before any check, since the helpers read config_. Codes come in this order: 0
// until the frames span 0.2 s, 8 off-centre, 2 or 3 for size, 4 not frontal, 6 or 7 for
// brightness, then FaceValueRules. The double argument is not used.
int PrepareDetector::IsFacePrepared(const FrameView& f, double&) {
    config_ = *f.config;
    if (SpanTooShort(times_)) return 0;
    if (IsFaceCentered() != 0) return 8;
    const int size = f.stage_name == "light" ? IsLightFaceSizeOK() : IsFaceSizeOK();
    if (size < 0) return 2;
    if (size > 0) return 3;
    if (!IsFacefrontal()) return 4;
    const int b = IsFaceBrightnessOK();
    if (b < 0) return 6;
    if (b > 0) return 7;
    return FaceValueRules(f.values, config_);
}

// Same state update as PrepareDetector::Update.
void LightDetector::Update(const FrameView& f) {
    times_.push_back(f.time);
    s_.Set(f);
}

void LightDetector::Reset() {
    // Clearing prepared_ returns the detector to the strict checks.
    times_.clear();
    prepared_ = false;
}

// Uses a fixed 1% border instead of the configured margins.
int LightDetector::IsFaceCentered() const {
    if (s_.face_left_ < 0.01f || s_.face_top_ < 0.01f) return -1;
    if (s_.face_right_ > 0.99f || s_.face_bottom_ > 0.99f) return 1;
    return 0;
}

int LightDetector::IsLightFaceSizeOK() const {
    if (s_.face_width_ < config_.light_min_face) return -1;
    if (s_.face_width_ > config_.light_max_face) return 1;
    return 0;
}

int LightDetector::IsFaceBrightnessOK() const {
    return Brightness(s_, config_);
}

// Pose limits are 5 below the configured thresholds before the face is prepared; IsFacefrontal
// allows 10 above them afterwards. For example, with pitch_thres 20, |pitch| must be below 15 to
// prepare and stays accepted below 30.
bool LightDetector::IsPrepareFacefrontal() const {
    return std::fabs(s_.pitch_) < config_.pitch_thres - 5 && std::fabs(s_.yaw_) < config_.yaw_thres - 5 &&
           std::fabs(s_.roll_) < config_.roll_thres - 5;
}

bool LightDetector::IsFacefrontal() const {
    return std::fabs(s_.pitch_) < config_.pitch_thres + 10 && std::fabs(s_.yaw_) < config_.yaw_thres + 10 &&
           std::fabs(s_.roll_) < config_.roll_thres + 10;
}

// Has two phases latched by prepared_. Before it is set, strict checks return positive codes, and
// a FaceValueRules result of 1 sets it. After that, only centring, a too-small face and the loose
// pose limits are checked, giving -22, -20 or -21, and 1 otherwise. Reset returns the detector to
// the first phase.
int LightDetector::IsLightFacePrepared(const FrameView& f, double&) {
    config_ = *f.config;
    if (SpanTooShort(times_)) return 0;
    const int c = IsFaceCentered(), s = IsLightFaceSizeOK(), b = IsFaceBrightnessOK();
    if (prepared_) {
        if (c != 0) return -22;
        if (s < 0) return -20;
        if (!IsFacefrontal()) return -21;
        return 1;
    }
    if (c != 0) return 8;
    if (s < 0) return 2;
    if (s > 0) return 3;
    if (!IsPrepareFacefrontal()) return 4;
    if (b < 0) return 6;
    if (b > 0) return 7;
    const int r = FaceValueRules(f.values, config_);
    if (r == 1) prepared_ = true;
    return r;
}

} // namespace qmActLiveness
