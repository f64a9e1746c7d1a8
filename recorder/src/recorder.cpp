/*
 * Drives one H.264 encoder and one MP4 muxer from module-wide state shared by the script's thread
 * and the encoder's callback thread. InitRecorder validates its arguments, starts the encoder,
 * opens a fresh file and starts the muxer. The encoder offers input blocks to OnNeedInputData,
 * which queues them; PushFrameData takes the oldest, copies a frame in and returns it with a
 * clock-based time stamp. OnNeedOutputData writes encoded output to the muxer and notes the end of
 * stream. ReleaseRecorder ends the stream, waits for it, then tears down and keeps or discards the
 * file. Where both locks are taken, callMutex comes first.
 */
#include "clipwriter/recorder.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

#include "hilog/log.h"
#include "multimedia/player_framework/native_avcodec_videoencoder.h"
#include "multimedia/player_framework/native_avmuxer.h"
#include "platform_files/files.h"

namespace clipwriter {
namespace {

constexpr unsigned int kDomain = 0xF103;
constexpr const char* kTagInit = "QmInitRecorder";
constexpr const char* kTagPush = "QmPushFrameData";
constexpr const char* kTagRelease = "QmReleaseRecorder";
constexpr const char* kTagOutput = "OnNeedOutputData";
// One deadline covers the whole release: ending the stream and waiting for its last output share
// these 2 s, rather than getting 2 s each.
constexpr auto kEndWait = std::chrono::seconds(2);
constexpr int32_t kMaxSide = 8192; // the encoder's own limits
constexpr double kMaxFrameRate = 1000.0;

// Every line goes out at error level, so a normal recording must log none of them.
#define CLIP_LOG(tag, ...) OH_LOG_Print(LOG_APP, LOG_ERROR, kDomain, (tag), __VA_ARGS__)

// An input block the encoder has offered and that has not yet been handed back: its index for the
// push call and its memory for the frame.
struct OfferedInput {
    uint32_t index;
    OH_AVMemory* buffer;
};

// Serialises the three calls; callbacks never take it, so it may be held across encoder calls.
std::mutex callMutex;

// Shared with the encoder's callback thread. Never held across OH_VideoEncoder_Start or
// OH_VideoEncoder_Destroy, which wait for that thread.
std::mutex stateMutex;
// Notified on each offered block and on the end of stream. Waited on by ReleaseRecorder and
// WaitForInputBuffer.
std::condition_variable stateChanged;
OH_AVCodec* videoEnc = nullptr;
OH_AVMuxer* muxer = nullptr;
// The recording's file, beside its path until release moves it into place. Under callMutex only.
platform_files::FreshFile output;
int32_t trackIndex = -1;
std::deque<OfferedInput> offeredInputs; // each offered block is pushed once
// Kept separate from offeredInputs. Once it is set, an empty queue means every block is in use and
// a push is dropped with a log line; before it is set, a push returns quietly.
bool inputOffered = false;              // any offer since the last init
bool endPushed = false;
bool endReceived = false;
// Expected size of one frame, set at init: 320x240 gives 320*240*3/2 = 115,200 bytes.
size_t frameBytes = 0;
int64_t startTimeUs = 0;
// Last time stamp handed out. It is reset to -1 at init so the first push may take 0.
int64_t lastPts = -1;

int64_t monotonicUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Time since the start, strictly increasing from one push to the next.
int64_t nextPts() {
    int64_t pts = monotonicUs() - startTimeUs;
    // Two pushes within one microsecond would otherwise share a stamp: with lastPts 1000 and a
    // measured 1000, the push gets 1001.
    if (pts <= lastPts) pts = lastPts + 1;
    lastPts = pts;
    return pts;
}

// Encoder errors and format changes are ignored here. Release's waits are bounded by kEndWait
// whatever the encoder does.
void OnError(OH_AVCodec*, int32_t, void*) {}

void OnStreamChanged(OH_AVCodec*, OH_AVFormat*, void*) {}

void OnNeedInputData(OH_AVCodec* codec, uint32_t index, OH_AVMemory* data, void*) {
    std::lock_guard<std::mutex> lock(stateMutex);
    // An offer from any encoder other than the current one is dropped, so blocks from a released
    // recording never reach the next recording's queue.
    if (codec != videoEnc) return;
    offeredInputs.push_back({index, data});
    inputOffered = true;
    stateChanged.notify_all();
}

void OnNeedOutputData(OH_AVCodec* codec, uint32_t index, OH_AVMemory* data, OH_AVCodecBufferAttr* attr, void*) {
    std::lock_guard<std::mutex> lock(stateMutex);
    // Output arriving before init publishes the muxer is not written, but it is still freed below.
    if (muxer != nullptr) {
        OH_AVCodecBufferAttr info = *attr;
        int ret = OH_AVMuxer_WriteSample(muxer, static_cast<uint32_t>(trackIndex), data, info);
        if (ret != AV_ERR_OK) CLIP_LOG(kTagOutput, "OH_AVMuxer_WriteSample:%{public}d", ret);
    }
    if (codec == videoEnc && videoEnc != nullptr) {
        // The end-of-stream flag on output is what ReleaseRecorder waits for before destroying the
        // encoder.
        if (attr->flags & AVCODEC_BUFFER_FLAGS_EOS) {
            endReceived = true;
            stateChanged.notify_all();
        }
        int ret = OH_VideoEncoder_FreeOutputData(videoEnc, index);
        if (ret != AV_ERR_OK) CLIP_LOG(kTagOutput, "OH_VideoEncoder_FreeOutputData:%{public}d", ret);
    }
}

// Why a start with these arguments cannot record, or null when it can.
const char* startRefusal(int32_t width, int32_t height, double frameRate, const std::string& path) {
    // Both sides must be even and from 2 to 8192: 320x240 passes, while a width of 321 or a height
    // of 0 is refused.
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || width % 2 != 0 || height % 2 != 0) {
        return "width and height must be even and from 2 to 8192";
    }
    // Written as !(frameRate > 0.0) so that NaN, which fails every comparison, is refused too;
    // infinity fails the upper bound.
    if (!(frameRate > 0.0) || frameRate > kMaxFrameRate) return "frame rate must be above 0 and at most 1000";
    if (path.empty()) return "empty path";
    // A std::string can hold NUL bytes that a C path call would stop at, which would write to a
    // shorter path than the one asked for.
    if (path.find('\0') != std::string::npos) return "path holds a NUL character";
    return nullptr;
}

OH_AVCodecAsyncCallback callbackTable() {
    OH_AVCodecAsyncCallback cb;
    cb.onError = OnError;
    cb.onStreamChanged = OnStreamChanged;
    cb.onNeedInputData = OnNeedInputData;
    cb.onNeedOutputData = OnNeedOutputData;
    return cb;
}

} // namespace

