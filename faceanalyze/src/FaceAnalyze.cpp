#include "faceanalyze/FaceAnalyze.h"

namespace qmFaceAnalyze {

// The manager lands with container loading; until then nothing loads and every analysis call
// answers "not loaded".
FaceAnalyze::FaceAnalyze() = default;
FaceAnalyze::~FaceAnalyze() = default;

bool FaceAnalyze::EnableLog(const char*) { return false; }
void FaceAnalyze::PrintLog(bool) {}

int FaceAnalyze::LoadModelFromFile(const char*, const int&, const int&) {
    return QM_FACEANALYZE_LOAD_FAILED;
}
int FaceAnalyze::LoadModelFromMem(const char*, const int&, const int&) {
    return QM_FACEANALYZE_LOAD_FAILED;
}
int FaceAnalyze::LoadModelFromFolder(const char*, const int&, const int&) {
    return QM_FACEANALYZE_UNSUPPORTED;
}

int FaceAnalyze::AnalyzeFace(const std::vector<std::pair<cv::Mat, cv::Rect_<int>>>&, const int&,
                             const bool&, std::vector<qmFaceAnalyzeResults_t>*) {
    return QM_FACEANALYZE_NOT_LOADED;
}
int FaceAnalyze::AnalyzeFace(const cv::Mat&, const std::vector<cv::Rect_<int>>&, const int&,
                             const bool&, std::vector<qmFaceAnalyzeResults_t>*) {
    return QM_FACEANALYZE_NOT_LOADED;
}
int FaceAnalyze::AnalyzeAlignedFace(const std::vector<cv::Mat>&, const int&, const bool&,
                                    std::vector<qmFaceAnalyzeResults_t>*) {
    return QM_FACEANALYZE_NOT_LOADED;
}
int FaceAnalyze::AnalyzeFaceDirectly(const std::vector<qmFaceAnalyzePreprocessedInputs_t>&,
                                     const int&, const bool&,
                                     std::vector<qmFaceAnalyzeResults_t>*) {
    return QM_FACEANALYZE_NOT_LOADED;
}

int FaceAnalyze::VerifyPBOC(const cv::Mat&, cv::Rect_<int>, int&) {
    return QM_FACEANALYZE_NOT_LOADED;
}
int FaceAnalyze::GetQualityScore(const cv::Mat&, cv::Rect_<int>, float&, int&, int&,
                                 qmFaceAnalyzeResults_t&) {
    return QM_FACEANALYZE_NOT_LOADED;
}
int FaceAnalyze::GetQualityScore(const std::vector<std::pair<cv::Mat, cv::Rect_<int>>>&,
                                 std::vector<float>&, const int&, const int&, int&,
                                 std::vector<qmFaceAnalyzeResults_t>&) {
    return QM_FACEANALYZE_NOT_LOADED;
}

std::string FaceAnalyze::GetSDKVers() const { return std::string(); }
std::string FaceAnalyze::GetModelVers() const { return std::string(); }

}  // namespace qmFaceAnalyze
