/*
 * Builds per-frame face value scripts for tests. GateDefaults supplies the starting values, and
 * ValueScript appends timed rows as hold and ramp run. set changes the values that later rows
 * carry without adding a row. FaceField maps text names to FaceResult members for ramp and set,
 * and the matchers scan integer result sequences.
 */
#include "liveness_testkit/values.h"

#include <cmath>
#include <map>

namespace livenesskit {

using qmActLiveness::FaceResult;

FaceResult GateDefaults() {
    FaceResult v;
    v.clarity = 0.9f;
    v.brightness = 0.5f;
    v.yaw = v.pitch = v.roll = 0.0f;
    v.skin = 0.9f;
    v.mouth_opening = v.eye_opening_1 = v.eye_opening_2 = 0.0f;
    v.occlusion_score = 0.1f;
    v.mask_score = 0.1f;
    v.aux_a = 0.0f;
    v.sunglass_score = 0.1f;
    v.aux_b = 0.0f;
    return v;
}

// Nine interleaved (x, y) pairs: x runs from 260 to 380 in steps of 15 and y cycles through 200,
// 210, 220, all inside the default box spanning 220..420 by 140..340.
std::vector<float> DefaultLandmarks() {
    std::vector<float> points;
    for (int i = 0; i < 9; ++i) {
        points.push_back(260.0f + 15.0f * i);
        points.push_back(200.0f + 10.0f * (i % 3));
    }
    return points;
}

FaceFieldPtr FaceField(const std::string& name) {
    static const std::map<std::string, FaceFieldPtr> fields = {
        {"clarity", &FaceResult::clarity},
        {"brightness", &FaceResult::brightness},
        {"yaw", &FaceResult::yaw},
        {"pitch", &FaceResult::pitch},
        {"roll", &FaceResult::roll},
        {"skin", &FaceResult::skin},
        {"mouth_opening", &FaceResult::mouth_opening},
        {"eye_opening_1", &FaceResult::eye_opening_1},
        {"eye_opening_2", &FaceResult::eye_opening_2},
        {"occlusion_score", &FaceResult::occlusion_score},
        {"mask_score", &FaceResult::mask_score},
        {"aux_a", &FaceResult::aux_a},
        {"sunglass_score", &FaceResult::sunglass_score},
        {"aux_b", &FaceResult::aux_b},
    };
    auto it = fields.find(name);
    // An unknown name yields null, which must not be passed to ramp or set.
    return it == fields.end() ? nullptr : it->second;
}

ValueScript::ValueScript(double start_ms, double fps)
    : current_(GateDefaults()), next_ms_(start_ms), step_ms_(1000.0 / fps) {}

int ValueScript::frames(double seconds) const {
    // The count is seconds × fps, rounded: 0.5 s at 30 fps is 15 frames, while 0.01 s rounds to 0
    // and adds no rows.
    return static_cast<int>(std::lround(seconds * 1000.0 / step_ms_));
}

ValueScript& ValueScript::hold(double seconds) {
    for (int i = 0, n = frames(seconds); i < n; ++i) {
        rows_.push_back(Row{next_ms_, current_});
        next_ms_ += step_ms_;
    }
    return *this;
}

ValueScript& ValueScript::ramp(FaceFieldPtr field, float from, float to, double seconds) {
    const int n = frames(seconds);
    for (int i = 0; i < n; ++i) {
        // Both ends are included: 0 to 1 over 0.1 s at 30 fps gives 3 frames with 0, 0.5 and 1.
        // Afterwards current keeps `to`, unless no frames were made.
        current_.*field = n == 1 ? to : from + (to - from) * static_cast<float>(i) / static_cast<float>(n - 1);
        rows_.push_back(Row{next_ms_, current_});
        next_ms_ += step_ms_;
    }
    return *this;
}

ValueScript& ValueScript::set(FaceFieldPtr field, float value) {
    current_.*field = value;
    return *this;
}

int FirstIndexOf(const std::vector<int>& results, int code) {
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i] == code) return static_cast<int>(i);
    }
    // Returns −1 when the code never occurs.
    return -1;
}

bool NoneNegative(const std::vector<int>& results) {
    for (int r : results) {
        if (r < 0) return false;
    }
    // An empty sequence counts as none negative.
    return true;
}

} // namespace livenesskit
