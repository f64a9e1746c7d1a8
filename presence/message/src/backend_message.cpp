/*
 * Builds the parts of the backend JSON message that need no detector state. Images become JPEG
 * bytes and then text in one of two base64 alphabets. Stage and device flags become the letters
 * and codes the message uses, and the head and picture entries are cJSON objects whose members are
 * added in a fixed order. SelectPictures decides which optional pictures fit under the picture
 * limit. RunSizeLoops calls a caller's generator again, first at lower quality and then with fewer
 * pictures, until the text fits, and CopyToMessageBuffer moves the final text into a malloc'd
 * buffer the caller keeps.
 */
#include "message/backend_message.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>

#include <cjson/cJSON.h>
#include <opencv2/imgcodecs.hpp>

#include "codecs/base64.h"
#include "facetrack/message_codec.h"

namespace qmFaceDetTrack {

std::string Encode(const unsigned char* bytes, size_t length) {
    return msgcodec::EncodeOwn(bytes, length);
}

std::string Encode_fliveness(const unsigned char* bytes, size_t length) {
    if (bytes == nullptr || length == 0) return std::string();
    return base64_encode(bytes, length);
}

std::vector<unsigned char> mat2jpeg(const cv::Mat& image, int quality, int mark) {
    std::vector<unsigned char> jpeg;
    // Empty images, images that are not 8 bits deep, a failed encode and an OpenCV exception all
    // give an empty vector, so callers test for empty instead of catching anything.
    if (image.empty() || image.depth() != CV_8U) return jpeg;
    try {
        if (!cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, quality})) jpeg.clear();
    } catch (const cv::Exception&) {
        jpeg.clear();
    }
    // The mark replaces the final byte, which in an unmarked JPEG is the 0xD9 of the end marker,
    // and only its low four bits are kept: 17 gives 1 and 255 gives 15.
    if (mark >= 0 && !jpeg.empty()) jpeg.back() = static_cast<unsigned char>(mark & 0x0F);
    return jpeg;
}

std::string mat2base64(const cv::Mat& image, int quality, int mark) {
    const std::vector<unsigned char> jpeg = mat2jpeg(image, quality, mark);
    return Encode(jpeg.data(), jpeg.size());
}

