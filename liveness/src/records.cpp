/*
 * Converts between stage names and their LIVENESS_ values through one table. It also copies a
 * FaceResult into a FrameResult field by field, resets frame data to unset markers, and builds a
 * default config that overrides five LivenessConfig values.
 */
#include "liveness/LivenessConfig.h"
#include "liveness/LivenessTypes.h"

namespace qmActLiveness {

namespace {

struct StageEntry {
    const char* name;
    int bit;
};

// Both lookups scan this table in order and return the first match.
constexpr StageEntry kStages[] = {
    {"prepare", LIVENESS_PREPARE}, {"left", LIVENESS_LEFT},         {"right", LIVENESS_RIGHT},
    {"eye", LIVENESS_EYE},         {"mouth", LIVENESS_MOUTH},       {"up", LIVENESS_UP},
    {"down", LIVENESS_DOWN},       {"talk", LIVENESS_TALK},         {"headshake", LIVENESS_HEADSHAKE},
    {"light", LIVENESS_LIGHT},     {"facemove", LIVENESS_FACEMOVE},
};

} // namespace

// Unknown names give 0.
int transform_stage(const std::string& name) {
    for (const StageEntry& s : kStages) {
        if (name == s.name) return s.bit;
    }
    return 0;
}

// A value not in the table gives an empty string.
std::string stage_name(int stage) {
    for (const StageEntry& s : kStages) {
        if (stage == s.bit) return s.name;
    }
    return std::string();
}

FrameResult::FrameResult(const FaceResult& v)
    : clarity(v.clarity),
      brightness(v.brightness),
      yaw(v.yaw),
      pitch(v.pitch),
      roll(v.roll),
      skin(v.skin),
      mouth_opening(v.mouth_opening),
      eye_opening_1(v.eye_opening_1),
      eye_opening_2(v.eye_opening_2),
      occlusion_score(v.occlusion_score),
      mask_score(v.mask_score),
      sunglass_score(v.sunglass_score),
      aux_b(v.aux_b),
      imu(v.imu) {}

// Releases the image and sets the time stamp, light values and extra value to -1 as unset markers.
void ImageFrameData::clear() {
    image.release();
    time_stamp = -1;
    stage_name.clear();
    pose.clear();
    landmarks.clear();
    face_rect = cv::Rect();
    light_r = light_g = light_b = -1;
    extra_value = -1.0f;
}

// Starts from LivenessConfig's own defaults and overrides only these five values.
LivenessConfig FacadeDefaultConfig() {
    LivenessConfig c;
    c.min_brightness = 0.25f;
    c.min_face = 200.0f;
    c.clarity_thres = 0.6f;
    c.headyaw_max_thres = 25.0f;
    c.face_move_thres = 0.7f;
    return c;
}

} // namespace qmActLiveness
