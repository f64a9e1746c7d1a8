// Parameter record of the action-liveness engine.
// The names in this header are part of the library's interface: do not rename them.
#pragma once

#include <cstdint>

// Plain record; the field names are the parameter keys of the face tracking driver.
struct LivenessConfig {
    int32_t attack_op = 119;   // bit 64: face-coherence checks and the face-feature network
    bool strict_action = true; // competing actions give -100 to -104
    bool zero_action = true;   // result 11 after prepare
    int32_t spooflevel = 0;    // 1 adds head-up and head-down as competing actions
    float min_brightness = 0.15f;
    float max_brightness = 0.95f;
    float min_face_detect = 150.0f; // the driver's minimum detection size
    float min_face = 96.0f;         // mean face side limits (pixels)
    float max_face = 400.0f;
    float left_margin = 0.05f; // edge gates, fractions of the frame width / height
    float right_margin = 0.05f;
    float top_margin = 0.05f;
    float bottom_margin = 0.05f;
    float yaw_thres = 25.0f; // degrees
    float pitch_thres = 25.0f;
    float roll_thres = 25.0f;
    float spare_ratio = 0.3f;
    float flow_thres = 0.6f; // threshold of the optical-flow networks
    float border_thres = 0.997f;
    float mask_attack_thres = 0.5f;
    float texture_thres = 0.5f;
    float texture3d_thres = 0.5f;
    float paper_thres = 0.6f;
    float mask3d_thres = 0.5f;
    float card_thres = 0.5f;
    bool occlusion = true;
    bool stable = false;
    bool mask = false;
    bool sunglass = false;
    float occ_thres = 0.5f;
    float clarity_thres = 0.35f;
    float sunglass_thres = 0.9f;
    float mask_thres = 0.5f;
    float headyaw_max_thres = 15.0f;
    float eye_motion_thres = 0.5f;
    int32_t eye_motion_times = 3;
    float mouth_motion_thres = 0.0f;
    int32_t mouth_motion_times = 3;
    bool eye_strict_check = false;
    bool mouth_strict_check = false;
    float eye_open_thres = 0.7f;
    float eye_close_thres = 0.3f;
    float mouth_open_thres = 0.7f;
    float mouth_close_thres = 0.3f;
    float headyaw_change_thres = 10.0f;
    int32_t diff_window = 4; // frame-difference window (below 1 counts as 1)
    float face_move_thres = 0.75f;
    bool face_move_output = true; // keep the largest and smallest face images
    float light_min_face = 200.0f;
    float light_max_face = 400.0f;
    bool light_strict_action = false;
    bool light_flow_check = false; // a passed light check also needs the prepare-flow motion
};

namespace qmActLiveness {

// The parameter set a new LivingDetecDll applies: the class defaults with its five overrides
// (min_brightness 0.25, min_face 200, clarity_thres 0.6, headyaw_max_thres 25,
// face_move_thres 0.7).
LivenessConfig FacadeDefaultConfig();

} // namespace qmActLiveness
