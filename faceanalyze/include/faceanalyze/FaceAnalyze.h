// Public face-analysis class: loads a "faceanalyze" container and computes face attributes.
// The names in this header are part of the library's interface: do not rename them.
#pragma once

#include "faceanalyze/faceanalyze_types.h"

#include <opencv2/core.hpp>

#include <string>
#include <utility>
#include <vector>

namespace qmFaceAnalyze {

class FaceAnalyzeMgr;

class FaceAnalyze {
public:
    FaceAnalyze();
    ~FaceAnalyze();
    // Copying is deleted because the object's only state is the manager pointer, and a copy would
    // share that one manager.
    FaceAnalyze(const FaceAnalyze&) = delete;
    FaceAnalyze& operator=(const FaceAnalyze&) = delete;

    bool EnableLog(const char* path);
    void PrintLog(bool print);

    int LoadModelFromFile(const char* path, const int& mask, const int& device);
    // No length is passed, so data must hold a whole container, from its header through the end
    // marker, as the manager's length-less form trusts.
    int LoadModelFromMem(const char* data, const int& mask, const int& device);
    // The manager does not offer folder loading: its form releases every module and answers
    // 26160204.
    int LoadModelFromFolder(const char* path, const int& mask, const int& device);

    // Each pair is an image with one face rectangle in it; the mask's option bits choose which
    // attribute modules run.
    int AnalyzeFace(const std::vector<std::pair<cv::Mat, cv::Rect_<int>>>& faces, const int& mask, const bool& flag,
                    std::vector<qmFaceAnalyzeResults_t>* results);
    int AnalyzeFace(const cv::Mat& image, const std::vector<cv::Rect_<int>>& rects, const int& mask, const bool& flag,
                    std::vector<qmFaceAnalyzeResults_t>* results);
    int AnalyzeAlignedFace(const std::vector<cv::Mat>& faces, const int& mask, const bool& flag,
                           std::vector<qmFaceAnalyzeResults_t>* results);
    int AnalyzeFaceDirectly(const std::vector<qmFaceAnalyzePreprocessedInputs_t>& inputs, const int& mask,
                            const bool& flag, std::vector<qmFaceAnalyzeResults_t>* results);

    int VerifyPBOC(const cv::Mat& image, cv::Rect_<int> face, int& flags);
    int GetQualityScore(const cv::Mat& image, cv::Rect_<int> face, float& score, int& mask, int& scoreMask,
                        qmFaceAnalyzeResults_t& result);
    int GetQualityScore(const std::vector<std::pair<cv::Mat, cv::Rect_<int>>>& faces, std::vector<float>& scores,
                        const int& mask, const int& scoreMask, int& bestIndex,
                        std::vector<qmFaceAnalyzeResults_t>& results);

    std::string GetSDKVers() const;
    std::string GetModelVers() const;

private:
    // Manager holding the log sink, loaded state, container version ("none" until a load sets it)
    // and one slot per attribute module.
    FaceAnalyzeMgr* mgr_ = nullptr;
};

} // namespace qmFaceAnalyze
