/*
 * Stores typed key-value media settings in a string-keyed map and reads them back only under the
 * exact type they were stored with. Every setter goes through slot, which resets the entry, so a
 * key keeps only its newest type and payload; every getter goes through find, which treats a key
 * of another type as missing. String and buffer getters hand out pointers into the stored value,
 * which stay valid until that key is set again, the format is copied over or it is destroyed. The
 * dump text is kept inside the format so its pointer lives the same way.
 */
#include "media_internal.h"

#include <cstdio>
#include <new>

#include "multimedia/player_framework/native_avformat.h"
#include "platform_numtext/numtext.h"

// The only codec type the muxer and encoder accept; both compare it with strcmp, so any string
// with the same characters matches.
const char* OH_AVCODEC_MIMETYPE_VIDEO_AVC = "video/avc";

// These key strings are looked up as std::map<std::string> keys, so callers may pass their own
// copies with the same characters.
const char* OH_MD_KEY_CODEC_MIME = "codec_mime";
const char* OH_MD_KEY_WIDTH = "width";
const char* OH_MD_KEY_HEIGHT = "height";
const char* OH_MD_KEY_PIXEL_FORMAT = "pixel_format";
const char* OH_MD_KEY_FRAME_RATE = "frame_rate";
const char* OH_MD_KEY_BITRATE = "bitrate";
const char* OH_MD_KEY_PROFILE = "codec_profile";
const char* OH_MD_KEY_I_FRAME_INTERVAL = "i_frame_interval";
const char* OH_MD_KEY_VIDEO_ENCODE_BITRATE_MODE = "video_encode_bitrate_mode";
const char* OH_MD_KEY_QUALITY = "quality";
const char* OH_MD_KEY_RANGE_FLAG = "range_flag";
const char* OH_MD_KEY_COLOR_PRIMARIES = "color_primaries";
const char* OH_MD_KEY_TRANSFER_CHARACTERISTICS = "transfer_characteristics";
const char* OH_MD_KEY_MATRIX_COEFFICIENTS = "matrix_coefficients";
const char* OH_MD_KEY_CODEC_CONFIG = "codec_config";

namespace {

using Type = OH_AVFormat::Type;

// Creates the entry if absent and resets it to a default Value, so a key first set as a buffer and
// then as an int keeps no stale bytes; the pointer stays valid because map nodes do not move.
OH_AVFormat::Value* slot(OH_AVFormat* format, const char* key) {
    if (format == nullptr || key == nullptr) return nullptr;
    OH_AVFormat::Value& v = format->values[key];
    v = OH_AVFormat::Value();
    return &v;
}

// A key stored under another type reads as missing: an int frame_rate is not found by the double
// getter, which is why callers try one type after another.
const OH_AVFormat::Value* find(OH_AVFormat* format, const char* key, Type type) {
    if (format == nullptr || key == nullptr) return nullptr;
    auto it = format->values.find(key);
    if (it == format->values.end() || it->second.type != type) return nullptr;
    return &it->second;
}

} // namespace

