/*
 * Checks the plain record types and the config record. It covers the mapping between stage names
 * and stage bits, and that ImageFrameData::clear resets every field to its unset mark. It checks
 * copy semantics: image pixels are shared between copies, while vectors are copied. It also checks
 * that FrameResult built from a FaceResult keeps all fields but aux_a. Finally, it pins the
 * LivenessConfig byte layout and compares each default, from both the class and
 * FacadeDefaultConfig, against a table.
 */
#include <cstddef>

#include <gtest/gtest.h>

#include "liveness/LivenessConfig.h"
#include "liveness/LivenessTypes.h"

using namespace qmActLiveness;

TEST(LivenessRecords, TransformStage) {
    // Each named stage maps to its own power of two, from 1 to 1024. The last four rows expect 0
    // because matching is exact: an empty name, a capital letter, a trailing space and a plural
    // are all unknown.
    const struct {
        const char* name;
        int bit;
    } cases[] = {{"prepare", 1},     {"left", 2},  {"right", 4},  {"eye", 8},         {"mouth", 16},
                 {"up", 32},         {"down", 64}, {"talk", 128}, {"headshake", 256}, {"light", 512},
                 {"facemove", 1024}, {"", 0},      {"Left", 0},   {"left ", 0},       {"eyes", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(transform_stage(c.name), c.bit) << c.name;
        // The round trip is checked only for known stages, because an unknown name gives bit 0 and
        // bit 0 maps back to "", not to that name.
        if (c.bit != 0) {
            EXPECT_EQ(stage_name(c.bit), c.name);
        }
    }
    // stage_name answers only for a single stage bit. 3, which is prepare and left together, gives
    // "" just as 0 does, so combined bits are not joined into names.
    EXPECT_EQ(stage_name(3), "");
    EXPECT_EQ(stage_name(0), "");
}

TEST(LivenessRecords, ClearEmptiesTheRecord) {
    // Every field is set away from its unset value, so each expectation below can only pass if
    // clear touched that field.
    ImageFrameData d;
    d.image = cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    d.time_stamp = 1234;
    d.pose = {1, 2, 3};
    d.landmarks = {4, 5};
    d.face_rect = cv::Rect(1, 2, 3, 4);
    d.stage_name = "eye";
    d.light_r = d.light_g = d.light_b = 7;
    d.extra_value = 2.5f;
    d.clear();
    EXPECT_TRUE(d.image.empty());
    // clear marks the time stamp, the three light channels and extra_value with -1, empties the
    // image and vectors, and resets the box to a default cv::Rect.
    EXPECT_EQ(d.time_stamp, -1);
    EXPECT_TRUE(d.pose.empty());
    EXPECT_TRUE(d.landmarks.empty());
    EXPECT_EQ(d.face_rect, cv::Rect());
    EXPECT_EQ(d.stage_name, "");
    EXPECT_EQ(d.light_r, -1);
    EXPECT_EQ(d.light_g, -1);
    EXPECT_EQ(d.light_b, -1);
    EXPECT_EQ(d.extra_value, -1.0f);
}

TEST(LivenessRecords, CopiesSharePixelsNotVectors) {
    ImageFrame a;
    a.image = cv::Mat(2, 2, CV_8UC3, cv::Scalar(0, 0, 0));
    a.pose = {1, 2, 3};
    a.landmarks = {4};
    // Copying a cv::Mat copies only its header, so a and b point at one pixel buffer: writing 77
    // through b shows up in a. The pose and landmark vectors are independent copies.
    ImageFrame b = a;
    b.image.at<cv::Vec3b>(0, 0)[1] = 77;
    EXPECT_EQ(a.image.at<cv::Vec3b>(0, 0)[1], 77);
    b.pose[0] = 9;
    b.landmarks.push_back(5);
    EXPECT_EQ(a.pose[0], 1);
    EXPECT_EQ(a.landmarks.size(), 1u);

    ImageFrameData d;
    d.image = a.image;
    d.pose = {1, 2, 3};
    // ImageFrameData follows the same rule. Equal data pointers prove the pixels are shared, while
    // the changed pose proves the vector was copied.
    ImageFrameData copy(d);
    copy.pose[1] = 8;
    EXPECT_EQ(d.pose[1], 2);
    EXPECT_EQ(copy.image.data, d.image.data);
    ImageFrameData moved;
    // Move assignment keeps the same pixel buffer and carries the changed pose over.
    moved = std::move(copy);
    EXPECT_EQ(moved.pose[1], 8);
    EXPECT_EQ(moved.image.data, d.image.data);
}

TEST(LivenessRecords, FrameResultCopiesAllButAuxA) {
    FaceResult v;
    v.clarity = 1;
    v.brightness = 2;
    v.yaw = 3;
    v.pitch = 4;
    v.roll = 5;
    v.skin = 6;
    v.mouth_opening = 7;
    v.eye_opening_1 = 8;
    v.eye_opening_2 = 9;
    v.occlusion_score = 10;
    v.mask_score = 11;
    // aux_a gets a non-zero value so that the 0 expected later shows FrameResult does not take it
    // from the FaceResult.
    v.aux_a = 12;
    v.sunglass_score = 13;
    v.aux_b = 14;
    v.imu.push_back(std::make_shared<ImuNode_>());
    FrameResult f(v);
    // got and want list the 13 copied fields in the same order, with aux_a left out. A field added
    // to one list must also be added to the other at the same position.
    const float got[] = {f.clarity,    f.brightness,     f.yaw,           f.pitch,         f.roll,
                         f.skin,       f.mouth_opening,  f.eye_opening_1, f.eye_opening_2, f.occlusion_score,
                         f.mask_score, f.sunglass_score, f.aux_b};
    const float want[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14};
    for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); ++i) EXPECT_EQ(got[i], want[i]) << i;
    EXPECT_EQ(f.aux_a, 0.0f);
    ASSERT_EQ(f.imu.size(), 1u);
    // imu holds shared pointers, so an equal pointer means the node is shared, not cloned.
    EXPECT_EQ(f.imu[0], v.imu[0]);
}

