/*
 * Runs one liveness session. Models are loaded from an archive, a stage is chosen, and each pushed
 * frame feeds the data holder `data_` and the action checker `action_`. IsActioned then turns
 * their state into a result code. A stage predicate's code can be overridden by a face-coherence
 * failure (-7) and, under strict settings, by a competing action (-100 to -104). Stage, last check
 * time, the pending zero-action pass and the latched face-changed flag persist between calls.
 * SetStage clears only the success-check flag; Reset clears all four. The log line started by
 * PushData is extended by IsActioned and drained by GetLogString.
 */
#include "liveness/LivenessDetector.h"

#include <cmath>
#include <cstdio>
#include <exception>

#include "platform_numtext/numtext.h"

namespace qmActLiveness {

namespace {

// Option bit that enables face-coherence checks. Loading can set it, and SetConfig can only clear
// it.
constexpr int kCoherenceBit = 64;

// printf-style formatting into a string of any length, with the point whatever the locale.
using platform_numtext::Format;

// Writes the bytes as they are rather than through a format string, so a path containing % prints
// unchanged. It flushes immediately.
void Say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// A name counts as a stage only when transform_stage maps it to a non-zero code.
bool IsStage(const std::string& name) {
    return transform_stage(name) != 0;
}

} // namespace

// Returns 1 when the archive yields no models and 0 otherwise. A missing file, bad magic or
// truncated data all arrive here as an empty map. The inventory is printed first, even when it is
// empty.
int LivenessDetector::LoadModelFromFile(const char* path, int ops) {
    // A null path becomes the empty string so that it can be joined into the error message.
    const std::string where = path != nullptr ? path : "";
    DeserializedResult pack = ModelArchiver::deserialize(where);
    PrintInventory(pack);
    if (pack.models.empty()) {
        Say("../src/LivenessDetector:170  error to load file = " + where + "\n");
        return 1;
    }
    LoadModelFromMem(pack.models, ops);
    // This is the only place coherence_on_ becomes true. A later SetConfig without bit 64 in
    // attack_op turns it off again.
    coherence_on_ = (ops & kCoherenceBit) != 0;
    return 0;
}

int LivenessDetector::LoadModelFromMem(const ModelMap& models, int ops) {
    data_.LoadModelFromMem(models, ops);
    action_.LoadModelFromMem(models);
    return 0;
}

void LivenessDetector::SetConfig(const LivenessConfig& config) {
    // With attack_op 0 coherence turns off. With attack_op 64 it stays as loading left it.
    if ((config.attack_op & kCoherenceBit) == 0) coherence_on_ = false;
    data_.SetConfig(config);
    config_ = config;
}

// stage_ is replaced even for an unrecognised name, but action_ and data_ are only reset and
// renamed for names transform_stage knows. In the unrecognised case they keep the previous stage's
// state.
void LivenessDetector::SetStage(const std::string& name) {
    stage_ = name;
    success_checked_ = false;
    if (!IsStage(name)) return;
    action_.Reset();
    action_.set_stage_name(name);
    data_.set_stage_name(name);
}

void LivenessDetector::PushData(const cv::Mat& frame, const cv::Rect& face, const std::vector<float>& landmarks,
                                const FrameResult& values, double time_stamp, int light_r, int light_g, int light_b,
                                float extra_value) {
    // A frame that the data holder rejects updates neither the action state nor the log line.
    if (!data_.pushData(frame, face, landmarks, values, time_stamp, light_r, light_g, light_b, extra_value, true))
        return;
    if (stage_ == "prepare") {
        action_.UpdatePrepare(data_);
    } else {
        action_.Update(data_, stage_);
    }
    // Starts a fresh log line for each accepted frame. For example, stage "eye" at time 1234.6
    // gives "[eye 00001235] ", which IsActioned then appends to.
    if (logging_) log_line_ = Format("[%s %08.0f] ", stage_.c_str(), time_stamp);
}

// Returns the current stage's predicate result, where 1 means the action passed. In prepare, the
// first 1 initialises the sample and diff buffers. With zero_action set, that result becomes 11
// and the pass time is stored. While that pass is pending, prepare matches none of the later names
// and the result is 0.
int LivenessDetector::Predicate(double now) {
    if (stage_ == "prepare" && !zero_action_pending_) {
        int r = action_.IsPrepared(data_, last_check_time_);
        if (r == 1) {
            data_.InitImageSample(1.0f);
            data_.InitDiffImgBuffer();
            if (config_.zero_action) {
                r = 11;
                zero_action_pending_ = true;
                prepare_pass_time_ = now;
            }
        }
        return r;
    }
    // Stages not listed here, apart from prepare, always yield 0.
    if (stage_ == "eye") return action_.IsEyeBlinked(data_);
    if (stage_ == "mouth") return action_.IsMouthOpened(data_);
    if (stage_ == "talk") return action_.IsTalking(data_);
    if (stage_ == "left") return action_.IsYawLeft(data_);
    if (stage_ == "right") return action_.IsYawRight(data_);
    if (stage_ == "up") return action_.IsHeadNod(data_);
    if (stage_ == "down") return action_.IsYieldDown(data_);
    if (stage_ == "headshake") return action_.IsHeadShake(data_);
    if (stage_ == "light") return action_.IsLightPass(data_, last_check_time_);
    if (stage_ == "facemove") return action_.IsFaceMoved(data_);
    return 0;
}

// The branches are tried in order, so at most one check runs per call. A stage not yet passed
// checks the best face every 0.1 s when a new best exists. Otherwise it checks the current face
// every 1 s, except for up and down. A pass is checked once per stage with that stage's threshold,
// and light checks every 0.1 s. A failure sets r to -7 and latches face_changed_.
void LivenessDetector::Coherence(double now, int& r) {
    auto check = [&](float t) {
        last_check_time_ = now;
        if (!data_.CheckFaceCoherence(t)) r = -7;
    };
    // Read before any branch sets success_checked_, so the once-per-stage test uses the value from
    // before this call.
    const bool once = !success_checked_;
    if (stage_ != "prepare" && r != 1 && data_.new_best() && now - last_check_time_ > 0.1) {
        last_check_time_ = now;
        if (!data_.CheckBestFaceCoherence(0.45f)) r = -7;
        // Cleared so that the same best face is not checked again on the next frame.
        data_.clear_new_best();
    } else if (stage_ != "prepare" && stage_ != "up" && stage_ != "down" && r != 1 && now - last_check_time_ > 1.0) {
        check(0.25f);
    } else if (r == 1 && (stage_ == "eye" || stage_ == "mouth") && once) {
        success_checked_ = true;
        check(0.4f);
    } else if (r == 1 && (stage_ == "talk" || stage_ == "left" || stage_ == "right" || stage_ == "headshake") && once) {
        success_checked_ = true;
        check(0.25f);
    } else if (stage_ == "light" && now - last_check_time_ > 0.1) {
        check(0.25f);
    } else if (r == 1 && (stage_ == "up" || stage_ == "down") && once) {
        success_checked_ = true;
        check(0.2f);
    } else if (r == 1 && stage_ == "facemove" && once) {
        success_checked_ = true;
        check(0.4f);
    }
    // Once latched, IsActioned returns -7 on every later call until Reset.
    if (r == -7) face_changed_ = true;
}

// The competing actions of the stage (light_row: the "facemove" row); r when none is seen.
int LivenessDetector::Competing(int r, bool light_row) {
    // For example, the "eye" row checks mouth, left, right and, at spooflevel 1, up and down. The
    // "talk", "down" and "prepare" rows check nothing, so r comes back unchanged.
    const std::string row = light_row ? "facemove" : stage_;
    const bool mouth =
        row == "eye" || row == "left" || row == "right" || row == "up" || row == "headshake" || row == "facemove";
    const bool left = row == "eye" || row == "mouth" || row == "right" || row == "up" || row == "facemove";
    const bool right = row == "eye" || row == "mouth" || row == "left" || row == "up" || row == "facemove";
    const bool updown = config_.spooflevel == 1 && (row == "eye" || row == "mouth" || row == "left" || row == "right" ||
                                                    row == "headshake" || row == "facemove");
    // Checks run in this order, so when several actions are seen the first wins: mouth -100, left
    // -101, right -102, rise -103, down -104.
    if (mouth && action_.IsMouthOpened(data_) == 1) return -100;
    if (left && action_.IsYawLeft(data_) == 1) return -101;
    if (right && action_.IsYawRight(data_) == 1) return -102;
    if (updown && action_.IsRiseUp(data_) == 1) return -103;
    if (updown && action_.IsYieldDown(data_) == 1) return -104;
    return r;
}

// Stages applied in order: predicate, zero-action release, coherence, strict competing check,
// light strict check, latched face change. Zero-action example: IsPrepared passes at t=5.0, giving
// 11. At t=5.2 the pending pass gives 0. At t=5.4, |5.4-5.0| > 0.3, so the pending flag clears and
// the result is 1.
int LivenessDetector::IsActioned() {
    // Time comes from the last pushed frame's stamp, not a clock, so all intervals depend only on
    // frame time stamps.
    const double now = data_.GetTimeStamp();
    int r = Predicate(now);
    if (stage_ == "prepare" && zero_action_pending_ && config_.zero_action &&
        std::fabs(now - prepare_pass_time_) > 0.3) {
        zero_action_pending_ = false;
        r = 1;
    }
    if (coherence_on_) Coherence(now, r);
    // Only waiting results are screened: 0, 11 and other non-negative codes except 1. A pass or an
    // error code is never replaced here.
    if (config_.strict_action && r >= 0 && r != 1) r = Competing(r, false);
    // In the light stage the facemove row is screened even after a pass. A coherence failure
    // already found is left as is.
    if (stage_ == "light" && config_.light_strict_action && r != -7) r = Competing(r, true);
    // Applied last, so the latched -7 overrides every code set above.
    if (face_changed_) r = -7;
    if (logging_) {
        log_line_ = Format("%s%s  flow:%.4f  face:%.4f %.4f  action:%2d", log_line_.c_str(),
                           GetFrameresultLog().c_str(), static_cast<double>(action_.GetFlowScore()),
                           static_cast<double>(data_.GetFaceDiff()), static_cast<double>(data_.GetBestFaceDiff()), r);
    }
    return r;
}

// Fields logged depend on the stage. An unrecognised stage logs an empty string.
std::string LivenessDetector::GetFrameresultLog() {
    const FrameResult v = data_.GetFrameResult();
    const double b = data_.GetBestScore();
    const std::string& s = stage_;
    if (s == "prepare" || s == "light") {
        return Format("skin:%.2f pose:%.1f %.1f %.1f brightness:%.2f eye:%.2f %.2f mouth:%.2f", v.skin, v.pitch, v.yaw,
                      v.roll, v.brightness, v.eye_opening_1, v.eye_opening_2, v.mouth_opening);
    }
    if (s == "eye") {
        return Format("skin:%.2f pose:%.1f %.1f eye:%.2f %.2f mouth:%.2f best:%.3f", v.skin, v.pitch, v.yaw,
                      v.eye_opening_1, v.eye_opening_2, v.mouth_opening, b);
    }
    if (s == "mouth") {
        return Format("skin:%.2f pose:%.1f %.1f mouth:%.2f mscore:%.2f mcount:%d best:%.3f", v.skin, v.pitch, v.yaw,
                      v.mouth_opening, static_cast<double>(data_.GetMouthMotionScore()), data_.motion_count(), b);
    }
    if (s == "talk")
        return Format("skin:%.2f pose:%.1f %.1f mouth:%.2f best:%.3f", v.skin, v.pitch, v.yaw, v.mouth_opening, b);
    if (s == "left" || s == "right" || s == "up" || s == "down" || s == "headshake") {
        return Format("skin:%.2f pose:%.1f %.1f %.1f clarity:%.3f mouth:%.2f best:%.3f", v.skin, v.pitch, v.yaw, v.roll,
                      v.clarity, v.mouth_opening, b);
    }
    if (s == "facemove") {
        return Format("skin:%.2f pose:%.1f %.1f %.1f clarity:%.3f eye:%.2f %.2f mouth:%.2f best:%.3f", v.skin, v.pitch,
                      v.yaw, v.roll, v.clarity, v.eye_opening_1, v.eye_opening_2, v.mouth_opening, b);
    }
    return std::string();
}

std::string LivenessDetector::GetLogString() {
    std::string out;
    // Swapping hands over the line and empties the buffer in one step. A second call with no new
    // frame returns "".
    out.swap(log_line_);
    return out;
}

void LivenessDetector::SetLogging(bool on) {
    logging_ = on;
    // Only enabling clears the buffer. Disabling keeps a pending line for GetLogString.
    if (on) log_line_.clear();
}

// Clears all per-session state, including the latched face change. coherence_on_, config_ and
// logging_ are kept. With last_check_time_ at -1, the first interval test passes for any stamp
// above 0.
void LivenessDetector::Reset() {
    action_.Release();
    data_.Reset();
    last_check_time_ = -1.0;
    stage_.clear();
    success_checked_ = false;
    zero_action_pending_ = false;
    face_changed_ = false;
}

std::vector<ImageFrameData> LivenessDetector::GetImageSample() {
    try {
        // An exception becomes a printed message and an empty vector. The facade then fills in
        // placeholder frames.
        return data_.GetImageSample();
    } catch (const std::exception& e) {
        Say(std::string("\n Exception: fail in getting image samples.\n") + e.what() + "\n");
    }
    return {};
}

std::vector<ImageFrameData> LivenessDetector::GetFrameDiff() {
    try {
        return data_.GetFrameDiff();
    } catch (const std::exception& e) {
        Say(std::string("\n Exception: fail in getting framediffs.\n") + e.what() + "\n");
    }
    return {};
}

std::vector<ImageFrameData> LivenessDetector::GetDiffImgs() {
    try {
        return data_.GetDiffImgs();
    } catch (const std::exception& e) {
        Say(std::string("\n Exception: fail in getting diffsrc images.\n") + e.what() + "\n");
    }
    return {};
}

float LivenessDetector::GetFlowScore() const {
    // Prepare and light both report the prepare-flow score; every other stage reports the action
    // flow score.
    if (stage_ == "prepare" || stage_ == "light") return action_.GetPrepareFlowScore();
    return action_.GetFlowScore();
}

std::vector<float> LivenessDetector::GetFrameEyeScore() const {
    const FrameResult& v = data_.ValuesRef();
    // Always two values: the first and second eye-opening scores of the latest frame result.
    return {v.eye_opening_1, v.eye_opening_2};
}

} // namespace qmActLiveness