void InitRecorder(int32_t width, int32_t height, double frameRate, const std::string& path) {
    // Holding callMutex for the whole start keeps pushes and releases out until the muxer and the
    // clock are ready.
    std::lock_guard<std::mutex> call(callMutex);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (videoEnc != nullptr) {
            CLIP_LOG(kTagInit, "videoEnc is not nullptr");
            return;
        }
    }
    // Everything that can refuse the start runs before the output file is touched.
    const char* refusal = startRefusal(width, height, frameRate, path);
    if (refusal != nullptr) {
        CLIP_LOG(kTagInit, "start refused: %{public}s", refusal);
        return;
    }
    // The codec is created outside stateMutex and published below before its callbacks are set, so
    // its first offers pass the codec check in OnNeedInputData.
    OH_AVCodec* codec = OH_VideoEncoder_CreateByMime(OH_AVCODEC_MIMETYPE_VIDEO_AVC);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        videoEnc = codec;
        offeredInputs.clear();
        inputOffered = false;
        endPushed = false;
        endReceived = false;
        lastPts = -1;
        // Per-recording state is reset here so nothing from a previous recording (queued blocks, a
        // seen end, the last stamp) carries over.
        frameBytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
    }
    int ret = OH_VideoEncoder_SetCallback(codec, callbackTable(), nullptr);
    if (ret != AV_ERR_OK) {
        CLIP_LOG(kTagInit, "OH_VideoEncoder_SetCallback:%{public}d", ret);
        return;
    }

    OH_AVFormat* format = OH_AVFormat_Create();
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_WIDTH, width);
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_HEIGHT, height);
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_PIXEL_FORMAT, AV_PIXEL_FORMAT_NV21);
    OH_AVFormat_SetDoubleValue(format, OH_MD_KEY_FRAME_RATE, frameRate);
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_RANGE_FLAG, 0);
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_COLOR_PRIMARIES, 1);
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_TRANSFER_CHARACTERISTICS, 1);
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_MATRIX_COEFFICIENTS, 0);
    // The key-frame interval is in milliseconds: 2000 ms gives a key frame every 60 frames at 30
    // fps.
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_I_FRAME_INTERVAL, 2000);
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_PROFILE, AVC_PROFILE_BASELINE);
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_VIDEO_ENCODE_BITRATE_MODE, CBR);
    OH_AVFormat_SetLongValue(format, OH_MD_KEY_BITRATE, 320000);
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_QUALITY, 0);

    ret = OH_VideoEncoder_Configure(codec, format);
    OH_AVFormat_Destroy(format);
    if (ret != AV_ERR_OK) {
        CLIP_LOG(kTagInit, "OH_VideoEncoder_Configure:%{public}d", ret);
    } else if ((ret = OH_VideoEncoder_Prepare(codec)) != AV_ERR_OK) {
        CLIP_LOG(kTagInit, "OH_VideoEncoder_Prepare:%{public}d", ret);
    } else if ((ret = OH_VideoEncoder_Start(codec)) != AV_ERR_OK) {
        CLIP_LOG(kTagInit, "OH_VideoEncoder_Start:%{public}d", ret);
    }
    if (ret != AV_ERR_OK) {
        // A refused encoder leaves no recording behind and the output file as it was.
        OH_VideoEncoder_Destroy(codec);
        std::lock_guard<std::mutex> lock(stateMutex);
        videoEnc = nullptr;
        offeredInputs.clear();
        return;
    }

    // A fresh file beside path; a FIFO or a device at path is refused, never written into.
    std::string openError;
    errno = 0; // a target refused for its kind sets none
    // A failed open is only logged. The start goes on, the muxer calls below log their own
    // failures, and the encoder keeps running.
    if (!output.Open(path, openError, 0600)) CLIP_LOG(kTagInit, "open:%{public}d", errno != 0 ? errno : EINVAL);

    OH_AVMuxer* mx = OH_AVMuxer_Create(output.fd(), AV_OUTPUT_FORMAT_MPEG_4);
    (void)OH_AVMuxer_SetRotation(mx, 270);
    int32_t track = -1;
    OH_AVFormat* trackFormat = OH_AVFormat_Create();
    OH_AVFormat_SetStringValue(trackFormat, OH_MD_KEY_CODEC_MIME, OH_AVCODEC_MIMETYPE_VIDEO_AVC);
    OH_AVFormat_SetIntValue(trackFormat, OH_MD_KEY_WIDTH, width);
    OH_AVFormat_SetIntValue(trackFormat, OH_MD_KEY_HEIGHT, height);
    ret = OH_AVMuxer_AddTrack(mx, &track, trackFormat);
    if (ret != AV_ERR_OK || track < 0) CLIP_LOG(kTagInit, "OH_AVMuxer_AddTrack:%{public}d", ret);
    OH_AVFormat_Destroy(trackFormat);
    ret = OH_AVMuxer_Start(mx);
    if (ret != AV_ERR_OK) CLIP_LOG(kTagInit, "OH_AVMuxer_Start:%{public}d", ret);

    std::lock_guard<std::mutex> lock(stateMutex);
    trackIndex = track;
    // Published last: the output callback writes only into a started muxer.
    muxer = mx;
    // The clock starts after everything else, so the first frame's stamp is measured from a ready
    // recorder.
    startTimeUs = monotonicUs();
}