extern "C" {

OH_AVFormat* OH_AVFormat_Create(void) {
    // Null on allocation failure instead of an exception.
    return new (std::nothrow) OH_AVFormat();
}

void OH_AVFormat_Destroy(struct OH_AVFormat* format) {
    delete format;
}

// Replaces the whole map of to, dropping keys only it held; the dump text is not copied, and
// copying a format onto itself succeeds without change.
bool OH_AVFormat_Copy(struct OH_AVFormat* to, struct OH_AVFormat* from) {
    if (to == nullptr || from == nullptr) return false;
    if (to != from) to->values = from->values;
    return true;
}

bool OH_AVFormat_SetIntValue(struct OH_AVFormat* format, const char* key, int32_t value) {
    OH_AVFormat::Value* v = slot(format, key);
    if (v == nullptr) return false;
    v->type = Type::Int;
    v->i = value;
    return true;
}

bool OH_AVFormat_SetLongValue(struct OH_AVFormat* format, const char* key, int64_t value) {
    OH_AVFormat::Value* v = slot(format, key);
    if (v == nullptr) return false;
    v->type = Type::Long;
    v->l = value;
    return true;
}

bool OH_AVFormat_SetFloatValue(struct OH_AVFormat* format, const char* key, float value) {
    OH_AVFormat::Value* v = slot(format, key);
    if (v == nullptr) return false;
    v->type = Type::Float;
    v->f = value;
    return true;
}

bool OH_AVFormat_SetDoubleValue(struct OH_AVFormat* format, const char* key, double value) {
    OH_AVFormat::Value* v = slot(format, key);
    if (v == nullptr) return false;
    v->type = Type::Double;
    v->d = value;
    return true;
}

// Checked before slot, so a null value leaves any existing entry for the key untouched.
bool OH_AVFormat_SetStringValue(struct OH_AVFormat* format, const char* key, const char* value) {
    if (value == nullptr) return false;
    OH_AVFormat::Value* v = slot(format, key);
    if (v == nullptr) return false;
    v->type = Type::String;
    v->s = value;
    return true;
}

// A null address is accepted only for an empty buffer, which stores a Buffer entry with no bytes;
// otherwise the bytes are copied, so addr need not outlive the call.
bool OH_AVFormat_SetBuffer(struct OH_AVFormat* format, const char* key, const uint8_t* addr, size_t size) {
    if (addr == nullptr && size > 0) return false;
    OH_AVFormat::Value* v = slot(format, key);
    if (v == nullptr) return false;
    v->type = Type::Buffer;
    if (size > 0) v->buf.assign(addr, addr + size);
    return true;
}

bool OH_AVFormat_GetIntValue(struct OH_AVFormat* format, const char* key, int32_t* out) {
    const OH_AVFormat::Value* v = find(format, key, Type::Int);
    if (v == nullptr || out == nullptr) return false;
    *out = v->i;
    return true;
}

bool OH_AVFormat_GetLongValue(struct OH_AVFormat* format, const char* key, int64_t* out) {
    const OH_AVFormat::Value* v = find(format, key, Type::Long);
    if (v == nullptr || out == nullptr) return false;
    *out = v->l;
    return true;
}

bool OH_AVFormat_GetFloatValue(struct OH_AVFormat* format, const char* key, float* out) {
    const OH_AVFormat::Value* v = find(format, key, Type::Float);
    if (v == nullptr || out == nullptr) return false;
    *out = v->f;
    return true;
}

bool OH_AVFormat_GetDoubleValue(struct OH_AVFormat* format, const char* key, double* out) {
    const OH_AVFormat::Value* v = find(format, key, Type::Double);
    if (v == nullptr || out == nullptr) return false;
    *out = v->d;
    return true;
}

// The pointer is the stored string's own buffer and changes when this key is set again.
bool OH_AVFormat_GetStringValue(struct OH_AVFormat* format, const char* key, const char** out) {
    const OH_AVFormat::Value* v = find(format, key, Type::String);
    if (v == nullptr || out == nullptr) return false;
    *out = v->s.c_str();
    return true;
}

// The caller gets a writable pointer into the stored bytes; an empty buffer still returns true,
// with size 0.
bool OH_AVFormat_GetBuffer(struct OH_AVFormat* format, const char* key, uint8_t** addr, size_t* size) {
    const OH_AVFormat::Value* v = find(format, key, Type::Buffer);
    if (v == nullptr || addr == nullptr || size == nullptr) return false;
    *addr = const_cast<uint8_t*>(v->buf.data());
    *size = v->buf.size();
    return true;
}

// Entries come out in the map's key order joined by " | ", e.g. "height = 720 | width = 1280"; an
// empty format gives an empty string, and each call overwrites the previous dump.
const char* OH_AVFormat_DumpInfo(struct OH_AVFormat* format) {
    if (format == nullptr) return nullptr;
    std::string out;
    char num[64];
    for (const auto& kv : format->values) {
        if (!out.empty()) out += " | ";
        out += kv.first;
        out += " = ";
        const OH_AVFormat::Value& v = kv.second;
        switch (v.type) {
            case Type::Int:
                std::snprintf(num, sizeof(num), "%d", v.i);
                out += num;
                break;
            case Type::Long:
                std::snprintf(num, sizeof(num), "%lld", static_cast<long long>(v.l));
                out += num;
                break;
            case Type::Float:
                platform_numtext::FormatTo(num, sizeof(num), "%g", static_cast<double>(v.f));
                out += num;
                break;
            case Type::Double:
                platform_numtext::FormatTo(num, sizeof(num), "%g", v.d);
                out += num;
                break;
            case Type::String:
                out += v.s;
                break;
            case Type::Buffer:
                // Buffers are summarized by length only, e.g. "<12 bytes>".
                std::snprintf(num, sizeof(num), "<%zu bytes>", v.buf.size());
                out += num;
                break;
        }
    }
    format->dump = out;
    return format->dump.c_str();
}

} // extern "C"
