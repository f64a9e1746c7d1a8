/*
 * Predicts age and age group from the whole image, turned grey and resized to 64x64, then
 * reconciles the two results. Each DicideAttribute reads the first output of each face and writes
 * into the record at the same index. CorrectAges then adjusts each age against the group found for
 * the same face, using a random spread.
 */
#include "faceanalyze/AnalyzeAge.h"

#include <opencv2/imgproc.hpp>

#include <cstdlib>

namespace qmFaceAnalyze {

namespace {

// The whole image as a 64x64 grey face.
int GreyFace64(const cv::Mat& image, cv::Mat* out) {
    cv::Mat grey;
    if (image.channels() == 1)
        grey = image;
    else
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    // The face rectangle is ignored by both callers: the whole image is resized, so the caller
    // must pass an image already cut to the face.
    cv::resize(grey, *out, cv::Size(64, 64), 0, 0, cv::INTER_LINEAR);
    return 0;
}

// (r mod 11) - 5 of one draw: -5 to 5.
int Spread(const std::function<int()>& random) {
    const int r = random() % 11;
    // A negative draw gives a negative remainder, so 11 is added to bring it into 0..10. For
    // example, -3 becomes 8, and the result is 3.
    return (r < 0 ? r + 11 : r) - 5;
}

} // namespace

// The result stays none unless some value is above zero, and ties keep the first index. Only the
// first min(count, values.size()) values are scanned.
int ArgMaxAboveZero(const std::vector<float>& values, size_t count, int none) {
    float best = 0.0f;
    int index = none;
    for (size_t i = 0; i < count && i < values.size(); ++i) {
        if (values[i] > best) {
            best = values[i];
            index = static_cast<int>(i);
        }
    }
    return index;
}

int AgeGroupOf(const std::vector<float>& values) {
    const int best = ArgMaxAboveZero(values, 4, -1);
    // Index 2 and index 3 both move down by one, so group 0 comes from index 0, group 1 from index
    // 1 or 2, and group 2 from index 3. With no positive score the result is -1.
    return best >= 2 ? best - 1 : best;
}

int AnalyzeAge::PreProcess(const cv::Mat& image, const cv::Rect_<int>&, cv::Mat* out) {
    return GreyFace64(image, out);
}

int AnalyzeAge::DicideAttribute(const AttrOutputs& outputs, std::vector<qmFaceAnalyzeResults_t>* results) {
    // No positive score out of 101 gives age 0. Results must already hold one record per face.
    for (size_t i = 0; i < outputs.size(); ++i) (*results)[i].age = ArgMaxAboveZero(outputs[i][0], 101, 0);
    return 0;
}

int AnalyzeAgeGroup::PreProcess(const cv::Mat& image, const cv::Rect_<int>&, cv::Mat* out) {
    return GreyFace64(image, out);
}

int AnalyzeAgeGroup::DicideAttribute(const AttrOutputs& outputs, std::vector<qmFaceAnalyzeResults_t>* results) {
    for (size_t i = 0; i < outputs.size(); ++i) {
        const std::vector<float> four(outputs[i][0].begin(), outputs[i][0].begin() + 4);
        (*results)[i].age_group = AgeGroupOf(four);
        (*results)[i].scores.age_group = four;
    }
    return 0;
}

int CorrectAge(int a, int g, const std::vector<float>& s, const std::function<int()>& random) {
    // Missing scores count as zero.
    const float s0 = s.size() > 0 ? s[0] : 0.0f;
    const float s1 = s.size() > 1 ? s[1] : 0.0f;
    const float s2 = s.size() > 2 ? s[2] : 0.0f;
    if (g == 0 && a >= 19) return s0 > 0.5f ? 8 : 10;
    // Example: age 70 in group 1 with s1 0.3 and s2 0.5 becomes 50 plus a draw from -5..5, so 45
    // to 55. Group 2 ends up at 75 to 85.
    if (g == 1 && (a < 19 || a > 60)) return (s1 > s2 ? 30 : 50) + Spread(random);
    if (g == 2 && a < 61) return 80 + Spread(random);
    return a;
}

void CorrectAges(std::vector<qmFaceAnalyzeResults_t>* ages, const std::vector<qmFaceAnalyzeResults_t>& groups,
                 const std::function<int()>& random) {
    // Faces are paired by index, and pairing stops at the shorter list.
    for (size_t i = 0; i < ages->size() && i < groups.size(); ++i) {
        qmFaceAnalyzeResults_t& r = (*ages)[i];
        r.age = CorrectAge(r.age, groups[i].age_group, groups[i].scores.age_group, random);
    }
}

void CorrectAges(std::vector<qmFaceAnalyzeResults_t>* ages, const std::vector<qmFaceAnalyzeResults_t>& groups) {
    CorrectAges(ages, groups, [] { return std::rand(); });
}

} // namespace qmFaceAnalyze
