// Age in years and age group, both from a 64x64 grey face.
#pragma once

#include "faceanalyze/AnalyzeBase.h"

#include <functional>

namespace qmFaceAnalyze {

class AnalyzeAge : public AnalyzeBase {
public:
    int PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) override;
    int DicideAttribute(const AttrOutputs& outputs, std::vector<qmFaceAnalyzeResults_t>* results) override;
    size_t ValueCount() const override { return 101; }
};

class AnalyzeAgeGroup : public AnalyzeBase {
public:
    int PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) override;
    int DicideAttribute(const AttrOutputs& outputs, std::vector<qmFaceAnalyzeResults_t>* results) override;
    size_t ValueCount() const override { return 4; }
};

// Index of the largest of the first `count` values above 0 (the lower index on ties), or `none`.
int ArgMaxAboveZero(const std::vector<float>& values, size_t count, int none);
// Age group of four age-group outputs: 0, 1, 2, or -1 when none is above 0.
int AgeGroupOf(const std::vector<float>& values);

// Corrects each age of `ages` by the group of the same index in `groups`; draws from `random`
// only where the correction spreads the age.
void CorrectAges(std::vector<qmFaceAnalyzeResults_t>* ages, const std::vector<qmFaceAnalyzeResults_t>& groups,
                 const std::function<int()>& random);
// The same with libc's rand.
void CorrectAges(std::vector<qmFaceAnalyzeResults_t>* ages, const std::vector<qmFaceAnalyzeResults_t>& groups);
// One age: a corrected by group g with scores s (four values).
int CorrectAge(int a, int g, const std::vector<float>& s, const std::function<int()>& random);

} // namespace qmFaceAnalyze
