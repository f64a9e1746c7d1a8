/*
 * Tests an AVC video encoder through its C API. The fixture creates an encoder wired to an
 * EncoderProbe, configures it for 320x240, then prepares and starts it. pushFrame and pushEnd take
 * the oldest offered input block from the probe, fill it and push it back. Outputs arrive on the
 * encoder's thread, and each test inspects the probe under its mutex once waitEos has returned.
 * Tests without the fixture check creation, format checks and call order, and one captures debug
 * log lines through the log test hook.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hilog/log.h"
#include "media_test_util.h"
#include "test_support/support.h"

using media_test::EncoderProbe;
using media_test::FormatPtr;

namespace {

// An encoder set up with the probe's callbacks, destroyed with the fixture.
class EncoderTest : public ::testing::Test {
protected:
    // Releases held outputs before Destroy, so a blocked output callback can finish; tests that
    // destroy the codec themselves set codec_ to null.
    void TearDown() override {
        probe_.releaseOutputs();
        if (codec_ != nullptr) {
            EXPECT_EQ(OH_VideoEncoder_Destroy(codec_), AV_ERR_OK);
        }
    }
    void startEncoder(int width = 320, int height = 240) {
        // The steps Create, SetCallback, Configure, Prepare, Start must come in this order;
        // CallsOutOfOrderAreRefused shows Start being refused without callbacks.
        codec_ = OH_VideoEncoder_CreateByMime(OH_AVCODEC_MIMETYPE_VIDEO_AVC);
        ASSERT_NE(codec_, nullptr);
        ASSERT_EQ(OH_VideoEncoder_SetCallback(codec_, probe_.table(), &probe_), AV_ERR_OK);
        FormatPtr f(media_test::encoderFormat(width, height));
        ASSERT_EQ(OH_VideoEncoder_Configure(codec_, f.get()), AV_ERR_OK);
        ASSERT_EQ(OH_VideoEncoder_Prepare(codec_), AV_ERR_OK);
        ASSERT_EQ(OH_VideoEncoder_Start(codec_), AV_ERR_OK);
    }
    // Always fills a 320x240 frame. The attributes are {pts, size, offset, flags}, here size
    // 115200 and offset 0. Returns AV_ERR_TIMEOUT when no block is offered within 20 s.
    OH_AVErrCode pushFrame(int n, int64_t pts) {
        uint32_t index = 0;
        OH_AVMemory* mem = nullptr;
        if (!probe_.takeOffer(&index, &mem)) return AV_ERR_TIMEOUT;
        std::vector<uint8_t> frame = media_test::nv21Frame(320, 240, n);
        std::memcpy(OH_AVMemory_GetAddr(mem), frame.data(), frame.size());
        return OH_VideoEncoder_PushInputData(codec_, index, {pts, static_cast<int32_t>(frame.size()), 0, 0});
    }
    // Pushes an empty block whose only content is the EOS flag.
    OH_AVErrCode pushEnd(int64_t pts) {
        uint32_t index = 0;
        OH_AVMemory* mem = nullptr;
        if (!probe_.takeOffer(&index, &mem)) return AV_ERR_TIMEOUT;
        return OH_VideoEncoder_PushInputData(codec_, index, {pts, 0, 0, AVCODEC_BUFFER_FLAGS_EOS});
    }

    // The encoder's callbacks hold this probe's address; TearDown destroys the codec while the
    // probe is still alive.
    EncoderProbe probe_;
    OH_AVCodec* codec_ = nullptr;
};

// Only the AVC type creates an encoder: null and HEVC give null, and destroying null is an invalid
// value.
TEST(VideoEncoder, OnlyAvcIsKnown) {
    EXPECT_EQ(OH_VideoEncoder_CreateByMime(nullptr), nullptr);
    EXPECT_EQ(OH_VideoEncoder_CreateByMime("video/hevc"), nullptr);
    EXPECT_EQ(OH_VideoEncoder_Destroy(nullptr), AV_ERR_INVALID_VAL);
}

TEST(VideoEncoder, ConfigureRefusesUnusableFormats) {
    // Each case changes one key of a valid 320x240 format. A refused Configure leaves the codec
    // unconfigured, so Prepare reports a state error. For example, 1 << 20 is a width of 1048576,
    // and a width set as a long is refused even at 320.
    struct Case {
        const char* what;
        void (*change)(OH_AVFormat*);
        OH_AVErrCode expected;
    };
    const Case cases[] = {
        {"odd width", [](OH_AVFormat* f) { OH_AVFormat_SetIntValue(f, OH_MD_KEY_WIDTH, 321); }, AV_ERR_INVALID_VAL},
        {"zero height", [](OH_AVFormat* f) { OH_AVFormat_SetIntValue(f, OH_MD_KEY_HEIGHT, 0); }, AV_ERR_INVALID_VAL},
        {"width as long", [](OH_AVFormat* f) { OH_AVFormat_SetLongValue(f, OH_MD_KEY_WIDTH, 320); },
         AV_ERR_INVALID_VAL},
        {"huge width", [](OH_AVFormat* f) { OH_AVFormat_SetIntValue(f, OH_MD_KEY_WIDTH, 1 << 20); },
         AV_ERR_INVALID_VAL},
        {"zero rate", [](OH_AVFormat* f) { OH_AVFormat_SetDoubleValue(f, OH_MD_KEY_FRAME_RATE, 0.0); },
         AV_ERR_INVALID_VAL},
        {"RGBA", [](OH_AVFormat* f) { OH_AVFormat_SetIntValue(f, OH_MD_KEY_PIXEL_FORMAT, AV_PIXEL_FORMAT_RGBA); },
         AV_ERR_UNSUPPORT},
        {"profile 3", [](OH_AVFormat* f) { OH_AVFormat_SetIntValue(f, OH_MD_KEY_PROFILE, 3); }, AV_ERR_UNSUPPORT},
        {"rate mode 9", [](OH_AVFormat* f) { OH_AVFormat_SetIntValue(f, OH_MD_KEY_VIDEO_ENCODE_BITRATE_MODE, 9); },
         AV_ERR_INVALID_VAL},
        {"negative bitrate", [](OH_AVFormat* f) { OH_AVFormat_SetLongValue(f, OH_MD_KEY_BITRATE, -1); },
         AV_ERR_INVALID_VAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh codec for each case keeps one case's state from reaching the next.
        OH_AVCodec* codec = OH_VideoEncoder_CreateByMime(OH_AVCODEC_MIMETYPE_VIDEO_AVC);
        ASSERT_NE(codec, nullptr);
        FormatPtr f(media_test::encoderFormat(320, 240));
        c.change(f.get());
        EXPECT_EQ(OH_VideoEncoder_Configure(codec, f.get()), c.expected);
        EXPECT_EQ(OH_VideoEncoder_Prepare(codec), AV_ERR_INVALID_STATE);
        EXPECT_EQ(OH_VideoEncoder_Destroy(codec), AV_ERR_OK);
    }
}

TEST(VideoEncoder, CallsOutOfOrderAreRefused) {
    OH_AVCodec* codec = OH_VideoEncoder_CreateByMime(OH_AVCODEC_MIMETYPE_VIDEO_AVC);
    ASSERT_NE(codec, nullptr);
    // Before Configure, Start and PushInputData are state errors, while FreeOutputData reports an
    // invalid value because no output is held.
    EXPECT_EQ(OH_VideoEncoder_Start(codec), AV_ERR_INVALID_STATE);
    EXPECT_EQ(OH_VideoEncoder_PushInputData(codec, 0, {0, 0, 0, AVCODEC_BUFFER_FLAGS_EOS}), AV_ERR_INVALID_STATE);
    EXPECT_EQ(OH_VideoEncoder_FreeOutputData(codec, 0), AV_ERR_INVALID_VAL);
    EXPECT_EQ(OH_VideoEncoder_GetOutputDescription(codec), nullptr);
    FormatPtr f(media_test::encoderFormat(64, 48));
    ASSERT_EQ(OH_VideoEncoder_Configure(codec, f.get()), AV_ERR_OK);
    // A second Configure on a configured codec is refused.
    EXPECT_EQ(OH_VideoEncoder_Configure(codec, f.get()), AV_ERR_INVALID_STATE);
    ASSERT_EQ(OH_VideoEncoder_Prepare(codec), AV_ERR_OK);
    // Start needs the callbacks.
    EXPECT_EQ(OH_VideoEncoder_Start(codec), AV_ERR_INVALID_STATE);
    EXPECT_EQ(OH_VideoEncoder_Destroy(codec), AV_ERR_OK);
}

TEST_F(EncoderTest, StartOffersInputBlocksOnItsOwnThread) {
    startEncoder();
    // Start must have offered at least one block from a thread other than the test's, each big
    // enough for a 115200-byte frame.
    std::lock_guard<std::mutex> lock(probe_.m);
    ASSERT_FALSE(probe_.offers.empty());
    EXPECT_NE(probe_.callbackThread, std::this_thread::get_id());
    for (const auto& offer : probe_.offers) EXPECT_GE(OH_AVMemory_GetSize(offer.second), 320 * 240 * 3 / 2);
}

TEST_F(EncoderTest, CodecDataComesFirstThenFramesThenEndOfStream) {
    startEncoder();
    const int frames = 20;
    // The stamps step by 33333 from 1000; frame 19 gets 634327 and the end gets 667660.
    for (int i = 0; i < frames; ++i) ASSERT_EQ(pushFrame(i, 1000 + i * 33333), AV_ERR_OK) << i;
    ASSERT_EQ(pushEnd(1000 + frames * 33333), AV_ERR_OK);
    ASSERT_TRUE(probe_.waitEos());

    std::lock_guard<std::mutex> lock(probe_.m);
    EXPECT_TRUE(probe_.errors.empty());
    // 20 frames plus one codec data output and one empty EOS output make 22.
    ASSERT_EQ(probe_.outputs.size(), static_cast<size_t>(frames + 2));
    const media_test::Output& cd = probe_.outputs.front();
    // The codec data must come alone, with no other flag, ahead of every frame.
    EXPECT_EQ(cd.attr.flags, static_cast<uint32_t>(AVCODEC_BUFFER_FLAGS_CODEC_DATA));
    ASSERT_GE(cd.data.size(), 5u);
    // Annex-B start code, then a sequence parameter set.
    EXPECT_EQ(cd.data[0], 0);
    EXPECT_EQ(cd.data[1], 0);
    EXPECT_EQ(cd.data[2], 0);
    EXPECT_EQ(cd.data[3], 1);
    EXPECT_EQ(cd.data[4] & 0x1F, 7);
    // The first frame must be a sync frame, and every frame keeps its input stamp and order.
    EXPECT_TRUE(probe_.outputs[1].attr.flags & AVCODEC_BUFFER_FLAGS_SYNC_FRAME);
    for (int i = 0; i < frames; ++i) {
        const media_test::Output& o = probe_.outputs[1 + i];
        EXPECT_EQ(o.attr.pts, 1000 + i * 33333);
        EXPECT_GT(o.attr.size, 0);
        EXPECT_FALSE(o.attr.flags & AVCODEC_BUFFER_FLAGS_EOS);
    }
    const media_test::Output& end = probe_.outputs.back();
    EXPECT_EQ(end.attr.flags, static_cast<uint32_t>(AVCODEC_BUFFER_FLAGS_EOS));
    EXPECT_EQ(end.attr.size, 0);
}

TEST_F(EncoderTest, BadPushesAreRefusedAndTheBlockStaysUsable) {
    startEncoder();
    uint32_t index = 0;
    OH_AVMemory* mem = nullptr;
    ASSERT_TRUE(probe_.takeOffer(&index, &mem));
    const int32_t frame = 320 * 240 * 3 / 2;
    const int32_t cap = OH_AVMemory_GetSize(mem);
    // In turn: index 99 was never offered; size 10 is less than a frame; offset cap - frame + 1
    // overruns the block by one byte; a negative size; size 0 without EOS. Each is refused and
    // leaves the index usable.
    EXPECT_EQ(OH_VideoEncoder_PushInputData(codec_, 99, {0, frame, 0, 0}), AV_ERR_INVALID_VAL);
    EXPECT_EQ(OH_VideoEncoder_PushInputData(codec_, index, {0, 10, 0, 0}), AV_ERR_INVALID_VAL);
    EXPECT_EQ(OH_VideoEncoder_PushInputData(codec_, index, {0, frame, cap - frame + 1, 0}), AV_ERR_INVALID_VAL);
    EXPECT_EQ(OH_VideoEncoder_PushInputData(codec_, index, {0, -1, 0, 0}), AV_ERR_INVALID_VAL);
    EXPECT_EQ(OH_VideoEncoder_PushInputData(codec_, index, {0, 0, 0, 0}), AV_ERR_INVALID_VAL);
    // The block is still the caller's: a good push goes through once, not twice. Outputs are held so
    // that the encoder cannot finish the frame and offer the block again in between.
    {
        std::lock_guard<std::mutex> lock(probe_.m);
        // Set under the lock so the next output callback blocks.
        probe_.holdOutputs = true;
    }
    EXPECT_EQ(OH_VideoEncoder_PushInputData(codec_, index, {100, frame, 0, 0}), AV_ERR_OK);
    // The block now belongs to the encoder, so the same index is refused.
    EXPECT_EQ(OH_VideoEncoder_PushInputData(codec_, index, {200, frame, 0, 0}), AV_ERR_INVALID_VAL);
    probe_.releaseOutputs();
    // Time stamps must increase.
    EXPECT_EQ(pushFrame(1, 100), AV_ERR_INVALID_VAL);
}

// The smallest stamp is the codec library's "no stamp" and is refused; every other one, the
// extremes too, comes out as it went in.
TEST_F(EncoderTest, ExtremeStampsComeOutAsPushed) {
    startEncoder();
    // INT64_MIN is refused.
    EXPECT_EQ(pushFrame(0, INT64_MIN), AV_ERR_INVALID_VAL);
    const std::vector<int64_t> stamps = {INT64_MIN + 1, -1, 0, INT64_MAX - 1, INT64_MAX};
    // The stamps increase, so each one is accepted.
    for (size_t i = 0; i < stamps.size(); ++i) ASSERT_EQ(pushFrame(static_cast<int>(i), stamps[i]), AV_ERR_OK) << i;
    // INT64_MAX again does not exceed the last stamp.
    EXPECT_EQ(pushFrame(9, INT64_MAX), AV_ERR_INVALID_VAL);
    // The end's stamp 0 is accepted although it is below the last frame's stamp.
    ASSERT_EQ(pushEnd(0), AV_ERR_OK);
    ASSERT_TRUE(probe_.waitEos());
    std::lock_guard<std::mutex> lock(probe_.m);
    EXPECT_TRUE(probe_.errors.empty());
    std::vector<int64_t> out;
    for (const media_test::Output& o : probe_.outputs) {
        // Skips the codec data and the empty EOS output, leaving only frame stamps.
        if (o.attr.size > 0 && !(o.attr.flags & AVCODEC_BUFFER_FLAGS_CODEC_DATA)) out.push_back(o.attr.pts);
    }
    EXPECT_EQ(out, stamps);
}

TEST_F(EncoderTest, NothingIsTakenAfterTheEnd) {
    startEncoder();
    // The remaining offers are pushed after the end and must each be refused as a state error.
    ASSERT_EQ(pushFrame(0, 0 + 1), AV_ERR_OK);
    ASSERT_EQ(pushEnd(40000), AV_ERR_OK);
    ASSERT_TRUE(probe_.waitEos());
    std::lock_guard<std::mutex> lock(probe_.m);
    for (const auto& offer : probe_.offers) {
        EXPECT_EQ(OH_VideoEncoder_PushInputData(codec_, offer.first, {50000, 320 * 240 * 3 / 2, 0, 0}),
                  AV_ERR_INVALID_STATE);
    }
    // With autoFree on, each output block was returned in onOutput, so index 0 is not held.
    EXPECT_EQ(OH_VideoEncoder_FreeOutputData(codec_, 0), AV_ERR_INVALID_VAL);
}

TEST_F(EncoderTest, DestroyReturnsWhileOutputsAreHeld) {
    // Set before Start, so no output block is ever returned.
    probe_.autoFree = false;
    startEncoder();
    // More frames than output blocks: the encoder waits for blocks until it is destroyed.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(pushFrame(i, 1 + i * 33333), AV_ERR_OK);
    // Gives the encoder time to reach its wait for a block before Destroy.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(OH_VideoEncoder_Destroy(codec_), AV_ERR_OK);
    // Cleared so TearDown does not destroy the codec a second time.
    codec_ = nullptr;
}

TEST(VideoEncoderColour, IdentityMatrixOn420IsWrittenAsUnspecifiedWithADebugLine) {
    struct Captured {
        std::vector<std::string> lines;
    } captured;
    // Only debug lines are kept, in `captured` through the context pointer; the hook is removed
    // before `captured` leaves scope.
    OH_LOG_SetTestHook(
        [](LogLevel level, unsigned int, const char*, const char* msg, void* ctx) {
            if (level == LOG_DEBUG) static_cast<Captured*>(ctx)->lines.push_back(msg);
        },
        &captured);
    OH_AVCodec* codec = OH_VideoEncoder_CreateByMime(OH_AVCODEC_MIMETYPE_VIDEO_AVC);
    ASSERT_NE(codec, nullptr);
    FormatPtr f(media_test::encoderFormat(64, 48));
    OH_AVFormat_SetIntValue(f.get(), OH_MD_KEY_COLOR_PRIMARIES, 1);
    OH_AVFormat_SetIntValue(f.get(), OH_MD_KEY_TRANSFER_CHARACTERISTICS, 1);
    // With these colour values on NV21 input, Configure still succeeds and exactly one debug line
    // mentioning "unspecified" must be logged.
    OH_AVFormat_SetIntValue(f.get(), OH_MD_KEY_MATRIX_COEFFICIENTS, 0);
    EXPECT_EQ(OH_VideoEncoder_Configure(codec, f.get()), AV_ERR_OK);
    // Removed before Destroy, so lines logged by Destroy are not counted.
    OH_LOG_SetTestHook(nullptr, nullptr);
    EXPECT_EQ(OH_VideoEncoder_Destroy(codec), AV_ERR_OK);
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_NE(captured.lines[0].find("unspecified"), std::string::npos);
}

} // namespace
