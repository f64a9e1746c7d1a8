// Face-value scripts at 30 frames per second.
#pragma once

#include <string>
#include <vector>

#include "liveness/LivenessTypes.h"

namespace livenesskit {

// Values that pass the engine's gates: clarity 0.9, brightness 0.5, pose 0, occlusion, mask and
// sunglasses 0.1, skin 0.9.
qmActLiveness::FaceResult GateDefaults();
// 18 landmark values inside the default box.
std::vector<float> DefaultLandmarks();

using FaceFieldPtr = float qmActLiveness::FaceResult::*;

// The FaceResult field of a name ("clarity", "yaw", "eye_opening_1", ...); null when unknown.
FaceFieldPtr FaceField(const std::string& name);

struct Row {
    double t_ms = 0.0;
    qmActLiveness::FaceResult values;
};

class ValueScript {
public:
    explicit ValueScript(double start_ms = 1000.0, double fps = 30.0);

    qmActLiveness::FaceResult& current() { return current_; }
    // Frames of the current values for seconds.
    ValueScript& hold(double seconds);
    // Frames moving field linearly from `from` to `to` over seconds (the last frame has `to`).
    ValueScript& ramp(FaceFieldPtr field, float from, float to, double seconds);
    ValueScript& set(FaceFieldPtr field, float value);

    const std::vector<Row>& rows() const { return rows_; }

private:
    int frames(double seconds) const;
    qmActLiveness::FaceResult current_;
    std::vector<Row> rows_;
    double next_ms_;
    double step_ms_;
};

// Result matchers over a sequence of results.
int FirstIndexOf(const std::vector<int>& results, int code);
bool NoneNegative(const std::vector<int>& results);

} // namespace livenesskit
