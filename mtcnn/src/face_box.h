// Candidate face records passed between the cascade stages, and the list utilities they share.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace mtcnn {

// Marker of an optional value the output network did not give.
constexpr float kAbsentValue = -99999.0f;

struct QmFace {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0; // both corners inside the box
    float reg[4] = {0, 0, 0, 0};          // offsets of x1, y1, x2, y2 as fractions of width/height
    float score = 0;
    float angle = 0;
    float mask = 0;
    float confidence = 0;
    std::vector<float> keypoints; // x, y pairs (relative to the box until placed)
};

// Candidates of one image; best holds the best rejected candidate in at-least-one mode.
struct InfoImg {
    std::vector<QmFace> faces;
    QmFace best;
    InfoImg() { best.score = -1; }
};

// 0: keep candidates reaching the threshold; 1: keep those reaching half of it and remember the
// best of the rest, so every image keeps at least one.
using TypeInfoReturn = int;
constexpr TypeInfoReturn kReturnNormal = 0;
constexpr TypeInfoReturn kReturnAtLeastOne = 1;

float area(const QmFace& f);
void nms_cpu(std::vector<QmFace>& faces, const std::string& mode, float threshold);
void calibrate_faces(std::vector<QmFace>& faces);
void rect_faces(std::vector<QmFace>& faces);
void keypt_faces(std::vector<QmFace>& faces);
void bound_faces(std::vector<QmFace>& faces, int width, int height);
void judge_faces(std::vector<QmFace>& faces, int width, int height);

// Proposal stage: adds one pyramid level's candidates (pruned at overlap 0.5) to the per-image totals.
void merge_level_faces(std::vector<InfoImg>& out, std::vector<InfoImg>& level, TypeInfoReturn type);
// Proposal stage: final pruning, regression, squaring and clipping of the per-image totals.
void finish_proposals(std::vector<InfoImg>& out, TypeInfoReturn type, int width, int height);
float bbox_IoB(int width, int height, QmFace f);
// Zero-filled copy of rect holding the part of image inside it (empty when rect is).
void pad_rect(const cv::Rect& rect, const cv::Mat& image, cv::Mat& out);
cv::Rect ConvertBoxToSquare(const QmFace& f, int width, int height);
bool SortRects(const QmFace& a, const QmFace& b);
// Wider rectangle first: true when b is narrower than a.
bool SortRects1(const cv::Rect& a, const cv::Rect& b);
// folder := path up to and including its last '/', else its last '\\', else empty; returns 1.
int GetFolderOfFile(const std::string& path, std::string& folder);

// Round half to even into an int, saturating; NaN gives 0.
int RoundToInt(double v);

} // namespace mtcnn
