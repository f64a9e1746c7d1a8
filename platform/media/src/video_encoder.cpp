// H.264 encoder in buffer mode on libavcodec's libx264, with its callbacks on a thread of its own.
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
}

#include "hilog/log.h"
#include "media_internal.h"
#include "multimedia/player_framework/native_avcodec_videoencoder.h"

namespace {

// Each input slot holds exactly one frame; the worker offers every free slot in each round.
constexpr uint32_t kInputSlots = 8;
// When the caller holds every output slot, deliver blocks the worker until FreeOutputData returns
// one.
constexpr uint32_t kOutputSlots = 4;
constexpr const char* kTag = "VideoEncoder";
constexpr const char* kPreset = "veryfast";
constexpr const char* kTune = "zerolatency";
// Rate control follows the configured frame rate, whatever the spacing of the time stamps.
constexpr const char* kX264Params = "force-cfr=1";
// Start waits at most this long for the worker's first round of offers, then returns regardless.
constexpr auto kStartOfferWait = std::chrono::seconds(2);

// Configure, Prepare and Start move Created to Configured, Prepared and Running; Error is set by
// the worker after an encode failure, after which no slot is offered and queued slots are released
// without encoding.
enum class EncoderState { Created, Configured, Prepared, Running, Error };
// The worker marks Free slots Offered and hands them out; a push turns Offered into Queued; the
// worker returns a slot to Free after encoding it.
enum class InState { Free, Offered, Queued };

// Each default stands when the format lacks the key or holds it under another type: NV21, baseline
// profile, 1000 ms key-frame interval, CBR, quality 50.
struct Config {
    int width = 0;
    int height = 0;
    int pixelFormat = AV_PIXEL_FORMAT_NV21;
    double frameRate = 0.0;
    int64_t bitrate = 0;
    int profile = AVC_PROFILE_BASELINE;
    int iFrameIntervalMs = 1000;
    int bitrateMode = CBR;
    int quality = 50;
    int rangeFlag = 0;
    int primaries = AVCOL_PRI_UNSPECIFIED;
    int transfer = AVCOL_TRC_UNSPECIFIED;
    int matrix = AVCOL_SPC_UNSPECIFIED;
};

// Marked codec-owned, so OH_AVMemory_Destroy refuses blocks handed to callers.
struct InSlot {
    InSlot(size_t size) : mem(size, true) {}
    OH_AVMemory mem;
    InState state = InState::Free;
    OH_AVCodecBufferAttr attr{};
};

// Starts with no bytes; deliver grows it to the largest sample sent through it.
struct OutSlot {
    OutSlot() : mem(0, true) {}
    OH_AVMemory mem;
    bool busy = false;
};

} // namespace

// m guards state, slot states, the queue and the flags; cv wakes the worker on push, free and
// stop, and wakes Start after the first offers.
struct OH_AVCodec {
    std::mutex m;
    std::condition_variable cv;
    EncoderState state = EncoderState::Created;
    OH_AVCodecAsyncCallback cb{};
    void* userData = nullptr;
    bool hasCallback = false;

    Config cfg;
    OH_AVFormat configured;
    size_t frameSize = 0;

    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* pkt = nullptr;

    std::vector<std::unique_ptr<InSlot>> in;
    std::deque<uint32_t> queued;
    std::vector<std::unique_ptr<OutSlot>> out;

    // Set only by Destroy; both the worker loop and a waiting deliver return when they see it.
    bool stop = false;
    bool firstOfferDone = false;
    // Once an end-of-stream push is queued, no further push is accepted and no slot is offered.
    bool eosQueued = false;
    bool eosDone = false;
    // Makes the encoder's extradata go out once, ahead of the first packet.
    bool codecDataSent = false;
    bool anyPushed = false;
    // Last stamp accepted with a frame; later frames must exceed it.
    int64_t lastPushedPts = 0;
    // Last stamp delivered; used for packets without a stamp and for the end-of-stream marker.
    int64_t lastOutputPts = 0;
    std::thread worker;
};

