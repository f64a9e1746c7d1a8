/*
 * Gives callers one object that owns a FaceAnalyzeMgr and passes logging, loading and analysis
 * calls on to it. On top of that it checks null paths, turns one image plus rectangles into face
 * pairs, and builds photo-check flags and quality scores from the manager's result records.
 */
#include "faceanalyze/FaceAnalyze.h"

#include "faceanalyze/FaceAnalyzeMgr.h"
#include "faceanalyze/quality.h"

namespace qmFaceAnalyze {

FaceAnalyze::FaceAnalyze() : mgr_(new FaceAnalyzeMgr()) {}

// The manager is deleted here, so each FaceAnalyze owns exactly one manager.
FaceAnalyze::~FaceAnalyze() {
    delete mgr_;
    mgr_ = nullptr;
}

bool FaceAnalyze::EnableLog(const char* path) {
    // A null path returns false without calling the manager.
    return path != nullptr && mgr_->EnableLog(path);
}

void FaceAnalyze::PrintLog(bool print) {
    // Turning printing on means turning silence off.
    mgr_->SilenceMode(!print);
}

int FaceAnalyze::LoadModelFromFile(const char* path, const int& mask, const int& device) {
    if (path == nullptr) return QM_FACEANALYZE_LOAD_FAILED;
    return mgr_->LoadModelFromFile(path, mask, device);
}

int FaceAnalyze::LoadModelFromMem(const char* data, const int& mask, const int& device) {
    return mgr_->LoadModelFromMem(data, mask, device);
}

// Folder loading is always reported as unsupported.
int FaceAnalyze::LoadModelFromFolder(const char*, const int&, const int&) {
    return QM_FACEANALYZE_UNSUPPORTED;
}

int FaceAnalyze::AnalyzeFace(const std::vector<std::pair<cv::Mat, cv::Rect_<int>>>& faces, const int& mask,
                             const bool& flag, std::vector<qmFaceAnalyzeResults_t>* results) {
    return mgr_->AnalyzeFace(faces, mask, flag, results);
}

int FaceAnalyze::AnalyzeFace(const cv::Mat& image, const std::vector<cv::Rect_<int>>& rects, const int& mask,
                             const bool& flag, std::vector<qmFaceAnalyzeResults_t>* results) {
    std::vector<std::pair<cv::Mat, cv::Rect_<int>>> faces;
    faces.reserve(rects.size());
    // Each pair holds a cv::Mat header over the same pixels, so no image data is copied per
    // rectangle.
    for (const cv::Rect& r : rects) faces.emplace_back(image, r);
    return mgr_->AnalyzeFace(faces, mask, flag, results);
}

int FaceAnalyze::AnalyzeAlignedFace(const std::vector<cv::Mat>& faces, const int& mask, const bool& flag,
                                    std::vector<qmFaceAnalyzeResults_t>* results) {
    return mgr_->AnalyzeAlignedFace(faces, mask, flag, results);
}

int FaceAnalyze::AnalyzeFaceDirectly(const std::vector<qmFaceAnalyzePreprocessedInputs_t>& inputs, const int& mask,
                                     const bool& flag, std::vector<qmFaceAnalyzeResults_t>* results) {
    return mgr_->AnalyzeFaceDirectly(inputs, mask, flag, results);
}

int FaceAnalyze::VerifyPBOC(const cv::Mat& image, cv::Rect_<int> face, int& flags) {
    std::vector<qmFaceAnalyzeResults_t> records;
    // Analyzes the single face with the fixed photo-check mask and the flag set, then builds the
    // flags from the first record and the image size.
    const int code = mgr_->AnalyzeFace({{image, face}}, kPhotoCheckMask, true, &records);
    if (code != QM_FACEANALYZE_OK) return code;
    flags = PhotoFlagsOf(records[0], image.size());
    return QM_FACEANALYZE_OK;
}

int FaceAnalyze::GetQualityScore(const cv::Mat& image, cv::Rect_<int> face, float& score, int& mask, int& scoreMask,
                                 qmFaceAnalyzeResults_t& result) {
    std::vector<float> scores;
    std::vector<qmFaceAnalyzeResults_t> records;
    int best = -1;
    // The best index is computed but not used for a single face.
    const int code = GetQualityScore({{image, face}}, scores, mask, scoreMask, best, records);
    if (code != QM_FACEANALYZE_OK) return code;
    score = scores[0];
    result = records[0];
    return QM_FACEANALYZE_OK;
}

int FaceAnalyze::GetQualityScore(const std::vector<std::pair<cv::Mat, cv::Rect_<int>>>& faces,
                                 std::vector<float>& scores, const int& mask, const int& scoreMask, int& bestIndex,
                                 std::vector<qmFaceAnalyzeResults_t>& results) {
    // A score mask without any quality bit returns QM_FACEANALYZE_NOT_AVAILABLE before any
    // analysis runs.
    if ((scoreMask & kQualityScoreBits) == 0) return QM_FACEANALYZE_NOT_AVAILABLE;
    const int code = mgr_->AnalyzeFace(faces, mask, true, &results);
    if (code != QM_FACEANALYZE_OK) return code;
    // One score is built per result record, in record order, and bestIndex is chosen from these
    // scores.
    scores.clear();
    for (const qmFaceAnalyzeResults_t& r : results) scores.push_back(QualityScoreOf(r, scoreMask));
    bestIndex = BestScoreIndex(scores);
    return QM_FACEANALYZE_OK;
}

std::string FaceAnalyze::GetSDKVers() const {
    return mgr_->GetSDKVers();
}

std::string FaceAnalyze::GetModelVers() const {
    return mgr_->GetModelVers();
}

} // namespace qmFaceAnalyze
