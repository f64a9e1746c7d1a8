// INI configuration: numbered sets of named parameters beside the liveness pack, plain or
// enciphered.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/des.h"
#include "common/inifile.h"
#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack/ini_keys.h"
#include "platform_numtext/numtext.h"

namespace qmFaceDetTrack {

namespace {

// clang-format off
const char *const kIniKeys[] = {
    "antihook", "light_delay_frame", "light_min_number_of_frames", "send_image_when_liveness_failed",
    "message_transport_all_pics", "min_jpeg_compress_level", "eye_motion_thres", "eye_motion_times",
    "mouth_motion_thres", "mouth_motion_times", "eye_strict_check", "mouth_strict_check", "eye_open_thres",
    "eye_close_thres", "mouth_open_thres", "mouth_close_thres", "headyaw_change_thres", "attack_op",
    "strict_action", "light_strict_action", "spooflevel", "min_brightness", "max_brightness", "min_face",
    "max_face", "light_min_face", "light_max_face", "left_margin", "right_margin", "top_margin", "bottom_margin",
    "yaw_thres", "pitch_thres", "roll_thres", "flow_thres", "border_thres", "mask_attack_thres", "texture_thres",
    "texture3d_thres", "paper_thres", "mask3d_thres", "card_thres", "occlusion", "stable", "mask", "sunglass",
    "occ_thres", "clarity_thres", "mask_thres", "headyaw_max_thres", "anti_hijacking", "maxFaceNumPerImg",
    "perfmonLevel", "liveness_quality_op", "quality_detection_quality_op", "save_picture_for_back_end",
    "face_missing_interval", "compress_level", "detection_global_mode", "light_width_ratio",
    "maximum_message_size",
};
// clang-format on

static_assert(sizeof(kIniKeys) / sizeof(kIniKeys[0]) == 61, "an INI section carries 61 keys");

// A value counts only when its whole text (blanks around it aside) is a number.
bool WholeNumber(const std::string& text, double& out) {
    size_t b = 0;
    size_t e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r')) --e;
    if (b == e) return false;
    const std::string word = text.substr(b, e - b);
    char* end = nullptr;
    errno = 0;
    const double v = platform_numtext::ParseDouble(word.c_str(), &end);
    if (end == word.c_str() || *end != '\0' || errno == ERANGE) return false;
    out = v;
    return true;
}

// Deciphered bytes load as INI text only when they hold no control byte but tab, carriage return
// and line feed (zero bytes that end the last block are filler), then as a plain file does: a
// wrong key or a damaged file gives noise, which is refused.
bool LoadDeciphered(const std::vector<char>& plain, inifile::IniFile& ini) {
    size_t end = plain.size();
    while (end > 0 && plain.size() - end < DES::kBlockSize && plain[end - 1] == '\0') --end;
    for (size_t i = 0; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(plain[i]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return false;
    }
    return ini.LoadFromString(std::string(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(end))) == 0;
}

} // namespace

const char* const* IniKeys(size_t& count) {
    count = sizeof(kIniKeys) / sizeof(kIniKeys[0]);
    return kIniKeys;
}

int FaceDetTrack_Impl::ApplyIni(inifile::IniFile& ini, int config, bool hide_values) {
    std::string version;
    if (ini.GetStringValue("configIniInfo", "version", version) == 0) ini_version = version;
    impl_config_ = config;
    const std::string section = "Config" + std::to_string(config);
    for (const char* key : kIniKeys) {
        std::string text;
        if (ini.GetStringValue(section, key, text) != 0) continue;
        double value = 0;
        if (!WholeNumber(text, value)) continue;
        // Refused values are skipped; the next key is tried.
        SetParamImpl(key, static_cast<float>(value), hide_values);
    }
    return 0;
}

int FaceDetTrack_Impl::ConfigFromIniText(const std::string& text, int config) {
    inifile::IniFile ini;
    if (ini.LoadFromString(text) != 0) return -1;
    return ApplyIni(ini, config, false);
}

int FaceDetTrack_Impl::DecryptAndConfig(const char* path, int config, const char* key) {
    if (path == nullptr) return -1;
    if (key != nullptr) {
        // Deciphered in memory: no copy of the plain text reaches the disk. A damaged file
        // changes no setting.
        std::vector<char> plain;
        std::string error;
        if (DES::DecipherFile(path, plain, key, DES::kMaxIniFileBytes, error) != 0) {
            Print("FaceDetTrack_Impl::DecryptAndConfig:: " + error + "\n");
            return -1;
        }
        inifile::IniFile ini;
        if (!LoadDeciphered(plain, ini)) {
            Print("FaceDetTrack_Impl::DecryptAndConfig:: Security Config Open Error\n");
            return -1;
        }
        return ApplyIni(ini, config, true);
    }
    inifile::IniFile ini;
    if (ini.Load(path) != 0) return -1;
    return ApplyIni(ini, config, false);
}

} // namespace qmFaceDetTrack
