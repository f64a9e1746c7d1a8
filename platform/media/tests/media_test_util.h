// Helpers for the media layer tests: an owning format pointer, a callback recorder for the encoder
// and a file reader.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include "multimedia/player_framework/native_avcodec_videoencoder.h"
#include "multimedia/player_framework/native_avmuxer.h"

namespace media_test {

// Lets FormatPtr destroy the format with OH_AVFormat_Destroy when it leaves scope, so a test that
// returns early through an ASSERT still releases it.
struct FormatDeleter {
    void operator()(OH_AVFormat* f) const { OH_AVFormat_Destroy(f); }
};
using FormatPtr = std::unique_ptr<OH_AVFormat, FormatDeleter>;

// One output as onOutput saw it: the block index, a copy of its payload bytes (empty when size is
// zero) and the attributes as they arrived.
struct Output {
    uint32_t index;
    std::vector<uint8_t> data;
    OH_AVCodecBufferAttr attr;
};

// Collects what the encoder hands out; outputs are copied and, with autoFree, returned at once.
struct EncoderProbe {
    // m guards the vectors and flags shared by the encoder's callback thread and the test thread;
    // tests read them under the same lock.
    std::mutex m;
    // Notified after each offer, each output and releaseOutputs; takeOffer, waitEos and a held
    // onOutput wait on it.
    std::condition_variable cv;
    // Input blocks offered and not yet taken, oldest first.
    std::vector<std::pair<uint32_t, OH_AVMemory*>> offers;
    std::vector<Output> outputs;
    std::vector<int32_t> errors;
    // The thread that last ran onInput, so a test can compare it with its own.
    std::thread::id callbackThread;
    // When false, onOutput never returns a block, so the blocks stay with the test.
    bool autoFree = true;
    // When set, each output is also written as a sample of track 0, before the block is freed.
    OH_AVMuxer* muxer = nullptr;
    // Set once an output with the EOS flag arrives; waitEos waits for it.
    bool eos = false;
    // While set, the encoder thread waits in its output callback: a pushed block is neither freed
    // nor offered again until releaseOutputs().
    bool holdOutputs = false;

    // The user data given to SetCallback must be this probe; every callback casts it back.
    static EncoderProbe* self(void* ud) { return static_cast<EncoderProbe*>(ud); }
    // Errors are only recorded, with no notify; tests check the list after the end of stream.
    static void onError(OH_AVCodec*, int32_t code, void* ud) {
        std::lock_guard<std::mutex> lock(self(ud)->m);
        self(ud)->errors.push_back(code);
    }
    static void onStream(OH_AVCodec*, OH_AVFormat*, void*) {}
    static void onInput(OH_AVCodec*, uint32_t index, OH_AVMemory* mem, void* ud) {
        EncoderProbe* p = self(ud);
        std::lock_guard<std::mutex> lock(p->m);
        p->callbackThread = std::this_thread::get_id();
        p->offers.emplace_back(index, mem);
        p->cv.notify_all();
    }
    // Waits first while holdOutputs is set, so no block is copied, counted or freed until
    // releaseOutputs. The copy takes [offset, offset + size) of the block; for example, offset 0
    // and size 1200 copy 1200 bytes.
    static void onOutput(OH_AVCodec* codec, uint32_t index, OH_AVMemory* mem, OH_AVCodecBufferAttr* attr, void* ud) {
        EncoderProbe* p = self(ud);
        std::unique_lock<std::mutex> lock(p->m);
        p->cv.wait(lock, [p] { return !p->holdOutputs; });
        Output o{index, {}, *attr};
        const uint8_t* addr = OH_AVMemory_GetAddr(mem);
        if (attr->size > 0) o.data.assign(addr + attr->offset, addr + attr->offset + attr->size);
        if (p->muxer != nullptr) OH_AVMuxer_WriteSample(p->muxer, 0, mem, *attr);
        p->outputs.push_back(std::move(o));
        if (attr->flags & AVCODEC_BUFFER_FLAGS_EOS) p->eos = true;
        if (p->autoFree) OH_VideoEncoder_FreeOutputData(codec, index);
        p->cv.notify_all();
    }
    // The order follows the struct: error, stream change, input, output.
    OH_AVCodecAsyncCallback table() { return {onError, onStream, onInput, onOutput}; }

