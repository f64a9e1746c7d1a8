// Region models of the OCR engine: locate the card before text lines are detected.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "QmCardFront.h"

// The field detector of the region model: the quality model's detector with a per-proposal
// suppression pass.
class TextFieldDetectModel {
public:
    TextFieldDetectModel();
    ~TextFieldDetectModel();
    TextFieldDetectModel(const TextFieldDetectModel&) = delete;
    TextFieldDetectModel& operator=(const TextFieldDetectModel&) = delete;

    int InitModelFile(const char* modelPath, const char* configPath, int threads);
    void readAnchors(const std::string& configPath);
    void SetThresh(float thresh);

    int DoTextFieldDetect(cv::Mat& image, std::vector<box>& out);
    void ForwardRegion1(const float* data, const std::vector<int>& shape, std::vector<float>& proposals);
    // For each proposal with a non-zero score, the lower-scored of it and each later proposal of
    // the same class overlapping more than nms_thresh gets score 0; a zeroed proposal stops. Only
    // the SuppressionMembers of every class take part.
    void DoNms(std::vector<float>& proposals);
    void GetBox(const std::vector<float>& proposals, std::vector<box>& out);

    // The quality model's detector (network, thresholds, anchors and decoder).
    QmCardFront detector;
};

class QmRegionBaseModel {
public:
    virtual ~QmRegionBaseModel() = default;
    virtual int LoadModelFromPb(std::string& modelPath, std::string& configPath, int threads) = 0;
    virtual void DoDetect(cv::Mat& image, cv::Mat& out, float& angle, cv::Rect& rect) = 0;
    virtual void DoDetect(cv::Mat& image, std::vector<std::vector<cv::Point_<float>>>& regions) = 0;
    virtual void RotateImageRect(cv::Mat image, cv::Rect& rect, cv::Mat& out, cv::Rect& outRect, float angle) = 0;
};

class RegionModel : public QmRegionBaseModel {
public:
    // Takes ownership of the detector (null: one is made).
    explicit RegionModel(TextFieldDetectModel* detector = nullptr);
    ~RegionModel() override;
    RegionModel(const RegionModel&) = delete;
    RegionModel& operator=(const RegionModel&) = delete;

    int LoadModelFromPb(std::string& modelPath, std::string& configPath, int threads) override;
    // Does nothing: the caller's image, angle and rectangle stay as it prepared them.
    void DoDetect(cv::Mat& image, cv::Mat& out, float& angle, cv::Rect& rect) override;
    // Turns the image upright by the best box of classes 0 to 3 and appends its region.
    void DoDetect(cv::Mat& image, std::vector<std::vector<cv::Point_<float>>>& regions) override;
    // The free turn, then outlines of the source rectangle on the source image (255, 255, 0) and
    // of the output rectangle on the output image (255, 0, 0).
    void RotateImageRect(cv::Mat image, cv::Rect& rect, cv::Mat& out, cv::Rect& outRect, float angle) override;

    TextFieldDetectModel* model() { return detector_; }

private:
    TextFieldDetectModel* detector_;
};
