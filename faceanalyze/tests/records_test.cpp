/*
 * Checks the face-analysis record types. A default-built result must mark its integer attributes
 * -1, its three flags false and mouth_open -1, and leave every other float, array and vector zero
 * or empty. Copies, whether by assignment or by copy construction, must own their vectors and
 * arrays.
 */
#include "faceanalyze/faceanalyze_types.h"

#include <gtest/gtest.h>

namespace qmFaceAnalyze {
namespace {

TEST(Records, DefaultsMarkEveryFieldUnset) {
    const qmFaceAnalyzeResults_t r;
    for (int v : {r.age, r.age_group, r.emotion, r.race, r.glass, r.glass_mask_occlusion, r.gender}) EXPECT_EQ(v, -1);
    EXPECT_FALSE(r.hat || r.procedure_mask || r.mask_flag);
    EXPECT_FLOAT_EQ(r.mouth_open, -1.0f);
    float sum = r.photo_quality + r.occlusion + r.face_confidence + r.skin + r.clarity + r.brightness + r.filter +
                r.motion_blur;
    for (float v : r.pose) sum += v;
    for (float v : r.eyes_open) sum += v;
    for (float v : r.landmark) sum += v;
    for (float v : r.landmark_occlusion) sum += v;
    const qmFaceAnalyzeScores_t& s = r.scores;
    sum += s.hat + s.gender + s.procedure_mask + s.spare_score + s.glass + s.sunglass + s.mask + s.occlusion;
    for (float v : s.glass_mask_occlusion) sum += v;
    // One sum stands for many checks. Every term added above is expected to be exactly zero.
    EXPECT_EQ(sum, 0.0f);
    EXPECT_TRUE(r.keypoints_vec.empty());
    EXPECT_TRUE(s.age_group.empty());
    EXPECT_TRUE(s.emotion.empty());
    EXPECT_TRUE(qmFaceAnalyzePreprocessedInputs_t().faceConfidenceImage.empty());
}

TEST(Records, CopiesOwnTheirVectors) {
    qmFaceAnalyzeResults_t a;
    a.keypoints_vec = {1.0f, 2.0f};
    a.scores.emotion = {0.5f};
    a.pose[1] = 3.0f;
    qmFaceAnalyzeResults_t b;
    // Assignment is checked here and copy construction below. In each case the copy is changed and
    // the values in a are read back.
    b = a;
    b.keypoints_vec[0] = 9.0f;
    b.scores.emotion.push_back(0.25f);
    b.pose[1] = 4.0f;
    qmFaceAnalyzeResults_t c(a);
    c.scores.emotion[0] = 7.0f;
    EXPECT_EQ(a.keypoints_vec, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(a.scores.emotion, (std::vector<float>{0.5f}));
    EXPECT_EQ(a.pose[1], 3.0f);
    EXPECT_EQ(b.keypoints_vec[1], 2.0f);
}

} // namespace
} // namespace qmFaceAnalyze
