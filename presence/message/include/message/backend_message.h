// Pieces of the backend message that need no detector: picture texts, head values, the head
// itself from plain values, picture entries, the picture selection, the size loops, the output
// buffer and the light-liveness records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ImuNode.h"

struct cJSON;

namespace qmFaceDetTrack {

// Own-alphabet base64 (picture texts) and standard base64 (light-liveness records).
std::string Encode(const unsigned char* bytes, size_t length);
std::string Encode_fliveness(const unsigned char* bytes, size_t length);
// JPEG of an 8-bit image at quality; with mark >= 0 the last JPEG byte becomes mark & 0x0F. Empty
// text for an image that does not encode.
std::vector<unsigned char> mat2jpeg(const cv::Mat& image, int quality, int mark);
// Own-alphabet base64 of mat2jpeg.
std::string mat2base64(const cv::Mat& image, int quality, int mark);
// Default stream formatting (six significant digits, no trailing zeros).
std::string floatToString(float value);
std::string intToString(int value);

// "Nothing", "P", "L", ... for a stage flag; "" for any other value.
std::string StageLetter(int stage);
// -322 turned left, -323 right or head shake, -324 mouth, -325 blink, -326 face move; else stage.
int PictureStageCode(int stage);
// 0; -222 with flags bit 2, -223 with bit 3, -221 with bit 4 (the highest set bit decides).
int DeviceInfo(int flags);
// -670 with antihook off, else -710 when a repeated frame was seen, else -671.
int IsHook(bool antihook, int duplicate_cnt);

// What the head reports; the detector fills it from its run data.
struct MessageHead {
    std::string sdk_version;
    std::vector<int> stage_list;
    std::vector<int> stage_result_list; // the detector's list, not changed
    int liveness_result = 0;            // listed after the list's entries from the second on
    std::vector<int64_t> stage_time_list;
    int64_t now_ms = 0;
    std::vector<std::string> light_colors;
    std::vector<uint64_t> frame_keys;
    std::map<int, std::vector<std::vector<ImuNodePtr>>> imu; // grouped motion samples by stage
    const char* json = nullptr;                              // the caller's text, may be null
    int flags = 0;
    float risk = 0.0f;
    bool antihook = true;
    int duplicate_cnt = 0;
    int screen_check_action = -1;
    float screen_check_compare = -1.0f;
    int eye_attention_idx = -1;
};
// Adds the head members, in the message's order, to root.
void AddMessageHead(cJSON* root, const MessageHead& head);

// Picture entries, members in the message's order.
cJSON* ActionPictureEntry(const std::string& picture_info, int quality, int stage, const cv::Rect& rect,
                          int label_check, int mark);
cJSON* FrameDiffPictureEntry(const std::string& picture_info, int stage);
cJSON* LightPictureEntry(const std::string& picture_info, int quality, int r, int g, int b);

// Which optional pictures a message carries besides the best one (sample 0).
struct PictureChoice {
    bool turned = false;    // sample 1
    bool mouth = false;     // sample 2
    bool blink = false;     // sample 3
    bool face_move = false; // sample 5
};
PictureChoice SelectPictures(const std::vector<int>& stage_list, int max_pics, bool transport_all,
                             bool face_move_output);

// The size loops. generate(level, max_pics, text) makes one message (0 or a failure code that ends
// the loops). Loop A lowers the level by step from start while it is at least floor and the text
// is above max_kb; loop B (only with max_pics) lowers *max_pics while the text is still too big and
// it is at least 4, at the last level used. Sizes in KB of 1024 bytes, compared as floats.
struct SizeLoopResult {
    int code = 0;         // 0 fits, 20021 still too big (or nothing generated), else generate's code
    int level = 0;        // last level used
    float size_kb = 0.0f; // of the last text
    int generations = 0;
};
using MessageGenerator = std::function<int(int level, int max_pics, std::string& text)>;
SizeLoopResult RunSizeLoops(int start, int floor, int step, int max_kb, int* max_pics, const MessageGenerator& generate,
                            std::string& text);

// Copies text and its zero into a malloc'd buffer of capacity bytes (allocated when null, grown to
// the text's length + 1 when too small, grown set then). 0, or 20021 with the buffer freed and null
// when memory runs out.
int CopyToMessageBuffer(char*& buffer, int& capacity, const std::string& text, bool& grown);

// One light-liveness record: standard base64 of the JPEG, nine landmark pairs, the stage code,
// "-671", two head angles and, with the rectangle, "7.08" and x, y, width, height.
struct LightRecord {
    cv::Mat image;
    float landmarks[9][2] = {};
    int stage_code = 0;
    float angle2 = 0.0f, angle3 = 0.0f;
    float rect[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};
std::string LightLivenessRecord(const LightRecord& record, int quality, bool with_rect);
// Stage code of light-liveness sample 0, 1 or 2.
int LightRecordStageCode(int sample, int stage);

} // namespace qmFaceDetTrack