    // Takes the oldest offer, waiting up to 20 s for one (the encoder thread may be slow to run on a loaded machine).
    bool takeOffer(uint32_t* index, OH_AVMemory** mem) {
        std::unique_lock<std::mutex> lock(m);
        // The predicate form returns false only when 20 s pass with no offer; erasing the front
        // keeps first-in, first-out order.
        if (!cv.wait_for(lock, std::chrono::seconds(20), [this] { return !offers.empty(); })) return false;
        *index = offers.front().first;
        *mem = offers.front().second;
        offers.erase(offers.begin());
        return true;
    }
    // TearDown calls this so an encoder thread held in onOutput can return before the codec is
    // destroyed.
    void releaseOutputs() {
        std::lock_guard<std::mutex> lock(m);
        holdOutputs = false;
        cv.notify_all();
    }
    bool waitEos() {
        std::unique_lock<std::mutex> lock(m);
        // True once eos is set; false if 30 s pass without it.
        return cv.wait_for(lock, std::chrono::seconds(30), [this] { return eos; });
    }
};

// The caller owns the returned format; the tests wrap it in FormatPtr. It describes NV21 input,
// the baseline profile and a constant rate of 320000.
inline OH_AVFormat* encoderFormat(int width, int height, double fps = 30.0) {
    OH_AVFormat* f = OH_AVFormat_Create();
    OH_AVFormat_SetIntValue(f, OH_MD_KEY_WIDTH, width);
    OH_AVFormat_SetIntValue(f, OH_MD_KEY_HEIGHT, height);
    OH_AVFormat_SetIntValue(f, OH_MD_KEY_PIXEL_FORMAT, AV_PIXEL_FORMAT_NV21);
    OH_AVFormat_SetDoubleValue(f, OH_MD_KEY_FRAME_RATE, fps);
    OH_AVFormat_SetIntValue(f, OH_MD_KEY_PROFILE, AVC_PROFILE_BASELINE);
    OH_AVFormat_SetIntValue(f, OH_MD_KEY_VIDEO_ENCODE_BITRATE_MODE, CBR);
    OH_AVFormat_SetLongValue(f, OH_MD_KEY_BITRATE, 320000);
    OH_AVFormat_SetIntValue(f, OH_MD_KEY_I_FRAME_INTERVAL, 2000);
    return f;
}

// A moving gradient in NV21.
inline std::vector<uint8_t> nv21Frame(int width, int height, int n) {
    // width*height luma bytes, then width*height/2 interleaved chroma bytes; 320x240 gives 76800 +
    // 38400 = 115200.
    std::vector<uint8_t> f(static_cast<size_t>(width) * height * 3 / 2);
    // Luma at (x, y) is 16 + (x + y + 2n) % 200, so it stays within 16..215, and frame n is frame
    // 0 shifted by 2n; x=3, y=2, n=1 gives 23.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            f[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(16 + ((x + y + 2 * n) % 200));
    // Every chroma pair is the same two values, so only the luma moves.
    for (size_t i = static_cast<size_t>(width) * height; i < f.size(); i += 2) {
        f[i] = 110;
        f[i + 1] = 150;
    }
    return f;
}

// What readFile found; a field keeps its default when its step is not reached, for example opened
// stays false when the file cannot be opened.
struct FileInfo {
    bool opened = false;
    int streams = 0;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0;
    int height = 0;
    AVColorSpace colorSpace = AVCOL_SPC_UNSPECIFIED;
    bool hasRotation = false;
    double rotation = 0.0; // counter-clockwise, as the display matrix states it
    // One entry per packet read, in read order, across all streams.
    std::vector<int64_t> pts;
    int decodedFrames = 0;
};

// Opens an MP4 file, reads every packet and decodes them.
inline FileInfo readFile(const std::string& path) {
    FileInfo info;
    AVFormatContext* fmt = nullptr;
    // On failure, returns with opened false and streams 0.
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return info;
    info.opened = true;
    // Its result is not checked; the codec parameters are read either way.
    avformat_find_stream_info(fmt, nullptr);
    info.streams = static_cast<int>(fmt->nb_streams);
    if (fmt->nb_streams < 1) {
        avformat_close_input(&fmt);
        return info;
    }
    // Only the first stream is described.
    AVStream* st = fmt->streams[0];
    info.codec = st->codecpar->codec_id;
    info.width = st->codecpar->width;
    info.height = st->codecpar->height;
    info.colorSpace = st->codecpar->color_space;
    size_t sdSize = 0;
    const uint8_t* sd = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &sdSize);
    // The display matrix is nine 32-bit values; shorter side data leaves hasRotation false.
    if (sd != nullptr && sdSize >= 9 * sizeof(int32_t)) {
        info.hasRotation = true;
        info.rotation = av_display_rotation_get(reinterpret_cast<const int32_t*>(sd));
    }
    // Without a decoder, or when opening it fails, ctx is null: packets are still read for pts,
    // and decodedFrames stays 0.
    const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* ctx = dec ? avcodec_alloc_context3(dec) : nullptr;
    if (ctx != nullptr) {
        avcodec_parameters_to_context(ctx, st->codecpar);
        if (avcodec_open2(ctx, dec, nullptr) < 0) avcodec_free_context(&ctx);
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Drains every frame the decoder has ready after each send.
    auto receive = [&] {
        while (ctx != nullptr && avcodec_receive_frame(ctx, frame) == 0) {
            ++info.decodedFrames;
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        info.pts.push_back(pkt->pts);
        if (ctx != nullptr) avcodec_send_packet(ctx, pkt);
        receive();
        av_packet_unref(pkt);
    }
    // A null packet starts draining, so the final receive collects the frames the decoder still
    // held.
    if (ctx != nullptr) avcodec_send_packet(ctx, nullptr);
    receive();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return info;
}

// The lengths an MP4 file states, as its boxes hold them: the movie header's, the track header's
// (both in the movie's time scale), the media header's (in the track's) and the edit list's
// entries (duration in the movie's scale, media time in the track's; -1 an empty edit).
struct Mp4Lengths {
    bool found = false;
    int64_t movieScale = 0;
    // -1 while the box has not been seen.
    int64_t movieDuration = -1;
    int64_t trackDuration = -1;
    int64_t mediaScale = 0;
    int64_t mediaDuration = -1;
    std::vector<std::pair<int64_t, int64_t>> edits;
};

namespace mp4_detail {

// Reads a big-endian unsigned value of `bytes` bytes at `at`; bytes past the end read as zero. For
// example, {0x01, 0x02} read as 2 bytes gives 258.
inline uint64_t be(const std::vector<uint8_t>& b, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | (at + i < b.size() ? b[at + i] : 0);
    return v;
}

// Walks the boxes in [begin, end), descending into the containers on the way to the first track.
inline void walk(const std::vector<uint8_t>& b, size_t begin, size_t end, Mp4Lengths& out) {
    // Each box needs at least its 8-byte size and type header inside the range.
    for (size_t at = begin; at + 8 <= end;) {
        uint64_t size = be(b, at, 4);
        const std::string type(reinterpret_cast<const char*>(&b[at + 4]), 4);
        size_t body = at + 8;
        // Size 1 means a 64-bit size follows the type; size 0 means the box runs to the end of the
        // range.
        if (size == 1) {
            size = be(b, at + 8, 8);
            body += 8;
        } else if (size == 0) {
            size = end - at;
        }
        // Stops walking this range when a size is smaller than its own header or overruns the
        // range; for example, size 4 on a plain box is below 8.
        if (size < body - at || at + size > end) return;
        const size_t next = at + static_cast<size_t>(size);
        const int version = b[body];
        const size_t fields = body + 4; // after version and flags
        // Version 1 full boxes hold 64-bit times and durations; version 0 holds 32-bit ones.
        const int w = version == 1 ? 8 : 4;
        // Media time is signed: in the 32-bit form, 0xFFFFFFFF sign-extends to -1, the empty edit.
        auto signedAt = [&](size_t p) {
            const uint64_t v = be(b, p, w);
            return w == 4 ? static_cast<int64_t>(static_cast<int32_t>(v)) : static_cast<int64_t>(v);
        };
        if (type == "moov" || type == "trak" || type == "edts" || type == "mdia") {
            walk(b, body, next, out);
            // Returning after the first trak keeps later tracks' headers from overwriting its
            // lengths.
            if (type == "trak") return; // the first track only
        } else if (type == "mvhd") {
            out.found = true;
            // Creation and modification times (w bytes each) come first, then a 4-byte scale, then
            // the duration; for version 0 these sit at fields + 8 and fields + 12.
            out.movieScale = static_cast<int64_t>(be(b, fields + 2 * w, 4));
            out.movieDuration = static_cast<int64_t>(be(b, fields + 2 * w + 4, w));
        } else if (type == "tkhd") {
            // After the two times come a 4-byte track ID and 4 reserved bytes, so the duration
            // sits at fields + 2w + 8.
            out.trackDuration = static_cast<int64_t>(be(b, fields + 2 * w + 8, w));
        } else if (type == "mdhd") {
            out.mediaScale = static_cast<int64_t>(be(b, fields + 2 * w, 4));
            out.mediaDuration = static_cast<int64_t>(be(b, fields + 2 * w + 4, w));
        } else if (type == "elst") {
            // A 4-byte entry count, then entries of duration (w), media time (w) and a 4-byte
            // rate, 12 bytes each in version 0; the loop also stops at an entry that would overrun
            // the box.
            const uint64_t count = be(b, fields, 4);
            size_t p = fields + 4;
            for (uint64_t i = 0; i < count && p + 2 * w + 4 <= next; ++i, p += 2 * w + 4) {
                out.edits.emplace_back(static_cast<int64_t>(be(b, p, w)), signedAt(p + w));
            }
        }
        at = next;
    }
}

} // namespace mp4_detail

inline Mp4Lengths readLengths(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as no bytes, so the result keeps found false.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Mp4Lengths out;
    mp4_detail::walk(bytes, 0, bytes.size(), out);
    return out;
}

} // namespace media_test
