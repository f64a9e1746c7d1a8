// MP4 muxer on libavformat, writing through the caller's file descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/mem.h>
}

#include "media_internal.h"
#include "multimedia/player_framework/native_avmuxer.h"

namespace {

constexpr int kIoBufferSize = 64 * 1024;
constexpr AVRational kMicroseconds{1, 1000000};
// One frame at 30 frames per second.
constexpr int64_t kNominalFrameUs = 33333;
// The largest stamp readers take as a time of the file: above it the format library reads stamps
// as relative ones and cannot open the track.
constexpr int64_t kMaxStampUs = INT64_MAX - (int64_t(1) << 49);
// The largest gap between two samples: a sample's duration is a 32-bit count, and the format
// library moves a sample whose gap reaches INT32_MAX to the stamp after the previous one.
constexpr int64_t kMaxGapUs = INT32_MAX - 1;

// Distinct gap values a track counts exactly (a map node each, about 256 KB in all).
constexpr size_t kMaxGapValues = 4096;

enum class MuxerState { Created, Started, Stopped };

// The gaps between a track's samples, counted by value, for the lower median (the lower of the two
// middle ones for an even count). Memory is bounded: once kMaxGapValues distinct values are
// counted, a new value counts as the nearest one already there (the lower on a tie), so the
// median is then one of the counted values, close to the exact one where they lie close together.
class GapCounts {
public:
    // May throw std::bad_alloc (before kMaxGapValues values only).
    void add(int64_t gap) {
        auto it = counts_.find(gap);
        if (it == counts_.end() && counts_.size() >= kMaxGapValues) {
            it = counts_.lower_bound(gap);
            if (it == counts_.end() || (it != counts_.begin() && gap - std::prev(it)->first <= it->first - gap)) {
                --it;
            }
        }
        if (it == counts_.end()) it = counts_.emplace(gap, 0).first;
        ++it->second;
        ++total_;
    }

    // 0 before the first gap.
    int64_t lowerMedian() const {
        if (total_ == 0) return 0;
        uint64_t before = (total_ - 1) / 2; // gaps below the median in sorted order
        for (const auto& [gap, count] : counts_) {
            if (before < count) return gap;
            before -= count;
        }
        return counts_.rbegin()->first; // not reached: the counts add up to total_
    }

private:
    std::map<int64_t, uint64_t> counts_;
    uint64_t total_ = 0;
};

// A sample taken but not yet written (its stamp is the track's lastPts): its duration is the gap to
// the next one, known only when that one arrives (or, for the last one, at Stop).
struct HeldSample {
    std::vector<uint8_t> data;
    std::vector<uint8_t> spare; // the next sample's bytes, copied before the held one is written
    bool key = false;
};

struct Track {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> codecData;
    bool anyTaken = false;
    int64_t lastPts = 0;
    GapCounts gaps;  // between samples taken
    HeldSample held; // valid while anyTaken
};

} // namespace

struct OH_AVMuxer {
    std::mutex m;
    int fd = -1;
    MuxerState state = MuxerState::Created;
    int rotation = 0;
    std::vector<Track> tracks;
    AVFormatContext* fmt = nullptr;
    AVPacket* pkt = nullptr; // reused for every sample
    bool headerWritten = false;
    bool failed = false;
};

namespace {

int writePacket(void* opaque, uint8_t* buf, int size) {
    const int fd = static_cast<OH_AVMuxer*>(opaque)->fd;
    int done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, buf + done, static_cast<size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return AVERROR(errno);
        }
        done += static_cast<int>(n);
    }
    return done;
}

int64_t seekFd(void* opaque, int64_t offset, int whence) {
    const int fd = static_cast<OH_AVMuxer*>(opaque)->fd;
    if (whence == AVSEEK_SIZE) {
        struct stat st;
        if (::fstat(fd, &st) != 0) return AVERROR(errno);
        return st.st_size;
    }
    off_t r = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : static_cast<int64_t>(r);
}