namespace {

// Leaves *out unchanged when the key is missing or not an Int, so callers keep their defaults.
bool readInt(OH_AVFormat* f, const char* key, int* out) {
    int32_t v = 0;
    if (!OH_AVFormat_GetIntValue(f, key, &v)) return false;
    *out = v;
    return true;
}

// Copied row by row because the frame's linesize may be wider than the packed source row.
void copyPlane(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int rowBytes, int rows) {
    for (int y = 0; y < rows; ++y)
        std::memcpy(dst + static_cast<size_t>(y) * dstStride, src + static_cast<size_t>(y) * srcStride, rowBytes);
}

// State changes under the lock, but the callback runs outside it, so the callback can call back
// into this API without blocking on m.
void reportError(OH_AVCodec* c, int32_t code) {
    {
        std::lock_guard<std::mutex> lock(c->m);
        c->state = EncoderState::Error;
    }
    if (c->cb.onError != nullptr) c->cb.onError(c, code, c->userData);
}

// Hands one sample to the caller through an output slot; waits while every slot is out.
void deliver(OH_AVCodec* c, const uint8_t* data, size_t size, int64_t pts, uint32_t flags) {
    uint32_t index = 0;
    OutSlot* slot = nullptr;
    {
        std::unique_lock<std::mutex> lock(c->m);
        // Takes the lowest free index; stop is checked on every wake, so Destroy ends the wait and
        // the sample is dropped.
        for (;;) {
            if (c->stop) return;
            for (uint32_t i = 0; i < c->out.size(); ++i) {
                if (!c->out[i]->busy) {
                    index = i;
                    slot = c->out[i].get();
                    break;
                }
            }
            if (slot != nullptr) break;
            c->cv.wait(lock);
        }
        // Claimed under the lock before copying, so FreeOutputData cannot release it while it is
        // being filled.
        slot->busy = true;
    }
    // Grows only, never shrinks, so a slot keeps the largest size it has needed.
    if (slot->mem.data.size() < size) slot->mem.data.resize(size);
    if (size > 0) std::memcpy(slot->mem.data.data(), data, size);
    OH_AVCodecBufferAttr attr{pts, static_cast<int32_t>(size), 0, flags};
    // Without an output callback the slot is released at once and the sample goes nowhere.
    if (c->cb.onNeedOutputData != nullptr) {
        c->cb.onNeedOutputData(c, index, &slot->mem, &attr, c->userData);
    } else {
        std::lock_guard<std::mutex> lock(c->m);
        slot->busy = false;
    }
}

// Moves every finished packet out of the encoder. False on an encoder failure.
bool drain(OH_AVCodec* c) {
    // Ends when the encoder needs more input (EAGAIN) or is fully flushed (EOF); any other error
    // ends encoding with false.
    for (;;) {
        int ret = avcodec_receive_packet(c->ctx, c->pkt);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
        if (ret < 0) return false;
        // Codec data is delivered once, flagged CODEC_DATA, before the first packet, so a muxer
        // can take it before its first frame.
        if (!c->codecDataSent) {
            c->codecDataSent = true;
            if (c->ctx->extradata != nullptr && c->ctx->extradata_size > 0) {
                deliver(c, c->ctx->extradata, static_cast<size_t>(c->ctx->extradata_size), 0,
                        AVCODEC_BUFFER_FLAGS_CODEC_DATA);
            }
        }
        uint32_t flags =
            (c->pkt->flags & AV_PKT_FLAG_KEY) ? AVCODEC_BUFFER_FLAGS_SYNC_FRAME : AVCODEC_BUFFER_FLAGS_NONE;
        int64_t pts = c->pkt->pts;
        // A packet without a stamp gets one microsecond past the previous output, held at
        // INT64_MAX: after 66666 it gets 66667.
        if (pts == AV_NOPTS_VALUE) pts = c->lastOutputPts < INT64_MAX ? c->lastOutputPts + 1 : INT64_MAX;
        c->lastOutputPts = pts;
        deliver(c, c->pkt->data, static_cast<size_t>(c->pkt->size), pts, flags);
        av_packet_unref(c->pkt);
    }
}

// Input is packed without padding: a w x h luma plane, then either two w/2 x h/2 planes (I420) or
// one interleaved w x h/2 plane (NV12, NV21); for 1280x720 the chroma starts at byte 921600.
bool encodeFrame(OH_AVCodec* c, const uint8_t* src, int64_t pts) {
    // The encoder may still hold the previous frame's buffers; this gives the frame buffers it can
    // overwrite.
    if (av_frame_make_writable(c->frame) < 0) return false;
    const int w = c->cfg.width;
    const int h = c->cfg.height;
    AVFrame* f = c->frame;
    copyPlane(f->data[0], f->linesize[0], src, w, w, h);
    const uint8_t* chroma = src + static_cast<size_t>(w) * h;
    if (c->cfg.pixelFormat == AV_PIXEL_FORMAT_YUVI420) {
        copyPlane(f->data[1], f->linesize[1], chroma, w / 2, w / 2, h / 2);
        copyPlane(f->data[2], f->linesize[2], chroma + static_cast<size_t>(w / 2) * (h / 2), w / 2, w / 2, h / 2);
    } else {
        copyPlane(f->data[1], f->linesize[1], chroma, w, w, h / 2);
    }
    f->pts = pts;
    if (avcodec_send_frame(c->ctx, f) < 0) return false;
    return drain(c);
}

// Encodes one pushed input slot; the end-of-stream slot flushes the encoder.
void encodeSlot(OH_AVCodec* c, InSlot* slot, const OH_AVCodecBufferAttr& attr) {
    const bool eos = (attr.flags & AVCODEC_BUFFER_FLAGS_EOS) != 0;
    bool ok = true;
    // A frame is encoded only when the size covers a whole frame; a zero-size end-of-stream push
    // only flushes.
    if (attr.size > 0 && static_cast<size_t>(attr.size) >= c->frameSize) {
        ok = encodeFrame(c, slot->mem.data.data() + attr.offset, attr.pts);
    }
    if (ok && eos) {
        // A null frame starts draining, and drain then collects every remaining packet until EOF.
        ok = avcodec_send_frame(c->ctx, nullptr) >= 0 && drain(c);
        if (ok) {
            // The end-of-stream marker is an empty buffer carrying the last output stamp.
            deliver(c, nullptr, 0, c->lastOutputPts, AVCODEC_BUFFER_FLAGS_EOS);
            std::lock_guard<std::mutex> lock(c->m);
            c->eosDone = true;
        }
    }
    if (!ok) reportError(c, AV_ERR_UNKNOWN);
}

// Each round offers every free slot (only while Running, not stopped and before end of stream),
// calls onNeedInputData without the lock so the caller can push from inside it, then encodes one
// queued slot.
void run(OH_AVCodec* c) {
    std::unique_lock<std::mutex> lock(c->m);
    std::vector<uint32_t> offers;
    offers.reserve(c->in.size());
    for (;;) {
        offers.clear();
        if (!c->stop && !c->eosQueued && c->state == EncoderState::Running) {
            for (uint32_t i = 0; i < c->in.size(); ++i) {
                if (c->in[i]->state == InState::Free) {
                    // Marked Offered before the lock is released, so a push made inside the
                    // callback finds the slot pushable.
                    c->in[i]->state = InState::Offered;
                    offers.push_back(i);
                }
            }
        }
        if (!offers.empty()) {
            lock.unlock();
            for (uint32_t i : offers) {
                if (c->cb.onNeedInputData != nullptr) c->cb.onNeedInputData(c, i, &c->in[i]->mem, c->userData);
            }
            lock.lock();
        }
        // Start is woken after the first round even when nothing was offered.
        if (!c->firstOfferDone) {
            c->firstOfferDone = true;
            c->cv.notify_all();
        }
        if (c->stop) return;
        if (c->queued.empty()) {
            // Wakes on push, free or stop; the loop then scans for free slots before encoding.
            c->cv.wait(lock);
            continue;
        }
        uint32_t index = c->queued.front();
        c->queued.pop_front();
        InSlot* slot = c->in[index].get();
        OH_AVCodecBufferAttr attr = slot->attr;
        // Outside Running the slot is released without being encoded.
        const bool running = c->state == EncoderState::Running;
        lock.unlock();
        if (running) encodeSlot(c, slot, attr);
        lock.lock();
        // The slot goes back to Free only after encoding, so its bytes cannot be offered and
        // rewritten while the encoder reads them.
        slot->state = InState::Free;
    }
}

// Each libav free call sets its pointer to null, so calling this again frees nothing twice.
void freeContext(OH_AVCodec* c) {
    av_packet_free(&c->pkt);
    av_frame_free(&c->frame);
    avcodec_free_context(&c->ctx);
}

// Null for any other profile, which Configure refuses as unsupported.
const char* profileName(int profile) {
    switch (profile) {
        case AVC_PROFILE_BASELINE:
            return "baseline";
        case AVC_PROFILE_MAIN:
            return "main";
        case AVC_PROFILE_HIGH:
            return "high";
        default:
            return nullptr;
    }
}

} // namespace