void PushFrameData(const void* data, size_t length, int64_t /*frameTime*/, int32_t isEnd) {
    std::lock_guard<std::mutex> call(callMutex);
    OH_AVCodec* codec = nullptr;
    OfferedInput input{};
    int64_t pts = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Nothing to do before the encoder has offered its first block.
        if (videoEnc == nullptr || !inputOffered) return;
        if (isEnd != 1 && (data == nullptr || length != frameBytes)) {
            CLIP_LOG(kTagPush, "frame of %{public}d bytes dropped, expected %{public}d",
                     static_cast<int>(length > INT32_MAX ? INT32_MAX : length), static_cast<int>(frameBytes));
            return;
        }
        if (offeredInputs.empty()) {
            CLIP_LOG(kTagPush, "no input buffer on offer, frame dropped");
            return;
        }
        input = offeredInputs.front();
        // The block's capacity is checked as well as frameBytes, because a block smaller than a
        // frame would overflow in the copy below.
        const int32_t capacity = OH_AVMemory_GetSize(input.buffer);
        if (isEnd != 1 && (capacity < 0 || length > static_cast<size_t>(capacity))) {
            CLIP_LOG(kTagPush, "frame of %{public}d bytes dropped, buffer holds %{public}d",
                     static_cast<int>(length > INT32_MAX ? INT32_MAX : length), capacity);
            return;
        }
        // The block leaves the queue only after every check has passed, so a dropped frame leaves
        // it for the next push.
        offeredInputs.pop_front();
        codec = videoEnc;
        pts = nextPts();
    }
    if (isEnd == 1) {
        OH_AVCodecBufferAttr attr{pts, 0, 0, AVCODEC_BUFFER_FLAGS_EOS};
        int ret = OH_VideoEncoder_PushInputData(codec, input.index, attr);
        if (ret != AV_ERR_OK) {
            CLIP_LOG(kTagPush, "OH_VideoEncoder_PushInputData End:%{public}d", ret);
            return;
        }
        std::lock_guard<std::mutex> lock(stateMutex);
        endPushed = true;
        return;
    }
    // The copy and the push run outside stateMutex. The block was already taken off the queue, so
    // no other call can use it.
    std::memcpy(OH_AVMemory_GetAddr(input.buffer), data, length);
    OH_AVCodecBufferAttr attr{pts, static_cast<int32_t>(length), 0, AVCODEC_BUFFER_FLAGS_CODEC_DATA};
    int ret = OH_VideoEncoder_PushInputData(codec, input.index, attr);
    if (ret != AV_ERR_OK) CLIP_LOG(kTagPush, "OH_VideoEncoder_PushInputData:%{public}d", ret);
}