void freeOutput(OH_AVMuxer* mx) {
    av_packet_free(&mx->pkt);
    if (mx->fmt == nullptr) return;
    if (mx->fmt->pb != nullptr) {
        av_freep(&mx->fmt->pb->buffer);
        avio_context_free(&mx->fmt->pb);
    }
    avformat_free_context(mx->fmt);
    mx->fmt = nullptr;
}

// Builds the output context with one stream per track; the header waits for the first frame.
OH_AVErrCode openOutput(OH_AVMuxer* mx) {
    mx->pkt = av_packet_alloc();
    if (mx->pkt == nullptr) return AV_ERR_NO_MEMORY;
    if (avformat_alloc_output_context2(&mx->fmt, nullptr, "mp4", nullptr) < 0 || mx->fmt == nullptr) {
        return AV_ERR_NO_MEMORY;
    }
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (buffer == nullptr) return AV_ERR_NO_MEMORY;
    mx->fmt->pb = avio_alloc_context(buffer, kIoBufferSize, 1, mx, nullptr, writePacket, seekFd);
    if (mx->fmt->pb == nullptr) {
        av_free(buffer);
        return AV_ERR_NO_MEMORY;
    }
    for (const Track& t : mx->tracks) {
        AVStream* st = avformat_new_stream(mx->fmt, nullptr);
        if (st == nullptr) return AV_ERR_NO_MEMORY;
        st->time_base = kMicroseconds;
        st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        st->codecpar->codec_id = AV_CODEC_ID_H264;
        st->codecpar->width = t.width;
        st->codecpar->height = t.height;
        if (mx->rotation != 0) {
            auto* matrix =
                reinterpret_cast<int32_t*>(av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9));
            if (matrix == nullptr) return AV_ERR_NO_MEMORY;
            // Clockwise, as players read it (the matrix reads back as the counter-clockwise angle).
            av_display_rotation_set(matrix, static_cast<double>(mx->rotation));
        }
    }
    return AV_ERR_OK;
}