extern "C" {

OH_AVCodec* OH_VideoEncoder_CreateByMime(const char* mime) {
    // libavcodec's progress lines are not the platform's to print.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        // Only lowers a more verbose level, once per process; a stricter level set by the
        // application stays.
        if (av_log_get_level() > AV_LOG_WARNING) av_log_set_level(AV_LOG_WARNING);
    });
    if (mime == nullptr || std::strcmp(mime, OH_AVCODEC_MIMETYPE_VIDEO_AVC) != 0) return nullptr;
    // Creation fails when the linked libavcodec has no libx264, the encoder Prepare looks up.
    if (avcodec_find_encoder_by_name("libx264") == nullptr) return nullptr;
    return new (std::nothrow) OH_AVCodec();
}

OH_AVErrCode OH_VideoEncoder_Destroy(OH_AVCodec* codec) {
    if (codec == nullptr) return AV_ERR_INVALID_VAL;
    // Refused from the worker thread itself, since a thread cannot join itself; a callback must
    // not destroy its codec.
    if (codec->worker.joinable() && codec->worker.get_id() == std::this_thread::get_id()) {
        return AV_ERR_OPERATE_NOT_PERMIT;
    }
    {
        std::lock_guard<std::mutex> lock(codec->m);
        // Set under the lock and followed by a notify, so both run's wait and deliver's wait wake
        // and return.
        codec->stop = true;
    }
    codec->cv.notify_all();
    // After the join no callback can run, so the context and slots can be freed.
    if (codec->worker.joinable()) codec->worker.join();
    freeContext(codec);
    delete codec;
    return AV_ERR_OK;
}

