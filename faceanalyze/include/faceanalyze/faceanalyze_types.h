// Result codes and per-face records of the face-analysis engine.
// The names in this header are part of the library's interface: do not rename them.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace qmFaceAnalyze {

enum : int {
    QM_FACEANALYZE_OK = 26160200,
    QM_FACEANALYZE_NOT_LOADED = 26160201,
    QM_FACEANALYZE_LOAD_FAILED = 26160203,
    QM_FACEANALYZE_UNSUPPORTED = 26160204,
    QM_FACEANALYZE_NOT_AVAILABLE = 26160205,
    QM_FACEANALYZE_EMPTY_INPUT = 26160206,
    QM_FACEANALYZE_EMPTY_IMAGE = 26160207,
    QM_FACEANALYZE_BAD_CHANNELS = 26160208,
    QM_FACEANALYZE_BAD_RECT = 26160209,
    QM_FACEANALYZE_RUN_FAILED = 26160210,
};

// Scores behind the class fields of a record.
struct qmFaceAnalyzeScores_t {
    float hat = 0.0f;
    float gender = 0.0f;
    float procedure_mask = 0.0f;
    float spare_score = 0.0f;
    float glass = 0.0f;
    float sunglass = 0.0f;
    float glass_mask_occlusion[3] = {0.0f, 0.0f, 0.0f};
    float mask = 0.0f;
    float occlusion = 0.0f;
    std::vector<float> age_group;
    std::vector<float> emotion;
};

// Attributes of one face.
struct qmFaceAnalyzeResults_t {
    int age = -1;
    int age_group = -1;
    int emotion = -1;
    int race = -1; // never computed: stays -1
    int glass = -1;
    int glass_mask_occlusion = -1;
    int gender = -1;
    bool hat = false;
    bool procedure_mask = false;
    bool mask_flag = false;
    float photo_quality = 0.0f;
    float occlusion = 0.0f;
    float face_confidence = 0.0f;
    float pose[3] = {0.0f, 0.0f, 0.0f};
    float skin = 0.0f;
    float eyes_open[2] = {0.0f, 0.0f};
    float mouth_open = -1.0f;
    float clarity = 0.0f;
    float brightness = 0.0f;
    float landmark[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    float landmark_occlusion[3] = {0.0f, 0.0f, 0.0f};
    float filter = 0.0f;
    float motion_blur = 0.0f;
    std::vector<float> keypoints_vec;
    qmFaceAnalyzeScores_t scores;
};

// A 32x32 one-channel 8-bit face, already prepared for the face-confidence network.
struct qmFaceAnalyzePreprocessedInputs_t {
    cv::Mat faceConfidenceImage;
};

} // namespace qmFaceAnalyze
