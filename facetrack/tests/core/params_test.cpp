// Named parameters over the scripted engines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "facetrack/param_table.h"
#include "ft_test_util.h"

namespace qmFaceDetTrack {
namespace {

using testutil::FakeDetector;

// Loads the given models on construction. Set captures whatever SetParam prints into last_out, and
// Get requires the read to succeed.
struct ParamDetector : FakeDetector {
    explicit ParamDetector(const char* quality = "m/fa_quality255.bin", const char* liveness = "m/live_attack119.bin") {
        EXPECT_EQ(Load(quality, liveness), 0);
    }
    int Set(const std::string& key, float value) {
        int r = -1;
        last_out = test_support::captureStdout([&] { r = det->SetParam(key, value); });
        return r;
    }
    float Get(const std::string& key) {
        // A sentinel start value makes it visible when GetParam leaves the value untouched.
        float v = -12345.0f;
        EXPECT_EQ(det->GetParam(key, v), 0) << key;
        return v;
    }
    std::string last_out;
};

// The key table's readable entries must match the default list one for one, so any key added to
// the table needs a row here.
TEST(FaceTrackParams, EveryReadableKeyReadsItsDefaultAfterLoading) {
    const struct {
        const char* key;
        float value;
    } defaults[] = {
        {"anti_hijacking", 0},
        {"maxFaceNumPerImg", 1},
        {"perfmonLevel", 5},
        {"liveness_quality_op", 191},
        {"quality_detection_quality_op", 15},
        {"save_picture_for_back_end", 0},
        {"face_missing_interval", 100},
        {"light_delay_frame", 0},
        {"light_min_number_of_frames", 1},
        {"antihook", 0},
        {"compress_level", 90},
        {"min_jpeg_compress_level", 50},
        {"detection_global_mode", 1},
        {"light_width_ratio", 1.5f},
        {"maximum_message_size", 500},
        {"send_image_when_liveness_failed", 1},
        {"message_transport_all_pics", 1},
        {"message_max_pics_num", 6},
        {"attack_op", 119},
        {"strict_action", 0},
        {"light_strict_action", 0},
        {"zero_action", 1},
        {"spooflevel", 0},
        {"min_brightness", 0.25f},
        {"max_brightness", 0.95f},
        {"min_face_detect", 150},
        {"min_face", 200},
        {"max_face", 400},
        {"light_min_face", 200},
        {"light_max_face", 400},
        {"left_margin", 0.05f},
        {"right_margin", 0.05f},
        {"top_margin", 0.05f},
        {"bottom_margin", 0.05f},
        {"yaw_thres", 25},
        {"pitch_thres", 25},
        {"roll_thres", 25},
        {"flow_thres", 0.6f},
        {"border_thres", 0.997f},
        {"mask_attack_thres", 0.5f},
        {"texture_thres", 0.5f},
        {"texture3d_thres", 0.5f},
        {"mask3d_thres", 0.5f},
        {"card_thres", 0.5f},
        {"paper_thres", 0.6f},
        {"occlusion", 1},
        {"stable", 0},
        {"mask", 0},
        {"sunglass", 0},
        {"occ_thres", 0.5f},
        {"mask_thres", 0.5f},
        {"clarity_thres", 0.6f},
        {"headyaw_max_thres", 25},
        {"face_move_thres", 0.7f},
        {"eye_motion_thres", 0.5f},
        {"mouth_motion_thres", 0},
        {"eye_motion_times", 3},
        {"mouth_motion_times", 3},
        {"eye_strict_check", 0},
        {"mouth_strict_check", 0},
        {"eye_open_thres", 0.7f},
        {"eye_close_thres", 0.3f},
        {"mouth_open_thres", 0.7f},
        {"mouth_close_thres", 0.3f},
        {"headyaw_change_thres", 10},
    };
    ParamDetector f;
    size_t readable = 0;
    size_t count = 0;
    const ParamSpec* table = ParamTable(count);
    for (size_t i = 0; i < count; ++i) readable += table[i].readable ? 1 : 0;
    EXPECT_EQ(count, 66u); // 67 keys with "impl_config"
    EXPECT_EQ(readable, sizeof(defaults) / sizeof(defaults[0]));
    for (const auto& d : defaults) EXPECT_FLOAT_EQ(f.Get(d.key), d.value) << d.key;
}

// Each row also gives the value expected when reading the key back afterwards.
struct SetCase {
    const char* key;
    float value;
    int code;
    float read; // read back after the call (the old value when refused)
};

TEST(FaceTrackParams, RangesAndRounding) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The rows show the rules. perfmonLevel accepts 1..6 and drops fractions (5.9 reads 5), while
    // message_max_pics_num rounds halves up (2.5 reads 3). Strict-check values that are not zero
    // read 1. NaN, infinities and ints beyond the int range are refused.
    const SetCase cases[] = {
        {"perfmonLevel", 6, 0, 6},
        {"perfmonLevel", 6.5f, 20005, 5},
        {"perfmonLevel", 0.5f, 20005, 5},
        {"perfmonLevel", 5.9f, 0, 5},
        {"perfmonLevel", 1, 0, 1},
        {"message_max_pics_num", 2.5f, 0, 3},
        {"message_max_pics_num", 2.4f, 0, 2},
        {"message_max_pics_num", 0.9f, 20005, 6},
        {"maximum_message_size", 99.9f, 20005, 500},
        {"maximum_message_size", 100, 0, 100},
        {"eye_strict_check", 0.3f, 0, 1},
        {"mouth_strict_check", 7, 0, 1},
        {"eye_strict_check", -0.1f, 20005, 0},
        {"anti_hijacking", 1.5f, 20005, 0},
        {"anti_hijacking", 0.5f, 0, 1},
        {"message_transport_all_pics", 0.5f, 0, 0},
        {"spooflevel", -1, 0, -1},
        {"spooflevel", -1.5f, 20005, 0},
        {"min_brightness", 1.01f, 20005, 0.25f},
        {"yaw_thres", 90, 0, 90},
        {"yaw_thres", 90.5f, 20005, 25},
        {"compress_level", 100, 0, 100},
        {"compress_level", 101, 20005, 90},
        {"maxFaceNumPerImg", 64, 0, 64},
        {"maxFaceNumPerImg", 65, 20005, 1},
        {"maxFaceNumPerImg", 0.5f, 20005, 1},
        {"light_width_ratio", 1.7f, 0, 1.7f},
        // not numbers, and ints beyond the int range
        {"perfmonLevel", nan, 20005, 5},
        {"min_brightness", nan, 20005, 0.25f},
        {"min_face_detect", inf, 20005, 150},
        {"min_face_detect", -inf, 20005, 150},
        {"light_width_ratio", inf, 20005, 1.5f},
        {"face_missing_interval", 1e12f, 20005, 100},
        {"attack_op", 1e12f, 20005, 119},
        {"eye_motion_times", 3e9f, 20005, 3},
        {"liveness_quality_op", 2147483648.0f, 20005, 191},
        // unknown keys: case matters
        {"perfmonlevel", 3, 20005, 0},
        {"", 1, 20005, 0},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
        ParamDetector f;
        EXPECT_EQ(f.Set(c.key, c.value), c.code);
        float v = 0;
        // Unknown keys cannot be read back, so only readable keys check their stored value.
        if (f.det->GetParam(c.key, v) == 0) {
            EXPECT_FLOAT_EQ(v, c.read);
        }
    }
}

TEST(FaceTrackParams, UnknownKeyLine) {
    ParamDetector f;
    EXPECT_EQ(f.Set("perfmonlevel", 3), 20005);
    // The refusal line prints the key in brackets and the value with two decimals.
    EXPECT_EQ(f.last_out, "FaceDetTrack_Impl::SetParam:: set params error. key:[perfmonlevel], data[3.00]\n");
    float v = 42;
    // Read refusals leave v untouched, so it must still be 42.
    EXPECT_EQ(f.det->GetParam("face_move_output", v), 20005);
    EXPECT_EQ(f.det->GetParam("impl_config", v), 20005);
    EXPECT_EQ(f.det->GetParam("nothing", v), 20005);
    EXPECT_EQ(v, 42.0f);
    // face_move_output is stored, not readable
    EXPECT_EQ(f.Set("face_move_output", 0), 0);
    EXPECT_FALSE(f.engines.liveness->config.face_move_output);
}

TEST(FaceTrackParams, MasksOfTheLoadedModels) {
    // a liveness pack that announced 55 (no bit 64)
    ParamDetector f("m/fa_quality255.bin", "m/live_attack55.bin");
    // the default attack_op 119 already asks for bit 64: every change is refused
    EXPECT_EQ(f.Set("attack_op", 64), 20006);
    // A refused value is still stored, so GetParam returns it.
    EXPECT_EQ(f.Get("attack_op"), 64.0f); // stays stored
    const size_t handed = f.engines.liveness->configs.size();
    // A value inside the pack's mask is accepted and handed to the facade as one new
    // configuration.
    EXPECT_EQ(f.Set("attack_op", 55), 0);
    EXPECT_EQ(f.engines.liveness->configs.size(), handed + 1);
    EXPECT_EQ(f.engines.liveness->config.attack_op, 55);
    EXPECT_EQ(f.Set("attack_op", 128 + 55), 0); // bit 128 is outside the test

    // The quality mask 63 lacks bits 64 and 128. 64 is refused for both quality keys, while 128
    // passes, as it does for attack_op.
    ParamDetector q("m/fa_quality63.bin"); // no bit 64 or 128
    EXPECT_EQ(q.Set("liveness_quality_op", 63 + 128), 0);
    EXPECT_EQ(q.Set("liveness_quality_op", 64), 20006);
    EXPECT_EQ(q.Set("liveness_quality_op", 1), 0);
    EXPECT_EQ(q.Set("quality_detection_quality_op", 64), 20006);
    EXPECT_EQ(q.Get("quality_detection_quality_op"), 64.0f);
    // the refused value reaches the engines with the next change once it is mended
    EXPECT_EQ(q.Set("quality_detection_quality_op", 1), 0);
}

// When min_face is above max_face the change is refused with 20004 but stored. A later change that
// makes the pair valid hands both values over.
TEST(FaceTrackParams, FaceSizeRepair) {
    {
        ParamDetector f;
        EXPECT_EQ(f.Set("max_face", 20), 20004); // 200 > 20: kept stored, refused
        EXPECT_EQ(f.Set("min_face", 10), 0);     // 10 -> 30, then 20 <= 30 gives 96 and 300
        EXPECT_EQ(f.Get("min_face"), 96.0f);
        EXPECT_EQ(f.Get("max_face"), 300.0f);
    }
    {
        ParamDetector f;
        EXPECT_EQ(f.Set("min_face", 500), 20004);
        EXPECT_EQ(f.Get("min_face"), 500.0f);
        EXPECT_EQ(f.engines.liveness->config.min_face, 200.0f); // not handed over
        EXPECT_EQ(f.Set("max_face", 600), 0);
        EXPECT_EQ(f.engines.liveness->config.min_face, 500.0f);
        EXPECT_EQ(f.engines.liveness->config.max_face, 600.0f);
    }
    {
        ParamDetector f;
        // Values below 30 are raised to 30. The max stays at 400 because 30 <= 400 needs no
        // repair.
        EXPECT_EQ(f.Set("min_face", 20), 0);
        EXPECT_EQ(f.Get("min_face"), 30.0f);
        EXPECT_EQ(f.Get("max_face"), 400.0f);
    }
}

// A liveness key reaches the facade's configuration list, and a detection key reaches the detector
// as a full parameter block.
TEST(FaceTrackParams, ChangesReachTheEngines) {
    ParamDetector f;
    EXPECT_EQ(f.Set("min_brightness", 0.3f), 0);
    ASSERT_FALSE(f.engines.liveness->configs.empty());
    EXPECT_FLOAT_EQ(f.engines.liveness->configs.back().min_brightness, 0.3f);

    EXPECT_EQ(f.Set("min_face_detect", 120), 0);
    ASSERT_FALSE(f.engines.detector->params.empty());
    // The block carries min_face_detect and the current max_face (400). Every other field keeps
    // the default of a freshly built block.
    const PARAM_DET_CAS_DL& p = f.engines.detector->params.back();
    const PARAM_DET_CAS_DL defaults;
    EXPECT_EQ(p.min_face_size, 120);
    EXPECT_EQ(p.max_face_size, 400);
    EXPECT_EQ(p.scale_factor, defaults.scale_factor);
    EXPECT_EQ(p.stride, defaults.stride);
    EXPECT_EQ(p.reserved, defaults.reserved);
    EXPECT_EQ(p.threshold, defaults.threshold);
    EXPECT_EQ(p.max_width, defaults.max_width);
    EXPECT_EQ(p.max_height, defaults.max_height);

    // a very large float limit does not overflow the detector's int
    EXPECT_EQ(f.Set("min_face_detect", 1e12f), 0);
    // 1e12 is stored as a float but handed to the detector clamped to INT_MAX.
    EXPECT_EQ(f.engines.detector->params.back().min_face_size, 2147483647);

    // a refused value hands nothing over
    const size_t configs = f.engines.liveness->configs.size();
    const size_t params = f.engines.detector->params.size();
    EXPECT_EQ(f.Set("min_brightness", 2), 20005);
    EXPECT_EQ(f.engines.liveness->configs.size(), configs);
    EXPECT_EQ(f.engines.detector->params.size(), params);
}

// With logging on, SetParam prints its entry and exit lines and the loaded masks. GetParam prints
// the value passed in and then the value read.
TEST(FaceTrackParams, LogLinesWithLoggingOn) {
    ParamDetector f;
    f.det->openlog_ = true;
    EXPECT_EQ(f.Set("perfmonLevel", 3), 0);
    EXPECT_NE(f.last_out.find("FaceDetTrack_Impl::SetParam:: in, key: perfmonLevel, value: 3.000000\n"),
              std::string::npos);
    EXPECT_NE(f.last_out.find("FaceDetTrack_Impl::SetParam:: attack_op_from_loadmodel: 119\n"), std::string::npos);
    EXPECT_NE(f.last_out.find("FaceDetTrack_Impl::SetParam:: m_action_config_.quality_detection_quality_op: 15\n"),
              std::string::npos);
    EXPECT_NE(f.last_out.find("FaceDetTrack_Impl::SetParam:: finish, key: perfmonLevel, value: 3.000000\n"),
              std::string::npos);
    float v = 0;
    const std::string out = test_support::captureStdout([&] { f.det->GetParam("perfmonLevel", v); });
    EXPECT_EQ(out,
              "FaceDetTrack_Impl::GetParam:: in: perfmonLevel, value: 0.000000\n"
              "FaceDetTrack_Impl::GetParam:: finish: perfmonLevel, value: 3.000000\n");
    // Turning logging off silences SetParam completely.
    f.det->openlog_ = false;
    EXPECT_EQ(f.Set("perfmonLevel", 4), 0);
    EXPECT_TRUE(f.last_out.empty());
}

} // namespace
} // namespace qmFaceDetTrack