OH_AVErrCode OH_VideoEncoder_SetCallback(OH_AVCodec* codec, OH_AVCodecAsyncCallback callback, void* userData) {
    if (codec == nullptr) return AV_ERR_INVALID_VAL;
    std::lock_guard<std::mutex> lock(codec->m);
    // The worker reads cb outside the lock, so callbacks may be replaced in any state but Running.
    if (codec->state == EncoderState::Running) return AV_ERR_INVALID_STATE;
    codec->cb = callback;
    codec->userData = userData;
    codec->hasCallback = true;
    return AV_ERR_OK;
}

OH_AVErrCode OH_VideoEncoder_Configure(OH_AVCodec* codec, OH_AVFormat* format) {
    if (codec == nullptr || format == nullptr) return AV_ERR_INVALID_VAL;
    std::lock_guard<std::mutex> lock(codec->m);
    if (codec->state != EncoderState::Created) return AV_ERR_INVALID_STATE;

    Config cfg;
    // Width and height must be stored as Int; any other type counts as missing.
    if (!readInt(format, OH_MD_KEY_WIDTH, &cfg.width) || !readInt(format, OH_MD_KEY_HEIGHT, &cfg.height)) {
        return AV_ERR_INVALID_VAL;
    }
    // 4:2:0 needs even sides; the cap keeps every size computation inside int32.
    if (cfg.width <= 0 || cfg.height <= 0 || (cfg.width % 2) != 0 || (cfg.height % 2) != 0 || cfg.width > 8192 ||
        cfg.height > 8192) {
        return AV_ERR_INVALID_VAL;
    }
    readInt(format, OH_MD_KEY_PIXEL_FORMAT, &cfg.pixelFormat);
    if (cfg.pixelFormat != AV_PIXEL_FORMAT_YUVI420 && cfg.pixelFormat != AV_PIXEL_FORMAT_NV12 &&
        cfg.pixelFormat != AV_PIXEL_FORMAT_NV21) {
        return AV_ERR_UNSUPPORT;
    }
    double rate = 0.0;
    int32_t rateInt = 0;
    // Frame rate may be a double or an int entry; a float entry is not read and leaves the rate 0,
    // which is refused.
    if (OH_AVFormat_GetDoubleValue(format, OH_MD_KEY_FRAME_RATE, &rate)) {
        cfg.frameRate = rate;
    } else if (OH_AVFormat_GetIntValue(format, OH_MD_KEY_FRAME_RATE, &rateInt)) {
        cfg.frameRate = rateInt;
    }
    // Written as !(x > 0) so NaN is refused too.
    if (!(cfg.frameRate > 0.0) || cfg.frameRate > 1000.0) return AV_ERR_INVALID_VAL;

    int64_t bitrate = 0;
    int32_t bitrateInt = 0;
    if (OH_AVFormat_GetLongValue(format, OH_MD_KEY_BITRATE, &bitrate)) {
        cfg.bitrate = bitrate;
    } else if (OH_AVFormat_GetIntValue(format, OH_MD_KEY_BITRATE, &bitrateInt)) {
        cfg.bitrate = bitrateInt;
    }
    if (cfg.bitrate < 0) return AV_ERR_INVALID_VAL;
    readInt(format, OH_MD_KEY_PROFILE, &cfg.profile);
    if (profileName(cfg.profile) == nullptr) return AV_ERR_UNSUPPORT;
    readInt(format, OH_MD_KEY_I_FRAME_INTERVAL, &cfg.iFrameIntervalMs);
    readInt(format, OH_MD_KEY_VIDEO_ENCODE_BITRATE_MODE, &cfg.bitrateMode);
    if (cfg.bitrateMode != CBR && cfg.bitrateMode != VBR && cfg.bitrateMode != CQ) return AV_ERR_INVALID_VAL;
    readInt(format, OH_MD_KEY_QUALITY, &cfg.quality);
    readInt(format, OH_MD_KEY_RANGE_FLAG, &cfg.rangeFlag);
    readInt(format, OH_MD_KEY_COLOR_PRIMARIES, &cfg.primaries);
    readInt(format, OH_MD_KEY_TRANSFER_CHARACTERISTICS, &cfg.transfer);
    if (readInt(format, OH_MD_KEY_MATRIX_COEFFICIENTS, &cfg.matrix) && cfg.matrix == AVCOL_SPC_RGB) {
        // H.264 allows the identity matrix for 4:4:4 only; this encoder writes 4:2:0.
        OH_LOG_Print(LOG_APP, LOG_DEBUG, media_internal::kLogDomain, kTag,
                     "matrix coefficients 0 need 4:4:4 video, the stream signals unspecified");
        cfg.matrix = AVCOL_SPC_UNSPECIFIED;
    }
    // Colour values outside the library's enums fall back to unspecified instead of failing.
    if (cfg.primaries < 0 || cfg.primaries >= AVCOL_PRI_NB) cfg.primaries = AVCOL_PRI_UNSPECIFIED;
    if (cfg.transfer < 0 || cfg.transfer >= AVCOL_TRC_NB) cfg.transfer = AVCOL_TRC_UNSPECIFIED;
    if (cfg.matrix < 0 || cfg.matrix >= AVCOL_SPC_NB) cfg.matrix = AVCOL_SPC_UNSPECIFIED;

    codec->cfg = cfg;
    // Three bytes per two pixels for 4:2:0: 1920x1080 gives 3110400.
    codec->frameSize = static_cast<size_t>(cfg.width) * cfg.height * 3 / 2;
    // The caller's format is copied, so it may be destroyed after this call; GetOutputDescription
    // hands out copies of this copy.
    OH_AVFormat_Copy(&codec->configured, format);
    codec->state = EncoderState::Configured;
    return AV_ERR_OK;
}

