// The OCR pipeline's view of the text-line detector: one run per search
// region, lines gathered per field name.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "PixelEastDetector.h"

class QmDetectBaseModel {
public:
    QmDetectBaseModel() = default;
    virtual ~QmDetectBaseModel();
    QmDetectBaseModel(const QmDetectBaseModel&) = delete;
    QmDetectBaseModel& operator=(const QmDetectBaseModel&) = delete;

    // Detection threshold, compared in double precision.
    static constexpr double kScoreThreshold = 0.35;

    int SetDecoderConfig(std::string configPath, std::string dictPath);
    // 0 when any region gave a line, else -1; lines scoring below the threshold
    // are left out of the maps.
    int DetectTextLine(const cv::Mat& image, const std::vector<std::vector<cv::Point_<float>>>& regions,
                       std::map<std::string, std::vector<cv::Point_<int>>>& corners,
                       std::map<std::string, std::vector<float>>& scores, std::string text);
    // Every line of one whole-image run, whatever its score; always 0.
    int DetectTextLine(const cv::Mat& image, std::map<std::string, std::vector<cv::Point_<int>>>& corners,
                       std::map<std::string, std::vector<float>>& scores);
    // One empty map per image; no detection is run.
    int DetectTextLineBatch(const std::vector<cv::Mat>& images,
                            std::vector<std::map<std::string, std::vector<cv::Point_<int>>>>& maps);

    PixelEastDetector* detector = nullptr; // owned
};
