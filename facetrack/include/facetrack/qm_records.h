// Plain records that cross the detector's C interface: one input frame, one output face and one
// image sample. Their layout is part of the interface.
// The names in this header are part of the library's interface: do not rename them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmFaceDetTrack {

// Pixel formats of a frame.
enum qm_image_format {
    QM_IMAGE_GRAY = 0,
    QM_IMAGE_BGR = 1,
    QM_IMAGE_BGRA = 2,
    QM_IMAGE_I420 = 3,
    QM_IMAGE_NV12 = 4,
    QM_IMAGE_NV21 = 5,
    QM_IMAGE_FILE = 6, // an encoded image file of `length` bytes
};

// Turn applied after the mirror. Ints underneath: a caller's other values stay valid (and are
// left alone by the turn and the mirror).
enum qm_image_angle : int {
    QM_IMAGE_ANGLE_0 = 0,   // upright
    QM_IMAGE_ANGLE_90 = 1,  // quarter turn counter-clockwise
    QM_IMAGE_ANGLE_180 = 2, // half turn
    QM_IMAGE_ANGLE_270 = 3, // quarter turn clockwise
};

enum qm_image_mirror : int {
    QM_IMAGE_MIRROR_NONE = 0,
    QM_IMAGE_MIRROR_VERTICAL = 1,   // left and right exchanged
    QM_IMAGE_MIRROR_HORIZONTAL = 2, // top and bottom exchanged
    QM_IMAGE_MIRROR_BOTH = 3,
};

// Op mask bits of a frame call.
enum qm_face_op {
    QM_FACE_TRACK = 2,
    QM_FACE_KEYPT = 4,
    QM_FACE_ALIGNED = 8,
    QM_FACE_QUALITY = 16,
    QM_FACE_LIVENESS = 32,
    QM_FACE_SILENT_LIVENESS = 64,
};

// One input frame; the caller owns the pixels.
struct qm_image {
    unsigned char* data = nullptr;
    int length = 0; // bytes
    int width = 0;
    int height = 0;
    int format = 0; // qm_image_format
    qm_image_angle angle = QM_IMAGE_ANGLE_0;
    qm_image_mirror mirror = QM_IMAGE_MIRROR_NONE;
    int reserved = 0;         // not read
    int stageflag = 0;        // one liveness stage bit, or 0
    int64_t timestamp = 0;    // milliseconds
    int R = 0, G = 0, B = 0;  // screen colour shown in a light stage
    float extra_value = 0.0f; // handed on to the liveness engine with the frame
    int eye_attention_idx = -1;
};

struct qm_face_point {
    float x = 0.0f;
    float y = 0.0f;
};

struct qm_face_rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct qm_face_keypt {
    qm_face_point points[68];
    int num = 0;   // points in use (9 when filled)
    int score = 0; // landmark score
};

struct qm_face_head_pose {
    float pitch = 0.0f;
    float yaw = 0.0f;
    float roll = 0.0f;
};

constexpr int kAlignedSide = 224;
constexpr size_t kAlignedBytes = static_cast<size_t>(kAlignedSide) * kAlignedSide * 3;

struct qm_face_aligned {
    unsigned char data[kAlignedBytes]; // aligned BGR face; not cleared when built
    int width = 0;
    int height = 0;
    int channels = 0;
};

struct qm_face_quality {
    float face_confidence = 0.0f;
    float clarity = 0.0f;
    float brightness = 0.0f;
    float yaw = 0.0f;
    float pitch = 0.0f;
    float roll = 0.0f;
    float mouth_open = 0.0f;
    float eye_open0 = 0.0f;
    float eye_open1 = 0.0f;
    float glasses = 0.0f;
    float sunglasses = 0.0f;
    float skin = 0.0f;
    float mask_score = 0.0f;
    float occlusion_score = 0.0f;
    float landmark0 = 0.0f;
    float landmark1 = 0.0f;
    float landmark2 = 0.0f;
    float landmark3 = 0.0f;
    float landmark4 = 0.0f;
};