std::string floatToString(float value) {
    std::ostringstream out;
    // The classic locale keeps '.' as the decimal point whatever the global locale is. The default
    // precision gives six significant digits, so 0.1234567 becomes "0.123457" and 1e7 becomes
    // "1e+07".
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

std::string intToString(int value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

std::string StageLetter(int stage) {
    // Only single flag values have letters; a combination such as 3 gives empty text.
    switch (stage) {
        case 0:
            return "Nothing";
        case 1:
            return "P";
        case 2:
            return "L";
        case 4:
            return "R";
        case 8:
            return "E";
        case 16:
            return "M";
        case 32:
            return "U";
        case 64:
            return "D";
        case 128:
            return "T";
        case 256:
            return "S";
        case 512:
            return "C";
        case 1024:
            return "O";
        default:
            return "";
    }
}

int PictureStageCode(int stage) {
    // Stages 4 and 256 share -323; stages without a code, such as 1 or 512, come back unchanged.
    switch (stage) {
        case 2:
            return -322;
        case 4:
        case 256:
            return -323;
        case 16:
            return -324;
        case 8:
            return -325;
        case 1024:
            return -326;
        default:
            return stage;
    }
}

int DeviceInfo(int flags) {
    // The bits are tested from the highest down, so 12 (8 and 4) gives -223 and 28 gives -221;
    // bits 0 and 1 are ignored.
    if (flags & 16) return -221;
    if (flags & 8) return -223;
    if (flags & 4) return -222;
    return 0;
}

int IsHook(bool antihook, int duplicate_cnt) {
    if (!antihook) return -670;
    return duplicate_cnt > 0 ? -710 : -671;
}

void AddMessageHead(cJSON* root, const MessageHead& h) {
    // Any stage 512 in the list makes the mode "light".
    const bool light = std::find(h.stage_list.begin(), h.stage_list.end(), 512) != h.stage_list.end();
    cJSON_AddStringToObject(root, "version", floatToString(7.3f).c_str());
    cJSON_AddStringToObject(root, "SDKversion", h.sdk_version.c_str());
    cJSON_AddStringToObject(root, "mode", light ? "light" : "action");
    cJSON_AddNumberToObject(root, "picture_nums", 0);
    cJSON_AddNumberToObject(root, "device_info", DeviceInfo(h.flags));
    cJSON_AddNumberToObject(root, "risk_device", h.risk);
    cJSON_AddNumberToObject(root, "append_info", h.flags);
    cJSON_AddNumberToObject(root, "is_hook", IsHook(h.antihook, h.duplicate_cnt));
    cJSON_AddNumberToObject(root, "screen_check_action", h.screen_check_action);
    cJSON_AddNumberToObject(root, "screen_check_compare", h.screen_check_compare);
    cJSON_AddNumberToObject(root, "EyeAtentionIdx", h.eye_attention_idx);

    cJSON* stages = cJSON_AddArrayToObject(root, "action_stage_list");
    for (int s : h.stage_list) cJSON_AddItemToArray(stages, cJSON_CreateString(StageLetter(s).c_str()));
    cJSON* results = cJSON_AddArrayToObject(root, "action_stage_result_list");
    // Entry 0 of the result list is skipped and liveness_result closes the array: {7, 1, 0} with 1
    // gives [1, 0, 1], and an empty list gives just [liveness_result].
    for (size_t i = 1; i < h.stage_result_list.size(); ++i) {
        cJSON_AddItemToArray(results, cJSON_CreateNumber(h.stage_result_list[i]));
    }
    cJSON_AddItemToArray(results, cJSON_CreateNumber(h.liveness_result));
    cJSON* times = cJSON_AddArrayToObject(root, "action_stage_time_list");
    cJSON* costs = cJSON_AddArrayToObject(root, "action_stage_time_cost_list");
    for (size_t i = 0; i < h.stage_time_list.size(); ++i) {
        const int64_t t = h.stage_time_list[i];
        // Each cost is the next start minus this one, with the last measured to now_ms: starts
        // 1000 and 1500 with now 2100 give costs 500 and 600. Both lists hold strings.
        const int64_t next = i + 1 < h.stage_time_list.size() ? h.stage_time_list[i + 1] : h.now_ms;
        cJSON_AddItemToArray(times, cJSON_CreateString(std::to_string(t).c_str()));
        cJSON_AddItemToArray(costs, cJSON_CreateString(std::to_string(next - t).c_str()));
    }
    cJSON* colors = cJSON_AddArrayToObject(root, "light_color_list");
    for (const std::string& c : h.light_colors) cJSON_AddItemToArray(colors, cJSON_CreateString(c.c_str()));
    cJSON* keys = cJSON_AddArrayToObject(root, "fingerprint_ulong");
    // Keys go out as decimal strings because cJSON numbers are doubles, which cannot hold every
    // 64-bit value exactly.
    for (uint64_t k : h.frame_keys) cJSON_AddItemToArray(keys, cJSON_CreateString(std::to_string(k).c_str()));
    cJSON_AddNumberToObject(root, "fingerprint_length", static_cast<double>(h.frame_keys.size()));
    cJSON* imu = cJSON_AddArrayToObject(root, "imu_list");
    cJSON* actions = cJSON_AddArrayToObject(root, "action_list");
    // The map walks stages in ascending order and both arrays grow together, so entry i of
    // imu_list holds the samples of stage action_list[i]. The groups of a stage are flattened into
    // one array, and null nodes are skipped.
    for (const auto& stage : h.imu) {
        cJSON* samples = cJSON_CreateArray();
        for (const auto& group : stage.second) {
            for (const ImuNodePtr& node : group) {
                if (!node) continue;
                cJSON* one = cJSON_CreateArray();
                cJSON_AddItemToArray(one, cJSON_CreateNumber(static_cast<double>(node->timestamp)));
                cJSON_AddItemToArray(one, cJSON_CreateNumber(node->x));
                cJSON_AddItemToArray(one, cJSON_CreateNumber(node->y));
                cJSON_AddItemToArray(one, cJSON_CreateNumber(node->z));
                cJSON_AddItemToArray(samples, one);
            }
        }
        cJSON_AddItemToArray(imu, samples);
        cJSON_AddItemToArray(actions, cJSON_CreateNumber(stage.first));
    }
    // json_string appears only with a caller text, and it is the last member this function adds.
    if (h.json != nullptr) cJSON_AddStringToObject(root, "json_string", h.json);
}

namespace {

void AddRectAndLight(cJSON* entry, const cv::Rect& rect, int r, int g, int b) {
    cJSON_AddNumberToObject(entry, "rect_x", rect.x);
    cJSON_AddNumberToObject(entry, "rect_y", rect.y);
    cJSON_AddNumberToObject(entry, "rect_width", rect.width);
    cJSON_AddNumberToObject(entry, "rect_height", rect.height);
    cJSON_AddNumberToObject(entry, "light_R", r);
    cJSON_AddNumberToObject(entry, "light_G", g);
    cJSON_AddNumberToObject(entry, "light_B", b);
}

cJSON* PictureEntry(const std::string& picture_info, int quality, int stage) {
    cJSON* entry = cJSON_CreateObject();
    cJSON_AddStringToObject(entry, "picture_info", picture_info.c_str());
    cJSON_AddNumberToObject(entry, "compress_level", quality);
    cJSON_AddNumberToObject(entry, "action_stage", stage);
    return entry;
}

} // namespace

cJSON* ActionPictureEntry(const std::string& picture_info, int quality, int stage, const cv::Rect& rect,
                          int label_check, int mark) {
    // Action pictures carry the mapped stage code, the face rectangle, light values fixed at zero,
    // the label result and the mark.
    cJSON* entry = PictureEntry(picture_info, quality, PictureStageCode(stage));
    AddRectAndLight(entry, rect, 0, 0, 0);
    cJSON_AddNumberToObject(entry, "labelCheckResult", label_check);
    cJSON_AddNumberToObject(entry, "rand_mat_last_pixel", mark);
    return entry;
}

cJSON* FrameDiffPictureEntry(const std::string& picture_info, int stage) {
    cJSON* entry = PictureEntry(picture_info, 100, stage);
    AddRectAndLight(entry, cv::Rect(), 0, 0, 0);
    cJSON_AddStringToObject(entry, "frame_diff_version", "7.5.3");
    return entry;
}

cJSON* LightPictureEntry(const std::string& picture_info, int quality, int r, int g, int b) {
    cJSON* entry = PictureEntry(picture_info, quality, -1);
    cJSON_AddNumberToObject(entry, "light_R", r);
    cJSON_AddNumberToObject(entry, "light_G", g);
    cJSON_AddNumberToObject(entry, "light_B", b);
    return entry;
}

PictureChoice SelectPictures(const std::vector<int>& stage_list, int max_pics, bool transport_all,
                             bool face_move_output) {
    auto holds = [&](int s) { return std::find(stage_list.begin(), stage_list.end(), s) != stage_list.end(); };
    // Slots 0 to 2 stand for the turned, mouth and blink pictures and are set when their stages
    // occur. Slots 3 and 4 start set and only take room in the count.
    int sel[5] = {0, 0, 0, 1, 1};
    if (holds(2) || holds(4) || holds(256)) sel[0] = 1;
    if (holds(16)) sel[1] = 1;
    if (holds(8)) sel[2] = 1;
    // n counts picture 0, which always goes out. The first pass keeps slots in order while room is
    // left and clears the rest; the second pass fills empty slots while room remains. For example,
    // {2, 16} with 4 keeps slots 0, 1 and 3 (n = 4) and clears slot 4. With {8} and 6 the second
    // pass also sets slots 0 and 1, so turned and mouth pictures are chosen although their stages
    // are absent.
    int n = 1;
    for (int& s : sel) {
        if (n >= max_pics) {
            s = 0;
        } else {
            n += s;
        }
    }
    for (int& s : sel) {
        if (n >= max_pics) break;
        if (s == 0) {
            s = 1;
            ++n;
        }
    }
    PictureChoice c;
    // The count restarts at 1. Optional pictures are chosen only with transport_all, and face_move
    // is weighed against the count after them: {2, 16} with 4 ends at n = 3 and still allows
    // face_move, while a limit of 3 does not.
    n = 1;
    bool* picks[3] = {&c.turned, &c.mouth, &c.blink};
    for (int i = 0; i < 3; ++i) {
        if (sel[i] == 1 && transport_all && n < max_pics) {
            *picks[i] = true;
            ++n;
        }
    }
    if (face_move_output && n < max_pics) c.face_move = true;
    return c;
}

SizeLoopResult RunSizeLoops(int start, int floor, int step, int max_kb, int* max_pics, const MessageGenerator& generate,
                            std::string& text) {
    SizeLoopResult r;
    r.level = start;
    // size starts at 2^31 KB, so loop A generates at least once when start >= floor and the limit
    // is below that.
    float size = 2147483648.0f;
    const float limit = static_cast<float>(max_kb);
    auto once = [&](int level) {
        ++r.generations;
        r.code = generate(level, max_pics != nullptr ? *max_pics : 0, text);
        size = static_cast<float>(text.size()) / 1024.0f;
        return r.code == 0;
    };
    // A step below 1 counts as 1, so the level always falls. For example, 600 KB at level 90 and
    // 450 KB at 80 against a 500 KB limit stop after two generations at level 80. When start is
    // below floor, loop A generates nothing.
    for (int level = start; level >= floor && size > limit; level -= std::max(step, 1)) {
        r.level = level;
        // A failing generation returns at once with its code and level, leaving size_kb at 0.
        if (!once(level)) return r;
    }
    // The count is checked before it is lowered, so the last count tried is 3: 6 goes to 5, 4 and
    // 3. Each of these runs at the level loop A ended on, or at start when loop A did not run.
    while (max_pics != nullptr && size > limit && *max_pics >= 4) {
        --*max_pics;
        if (!once(r.level)) return r;
    }
    r.size_kb = size;
    r.code = size <= limit ? 0 : 20021;
    return r;
}

int CopyToMessageBuffer(char*& buffer, int& capacity, const std::string& text, bool& grown) {
    grown = false;
    // A length at or above INT_MAX cannot be stored in needed, so the buffer is freed and 20021
    // returned.
    if (text.size() >= static_cast<size_t>(INT_MAX)) {
        std::free(buffer);
        buffer = nullptr;
        return 20021;
    }
    const int needed = static_cast<int>(text.size()) + 1;
    if (buffer == nullptr) {
        // A null buffer gets capacity bytes, at least one, so a capacity of 0 or less still
        // allocates and is then grown below.
        buffer = static_cast<char*>(std::malloc(static_cast<size_t>(std::max(capacity, 1))));
        if (buffer == nullptr) return 20021;
    }
    // Growth is to exactly the text's length plus one: capacity 16 holds 15 characters, and 16
    // characters raise it to 17 and set grown. When realloc fails, the old buffer is freed and
    // left null.
    if (capacity < needed) {
        capacity = needed;
        grown = true;
        char* bigger = static_cast<char*>(std::realloc(buffer, static_cast<size_t>(needed)));
        if (bigger == nullptr) {
            std::free(buffer);
            buffer = nullptr;
            return 20021;
        }
        buffer = bigger;
    }
    std::memcpy(buffer, text.c_str(), static_cast<size_t>(needed));
    return 0;
}

std::string LightLivenessRecord(const LightRecord& record, int quality, bool with_rect) {
    // Records use standard base64 and never mark the JPEG. An image that does not encode gives an
    // empty first field, so the record then starts with a comma.
    const std::vector<unsigned char> jpeg = mat2jpeg(record.image, quality, -1);
    std::string out = Encode_fliveness(jpeg.data(), jpeg.size());
    for (const auto& point : record.landmarks) out += "," + floatToString(point[0]) + "," + floatToString(point[1]);
    out += "," + intToString(record.stage_code);
    out += ",-671";
    out += "," + floatToString(record.angle2) + "," + floatToString(record.angle3);
    if (with_rect) {
        out += ",7.08";
        for (float v : record.rect) out += "," + floatToString(v);
    }
    return out;
}

int LightRecordStageCode(int sample, int stage) {
    // Sample 1 maps the turning stages and sample 2 the mouth stage; sample 0 and every other
    // pair, such as (1, 16), give 0.
    if (sample == 1) {
        if (stage == 2) return -322;
        if (stage == 4 || stage == 256) return -323;
    }
    if (sample == 2 && stage == 16) return -324;
    return 0;
}

} // namespace qmFaceDetTrack
