#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media_test_util.h"
#include "test_support/support.h"

using media_test::EncoderProbe;
using media_test::FormatPtr;
using test_support::TempDir;

namespace {

FormatPtr trackFormat(int width, int height) {
    FormatPtr f(OH_AVFormat_Create());
    OH_AVFormat_SetStringValue(f.get(), OH_MD_KEY_CODEC_MIME, OH_AVCODEC_MIMETYPE_VIDEO_AVC);
    OH_AVFormat_SetIntValue(f.get(), OH_MD_KEY_WIDTH, width);
    OH_AVFormat_SetIntValue(f.get(), OH_MD_KEY_HEIGHT, height);
    return f;
}

int openOut(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
}

struct RecordOptions {
    int frames = 30;
    int rotation = 0;
    int matrix = -1; // not set
    // Time stamps of the frames (microseconds); empty: frames 1/30 s apart from 0.
    std::vector<int64_t> pts;
};

// Encodes frames through the encoder's callbacks straight into a muxer on `path`.
void record(const std::string& path, const RecordOptions& opt) {
    int fd = openOut(path);
    ASSERT_GE(fd, 0);
    OH_AVMuxer* muxer = OH_AVMuxer_Create(fd, AV_OUTPUT_FORMAT_MPEG_4);
    ASSERT_NE(muxer, nullptr);
    if (opt.rotation != 0) {
        ASSERT_EQ(OH_AVMuxer_SetRotation(muxer, opt.rotation), AV_ERR_OK);
    }
    int32_t track = -1;
    FormatPtr tf = trackFormat(320, 240);
    ASSERT_EQ(OH_AVMuxer_AddTrack(muxer, &track, tf.get()), AV_ERR_OK);
    ASSERT_EQ(track, 0);
    ASSERT_EQ(OH_AVMuxer_Start(muxer), AV_ERR_OK);

    EncoderProbe probe;
    probe.muxer = muxer;
    OH_AVCodec* codec = OH_VideoEncoder_CreateByMime(OH_AVCODEC_MIMETYPE_VIDEO_AVC);
    ASSERT_NE(codec, nullptr);
    ASSERT_EQ(OH_VideoEncoder_SetCallback(codec, probe.table(), &probe), AV_ERR_OK);
    FormatPtr ef(media_test::encoderFormat(320, 240));
    if (opt.matrix >= 0) OH_AVFormat_SetIntValue(ef.get(), OH_MD_KEY_MATRIX_COEFFICIENTS, opt.matrix);
    ASSERT_EQ(OH_VideoEncoder_Configure(codec, ef.get()), AV_ERR_OK);
    ASSERT_EQ(OH_VideoEncoder_Prepare(codec), AV_ERR_OK);
    ASSERT_EQ(OH_VideoEncoder_Start(codec), AV_ERR_OK);
    // The frames' time stamps, then the end's.
    std::vector<int64_t> pts = opt.pts;
    if (pts.empty()) {
        for (int i = 0; i <= opt.frames; ++i) pts.push_back(i * 33333LL);
    } else {
        pts.push_back(pts.back() + 1);
    }
    const int frames = static_cast<int>(pts.size()) - 1;
    for (int i = 0; i <= frames; ++i) {
        uint32_t index = 0;
        OH_AVMemory* mem = nullptr;
        ASSERT_TRUE(probe.takeOffer(&index, &mem));
        if (i == frames) {
            ASSERT_EQ(OH_VideoEncoder_PushInputData(codec, index, {pts[i], 0, 0, AVCODEC_BUFFER_FLAGS_EOS}), AV_ERR_OK);
            break;
        }
        std::vector<uint8_t> frame = media_test::nv21Frame(320, 240, i);
        std::memcpy(OH_AVMemory_GetAddr(mem), frame.data(), frame.size());
        ASSERT_EQ(OH_VideoEncoder_PushInputData(codec, index, {pts[i], static_cast<int32_t>(frame.size()), 0, 0}),
                  AV_ERR_OK);
    }
    ASSERT_TRUE(probe.waitEos());
    EXPECT_EQ(OH_VideoEncoder_Destroy(codec), AV_ERR_OK);
    EXPECT_EQ(OH_AVMuxer_Stop(muxer), AV_ERR_OK);
    EXPECT_EQ(OH_AVMuxer_Destroy(muxer), AV_ERR_OK);
    // The descriptor stays the caller's.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    ::close(fd);
}

TEST(AVMuxer, CreateNeedsAWritableSeekableDescriptorAndMp4) {
    TempDir dir;
    const std::string path = dir.file("a.mp4");
    int fd = openOut(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(OH_AVMuxer_Create(-1, AV_OUTPUT_FORMAT_MPEG_4), nullptr);
    EXPECT_EQ(OH_AVMuxer_Create(fd, AV_OUTPUT_FORMAT_M4A), nullptr);
    int ro = ::open(path.c_str(), O_RDONLY);
    EXPECT_EQ(OH_AVMuxer_Create(ro, AV_OUTPUT_FORMAT_MPEG_4), nullptr);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    EXPECT_EQ(OH_AVMuxer_Create(pipeFds[1], AV_OUTPUT_FORMAT_MPEG_4), nullptr);
    OH_AVMuxer* m = OH_AVMuxer_Create(fd, AV_OUTPUT_FORMAT_DEFAULT);
    EXPECT_NE(m, nullptr);
    EXPECT_EQ(OH_AVMuxer_Destroy(m), AV_ERR_OK);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(ro);
    ::close(fd);
}

TEST(AVMuxer, CallsAreCheckedAgainstTheState) {
    TempDir dir;
    int fd = openOut(dir.file("b.mp4"));
    OH_AVMuxer* m = OH_AVMuxer_Create(fd, AV_OUTPUT_FORMAT_MPEG_4);
    ASSERT_NE(m, nullptr);
    int32_t track = -1;
    OH_AVMemory* mem = OH_AVMemory_Create(16);

    EXPECT_EQ(OH_AVMuxer_SetRotation(m, 45), AV_ERR_INVALID_VAL);
    EXPECT_EQ(OH_AVMuxer_SetRotation(nullptr, 90), AV_ERR_INVALID_VAL);
    EXPECT_EQ(OH_AVMuxer_Start(m), AV_ERR_OPERATE_NOT_PERMIT); // no track yet
    FormatPtr noMime(OH_AVFormat_Create());
    OH_AVFormat_SetIntValue(noMime.get(), OH_MD_KEY_WIDTH, 320);
    EXPECT_EQ(OH_AVMuxer_AddTrack(m, &track, noMime.get()), AV_ERR_INVALID_VAL);
    FormatPtr hevc = trackFormat(320, 240);
    OH_AVFormat_SetStringValue(hevc.get(), OH_MD_KEY_CODEC_MIME, "video/hevc");
    EXPECT_EQ(OH_AVMuxer_AddTrack(m, &track, hevc.get()), AV_ERR_UNSUPPORT);
    EXPECT_EQ(OH_AVMuxer_WriteSample(m, 0, mem, {0, 16, 0, 0}), AV_ERR_INVALID_STATE);

    FormatPtr tf = trackFormat(320, 240);
    ASSERT_EQ(OH_AVMuxer_AddTrack(m, &track, tf.get()), AV_ERR_OK);
    ASSERT_EQ(OH_AVMuxer_Start(m), AV_ERR_OK);
    EXPECT_EQ(OH_AVMuxer_SetRotation(m, 90), AV_ERR_OPERATE_NOT_PERMIT);
    EXPECT_EQ(OH_AVMuxer_AddTrack(m, &track, tf.get()), AV_ERR_OPERATE_NOT_PERMIT);
    EXPECT_EQ(OH_AVMuxer_WriteSample(m, 1, mem, {0, 16, 0, 0}), AV_ERR_INVALID_VAL);
    EXPECT_EQ(OH_AVMuxer_WriteSample(m, 0, nullptr, {0, 16, 0, 0}), AV_ERR_INVALID_VAL);
    EXPECT_EQ(OH_AVMuxer_WriteSample(m, 0, mem, {0, 17, 0, 0}), AV_ERR_INVALID_VAL);
    EXPECT_EQ(OH_AVMuxer_WriteSample(m, 0, mem, {0, 8, 9, 0}), AV_ERR_INVALID_VAL);
    EXPECT_EQ(OH_AVMuxer_WriteSample(m, 0, mem, {0, 0, 0, AVCODEC_BUFFER_FLAGS_EOS}), AV_ERR_OK);
    // Nothing written: stopping has no file to finish.
    EXPECT_EQ(OH_AVMuxer_Stop(m), AV_ERR_OPERATE_NOT_PERMIT);
    EXPECT_EQ(OH_AVMuxer_Stop(m), AV_ERR_INVALID_STATE);
    EXPECT_EQ(OH_AVMuxer_Destroy(m), AV_ERR_OK);
    EXPECT_EQ(OH_AVMemory_Destroy(mem), AV_ERR_OK);
    ::close(fd);
}

TEST(AVMuxer, EncodedStreamBecomesAPlayableFileWithItsRotation) {
    TempDir dir;
    const std::string path = dir.file("c.mp4");
    RecordOptions opt;
    opt.frames = 30;
    opt.rotation = 270;
    record(path, opt);
    media_test::FileInfo info = media_test::readFile(path);
    ASSERT_TRUE(info.opened);
    EXPECT_EQ(info.streams, 1);
    EXPECT_EQ(info.codec, AV_CODEC_ID_H264);
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
    EXPECT_EQ(info.decodedFrames, 30);
    ASSERT_EQ(info.pts.size(), 30u);
    for (size_t i = 1; i < info.pts.size(); ++i) EXPECT_GT(info.pts[i], info.pts[i - 1]);
    // 270 degrees clockwise is 90 degrees counter-clockwise.
    ASSERT_TRUE(info.hasRotation);
    EXPECT_NEAR(info.rotation, 90.0, 0.01);
}

TEST(AVMuxer, ColourMatrixIsSignalled) {
    struct Case {
        int matrix;
        AVColorSpace expected;
    };
    for (const Case& c : {Case{0, AVCOL_SPC_UNSPECIFIED}, Case{1, AVCOL_SPC_BT709}}) {
        SCOPED_TRACE(c.matrix);
        TempDir dir;
        RecordOptions opt;
        opt.frames = 3;
        opt.matrix = c.matrix;
        record(dir.file("d.mp4"), opt);
        media_test::FileInfo info = media_test::readFile(dir.file("d.mp4"));
        EXPECT_EQ(info.decodedFrames, 3);
        EXPECT_FALSE(info.hasRotation);
        EXPECT_EQ(info.colorSpace, c.expected);
    }
}

// Every frame reaches the file, also in short recordings that start late and end with a short gap
// (the last sample must not lie past the end of its track) and in a recording of one frame.
TEST(AVMuxer, ShortRecordingsKeepEveryFrame) {
    const std::vector<std::vector<int64_t>> cases = {
        {0}, {30000}, {5000, 6000}, {30000, 31000}, {30000, 32000}, {0, 1000, 2000}, {0, 33333, 33334},
    };
    for (const auto& pts : cases) {
        SCOPED_TRACE(::testing::PrintToString(pts));
        TempDir dir;
        RecordOptions opt;
        opt.pts = pts;
        record(dir.file("e.mp4"), opt);
        media_test::FileInfo info = media_test::readFile(dir.file("e.mp4"));
        EXPECT_EQ(info.pts.size(), pts.size());
        EXPECT_EQ(info.decodedFrames, static_cast<int>(pts.size()));
    }
}

// Key frames only (each decodes alone) from the encoder with ordinary stamps: the codec data first.
std::vector<media_test::Output> keyFrames(int frames) {
    EncoderProbe probe;
    OH_AVCodec* codec = OH_VideoEncoder_CreateByMime(OH_AVCODEC_MIMETYPE_VIDEO_AVC);
    if (codec == nullptr) return {};
    FormatPtr ef(media_test::encoderFormat(320, 240));
    OH_AVFormat_SetIntValue(ef.get(), OH_MD_KEY_I_FRAME_INTERVAL, 0);
    bool ok = OH_VideoEncoder_SetCallback(codec, probe.table(), &probe) == AV_ERR_OK &&
              OH_VideoEncoder_Configure(codec, ef.get()) == AV_ERR_OK && OH_VideoEncoder_Prepare(codec) == AV_ERR_OK &&
              OH_VideoEncoder_Start(codec) == AV_ERR_OK;
    for (int i = 0; ok && i <= frames; ++i) {
        uint32_t index = 0;
        OH_AVMemory* mem = nullptr;
        ok = probe.takeOffer(&index, &mem);
        if (ok && i == frames) {
            ok =
                OH_VideoEncoder_PushInputData(codec, index, {i * 33333LL, 0, 0, AVCODEC_BUFFER_FLAGS_EOS}) == AV_ERR_OK;
        } else if (ok) {
            std::vector<uint8_t> frame = media_test::nv21Frame(320, 240, i);
            std::memcpy(OH_AVMemory_GetAddr(mem), frame.data(), frame.size());
            ok = OH_VideoEncoder_PushInputData(codec, index, {i * 33333LL, static_cast<int32_t>(frame.size()), 0, 0}) ==
                 AV_ERR_OK;
        }
    }
    ok = ok && probe.waitEos();
    OH_VideoEncoder_Destroy(codec);
    std::vector<media_test::Output> out;
    for (const media_test::Output& o : probe.outputs) {
        if (!(o.attr.flags & AVCODEC_BUFFER_FLAGS_EOS)) out.push_back(o);
    }
    if (!ok || out.size() != static_cast<size_t>(frames) + 1) return {};
    return out;
}

// A started muxer on fd with one 320x240 track; null when a step fails.
OH_AVMuxer* startedMuxer(int fd) {
    OH_AVMuxer* muxer = OH_AVMuxer_Create(fd, AV_OUTPUT_FORMAT_MPEG_4);
    if (muxer == nullptr) return nullptr;
    int32_t track = -1;
    FormatPtr tf = trackFormat(320, 240);
    if (OH_AVMuxer_AddTrack(muxer, &track, tf.get()) != AV_ERR_OK || track != 0 ||
        OH_AVMuxer_Start(muxer) != AV_ERR_OK) {
        OH_AVMuxer_Destroy(muxer);
        return nullptr;
    }
    return muxer;
}

// Writes an encoder output as a sample of track 0 stamped pts.
OH_AVErrCode writeOutput(OH_AVMuxer* muxer, const media_test::Output& o, int64_t pts) {
    OH_AVMemory* mem = OH_AVMemory_Create(static_cast<int32_t>(o.data.size()));
    std::memcpy(OH_AVMemory_GetAddr(mem), o.data.data(), o.data.size());
    OH_AVCodecBufferAttr attr = o.attr;
    attr.offset = 0;
    attr.pts = pts;
    const OH_AVErrCode code = OH_AVMuxer_WriteSample(muxer, 0, mem, attr);
    OH_AVMemory_Destroy(mem);
    return code;
}

// Stamps the file cannot carry are refused, before any arithmetic on them, with nothing written and
// the muxer still taking the good samples after them; every sample taken reads back as a frame at
// its own stamp (also a first one that does not fall on a whole millisecond). The movie, the track
// and the edit list end where the last frame ends: its stamp plus the lower median gap of the track
// (a lone frame, one nominal frame), neither a pause before it nor a repeated clock reading.
TEST(AVMuxer, StampsTheFileCannotCarryAreRefused) {
    constexpr int64_t kMax = INT64_MAX - (int64_t(1) << 49); // the largest stamp readers take
    constexpr int64_t kGap = INT32_MAX - 1;                  // the largest gap
    constexpr int64_t kHalfHour = 1800000000;
    constexpr OH_AVErrCode OK = AV_ERR_OK;
    constexpr OH_AVErrCode BAD = AV_ERR_INVALID_VAL;
    using Sample = std::pair<int64_t, OH_AVErrCode>;
    struct Case {
        std::vector<Sample> samples;
        int64_t end; // where the file ends (microseconds); nothing taken: unused
    };
    // 31 frames of a 30 fps clock with one repeated reading (stamped 1 us after the one before).
    std::vector<Sample> repeated;
    for (int i = 0; i < 30; ++i) {
        repeated.push_back({i * 33333LL, OK});
        if (i == 15) repeated.push_back({i * 33333LL + 1, OK});
    }
    std::vector<Sample> repeatedFirst = {{0, OK}};
    for (int i = 0; i < 30; ++i) repeatedFirst.push_back({1 + i * 33333LL, OK});
    // clang-format off
    const std::vector<Case> cases = {
        {{{-1000000, BAD}, {-966667, BAD}, {-933334, BAD}}, 0},
        {{{-33333, BAD}, {0, OK}, {33333, OK}}, 66666},
        {{{INT64_MAX, BAD}}, 0},
        {{{INT64_MAX - 807, BAD}, {INT64_MAX, BAD}}, 0},
        {{{INT64_MIN, BAD}, {0, OK}}, 33333},
        {{{kMax, OK}}, kMax + 33333},
        {{{kMax + 1, BAD}, {5, OK}}, 33338},
        {{{kMax - kGap, OK}, {kMax, OK}}, kMax + kGap},
        {{{0, OK}, {kGap, OK}}, 2 * kGap},
        {{{0, OK}, {kGap + 1, BAD}, {INT64_MAX, BAD}, {kGap, OK}}, 2 * kGap},
        {{{0, OK}, {(int64_t(1) << 32) + 1, BAD}, {1000, OK}}, 2000},
        {{{0, OK}, {0, BAD}, {1, OK}, {2, OK}}, 3},
        {{{0, OK}, {1, OK}, {2, OK}, {3, OK}, {4, OK}, {5, OK}}, 6},
        {{{2000000, OK}, {2033333, OK}}, 2066666},
        {{{5000000, OK}, {5000001, OK}, {15000001, OK}}, 15000002},
        {{{30500, OK}, {63833, OK}, {97166, OK}}, 130499},
        {{{0, OK}, {33333, OK}, {66666, OK}, {10066666, OK}, {10099999, OK}, {10133332, OK}}, 10166665},
        {{{0, OK}, {33333, OK}, {kHalfHour, OK}, {2 * kHalfHour, OK}, {3 * kHalfHour, OK}, {3 * kHalfHour + 33333, OK}},
         4 * kHalfHour},
        {{{3000000, OK}, {3033333, OK}, {13033333, OK}, {13066666, OK}}, 13099999},
        // The last gap a pause, or the only one, or a repeated clock reading: the last frame lasts the
        // lower median gap (the lower middle one of an even count).
        {repeated, 30 * 33333LL},
        {repeatedFirst, 1 + 30 * 33333LL},
        {{{0, OK}, {1, OK}, {10000001, OK}}, 10000002},
        {{{0, OK}, {10000000, OK}}, 20000000},
        {{{0, OK}, {33333, OK}, {66666, OK}, {10066666, OK}}, 10099999},
        {{{0, OK}, {33333, OK}, {kHalfHour + 33333, OK}}, kHalfHour + 66666},
        {{{0, OK}, {1000000, OK}, {2000000, OK}, {3000000, OK}, {4000000, OK}, {5000000, OK}, {6000000, OK},
          {7000000, OK}, {8000000, OK}, {9000000, OK}}, 10000000},
        {{{0, OK}, {1, OK}}, 2},
        {{{0, OK}}, 33333},
        {{{5000000, OK}}, 5033333},
        {{{10000000, OK}}, 10033333},
    };
    // clang-format on
    const std::vector<media_test::Output> encoded = keyFrames(31);
    ASSERT_FALSE(encoded.empty());
    for (const Case& c : cases) {
        const std::vector<Sample>& samples = c.samples;
        SCOPED_TRACE(::testing::PrintToString(samples));
        ASSERT_LE(samples.size(), encoded.size() - 1);
        TempDir dir;
        const std::string path = dir.file("f.mp4");
        int fd = openOut(path);
        ASSERT_GE(fd, 0);
        OH_AVMuxer* muxer = startedMuxer(fd);
        ASSERT_NE(muxer, nullptr);
        std::vector<int64_t> taken;
        // The codec data first, with the encoder's stamp.
        EXPECT_EQ(writeOutput(muxer, encoded[0], encoded[0].attr.pts), AV_ERR_OK);
        for (size_t i = 0; i < samples.size(); ++i) {
            ASSERT_TRUE(encoded[i + 1].attr.flags & AVCODEC_BUFFER_FLAGS_SYNC_FRAME);
            EXPECT_EQ(writeOutput(muxer, encoded[i + 1], samples[i].first), samples[i].second) << "sample " << i;
            if (samples[i].second == AV_ERR_OK) taken.push_back(samples[i].first);
        }
        EXPECT_EQ(OH_AVMuxer_Stop(muxer), taken.empty() ? AV_ERR_OPERATE_NOT_PERMIT : AV_ERR_OK);
        EXPECT_EQ(OH_AVMuxer_Destroy(muxer), AV_ERR_OK);
        ::close(fd);
        if (taken.empty()) continue;
        media_test::FileInfo info = media_test::readFile(path);
        ASSERT_TRUE(info.opened);
        EXPECT_EQ(info.pts, taken);
        EXPECT_EQ(info.decodedFrames, static_cast<int>(taken.size()));
        // Both time scales count microseconds; a late start is an empty edit before the media's.
        const media_test::Mp4Lengths len = media_test::readLengths(path);
        ASSERT_TRUE(len.found);
        EXPECT_EQ(len.movieScale, 1000000);
        EXPECT_EQ(len.mediaScale, 1000000);
        EXPECT_EQ(len.movieDuration, c.end);
        EXPECT_EQ(len.trackDuration, c.end);
        EXPECT_EQ(len.mediaDuration, c.end - taken.front());
        int64_t edited = 0;
        for (const auto& e : len.edits) edited += e.first;
        EXPECT_EQ(edited, c.end);
        ASSERT_FALSE(len.edits.empty());
        EXPECT_EQ(len.edits.back().first, c.end - taken.front());
    }
}

// A track's gaps are counted exactly up to 4096 distinct values; a new value after that counts as the
// nearest one already counted (the lower on a tie), so the memory stays bounded however long the
// recording. Here 4096 distinct gaps, then 4097 of 5001 (not among them): the median is 5001, the
// last frame lasts the nearest counted value, 5000.
TEST(AVMuxer, GapsPastTheCountedValuesCountAsTheNearest) {
    const std::vector<media_test::Output> encoded = keyFrames(1);
    ASSERT_FALSE(encoded.empty());
    // Only the lengths are read back: a few bytes of the key frame keep the file small.
    media_test::Output sample = encoded[1];
    sample.data.resize(std::min<size_t>(sample.data.size(), 64));
    sample.attr.size = static_cast<int32_t>(sample.data.size());
    std::vector<int64_t> gaps;
    for (int i = 0; i < 4096; ++i) gaps.push_back(1000 + 2 * i);
    gaps.insert(gaps.end(), 4097, 5001);
    TempDir dir;
    const std::string path = dir.file("long.mp4");
    const int fd = openOut(path);
    ASSERT_GE(fd, 0);
    OH_AVMuxer* muxer = startedMuxer(fd);
    ASSERT_NE(muxer, nullptr);
    EXPECT_EQ(writeOutput(muxer, encoded[0], encoded[0].attr.pts), AV_ERR_OK);
    int64_t pts = 0;
    OH_AVErrCode code = writeOutput(muxer, sample, pts);
    for (size_t i = 0; i < gaps.size() && code == AV_ERR_OK; ++i) {
        pts += gaps[i];
        code = writeOutput(muxer, sample, pts);
    }
    EXPECT_EQ(code, AV_ERR_OK) << "at " << pts;
    EXPECT_EQ(OH_AVMuxer_Stop(muxer), AV_ERR_OK);
    EXPECT_EQ(OH_AVMuxer_Destroy(muxer), AV_ERR_OK);
    ::close(fd);
    const media_test::Mp4Lengths len = media_test::readLengths(path);
    ASSERT_TRUE(len.found);
    EXPECT_EQ(len.movieDuration, pts + 5000);
    EXPECT_EQ(len.trackDuration, pts + 5000);
    EXPECT_EQ(len.mediaDuration, pts + 5000);
}

// A sample is written when the next one arrives: a failure to write it (here the disk fills up
// after the first frames) is reported by a later call, never lost. Once one call fails, every
// later one does.
TEST(AVMuxer, AWriteErrorIsReportedByALaterCall) {
    const std::vector<media_test::Output> encoded = keyFrames(6);
    ASSERT_FALSE(encoded.empty());
    TempDir dir;
    const int fd = openOut(dir.file("full.mp4"));
    ASSERT_GE(fd, 0);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    OH_AVMuxer* muxer = startedMuxer(fd);
    ASSERT_NE(muxer, nullptr);
    std::vector<OH_AVErrCode> codes;
    size_t bytes = 0;
    for (int i = 0; i < 400 && bytes < (size_t(1) << 20); ++i) {
        const media_test::Output& o = encoded[i == 0 ? 0 : 1 + (i - 1) % (encoded.size() - 1)];
        codes.push_back(writeOutput(muxer, o, i * 33333LL));
        bytes += o.data.size();
        if (i == 3) { // the same descriptor now writes to a full device
            ASSERT_EQ(::dup2(full, fd), fd);
        }
    }
    const OH_AVErrCode stop = OH_AVMuxer_Stop(muxer);
    EXPECT_EQ(OH_AVMuxer_Destroy(muxer), AV_ERR_OK);
    ::close(fd);
    ::close(full);
    ASSERT_GE(codes.size(), 5u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(codes[i], AV_ERR_OK) << "call " << i;
    const auto failed = std::find_if(codes.begin(), codes.end(), [](OH_AVErrCode c) { return c != AV_ERR_OK; });
    ASSERT_NE(failed, codes.end()) << "a megabyte went to a full device without an error";
    for (auto c = failed; c != codes.end(); ++c) EXPECT_EQ(*c, AV_ERR_IO) << "call " << (c - codes.begin());
    EXPECT_NE(stop, AV_ERR_OK);
}

// A file that does not read back whole is reported by some call, and always by the call that
// finishes it (Stop, or Destroy without Stop): also when the descriptor fails only after the last
// sample, which the muxer holds until the finish.
TEST(AVMuxer, AFileThatDoesNotReadBackWholeIsReported) {
    const std::vector<media_test::Output> encoded = keyFrames(6);
    ASSERT_FALSE(encoded.empty());
    const size_t last = encoded.size() - 1;
    struct Fault {
        const char* what; // "closed", "full" (the descriptor then writes to /dev/full) or "none"
        size_t after;     // samples written before it strikes
    };
    const Fault faults[] = {{"none", 0}, {"closed", 0}, {"closed", 3}, {"closed", last},
                            {"full", 0}, {"full", 3},   {"full", last}};
    for (const Fault& fault : faults) {
        for (const bool stop : {true, false}) {
            SCOPED_TRACE(::testing::Message()
                         << fault.what << " after " << fault.after << (stop ? ", Stop" : ", Destroy"));
            const bool none = std::strcmp(fault.what, "none") == 0;
            TempDir dir;
            const std::string path = dir.file("g.mp4");
            int fd = openOut(path);
            ASSERT_GE(fd, 0);
            OH_AVMuxer* muxer = startedMuxer(fd);
            ASSERT_NE(muxer, nullptr);
            std::vector<OH_AVErrCode> codes;
            for (size_t i = 0; i <= encoded.size(); ++i) {
                if (!none && i == fault.after + 1) { // the codec data (sample 0) comes first
                    if (std::strcmp(fault.what, "closed") == 0) {
                        ::close(fd);
                        fd = -1;
                    } else {
                        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
                        ASSERT_GE(full, 0);
                        ASSERT_EQ(::dup2(full, fd), fd);
                        ::close(full);
                    }
                }
                if (i < encoded.size())
                    codes.push_back(writeOutput(muxer, encoded[i], static_cast<int64_t>(i) * 33333));
            }
            OH_AVErrCode finished = AV_ERR_OK;
            if (stop) {
                finished = OH_AVMuxer_Stop(muxer);
                codes.push_back(finished);
            }
            const OH_AVErrCode destroyed = OH_AVMuxer_Destroy(muxer);
            codes.push_back(destroyed);
            if (!stop) finished = destroyed;
            if (fd >= 0) ::close(fd);
            const media_test::FileInfo info = media_test::readFile(path);
            const bool whole = info.opened && info.pts.size() == last && info.decodedFrames == static_cast<int>(last);
            const bool told = std::any_of(codes.begin(), codes.end(), [](OH_AVErrCode c) { return c != AV_ERR_OK; });
            const std::string trace = ::testing::PrintToString(codes);
            EXPECT_EQ(whole, none) << trace;
            EXPECT_EQ(told, !whole) << trace;
            EXPECT_EQ(finished != AV_ERR_OK, !whole) << trace;
            if (stop) {
                EXPECT_EQ(destroyed, AV_ERR_OK); // stopped: nothing left to finish
            }
        }
    }
}

} // namespace