void ReleaseRecorder() {
    std::lock_guard<std::mutex> call(callMutex);
    OH_AVCodec* codec = nullptr;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        codec = videoEnc;
    }
    if (codec != nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + kEndWait;
        bool ending = false;
        bool haveInput = false;
        OfferedInput input{};
        int64_t pts = 0;
        {
            std::unique_lock<std::mutex> lock(stateMutex);
            // When the script already pushed the end, no block is needed. Otherwise release waits
            // for one until the deadline.
            ending = endPushed;
            // The script did not end the stream: end it here so the tail reaches the file.
            if (!ending && stateChanged.wait_until(lock, deadline, [] { return !offeredInputs.empty(); })) {
                input = offeredInputs.front();
                offeredInputs.pop_front();
                pts = nextPts();
                haveInput = true;
            }
        }
        if (haveInput) {
            ending =
                OH_VideoEncoder_PushInputData(codec, input.index, {pts, 0, 0, AVCODEC_BUFFER_FLAGS_EOS}) == AV_ERR_OK;
        }
        // Only a stream whose end actually went in is waited for. If no block came in time,
        // release destroys the encoder without waiting.
        if (ending) {
            std::unique_lock<std::mutex> lock(stateMutex);
            stateChanged.wait_until(lock, deadline, [] { return endReceived; });
        }
        // The encoder is destroyed before the muxer is taken, so output still arriving during the
        // wait above reaches the file.
        int ret = OH_VideoEncoder_Destroy(codec);
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            videoEnc = nullptr;
            offeredInputs.clear();
        }
        if (ret != AV_ERR_OK) CLIP_LOG(kTagRelease, "OH_VideoEncoder_Destroy:%{public}d", ret);
    }
    OH_AVMuxer* mx = nullptr;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        mx = muxer;
        // Taking the muxer under the lock stops any later output callback from writing into it.
        muxer = nullptr;
    }
    bool whole = false;
    if (mx != nullptr) {
        OH_LOG_Print(LOG_APP, LOG_DEBUG, kDomain, kTagOutput, "info.flags: OH_AVMuxer_Stop");
        // A recording that did not reach the file whole is told here, in the log only.
        whole = OH_AVMuxer_Stop(mx) == AV_ERR_OK;
        if (!whole) CLIP_LOG(kTagRelease, "OH_AVMuxer_Stop");
        if (OH_AVMuxer_Destroy(mx) != AV_ERR_OK) {
            CLIP_LOG(kTagRelease, "OH_AVMuxer_Destroy");
            whole = false;
        }
    }
    // Only a whole recording replaces what is at its path.
    if (output.fd() >= 0) {
        std::string error;
        if (!whole) {
            // With no muxer (a failed start) or a failed stop, whole stays false and the file
            // beside path is removed.
            output.Discard();
            CLIP_LOG(kTagRelease, "recording discarded, path left as it was");
        } else if (!output.Commit(error)) {
            CLIP_LOG(kTagRelease, "recording discarded, path left as it was: %{public}s", error.c_str());
        }
    }
}

bool WaitForInputBuffer(int timeoutMs) {
    // Takes only stateMutex, not callMutex. With no recording the predicate holds at once and the
    // call returns false; after a timeout it also returns false.
    std::unique_lock<std::mutex> lock(stateMutex);
    return stateChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] {
        return videoEnc == nullptr || !offeredInputs.empty();
    }) && videoEnc != nullptr;
}

} // namespace clipwriter
