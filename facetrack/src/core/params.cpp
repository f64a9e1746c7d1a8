// Named parameters: one table gives each key its record, field, type, range and rounding.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>

#include "common/outils.h"
#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack/param_table.h"
#include "facetrack_internal.h"
#include "platform_numtext/numtext.h"

namespace qmFaceDetTrack {

namespace oslib = quillmore_frontend_detect_liveness_module::os;

namespace {

// An upper bound of kInf means no limit; Store still rejects non-finite values, and the int
// conversion applies its own range check.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each macro expands to two initializers, the record and the field's byte offset inside that
// struct; FieldAddress turns them back into an address.
#define AC(field) ParamRecord::Action, offsetof(ActionConfig, field)
#define LC(field) ParamRecord::Liveness, offsetof(LivenessConfig, field)

// Bounds are inclusive and are checked against the raw value before any rounding. Trunc stores
// ints by casting toward zero, while Round adds 0.5 first. An entry with readable false can still
// be set, but GetParam refuses it. Each field's C++ type must match its ParamType, because Store
// and Read reinterpret the bytes.
const ParamSpec kParams[] = {
    // key, record and field, type, lowest, highest, rounding, readable
    {"anti_hijacking", AC(anti_hijacking), ParamType::Bool, 0, 1, ParamRounding::Trunc, true},
    {"maxFaceNumPerImg", AC(maxFaceNumPerImg), ParamType::Int, 1, kMaxFacesPerImage, ParamRounding::Trunc, true},
    {"perfmonLevel", AC(perfmonLevel), ParamType::Int, 1, 6, ParamRounding::Trunc, true},
    {"liveness_quality_op", AC(liveness_quality_op), ParamType::Int, 0, kInf, ParamRounding::Trunc, true},
    {"quality_detection_quality_op", AC(quality_detection_quality_op), ParamType::Int, 0, kInf, ParamRounding::Trunc,
     true},
    {"save_picture_for_back_end", AC(save_picture_for_back_end), ParamType::Bool, 0, 1, ParamRounding::Trunc, true},
    {"face_missing_interval", AC(face_missing_interval), ParamType::Int, 0, kInf, ParamRounding::Trunc, true},
    {"light_delay_frame", AC(light_delay_frame), ParamType::Int, 0, kInf, ParamRounding::Trunc, true},
    {"light_min_number_of_frames", AC(light_min_number_of_frames), ParamType::Int, 0, kInf, ParamRounding::Trunc, true},
    {"antihook", AC(antihook), ParamType::Bool, 0, 1, ParamRounding::Trunc, true},
    {"compress_level", AC(compress_level), ParamType::Int, 0, 100, ParamRounding::Trunc, true},
    {"min_jpeg_compress_level", AC(min_jpeg_compress_level), ParamType::Int, 0, 100, ParamRounding::Trunc, true},
    {"detection_global_mode", AC(detection_global_mode), ParamType::Bool, 0, 1, ParamRounding::Trunc, true},
    {"light_width_ratio", AC(light_width_ratio), ParamType::Float, 0, kInf, ParamRounding::Trunc, true},
    {"maximum_message_size", AC(maximum_message_size), ParamType::Int, 100, kInf, ParamRounding::Trunc, true},
    {"send_image_when_liveness_failed", AC(send_image_when_liveness_failed), ParamType::Bool, 0, 1,
     ParamRounding::Trunc, true},
    {"message_transport_all_pics", AC(message_transport_all_pics), ParamType::Int, 0, 1, ParamRounding::Trunc, true},
    {"message_max_pics_num", AC(message_max_pics_num), ParamType::Int, 1, kInf, ParamRounding::Round, true},
    {"attack_op", LC(attack_op), ParamType::Int, 0, kInf, ParamRounding::Trunc, true},
    {"strict_action", LC(strict_action), ParamType::Bool, 0, 1, ParamRounding::Trunc, true},
    {"light_strict_action", LC(light_strict_action), ParamType::Bool, 0, 1, ParamRounding::Trunc, true},
    {"zero_action", LC(zero_action), ParamType::Bool, 0, 1, ParamRounding::Trunc, true},
    {"spooflevel", LC(spooflevel), ParamType::Int, -1, kInf, ParamRounding::Trunc, true},
    {"min_brightness", LC(min_brightness), ParamType::Float, 0, 1, ParamRounding::Trunc, true},
    {"max_brightness", LC(max_brightness), ParamType::Float, 0, 1, ParamRounding::Trunc, true},
    {"min_face_detect", LC(min_face_detect), ParamType::Float, 0, kInf, ParamRounding::Trunc, true},
    {"min_face", LC(min_face), ParamType::Float, 0, kInf, ParamRounding::Trunc, true},
    {"max_face", LC(max_face), ParamType::Float, 0, kInf, ParamRounding::Trunc, true},
    {"light_min_face", LC(light_min_face), ParamType::Float, 0, kInf, ParamRounding::Trunc, true},
    {"light_max_face", LC(light_max_face), ParamType::Float, 0, kInf, ParamRounding::Trunc, true},
    {"left_margin", LC(left_margin), ParamType::Float, 0, 1, ParamRounding::Trunc, true},
    {"right_margin", LC(right_margin), ParamType::Float, 0, 1, ParamRounding::Trunc, true},
    {"top_margin", LC(top_margin), ParamType::Float, 0, 1, ParamRounding::Trunc, true},
    {"bottom_margin", LC(bottom_margin), ParamType::Float, 0, 1, ParamRounding::Trunc, true},
    {"yaw_thres", LC(yaw_thres), ParamType::Float, 0, 90, ParamRounding::Trunc, true},
    {"pitch_thres", LC(pitch_thres), ParamType::Float, 0, 90, ParamRounding::Trunc, true},
    {"roll_thres", LC(roll_thres), ParamType::Float, 0, 90, ParamRounding::Trunc, true},
    {"flow_thres", LC(flow_thres), ParamType::Float, 0, kInf, ParamRounding::Trunc, true},
    {"border_thres", LC(border_thres), ParamType::Float, 0, 1, ParamRounding::Trunc, true},
    {"mask_attack_thres", LC(mask_attack_thres), ParamType::Float, 0, 1, ParamRounding::Trunc, true},
    {"texture_thres", LC(texture_thres), ParamType::Float, 0, 1, ParamRounding::Trunc, true},
    {"texture3d_thres", LC(texture3d_thres), ParamType::Float, 0, 1, ParamRounding::Trunc, true},
    {"mask3d_thres", LC(mask3d_thres), ParamType::Float, 0, 1, ParamRounding::Trunc, true},
    {"card_thres", LC(card_thres), ParamType::Float, 0, 1, ParamRounding::Trunc, true},
    {"paper_thres", LC(paper_thres), ParamType::Float, 0, 1, ParamRounding::Trunc, true},
    {"occlusion", LC(occlusion), ParamType::Bool, 0, 1, ParamRounding::Trunc, true},
    {"stable", LC(stable), ParamType::Bool, 0, 1, ParamRounding::Trunc, true},
    {"mask", LC(mask), ParamType::Bool, 0, 1, ParamRounding::Trunc, true},
    {"sunglass", LC(sunglass), ParamType::Bool, 0, 1, ParamRounding::Trunc, true},
    {"occ_thres", LC(occ_thres), ParamType::Float, 0, 1, ParamRounding::Trunc, true},
    {"mask_thres", LC(mask_thres), ParamType::Float, 0, 1, ParamRounding::Trunc, true},
    {"clarity_thres", LC(clarity_thres), ParamType::Float, 0, 1, ParamRounding::Trunc, true},
    {"headyaw_max_thres", LC(headyaw_max_thres), ParamType::Float, 0, 90, ParamRounding::Trunc, true},
    {"face_move_thres", LC(face_move_thres), ParamType::Float, 0, 1, ParamRounding::Trunc, true},
    {"face_move_output", LC(face_move_output), ParamType::Bool, 0, 1, ParamRounding::Trunc, false},
    {"eye_motion_thres", LC(eye_motion_thres), ParamType::Float, 0, kInf, ParamRounding::Trunc, true},
    {"mouth_motion_thres", LC(mouth_motion_thres), ParamType::Float, 0, kInf, ParamRounding::Trunc, true},
    {"eye_motion_times", LC(eye_motion_times), ParamType::Int, 0, kInf, ParamRounding::Trunc, true},
    {"mouth_motion_times", LC(mouth_motion_times), ParamType::Int, 0, kInf, ParamRounding::Trunc, true},
    {"eye_strict_check", LC(eye_strict_check), ParamType::Bool, 0, kInf, ParamRounding::Trunc, true},
    {"mouth_strict_check", LC(mouth_strict_check), ParamType::Bool, 0, kInf, ParamRounding::Trunc, true},
    {"eye_open_thres", LC(eye_open_thres), ParamType::Float, 0, kInf, ParamRounding::Trunc, true},
    {"eye_close_thres", LC(eye_close_thres), ParamType::Float, 0, kInf, ParamRounding::Trunc, true},
    {"mouth_open_thres", LC(mouth_open_thres), ParamType::Float, 0, kInf, ParamRounding::Trunc, true},
    {"mouth_close_thres", LC(mouth_close_thres), ParamType::Float, 0, kInf, ParamRounding::Trunc, true},
    {"headyaw_change_thres", LC(headyaw_change_thres), ParamType::Float, 0, kInf, ParamRounding::Trunc, true},
};

#undef AC
#undef LC

char* FieldAddress(const ParamSpec& p, ActionConfig& ac, LivenessConfig& lc) {
    // Selects the struct named by the spec's record and adds the stored offset; no check ties the
    // offset to that struct beyond the table itself.
    char* base = p.record == ParamRecord::Action ? reinterpret_cast<char*>(&ac) : reinterpret_cast<char*>(&lc);
    return base + p.offset;
}

// Stores the value when the key's range takes it; false leaves the field untouched.
bool Store(const ParamSpec& p, float value, ActionConfig& ac, LivenessConfig& lc) {
    // Widening to double lets the comparisons with kInf and the int limits below stay exact.
    const double v = value;
    // NaN and infinities are refused. Otherwise compress_level takes 100 but refuses 100.5.
    if (!std::isfinite(v) || v < p.lowest || v > p.highest) return false;
    char* field = FieldAddress(p, ac, lc);
    switch (p.type) {
        case ParamType::Bool:
            *reinterpret_cast<bool*>(field) = v != 0.0;
            break;
        case ParamType::Int: {
            // With Round, 2.5 becomes 3.0 and then 3, and 2.4 gives 2. With Trunc, 2.9 gives 2 and
            // -0.5 gives 0, because the cast truncates toward zero.
            const double stored = p.rounding == ParamRounding::Round ? v + 0.5 : v;
            // An unbounded key such as maximum_message_size passes the range check at 3e9, so this
            // test stops a cast outside the int range.
            if (stored >= 2147483648.0 || stored < -2147483648.0) return false;
            *reinterpret_cast<int*>(field) = static_cast<int>(stored);
            break;
        }
        case ParamType::Float:
            *reinterpret_cast<float*>(field) = value;
            break;
    }
    return true;
}

float Read(const ParamSpec& p, ActionConfig& ac, LivenessConfig& lc) {
    char* field = FieldAddress(p, ac, lc);
    switch (p.type) {
        case ParamType::Bool:
            return *reinterpret_cast<bool*>(field) ? 1.0f : 0.0f;
        case ParamType::Int:
            // Ints are returned as float, so values above 2^24 may come back rounded.
            return static_cast<float>(*reinterpret_cast<int*>(field));
        case ParamType::Float:
            // Float fields leave the switch and are read after it.
            break;
    }
    return *reinterpret_cast<float*>(field);
}

} // namespace

const ParamSpec* FindParam(const std::string& key) {
    // Linear scan with an exact, case-sensitive comparison; the first matching entry wins, and
    // nullptr means an unknown key.
    for (const ParamSpec& p : kParams) {
        if (key == p.key) return &p;
    }
    return nullptr;
}

const ParamSpec* ParamTable(size_t& count) {
    // The table is static, so the returned pointer stays valid for the whole program.
    count = sizeof(kParams) / sizeof(kParams[0]);
    return kParams;
}

int FaceDetTrack_Impl::SetParam(std::string key, float value) {
    // The public entry always logs the real value.
    return SetParamImpl(key, value, false);
}

int FaceDetTrack_Impl::SetParamImpl(const std::string& key, float value, bool hide_value) {
    // With hide_value set, the value is replaced by "(hidden)" in every log line this call writes.
    const std::string shown = hide_value ? std::string("(hidden)") : platform_numtext::ToString(value);
    LogOut("FaceDetTrack_Impl::SetParam:: in, key: " + key + ", value: " + shown);

    // impl_config is not in the table: its value selects how the configuration file is loaded
    // again, instead of setting a single field.
    if (key == "impl_config") {
        const double v = value;
        // Uses the same finite and int-range check that Store uses for int fields.
        if (!std::isfinite(v) || v >= 2147483648.0 || v < -2147483648.0) return QM_FACE_BAD_PARAM;
        const int config = TruncToInt(value);
        const std::string plain = config_dir + "/" + plain_ini_name;
        const std::string security = config_dir + "/" + security_ini_name;
        // The plain file takes priority; the security file, decrypted with des_key, is used only
        // when no plain file exists.
        if (oslib::exists(plain)) {
            if (DecryptAndConfig(plain.c_str(), config, nullptr) != 0) {
                Print("FaceDetTrack_Impl::SetParam:: plain Config Open Error\n");
                return QM_FACE_CONFIG_FAILED;
            }
        } else if (oslib::exists(security)) {
            if (DecryptAndConfig(security.c_str(), config, des_key.c_str()) != 0) {
                Print("FaceDetTrack_Impl::SetParam:: security Config Open Error\n");
                return QM_FACE_CONFIG_FAILED;
            }
        } else {
            char line[64];
            std::snprintf(line, sizeof(line), "FaceDetTrack_Impl::SetParam:: Config Open Error. openlog_: %d\n",
                          openlog_ ? 1 : 0);
            Print(line);
            Print("FaceDetTrack_Impl::SetParam:: r_t_security: " + security + " not exist\n");
            // The plain path is printed only when logging is on; the security path is always
            // printed.
            if (openlog_) Print("FaceDetTrack_Impl::SetParam:: r_t_plain: " + plain + " not exist\n");
            return QM_FACE_CONFIG_FAILED;
        }
    } else {
        const ParamSpec* p = FindParam(key);
        if (p == nullptr) {
            char line[64];
            // An unknown key is reported with its value at two decimals unless hidden, and nothing
            // is changed.
            platform_numtext::FormatTo(line, sizeof(line), "data[%.2f]\n", static_cast<double>(value));
            Print("FaceDetTrack_Impl::SetParam:: set params error. key:[" + key + "], " +
                  (hide_value ? std::string("data[(hidden)]\n") : std::string(line)));
            return QM_FACE_BAD_PARAM;
        }
        // An out-of-range value leaves the field as it was and skips all the checks below.
        if (!Store(*p, value, m_action_config_, liveness_config)) return QM_FACE_BAD_PARAM;
    }

    // From here on the checks run over the whole configuration. If one fails, the value just
    // stored or loaded stays in place, but the face-size step and the engine handover are skipped.
    if (openlog_) {
        Print("FaceDetTrack_Impl::SetParam:: attack_op_from_loadmodel: " + std::to_string(attack_op_from_loadmodel) +
              "\n");
        Print("FaceDetTrack_Impl::SetParam:: m_liveness_config_.attack_op: " +
              std::to_string(liveness_config.attack_op) + "\n");
    }
    const int kMaskBits = 127;
    // Only the low seven bits are tested. For example, attack_op 5 with 1 loaded gives 5 & 127 &
    // ~1 = 4, which is non-zero, so the call returns "not loaded".
    if ((liveness_config.attack_op & kMaskBits & ~attack_op_from_loadmodel) != 0) return QM_FACE_OPTION_NOT_LOADED;
    if (openlog_) {
        Print("FaceDetTrack_Impl::SetParam:: quality_op_from_loadmodel: " + std::to_string(quality_op_from_loadmodel) +
              "\n");
        Print("FaceDetTrack_Impl::SetParam:: m_action_config_.liveness_quality_op: " +
              std::to_string(m_action_config_.liveness_quality_op) + "\n");
        Print("FaceDetTrack_Impl::SetParam:: m_action_config_.quality_detection_quality_op: " +
              std::to_string(m_action_config_.quality_detection_quality_op) + "\n");
    }
    // Bit 128 (key points) takes no part in this test.
    const int quality_asked = m_action_config_.liveness_quality_op | m_action_config_.quality_detection_quality_op;
    // The two quality option fields are combined, so a bit asked for by either one must have been
    // loaded.
    if ((quality_asked & kMaskBits & ~quality_op_from_loadmodel) != 0) return QM_FACE_OPTION_NOT_LOADED;

    // Face sizes are checked and adjusted before the engines see them; on an error the engines
    // keep their old settings.
    const int r = SetMinMaxFace();
    if (r != 0) return r;
    // Every successful call hands the whole configuration to both engines, not just the changed
    // key.
    HandConfigToEngines();
    LogOut("FaceDetTrack_Impl::SetParam:: finish, key: " + key + ", value: " + shown);
    return 0;
}

void FaceDetTrack_Impl::HandConfigToEngines() {
    // The liveness engine gets the full liveness config; the detector gets only its minimum size
    // from min_face_detect and its maximum from max_face.
    if (m_pLivingDetector_ != nullptr) m_pLivingDetector_->SetConfig(liveness_config);
    PARAM_DET_CAS_DL param;
    param.min_face_size = TruncToInt(liveness_config.min_face_detect);
    param.max_face_size = TruncToInt(liveness_config.max_face);
    if (faceDetector != nullptr) faceDetector->SetParam(param);
}

int FaceDetTrack_Impl::SetMinMaxFace() {
    // References, so the adjustments below write straight into liveness_config.
    float& mn = liveness_config.min_face;
    float& mx = liveness_config.max_face;
    // Negative sizes or a minimum above the maximum fail before any clamping.
    if (mn < 0 || mx < 0 || mn > mx) return QM_FACE_FACE_SIZE;
    // For example, min 20 and max 200 become 30 and 200. Min 0 and max 10 become 30 and 10, and
    // the next test then resets them.
    if (mn < 30) mn = 30;
    // A range that has collapsed after clamping, for example 30 and 30, is replaced by the fixed
    // pair 96 and 300.
    if (mx <= mn) {
        mn = 96;
        mx = 300;
    }
    return 0;
}

int FaceDetTrack_Impl::GetParam(std::string key, float& value) {
    // The value logged on entry is whatever the caller passed in, not the stored value.
    LogOut("FaceDetTrack_Impl::GetParam:: in: " + key + ", value: " + platform_numtext::ToString(value));
    const ParamSpec* p = FindParam(key);
    // Unreadable keys are refused just like unknown ones, and value is left as the caller passed
    // it.
    if (p == nullptr || !p->readable) return QM_FACE_BAD_PARAM;
    value = Read(*p, m_action_config_, liveness_config);
    LogOut("FaceDetTrack_Impl::GetParam:: finish: " + key + ", value: " + platform_numtext::ToString(value));
    return 0;
}

} // namespace qmFaceDetTrack