TEST(LivenessConfigRecord, Layout) {
    // These offsets and the total size of 184 pin the byte layout. Adding, removing, resizing or
    // reordering a field before any of them changes these numbers.
    EXPECT_EQ(offsetof(LivenessConfig, spooflevel), 8u);
    EXPECT_EQ(offsetof(LivenessConfig, occlusion), 96u);
    EXPECT_EQ(offsetof(LivenessConfig, occ_thres), 100u);
    EXPECT_EQ(offsetof(LivenessConfig, diff_window), 160u);
    EXPECT_EQ(offsetof(LivenessConfig, face_move_output), 168u);
    EXPECT_EQ(offsetof(LivenessConfig, light_min_face), 172u);
    EXPECT_EQ(sizeof(LivenessConfig), 184u);
}

// One row per field: class default and facade default.
TEST(LivenessConfigRecord, Defaults) {
    // The facade default differs from the class default in five fields: min_brightness, min_face,
    // clarity_thres, headyaw_max_thres and face_move_thres.
    const LivenessConfig c;
    const LivenessConfig f = FacadeDefaultConfig();
// ROW turns the field name into a string and casts both read values to double. This lets int, bool
// and float fields go through one EXPECT_NEAR.
#define ROW(field, cls, fac) \
    { #field, static_cast < double>(c.field), static_cast < double>(f.field), cls, fac }
    const struct {
        const char* name;
        double cls_got, fac_got, cls, fac;
    } rows[] = {
        ROW(attack_op, 119, 119),
        ROW(strict_action, 1, 1),
        ROW(zero_action, 1, 1),
        ROW(spooflevel, 0, 0),
        ROW(min_brightness, 0.15, 0.25),
        ROW(max_brightness, 0.95, 0.95),
        ROW(min_face_detect, 150, 150),
        ROW(min_face, 96, 200),
        ROW(max_face, 400, 400),
        ROW(left_margin, 0.05, 0.05),
        ROW(right_margin, 0.05, 0.05),
        ROW(top_margin, 0.05, 0.05),
        ROW(bottom_margin, 0.05, 0.05),
        ROW(yaw_thres, 25, 25),
        ROW(pitch_thres, 25, 25),
        ROW(roll_thres, 25, 25),
        ROW(spare_ratio, 0.3, 0.3),
        ROW(flow_thres, 0.6, 0.6),
        ROW(border_thres, 0.997, 0.997),
        ROW(mask_attack_thres, 0.5, 0.5),
        ROW(texture_thres, 0.5, 0.5),
        ROW(texture3d_thres, 0.5, 0.5),
        ROW(paper_thres, 0.6, 0.6),
        ROW(mask3d_thres, 0.5, 0.5),
        ROW(card_thres, 0.5, 0.5),
        ROW(occlusion, 1, 1),
        ROW(stable, 0, 0),
        ROW(mask, 0, 0),
        ROW(sunglass, 0, 0),
        ROW(occ_thres, 0.5, 0.5),
        ROW(clarity_thres, 0.35, 0.6),
        ROW(sunglass_thres, 0.9, 0.9),
        ROW(mask_thres, 0.5, 0.5),
        ROW(headyaw_max_thres, 15, 25),
        ROW(eye_motion_thres, 0.5, 0.5),
        ROW(eye_motion_times, 3, 3),
        ROW(mouth_motion_thres, 0, 0),
        ROW(mouth_motion_times, 3, 3),
        ROW(eye_strict_check, 0, 0),
        ROW(mouth_strict_check, 0, 0),
        ROW(eye_open_thres, 0.7, 0.7),
        ROW(eye_close_thres, 0.3, 0.3),
        ROW(mouth_open_thres, 0.7, 0.7),
        ROW(mouth_close_thres, 0.3, 0.3),
        ROW(headyaw_change_thres, 10, 10),
        ROW(diff_window, 4, 4),
        ROW(face_move_thres, 0.75, 0.7),
        ROW(face_move_output, 1, 1),
        ROW(light_min_face, 200, 200),
        ROW(light_max_face, 400, 400),
        ROW(light_strict_action, 0, 0),
        ROW(light_flow_check, 0, 0),
    };
#undef ROW
    // Guards the table length, so a row dropped or added by mistake fails here. A new row needs
    // this count raised.
    EXPECT_EQ(sizeof(rows) / sizeof(rows[0]), 52u);
    for (const auto& r : rows) {
        // The 1e-6 tolerance absorbs float-to-double rounding; for example, 0.15f is not exactly
        // 0.15.
        EXPECT_NEAR(r.cls_got, r.cls, 1e-6) << r.name;
        EXPECT_NEAR(r.fac_got, r.fac, 1e-6) << r.name;
    }
}
