// Key-value format descriptions for codecs and muxer tracks.
#ifndef NATIVE_AVFORMAT_H
#define NATIVE_AVFORMAT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OH_AVFormat OH_AVFormat;

OH_AVFormat* OH_AVFormat_Create(void);
void OH_AVFormat_Destroy(struct OH_AVFormat* format);
// Replaces `to`'s entries with copies of `from`'s.
bool OH_AVFormat_Copy(struct OH_AVFormat* to, struct OH_AVFormat* from);

// Setters replace an earlier value of the key, whatever its type. They fail on NULL arguments.
bool OH_AVFormat_SetIntValue(struct OH_AVFormat* format, const char* key, int32_t value);
bool OH_AVFormat_SetLongValue(struct OH_AVFormat* format, const char* key, int64_t value);
bool OH_AVFormat_SetFloatValue(struct OH_AVFormat* format, const char* key, float value);
bool OH_AVFormat_SetDoubleValue(struct OH_AVFormat* format, const char* key, double value);
bool OH_AVFormat_SetStringValue(struct OH_AVFormat* format, const char* key, const char* value);
bool OH_AVFormat_SetBuffer(struct OH_AVFormat* format, const char* key, const uint8_t* addr, size_t size);

// Getters succeed only when the key holds a value of the getter's type. String and buffer
// results stay owned by the format and are valid until the key changes or the format goes.
bool OH_AVFormat_GetIntValue(struct OH_AVFormat* format, const char* key, int32_t* out);
bool OH_AVFormat_GetLongValue(struct OH_AVFormat* format, const char* key, int64_t* out);
bool OH_AVFormat_GetFloatValue(struct OH_AVFormat* format, const char* key, float* out);
bool OH_AVFormat_GetDoubleValue(struct OH_AVFormat* format, const char* key, double* out);
bool OH_AVFormat_GetStringValue(struct OH_AVFormat* format, const char* key, const char** out);
bool OH_AVFormat_GetBuffer(struct OH_AVFormat* format, const char* key, uint8_t** addr, size_t* size);

// "key = value" pairs of the format, owned by it; NULL for a NULL format.
const char* OH_AVFormat_DumpInfo(struct OH_AVFormat* format);

#ifdef __cplusplus
}
#endif

#endif // NATIVE_AVFORMAT_H