OH_AVErrCode OH_VideoEncoder_Prepare(OH_AVCodec* codec) {
    if (codec == nullptr) return AV_ERR_INVALID_VAL;
    std::lock_guard<std::mutex> lock(codec->m);
    if (codec->state != EncoderState::Configured) return AV_ERR_INVALID_STATE;
    const Config& cfg = codec->cfg;
    const AVCodec* enc = avcodec_find_encoder_by_name("libx264");
    if (enc == nullptr) return AV_ERR_UNSUPPORT;
    AVCodecContext* ctx = avcodec_alloc_context3(enc);
    if (ctx == nullptr) return AV_ERR_NO_MEMORY;
    // Stored right away, so freeContext releases it on any later failure.
    codec->ctx = ctx;
    ctx->width = cfg.width;
    ctx->height = cfg.height;
    ctx->pix_fmt = cfg.pixelFormat == AV_PIXEL_FORMAT_NV21   ? AV_PIX_FMT_NV21
                   : cfg.pixelFormat == AV_PIXEL_FORMAT_NV12 ? AV_PIX_FMT_NV12
                                                             : AV_PIX_FMT_YUV420P;
    // A microsecond time base lets input stamps pass unchanged onto frames and come back on
    // packets.
    ctx->time_base = AVRational{1, 1000000};
    ctx->framerate = av_d2q(cfg.frameRate, 100000);
    // No B-frames, so packets come out in input order, matching the muxer's dts equal to pts.
    ctx->max_b_frames = 0;
    // Puts the parameter sets into extradata, which drain sends as the codec-data sample.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ctx->color_range = cfg.rangeFlag != 0 ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    ctx->color_primaries = static_cast<AVColorPrimaries>(cfg.primaries);
    ctx->color_trc = static_cast<AVColorTransferCharacteristic>(cfg.transfer);
    ctx->colorspace = static_cast<AVColorSpace>(cfg.matrix);
    // A negative interval gives the largest group, 2^30 frames.
    if (cfg.iFrameIntervalMs < 0) {
        ctx->gop_size = 1 << 30;
    } else {
        // 30 fps and 1000 ms give 30 frames; 30 fps and 10 ms round to 0, raised to 1, a key frame
        // every frame.
        double frames = std::round(cfg.frameRate * cfg.iFrameIntervalMs / 1000.0);
        ctx->gop_size = frames < 1.0 ? 1 : (frames > (1 << 30) ? (1 << 30) : static_cast<int>(frames));
    }
    av_opt_set(ctx->priv_data, "preset", kPreset, 0);
    av_opt_set(ctx->priv_data, "tune", kTune, 0);
    av_opt_set(ctx->priv_data, "profile", profileName(cfg.profile), 0);
    av_opt_set(ctx->priv_data, "x264-params", kX264Params, 0);
    // CQ mode or a zero bitrate uses constant quality: quality 0..100 maps linearly to crf 51..0,
    // so 50 gives 25.5.
    if (cfg.bitrateMode == CQ || cfg.bitrate == 0) {
        int q = cfg.quality < 0 ? 0 : (cfg.quality > 100 ? 100 : cfg.quality);
        av_opt_set_double(ctx->priv_data, "crf", 51.0 - q * 51.0 / 100.0, 0);
    } else {
        ctx->bit_rate = cfg.bitrate;
        // CBR caps the peak at the average and sets a buffer of one second's bits, clamped to int.
        if (cfg.bitrateMode == CBR) {
            ctx->rc_max_rate = cfg.bitrate;
            ctx->rc_buffer_size = cfg.bitrate > INT32_MAX ? INT32_MAX : static_cast<int>(cfg.bitrate);
        }
    }
    codec->frame = av_frame_alloc();
    codec->pkt = av_packet_alloc();
    if (codec->frame == nullptr || codec->pkt == nullptr) {
        freeContext(codec);
        return AV_ERR_NO_MEMORY;
    }
    codec->frame->format = ctx->pix_fmt;
    codec->frame->width = ctx->width;
    codec->frame->height = ctx->height;
    // Frame buffers are allocated from the format and size set just above, before the encoder
    // opens.
    if (av_frame_get_buffer(codec->frame, 0) < 0 || avcodec_open2(ctx, enc, nullptr) < 0) {
        freeContext(codec);
        return AV_ERR_UNKNOWN;
    }
    codec->in.clear();
    // Slots are rebuilt here, each input slot exactly one frame in size.
    for (uint32_t i = 0; i < kInputSlots; ++i) codec->in.push_back(std::make_unique<InSlot>(codec->frameSize));
    codec->out.clear();
    for (uint32_t i = 0; i < kOutputSlots; ++i) codec->out.push_back(std::make_unique<OutSlot>());
    codec->state = EncoderState::Prepared;
    return AV_ERR_OK;
}