struct qm_face_liveness {
    int values[6] = {0, 0, 0, 0, 0, 0};
    float score = 0.0f; // silent-liveness score of the first face
    int64_t time = 0;
};

// One output face.
struct qm_face {
    int filled = 0; // 1 for a filled record
    int track_id = 0;
    qm_face_rect rect;
    qm_face_keypt keypt;
    qm_face_head_pose pose;
    qm_face_aligned aligned;
    qm_face_quality quality;
    qm_face_liveness liveness;
};

// One image sample copied to the caller.
struct living_image_frame {
    unsigned char* data; // caller-owned, width x height x channels bytes; not touched when built
    int width = 0;
    int height = 0;
    int channels = 0;
    int face_id = 0; // the best sample's face value
    qm_face_rect face_rect;
    float pose[3] = {0.0f, 0.0f, 0.0f};
    int keypt_num = 0;
    int reserved = 0;
    int stage = 0;
    int32_t values[4] = {0, 0, 0, 0};
    int64_t time = 0;
    qm_face_point landmarks[68];
    qm_face_quality quality;

    living_image_frame(); // every value 0; data is left to the caller
};

// Layout pinned: these records are passed by pointer across the C interface.
static_assert(sizeof(qm_image) == 72, "qm_image layout");
static_assert(offsetof(qm_image, length) == 8 && offsetof(qm_image, format) == 20 &&
                  offsetof(qm_image, reserved) == 32 && offsetof(qm_image, stageflag) == 36 &&
                  offsetof(qm_image, timestamp) == 40 && offsetof(qm_image, R) == 48 &&
                  offsetof(qm_image, extra_value) == 60 && offsetof(qm_image, eye_attention_idx) == 64,
              "qm_image field order");
static_assert(sizeof(qm_image_angle) == 4 && sizeof(qm_image_mirror) == 4, "enumerations are ints");
static_assert(sizeof(qm_face_point) == 8 && sizeof(qm_face_rect) == 16, "point and rectangle");
static_assert(sizeof(qm_face_keypt) == 68 * 8 + 8 && offsetof(qm_face_keypt, num) == 544, "key points");
static_assert(sizeof(qm_face_head_pose) == 12, "head pose");
static_assert(sizeof(qm_face_aligned) == kAlignedBytes + 12 && offsetof(qm_face_aligned, width) == 150528,
              "aligned face");
static_assert(sizeof(qm_face_quality) == 19 * 4 && offsetof(qm_face_quality, occlusion_score) == 13 * 4 &&
                  offsetof(qm_face_quality, landmark4) == 18 * 4,
              "quality block");
static_assert(sizeof(qm_face_liveness) == 40 && offsetof(qm_face_liveness, score) == 24 &&
                  offsetof(qm_face_liveness, time) == 32,
              "liveness block");
static_assert(offsetof(qm_face, rect) == 8 && offsetof(qm_face, keypt) == 24 && offsetof(qm_face, pose) == 576 &&
                  offsetof(qm_face, aligned) == 588 && offsetof(qm_face, quality) == 588 + 150540 &&
                  offsetof(qm_face, liveness) == 151208 && sizeof(qm_face) == 151248,
              "qm_face field order");
static_assert(offsetof(living_image_frame, width) == 8 && offsetof(living_image_frame, face_id) == 20 &&
                  offsetof(living_image_frame, face_rect) == 24 && offsetof(living_image_frame, pose) == 40 &&
                  offsetof(living_image_frame, keypt_num) == 52 && offsetof(living_image_frame, stage) == 60 &&
                  offsetof(living_image_frame, values) == 64 && offsetof(living_image_frame, time) == 80 &&
                  offsetof(living_image_frame, landmarks) == 88 && offsetof(living_image_frame, quality) == 88 + 544 &&
                  sizeof(living_image_frame) == 712,
              "living_image_frame field order");

} // namespace qmFaceDetTrack
