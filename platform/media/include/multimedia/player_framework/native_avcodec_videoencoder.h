// H.264 video encoder in buffer mode.
//
// Life cycle: CreateByMime -> SetCallback -> Configure -> Prepare -> Start -> (offers, pushes,
// outputs) -> Destroy. After Start the codec offers empty input blocks through onNeedInputData
// and hands out encoded samples through onNeedOutputData, both on a thread of its own. The first
// output is the codec data (SPS and PPS, flag AVCODEC_BUFFER_FLAGS_CODEC_DATA); key frames carry
// AVCODEC_BUFFER_FLAGS_SYNC_FRAME; after an input with AVCODEC_BUFFER_FLAGS_EOS has been pushed
// the remaining samples follow and then an empty output with AVCODEC_BUFFER_FLAGS_EOS.
// Destroy joins the callback thread, so it must not be called from a callback.
#ifndef NATIVE_AVCODEC_VIDEOENCODER_H
#define NATIVE_AVCODEC_VIDEOENCODER_H

#include <stdint.h>

#include "native_avcodec_base.h"

#ifdef __cplusplus
extern "C" {
#endif

// Only OH_AVCODEC_MIMETYPE_VIDEO_AVC is known; NULL for anything else.
OH_AVCodec* OH_VideoEncoder_CreateByMime(const char* mime);
OH_AVErrCode OH_VideoEncoder_Destroy(OH_AVCodec* codec);
// Before Start only.
OH_AVErrCode OH_VideoEncoder_SetCallback(OH_AVCodec* codec, OH_AVCodecAsyncCallback callback, void* userData);
// Needs width, height (even, positive) and frame rate; pixel format I420, NV12 or NV21.
OH_AVErrCode OH_VideoEncoder_Configure(OH_AVCodec* codec, OH_AVFormat* format);
OH_AVErrCode OH_VideoEncoder_Prepare(OH_AVCodec* codec);
// Returns once the first input blocks have been offered.
OH_AVErrCode OH_VideoEncoder_Start(OH_AVCodec* codec);
// Hands an offered input block back with its attributes; each offer may be pushed once. A frame
// needs size >= width x height x 3 / 2 and a time stamp above the last one, other than INT64_MIN
// (the codec library's "no stamp"); flags other than AVCODEC_BUFFER_FLAGS_EOS are ignored.
OH_AVErrCode OH_VideoEncoder_PushInputData(OH_AVCodec* codec, uint32_t index, OH_AVCodecBufferAttr attr);
// Returns an output block handed out by onNeedOutputData.
OH_AVErrCode OH_VideoEncoder_FreeOutputData(OH_AVCodec* codec, uint32_t index);
// The format the encoder was configured with (caller destroys it); NULL before Configure.
OH_AVFormat* OH_VideoEncoder_GetOutputDescription(OH_AVCodec* codec);

#ifdef __cplusplus
}
#endif

#endif // NATIVE_AVCODEC_VIDEOENCODER_H
