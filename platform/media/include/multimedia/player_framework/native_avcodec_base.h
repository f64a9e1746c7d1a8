// Types, keys and callbacks shared by the codecs and the muxer.
#ifndef NATIVE_AVCODEC_BASE_H
#define NATIVE_AVCODEC_BASE_H

#include <stdint.h>

#include "native_averrors.h"
#include "native_avformat.h"
#include "native_avmemory.h"

#ifdef __cplusplus
extern "C" {
#endif

// Opaque handle; its layout is never visible to callers.
typedef struct OH_AVCodec OH_AVCodec;

// The flags are bits that can be combined: a key frame that also ends the stream carries 1 | 2 =
// 3.
typedef enum OH_AVCodecBufferFlags {
    AVCODEC_BUFFER_FLAGS_NONE = 0,
    AVCODEC_BUFFER_FLAGS_EOS = 1 << 0,
    AVCODEC_BUFFER_FLAGS_SYNC_FRAME = 1 << 1,
    AVCODEC_BUFFER_FLAGS_INCOMPLETE_FRAME = 1 << 2,
    AVCODEC_BUFFER_FLAGS_CODEC_DATA = 1 << 3,
} OH_AVCodecBufferFlags;

// The valid bytes of a block are those from offset to offset + size.
typedef struct OH_AVCodecBufferAttr {
    int64_t pts;    // microseconds
    int32_t size;   // bytes of valid data
    int32_t offset; // start of the valid data in the block
    uint32_t flags; // OH_AVCodecBufferFlags bits
} OH_AVCodecBufferAttr;

typedef enum OH_AVOutputFormat {
    AV_OUTPUT_FORMAT_DEFAULT = 0,
    AV_OUTPUT_FORMAT_MPEG_4 = 2,
    AV_OUTPUT_FORMAT_M4A = 6,
} OH_AVOutputFormat;

// The encoder's Configure accepts only I420, NV12 or NV21 from these.
typedef enum OH_AVPixelFormat {
    AV_PIXEL_FORMAT_YUVI420 = 1,
    AV_PIXEL_FORMAT_NV12 = 2,
    AV_PIXEL_FORMAT_NV21 = 3,
    AV_PIXEL_FORMAT_SURFACE_FORMAT = 4,
    AV_PIXEL_FORMAT_RGBA = 5,
} OH_AVPixelFormat;

typedef enum OH_AVCProfile {
    AVC_PROFILE_BASELINE = 0,
    AVC_PROFILE_HIGH = 4,
    AVC_PROFILE_MAIN = 8,
} OH_AVCProfile;

typedef enum OH_VideoEncodeBitrateMode {
    CBR = 0,
    VBR = 1,
    CQ = 2,
} OH_VideoEncodeBitrateMode;

// Callbacks run on the codec's own thread. The memory handed to them belongs to the codec.
typedef void (*OH_AVCodecOnError)(OH_AVCodec* codec, int32_t errorCode, void* userData);
typedef void (*OH_AVCodecOnStreamChanged)(OH_AVCodec* codec, OH_AVFormat* format, void* userData);
// index names the offered block; it goes back through OH_VideoEncoder_PushInputData once only.
typedef void (*OH_AVCodecOnNeedInputData)(OH_AVCodec* codec, uint32_t index, OH_AVMemory* data, void* userData);
// attr tells which bytes of data are valid; the block is returned with
// OH_VideoEncoder_FreeOutputData.
typedef void (*OH_AVCodecOnNewOutputData)(OH_AVCodec* codec, uint32_t index, OH_AVMemory* data,
                                          OH_AVCodecBufferAttr* attr, void* userData);

typedef struct OH_AVCodecAsyncCallback {
    OH_AVCodecOnError onError;
    OH_AVCodecOnStreamChanged onStreamChanged;
    OH_AVCodecOnNeedInputData onNeedInputData;
    // Despite its name, this field carries encoded output, and its type is
    // OH_AVCodecOnNewOutputData.
    OH_AVCodecOnNewOutputData onNeedOutputData;
} OH_AVCodecAsyncCallback;

extern const char* OH_AVCODEC_MIMETYPE_VIDEO_AVC; // "video/avc"

// Keys for OH_AVFormat; a getter succeeds only for the type the value was stored with, so a width
// set with SetIntValue must be read with GetIntValue.
extern const char* OH_MD_KEY_CODEC_MIME;
extern const char* OH_MD_KEY_WIDTH;
extern const char* OH_MD_KEY_HEIGHT;
extern const char* OH_MD_KEY_PIXEL_FORMAT;
extern const char* OH_MD_KEY_FRAME_RATE;
extern const char* OH_MD_KEY_BITRATE;
extern const char* OH_MD_KEY_PROFILE;
extern const char* OH_MD_KEY_I_FRAME_INTERVAL;
extern const char* OH_MD_KEY_VIDEO_ENCODE_BITRATE_MODE;
extern const char* OH_MD_KEY_QUALITY;
extern const char* OH_MD_KEY_RANGE_FLAG;
extern const char* OH_MD_KEY_COLOR_PRIMARIES;
extern const char* OH_MD_KEY_TRANSFER_CHARACTERISTICS;
extern const char* OH_MD_KEY_MATRIX_COEFFICIENTS;
extern const char* OH_MD_KEY_CODEC_CONFIG;

#ifdef __cplusplus
}
#endif

#endif // NATIVE_AVCODEC_BASE_H
