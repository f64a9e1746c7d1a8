// The plain records of the C interface and the objects' construction.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack/qm_records.h"
#include "facetrack_fakes.h"
#include "test_support/support.h"

namespace qmFaceDetTrack {
namespace {

// The records are declared with no initialiser, so each field read here must be zeroed by the
// types themselves, down to keypt.points[67], landmarks[10] and the nested aligned, quality and
// liveness blocks. qm_image is the exception: data starts null and eye_attention_idx starts at -1.
TEST(FaceTrackRecords, BuiltRecordsAreZero) {
    qm_face face;
    EXPECT_EQ(face.filled, 0);
    EXPECT_EQ(face.track_id, 0);
    EXPECT_EQ(face.rect.width, 0);
    EXPECT_EQ(face.keypt.num, 0);
    EXPECT_EQ(face.keypt.points[67].x, 0.0f);
    EXPECT_EQ(face.aligned.channels, 0);
    EXPECT_EQ(face.quality.landmark4, 0.0f);
    EXPECT_EQ(face.liveness.score, 0.0f);
    EXPECT_EQ(face.liveness.time, 0);

    unsigned char pixel = 7;
    living_image_frame frame;
    frame.data = &pixel;
    EXPECT_EQ(frame.width, 0);
    EXPECT_EQ(frame.stage, 0);
    EXPECT_EQ(frame.time, 0);
    EXPECT_EQ(frame.landmarks[10].y, 0.0f);
    EXPECT_EQ(frame.quality.face_confidence, 0.0f);

    qm_image img;
    EXPECT_EQ(img.data, nullptr);
    EXPECT_EQ(img.eye_attention_idx, -1);
}

TEST(FaceTrackRecords, SampleRecordBuiltOverUsedMemoryIsZero) {
    alignas(living_image_frame) unsigned char storage[sizeof(living_image_frame)];
    // Filling the storage with 0x5A first means any byte the construction leaves unwritten reads
    // 0x5A, not 0.
    std::memset(storage, 0x5A, sizeof(storage));
    living_image_frame* frame = new (storage) living_image_frame();
    // Every value after the pixel pointer (left to the caller) is 0: ints, floats, the 68
    // landmarks and the quality block, which end the record.
    const size_t from = offsetof(living_image_frame, width);
    // The scan covers every byte from width to the end of the quality block, any padding included,
    // and skips the data pointer before width.
    const size_t to = offsetof(living_image_frame, quality) + sizeof(qm_face_quality);
    for (size_t i = from; i < to; ++i) ASSERT_EQ(storage[i], 0) << "byte " << i;
    frame->~living_image_frame();
}

// Construction from the fake factory must copy the liveness engine's configuration (max_brightness
// 0.9 here) and set the starting values checked below. It must also build a 9-point aligner on
// m_alignmodel, hold an 8-byte des_key, and call the liveness engine only for GetConfig.
TEST(FaceTrackObject, ConstructionTakesTheFacadeConfiguration) {
    fakes::FakeEngines engines;
    engines.liveness->initial.max_brightness = 0.9f;
    FaceDetTrack_Impl d(engines.factory());
    EXPECT_FLOAT_EQ(d.liveness_config.max_brightness, 0.9f);
    EXPECT_EQ(d.liveness_result_, -999999);
    EXPECT_EQ(d.curr_stage_name, "Nothing");
    EXPECT_EQ(d.log_dir, "./qm");
    ASSERT_NE(d.faceAligner, nullptr);
    EXPECT_EQ(d.faceAligner->point_num, 9);
    EXPECT_EQ(d.faceAligner->model, d.m_alignmodel);
    EXPECT_EQ(d.des_key.size(), 8u);
    EXPECT_EQ(engines.liveness->calls, std::vector<std::string>{"GetConfig"});
}

} // namespace
} // namespace qmFaceDetTrack