OH_AVErrCode writeHeader(OH_AVMuxer* mx) {
    for (size_t i = 0; i < mx->tracks.size(); ++i) {
        const std::vector<uint8_t>& cd = mx->tracks[i].codecData;
        if (cd.empty()) continue;
        AVCodecParameters* par = mx->fmt->streams[i]->codecpar;
        par->extradata = static_cast<uint8_t*>(av_mallocz(cd.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (par->extradata == nullptr) return AV_ERR_NO_MEMORY;
        std::memcpy(par->extradata, cd.data(), cd.size());
        par->extradata_size = static_cast<int>(cd.size());
    }
    // The edit list that places a late first sample counts in the movie's time scale: microseconds,
    // as the samples, so every sample plays at its own stamp.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movie_timescale", "1000000", 0);
    const int ret = avformat_write_header(mx->fmt, &options);
    av_dict_free(&options);
    if (ret < 0) {
        mx->failed = true;
        return AV_ERR_IO;
    }
    mx->headerWritten = true;
    return AV_ERR_OK;
}

// Writes the held sample of a track, lasting duration microseconds. A failure leaves the file
// unusable: the muxer takes nothing more.
OH_AVErrCode writeHeld(OH_AVMuxer* mx, uint32_t trackIndex, int64_t duration) {
    const Track& track = mx->tracks[trackIndex];
    const HeldSample& held = track.held;
    AVStream* st = mx->fmt->streams[trackIndex];
    AVPacket* pkt = mx->pkt;
    pkt->data = const_cast<uint8_t*>(held.data.data());
    pkt->size = static_cast<int>(held.data.size());
    pkt->stream_index = static_cast<int>(trackIndex);
    pkt->pts = av_rescale_q(track.lastPts, kMicroseconds, st->time_base);
    pkt->dts = pkt->pts;
    // The track ends where its last sample's duration ends: every sample lasts until the next one,
    // so none reaches past the next stamp and the file lasts as long as its frames.
    pkt->duration = av_rescale_q(duration, kMicroseconds, st->time_base);
    if (held.key) pkt->flags |= AV_PKT_FLAG_KEY;
    const int ret = av_write_frame(mx->fmt, pkt);
    av_packet_unref(pkt); // the data is the track's: this only resets the fields
    if (ret < 0) {
        mx->failed = true;
        return AV_ERR_IO;
    }
    return AV_ERR_OK;
}

OH_AVErrCode finish(OH_AVMuxer* mx) {
    if (mx->state != MuxerState::Started) return AV_ERR_INVALID_STATE;
    mx->state = MuxerState::Stopped;
    if (!mx->headerWritten || mx->failed) return AV_ERR_OPERATE_NOT_PERMIT;
    // The last sample of each track lasts one frame interval: the lower median of the track's gaps
    // (neither a pause before the last frame nor a repeated clock reading sets it), a nominal frame
    // for a lone sample.
    for (uint32_t i = 0; i < mx->tracks.size(); ++i) {
        const Track& t = mx->tracks[i];
        if (!t.anyTaken) continue;
        const int64_t median = t.gaps.lowerMedian();
        if (writeHeld(mx, i, median > 0 ? median : kNominalFrameUs) != AV_ERR_OK) return AV_ERR_IO;
    }
    // The trailer's writes are buffered: a failure may show only in the flush after it.
    const int ret = av_write_trailer(mx->fmt);
    avio_flush(mx->fmt->pb);
    return ret < 0 || mx->fmt->pb->error < 0 ? AV_ERR_IO : AV_ERR_OK;
}

} // namespace

extern "C" {

OH_AVMuxer* OH_AVMuxer_Create(int32_t fd, OH_AVOutputFormat format) {
    if (format != AV_OUTPUT_FORMAT_DEFAULT && format != AV_OUTPUT_FORMAT_MPEG_4) return nullptr;
    if (fd < 0) return nullptr;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return nullptr;
    if (::lseek(fd, 0, SEEK_CUR) < 0) return nullptr;
    OH_AVMuxer* mx = new (std::nothrow) OH_AVMuxer();
    if (mx != nullptr) mx->fd = fd;
    return mx;
}

OH_AVErrCode OH_AVMuxer_SetRotation(OH_AVMuxer* muxer, int32_t rotation) {
    if (muxer == nullptr) return AV_ERR_INVALID_VAL;
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) return AV_ERR_INVALID_VAL;
    std::lock_guard<std::mutex> lock(muxer->m);
    if (muxer->state != MuxerState::Created) return AV_ERR_OPERATE_NOT_PERMIT;
    muxer->rotation = rotation;
    return AV_ERR_OK;
}

OH_AVErrCode OH_AVMuxer_AddTrack(OH_AVMuxer* muxer, int32_t* trackIndex, OH_AVFormat* trackFormat) {
    if (muxer == nullptr || trackIndex == nullptr || trackFormat == nullptr) return AV_ERR_INVALID_VAL;
    std::lock_guard<std::mutex> lock(muxer->m);
    if (muxer->state != MuxerState::Created) return AV_ERR_OPERATE_NOT_PERMIT;
    const char* mime = nullptr;
    if (!OH_AVFormat_GetStringValue(trackFormat, OH_MD_KEY_CODEC_MIME, &mime)) return AV_ERR_INVALID_VAL;
    if (std::strcmp(mime, OH_AVCODEC_MIMETYPE_VIDEO_AVC) != 0) return AV_ERR_UNSUPPORT;
    Track t;
    if (!OH_AVFormat_GetIntValue(trackFormat, OH_MD_KEY_WIDTH, &t.width) ||
        !OH_AVFormat_GetIntValue(trackFormat, OH_MD_KEY_HEIGHT, &t.height) || t.width <= 0 || t.height <= 0) {
        return AV_ERR_INVALID_VAL;
    }
    uint8_t* cd = nullptr;
    size_t cdSize = 0;
    if (OH_AVFormat_GetBuffer(trackFormat, OH_MD_KEY_CODEC_CONFIG, &cd, &cdSize) && cdSize > 0) {
        t.codecData.assign(cd, cd + cdSize);
    }
    muxer->tracks.push_back(std::move(t));
    *trackIndex = static_cast<int32_t>(muxer->tracks.size() - 1);
    return AV_ERR_OK;
}

OH_AVErrCode OH_AVMuxer_Start(OH_AVMuxer* muxer) {
    if (muxer == nullptr) return AV_ERR_INVALID_VAL;
    std::lock_guard<std::mutex> lock(muxer->m);
    if (muxer->state != MuxerState::Created || muxer->tracks.empty()) return AV_ERR_OPERATE_NOT_PERMIT;
    OH_AVErrCode err = openOutput(muxer);
    if (err != AV_ERR_OK) {
        freeOutput(muxer);
        return err;
    }
    muxer->state = MuxerState::Started;
    return AV_ERR_OK;
}

OH_AVErrCode OH_AVMuxer_WriteSample(OH_AVMuxer* muxer, uint32_t trackIndex, OH_AVMemory* sample,
                                    OH_AVCodecBufferAttr info) {
    if (muxer == nullptr || sample == nullptr) return AV_ERR_INVALID_VAL;
    std::lock_guard<std::mutex> lock(muxer->m);
    if (muxer->state != MuxerState::Started) return AV_ERR_INVALID_STATE;
    if (muxer->failed) return AV_ERR_IO;
    if (trackIndex >= muxer->tracks.size()) return AV_ERR_INVALID_VAL;
    if (info.offset < 0 || info.size < 0 ||
        static_cast<size_t>(info.offset) + static_cast<size_t>(info.size) > sample->data.size()) {
        return AV_ERR_INVALID_VAL;
    }
    Track& track = muxer->tracks[trackIndex];
    const uint8_t* data = sample->data.data() + info.offset;
    if (info.flags & AVCODEC_BUFFER_FLAGS_CODEC_DATA) {
        // Codec data after the header cannot change the file's track description.
        if (!muxer->headerWritten && info.size > 0) track.codecData.assign(data, data + info.size);
        return AV_ERR_OK;
    }
    if (info.size == 0) return AV_ERR_OK; // an empty end-of-stream sample carries nothing
    // A stamp the file cannot carry is refused before any arithmetic on it; in range, the gap
    // below cannot overflow.
    if (info.pts < 0 || info.pts > kMaxStampUs) return AV_ERR_INVALID_VAL;
    if (track.anyTaken && (info.pts <= track.lastPts || info.pts - track.lastPts > kMaxGapUs)) {
        return AV_ERR_INVALID_VAL;
    }
    HeldSample& held = track.held;
    try {
        held.spare.assign(data, data + info.size);
        if (track.anyTaken) track.gaps.add(info.pts - track.lastPts);
    } catch (const std::bad_alloc&) {
        return AV_ERR_NO_MEMORY;
    }
    if (!muxer->headerWritten) {
        OH_AVErrCode err = writeHeader(muxer);
        if (err != AV_ERR_OK) return err;
    }
    // The sample before this one now knows its duration; a failure to write it is this call's.
    if (track.anyTaken) {
        OH_AVErrCode err = writeHeld(muxer, trackIndex, info.pts - track.lastPts);
        if (err != AV_ERR_OK) return err;
    }
    held.data.swap(held.spare);
    held.key = (info.flags & AVCODEC_BUFFER_FLAGS_SYNC_FRAME) != 0;
    track.anyTaken = true;
    track.lastPts = info.pts;
    return AV_ERR_OK;
}

OH_AVErrCode OH_AVMuxer_Stop(OH_AVMuxer* muxer) {
    if (muxer == nullptr) return AV_ERR_INVALID_VAL;
    std::lock_guard<std::mutex> lock(muxer->m);
    return finish(muxer);
}

OH_AVErrCode OH_AVMuxer_Destroy(OH_AVMuxer* muxer) {
    if (muxer == nullptr) return AV_ERR_INVALID_VAL;
    OH_AVErrCode result = AV_ERR_OK;
    {
        std::lock_guard<std::mutex> lock(muxer->m);
        if (muxer->state == MuxerState::Started) result = finish(muxer);
        freeOutput(muxer);
    }
    delete muxer;
    return result;
}

} // extern "C"
