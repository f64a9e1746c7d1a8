// MP4 muxer writing to a caller-owned file descriptor.
//
// Life cycle: Create -> SetRotation / AddTrack -> Start -> WriteSample... -> Stop -> Destroy.
// The descriptor must be open for writing and seekable; the muxer never closes it.
// A sample flagged AVCODEC_BUFFER_FLAGS_CODEC_DATA before the first frame gives the track's
// codec data; the file header is written with the first frame.
#ifndef NATIVE_AVMUXER_H
#define NATIVE_AVMUXER_H

#include <stdint.h>

#include "native_avcodec_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OH_AVMuxer OH_AVMuxer;

// NULL when the descriptor is not writable or the format is not supported.
OH_AVMuxer* OH_AVMuxer_Create(int32_t fd, OH_AVOutputFormat format);
// Clockwise display rotation in degrees: 0, 90, 180 or 270. Before Start only.
OH_AVErrCode OH_AVMuxer_SetRotation(OH_AVMuxer* muxer, int32_t rotation);
// Needs OH_MD_KEY_CODEC_MIME ("video/avc"), width and height; optional OH_MD_KEY_CODEC_CONFIG.
OH_AVErrCode OH_AVMuxer_AddTrack(OH_AVMuxer* muxer, int32_t* trackIndex, OH_AVFormat* trackFormat);
OH_AVErrCode OH_AVMuxer_Start(OH_AVMuxer* muxer);
// Samples of a track need increasing time stamps in microseconds, from 0 to 2^63 - 1 - 2^49 (the
// largest stamp readers take as a time of the file), at most 2^31 - 2 apart (a sample's duration
// is the gap to the next one, a 32-bit count). Any other stamp is refused with AV_ERR_INVALID_VAL
// and nothing of the sample is written; the muxer takes the next good one. Every sample written
// reads back as a frame at its own stamp; a first stamp above 0 starts the track that late.
// A sample is written when the next one arrives, lasting until it; the last one, at Stop, lasts
// one frame interval of its track: the median gap between two of its samples (the lower middle
// one of an even count; a lone sample 33,333 us), so the file ends one frame after its last,
// whatever pause or repeated clock reading came before it. Up to 4096 distinct gaps are counted
// exactly; after that a new gap counts as the nearest one counted. A failure to write a sample is
// reported by the next call that writes: WriteSample, Stop or Destroy.
OH_AVErrCode OH_AVMuxer_WriteSample(OH_AVMuxer* muxer, uint32_t trackIndex, OH_AVMemory* sample,
                                    OH_AVCodecBufferAttr info);
// Writes the last samples and the file's index. AV_ERR_IO when any of it did not reach the
// descriptor; AV_ERR_OPERATE_NOT_PERMIT when no sample was taken or a write had failed before.
OH_AVErrCode OH_AVMuxer_Stop(OH_AVMuxer* muxer);
// Finishes the file first when it was started and not stopped, and returns what that finish
// returned (as Stop would); everything is freed either way.
OH_AVErrCode OH_AVMuxer_Destroy(OH_AVMuxer* muxer);

#ifdef __cplusplus
}
#endif

#endif // NATIVE_AVMUXER_H
