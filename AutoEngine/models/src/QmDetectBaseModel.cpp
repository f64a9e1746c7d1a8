/*
 * Wraps the detector pointed to by detector, which the destructor deletes, and flattens its boxes
 * into per-name maps. Each kept box appends its four integer corners to corners[name] and its
 * score to scores[name]. As a result, a name's corner list holds four points per score entry.
 */
#include "QmDetectBaseModel.h"

QmDetectBaseModel::~QmDetectBaseModel() {
    delete detector;
}

int QmDetectBaseModel::SetDecoderConfig(std::string configPath, std::string dictPath) {
    if (detector == nullptr) return -1;
    return detector->SetDecoderConfig(std::move(configPath), std::move(dictPath));
}

int QmDetectBaseModel::DetectTextLine(const cv::Mat& image, const std::vector<std::vector<cv::Point_<float>>>& regions,
                                      std::map<std::string, std::vector<cv::Point_<int>>>& corners,
                                      std::map<std::string, std::vector<float>>& scores, std::string /*text*/) {
    std::vector<PixelDetectionBox> all;
    if (detector != nullptr) {
        for (const auto& quad : regions) {
            std::vector<PixelDetectionBox> found;
            cv::Mat spare;
            detector->Detect(image, &found, spare, quad);
            all.insert(all.end(), found.begin(), found.end());
        }
    }
    // Returns -1 only when no region produced any box. Boxes that all fall below kScoreThreshold
    // still return 0 and leave the maps unchanged.
    if (all.empty()) return -1;
    for (const PixelDetectionBox& box : all) {
        // The float score is widened to double before the comparison, and a score equal to the
        // threshold is kept.
        if (static_cast<double>(box.score) < kScoreThreshold) continue;
        auto& c = corners[box.name];
        c.insert(c.end(), box.points.begin(), box.points.end());
        scores[box.name].push_back(box.score);
    }
    return 0;
}

int QmDetectBaseModel::DetectTextLine(const cv::Mat& image,
                                      std::map<std::string, std::vector<cv::Point_<int>>>& corners,
                                      std::map<std::string, std::vector<float>>& scores) {
    // Unlike the region form, a missing detector returns 0 here. This form applies no score
    // threshold, and Detect reuses the quad left by an earlier region call.
    if (detector == nullptr) return 0;
    std::vector<PixelDetectionBox> found;
    cv::Mat spare;
    detector->Detect(image, &found, spare);
    for (const PixelDetectionBox& box : found) {
        auto& c = corners[box.name];
        c.insert(c.end(), box.points.begin(), box.points.end());
        scores[box.name].push_back(box.score);
    }
    return 0;
}

int QmDetectBaseModel::DetectTextLineBatch(const std::vector<cv::Mat>& images,
                                           std::vector<std::map<std::string, std::vector<cv::Point_<int>>>>& maps) {
    // Only sizes the result to one empty map per image, discarding earlier contents; no detection
    // is run.
    maps.clear();
    maps.resize(images.size());
    return 0;
}
