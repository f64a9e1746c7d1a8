// Stage bits and the per-frame records of the action-liveness engine.
// The names in this header are part of the library's interface: do not rename them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ImuNode.h"

namespace qmActLiveness {

// One bit per stage; the comment gives the stage name the engine uses.
enum LIVENESS_TYPE {
    LIVENESS_PREPARE = 1,     // "prepare"
    LIVENESS_LEFT = 2,        // "left"
    LIVENESS_RIGHT = 4,       // "right"
    LIVENESS_EYE = 8,         // "eye"
    LIVENESS_MOUTH = 16,      // "mouth"
    LIVENESS_UP = 32,         // "up"
    LIVENESS_DOWN = 64,       // "down"
    LIVENESS_TALK = 128,      // "talk"
    LIVENESS_HEADSHAKE = 256, // "headshake"
    LIVENESS_LIGHT = 512,     // "light"
    LIVENESS_FACEMOVE = 1024, // "facemove"
};

// The stage bit of a stage name; 0 for any other text.
int transform_stage(const std::string& name);

// The stage name of a stage bit; empty for a value that is not exactly one stage bit.
std::string stage_name(int stage);

// Face values the caller measured on a frame (14 floats, then the frame's motion samples).
struct FaceResult {
    float clarity = 0.0f;
    float brightness = 0.0f;
    float yaw = 0.0f; // degrees, signed
    float pitch = 0.0f;
    float roll = 0.0f;
    float skin = 0.0f;
    float mouth_opening = 0.0f; // overwritten by the engine
    float eye_opening_1 = 0.0f; // eye in the left half of the face box; overwritten
    float eye_opening_2 = 0.0f; // eye in the right half; overwritten
    float occlusion_score = 0.0f;
    float mask_score = 0.0f;
    float aux_a = 0.0f; // not read by the engine
    float sunglass_score = 0.0f;
    float aux_b = 0.0f; // not read by the engine
    std::vector<ImuNodePtr> imu;
};

// The engine's own copy of the face values (same order and meaning).
struct FrameResult {
    float clarity = 0.0f;
    float brightness = 0.0f;
    float yaw = 0.0f;
    float pitch = 0.0f;
    float roll = 0.0f;
    float skin = 0.0f;
    float mouth_opening = 0.0f;
    float eye_opening_1 = 0.0f;
    float eye_opening_2 = 0.0f;
    float occlusion_score = 0.0f;
    float mask_score = 0.0f;
    float aux_a = 0.0f;
    float sunglass_score = 0.0f;
    float aux_b = 0.0f;
    std::vector<ImuNodePtr> imu;

    FrameResult() = default;
    // Every field but aux_a, which nothing reads.
    explicit FrameResult(const FaceResult& values);
};

// One image sample as handed out by the facade.
struct ImageFrame {
    cv::Mat image; // the full frame (a difference entry: the 128x128 difference)
    cv::Rect face_rect;
    int64_t time_stamp = 0;  // the caller's time stamp, truncated
    std::vector<float> pose; // pitch, yaw, roll
    std::vector<float> landmarks;
    int stage = 0; // LIVENESS_TYPE bit, 0 for none
    int light_r = 0;
    int light_g = 0;
    int light_b = 0;
    float extra_value = 0.0f;
};

// The engine-internal record of one frame.
struct ImageFrameData {
    cv::Mat image;
    int64_t time_stamp = -1;
    std::vector<float> pose; // pitch, yaw, roll
    std::vector<float> landmarks;
    cv::Rect face_rect;
    std::string stage_name;
    int light_r = -1;
    int light_g = -1;
    int light_b = -1;
    float extra_value = -1.0f;

    ImageFrameData() = default;
    ImageFrameData(const ImageFrameData&) = default;
    ImageFrameData(ImageFrameData&&) = default;
    ImageFrameData& operator=(const ImageFrameData&) = default;
    ImageFrameData& operator=(ImageFrameData&&) = default;

    // Releases the image and empties the record: time -1, ints -1, extra value -1.
    void clear();
};

} // namespace qmActLiveness