OH_AVErrCode OH_VideoEncoder_Start(OH_AVCodec* codec) {
    if (codec == nullptr) return AV_ERR_INVALID_VAL;
    std::unique_lock<std::mutex> lock(codec->m);
    if (codec->state != EncoderState::Prepared) return AV_ERR_INVALID_STATE;
    // Refused without a callback, since the worker hands out every buffer through it.
    if (!codec->hasCallback) return AV_ERR_INVALID_STATE;
    codec->state = EncoderState::Running;
    try {
        codec->worker = std::thread(run, codec);
    } catch (...) {
        // Back to Prepared when the thread cannot start, so Start can be tried again.
        codec->state = EncoderState::Prepared;
        return AV_ERR_NO_MEMORY;
    }
    // The lock is released while waiting, letting the worker make its first offers before Start
    // returns.
    codec->cv.wait_for(lock, kStartOfferWait, [codec] { return codec->firstOfferDone; });
    return AV_ERR_OK;
}

OH_AVErrCode OH_VideoEncoder_PushInputData(OH_AVCodec* codec, uint32_t index, OH_AVCodecBufferAttr attr) {
    if (codec == nullptr) return AV_ERR_INVALID_VAL;
    {
        std::lock_guard<std::mutex> lock(codec->m);
        if (codec->state != EncoderState::Running || codec->eosQueued) return AV_ERR_INVALID_STATE;
        // Only a slot the worker offered and not yet queued can be pushed; pushing the same index
        // twice fails.
        if (index >= codec->in.size() || codec->in[index]->state != InState::Offered) return AV_ERR_INVALID_VAL;
        InSlot& slot = *codec->in[index];
        const bool eos = (attr.flags & AVCODEC_BUFFER_FLAGS_EOS) != 0;
        if (attr.offset < 0 || attr.size < 0 ||
            static_cast<size_t>(attr.offset) + static_cast<size_t>(attr.size) > slot.mem.data.size()) {
            return AV_ERR_INVALID_VAL;
        }
        const bool hasFrame = attr.size > 0;
        // A frame must cover at least one whole frame; encodeSlot reads only frameSize bytes from
        // the offset.
        if (hasFrame && static_cast<size_t>(attr.size) < codec->frameSize) return AV_ERR_INVALID_VAL;
        // An empty push is accepted only as end of stream.
        if (!eos && !hasFrame) return AV_ERR_INVALID_VAL;
        if (hasFrame) {
            // The smallest stamp is the codec library's "no stamp": its frame would come out at
            // another time.
            if (attr.pts == INT64_MIN) return AV_ERR_INVALID_VAL;
            // Stamps must strictly increase across frames: after 33333 a second 33333 is refused;
            // an empty end-of-stream push skips this check.
            if (codec->anyPushed && attr.pts <= codec->lastPushedPts) return AV_ERR_INVALID_VAL;
            codec->anyPushed = true;
            codec->lastPushedPts = attr.pts;
        }
        slot.attr = attr;
        slot.state = InState::Queued;
        codec->queued.push_back(index);
        // From here on pushes are refused and the worker stops offering slots.
        if (eos) codec->eosQueued = true;
    }
    codec->cv.notify_all();
    return AV_ERR_OK;
}

OH_AVErrCode OH_VideoEncoder_FreeOutputData(OH_AVCodec* codec, uint32_t index) {
    if (codec == nullptr) return AV_ERR_INVALID_VAL;
    {
        std::lock_guard<std::mutex> lock(codec->m);
        // Only a slot handed out by deliver and still held can be returned; returning it wakes a
        // deliver waiting for a slot.
        if (index >= codec->out.size() || !codec->out[index]->busy) return AV_ERR_INVALID_VAL;
        codec->out[index]->busy = false;
    }
    codec->cv.notify_all();
    return AV_ERR_OK;
}

OH_AVFormat* OH_VideoEncoder_GetOutputDescription(OH_AVCodec* codec) {
    if (codec == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(codec->m);
    // Before Configure there is nothing to describe; otherwise a new format the caller must
    // destroy.
    if (codec->state == EncoderState::Created) return nullptr;
    OH_AVFormat* copy = OH_AVFormat_Create();
    if (copy != nullptr) OH_AVFormat_Copy(copy, &codec->configured);
    return copy;
}

} // extern "C"
