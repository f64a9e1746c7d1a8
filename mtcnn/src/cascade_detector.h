// The detector behind ITierFinder: its stages, parameters, loader and detection driver.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "detector_params.h"
#include "face_box.h"
#include "stages.h"

namespace mtcnn {

// Owns the cascade stages. The detector counts as loaded only once an output stage exists, which
// Empty and most methods check.
class CascadeDetector {
public:
    CascadeDetector();
    ~CascadeDetector();
    CascadeDetector(const CascadeDetector&) = delete;
    CascadeDetector& operator=(const CascadeDetector&) = delete;

    void Reset();
    // Stays true after a load with netnum 1, even though a proposal stage exists.
    bool Empty() const { return !onet; }

    int LoadModel(const char* dir, int mode, const std::vector<int>& cores);
    int ModelLoad(const char* data, int mode, const std::vector<int>& cores);

    int set_param_usr_(const ParamUsr& in);
    int get_param_usr_(ParamUsr& out) const;
    int set_param_threads(const ParamThreads& in);
    int get_param_threads(ParamThreads& out) const;

    int DetectInOneImage(const cv::Mat& image, cv::Rect* rects, int& count, float* scores, float* extra);
    int DetectInOneImageAtLeastOneRet(const cv::Mat& image, cv::Rect* rects, int& count, float* scores, float* extra);
    int DetectInOneImageLocal(const cv::Mat& image, cv::Rect* rects, int& count, const std::vector<cv::Rect>& rois,
                              float* scores, float* extra);
    int GetScoreInOneImage(const cv::Mat& image, const cv::Rect* boxes, int n, float* scores, int* flags);
    int GetKeyPoints(std::vector<std::vector<float>>& out) const;

    // Introspection for tests and tools.
    size_t RefinementStages() const { return rnets.size(); }
    bool HasProposal() const { return static_cast<bool>(pnet); }
    const ParamONet* OutputParam() const { return onet ? &onet->Param() : nullptr; }
    int Mode() const { return mode; }

private:
    // Checks shared by the detection methods; capacity is taken from count.
    int CheckInput(const cv::Mat& image, cv::Rect* rects, int& count, float* extra, int& capacity);
    // All stages on image; the result is left in last_result.
    int RunCascade(const cv::Mat& image, TypeInfoReturn type);
    void WriteFaces(const cv::Mat& image, cv::Rect* rects, int capacity, float* scores);

    // Stage 1, built from net1.
    std::shared_ptr<PNet> pnet;
    // Stages 2 to netnum - 1, in order.
    std::vector<std::shared_ptr<RNet>> rnets;
    // Stage netnum; its presence marks the detector as loaded.
    std::shared_ptr<ONet> onet;
    ParamUsr usr;
    ParamThreads param_threads;
    int mode = -1;
    // Final candidates of the latest cascade run, one entry per image; only entry 0 is read.
    std::vector<InfoImg> last_result;
    // Number of faces written by the last detection call, zeroed at the start of every call by
    // CheckInput.
    int face_count = 0;
};

} // namespace mtcnn
